#include <cstdio>

int main() {
    std::fputs("orvo-encode: not built yet\n", stderr);
    return 1;
}
