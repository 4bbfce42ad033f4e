#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc != 3) {
        std::fputs("usage: tovak-meeting-runtime <moss.gguf> <minicpm.gguf>\n", stderr);
        return 1;
    }
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    return 0;
}
