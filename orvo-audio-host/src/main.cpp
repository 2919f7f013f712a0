#include <cstdio>

int main() {
    std::fputs("orvo-audio-host: not built yet\n", stderr);
    return 1;
}
