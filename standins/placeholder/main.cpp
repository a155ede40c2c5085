// Stands in the bundle for a program whose issue has not landed yet: it
// does nothing and says so with a non-zero status.
#include <cstdio>

int main(int, char** argv) {
    std::fprintf(stderr, "%s: not built yet (placeholder)\n", argv[0]);
    return 1;
}
