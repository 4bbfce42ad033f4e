// Prints what the engine's one-time backend set-up chose, for tests that vary
// the environment per process. Modes: "backend" (default), "flash".
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "ggml-cpu.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "backend";
    if (std::strcmp(mode, "flash") == 0) {
        const bool ok = mt::backend_supports_flash_attn();
        std::printf("flash=%d\n", ok ? 1 : 0);
        return 0;
    }
    std::printf("name=%s\n", mt::backend_name());
    std::printf("is_cpu=%d\n", mt::backend() != nullptr && ggml_backend_is_cpu(mt::backend()) ? 1 : 0);
    return 0;
}
