// Program entry of `corvane`.
#include <cstdio>

int main(int, char**) {
    std::fprintf(stderr, "NOT IMPLEMENTED: command-line driver\n");
    return 1;
}
