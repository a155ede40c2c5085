// Stands in for a browser's executable inside its application bundle in the
// sandbox ("Google Chrome.app", "Microsoft Edge.app"): the system only looks
// the bundles up and reads the browsers' managed preferences, so it shows no
// pages; it says what it is and exits.
#include <cstdio>

int main(int, char** argv) {
    std::printf("%s: a stand-in browser of the sandbox\n", argv[0]);
    return 0;
}
