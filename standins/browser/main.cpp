// Stands in for an application's executable inside its bundle in the
// sandbox: the browsers ("Google Chrome.app", "Microsoft Edge.app") and the
// ordinary apps one can choose for the software connection ("Notebook.app"
// and the others). The system only looks the bundles up, checks them and
// reads the browsers' managed preferences, so it shows nothing; it says what
// it is and exits.
#include <cstdio>

int main(int, char** argv) {
    std::printf("%s: a stand-in application of the sandbox\n", argv[0]);
    return 0;
}
