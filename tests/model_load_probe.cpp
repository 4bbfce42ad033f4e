// Loads model files through the C API in a child process, so that a test can
// tell a refused file from one that aborts, crashes or hangs the process.
//
//   model_load_probe LIST_FILE [--verbose]   (one model path per line)
//
// For each path it prints "begin PATH" before the load (flushed, so a crash names
// the file), then every engine error line as "error TEXT", every ggml allocation
// failure as "alloc_failed TEXT", and "end loaded" or "end refused". It exits 0
// whatever the loads gave. Allocations are capped, so a file that makes the
// loader ask for a huge block shows up as an allocation failure instead of
// succeeding on overcommitted memory; each load has a time limit. --verbose also
// prints ggml's own log lines, for a look at why a file was refused.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ggml.h"
#include "moss_transcribe_capi.h"
#include "probe_log.h"
#include "sanitizer.h"


namespace {

// Far above what a test model of a few hundred kilobytes may need, far below
// what a header claim can ask for.
[[maybe_unused]] constexpr unsigned long k_alloc_cap_mb = 256;
constexpr unsigned k_seconds_per_load = 20;

bool g_verbose = false;

void on_ggml_log(ggml_log_level, const char* text, void*) {
    if (g_verbose) {
        std::printf("ggml %s", text);
    }
    if (std::strstr(text, "failed to allocate") != nullptr || std::strstr(text, "insufficient memory") != nullptr ||
        std::strstr(text, "bad_alloc") != nullptr) {
        std::string line = text;
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        std::printf("alloc_failed %s\n", line.c_str());
    }
}

void cap_allocations() {
#if !TOVAK_UNDER_ASAN
    // The address-space limit must leave room for the backend's threads and the
    // allocator's arenas; the sanitizer build caps single allocations instead.
    const rlim_t cap = static_cast<rlim_t>(4 * k_alloc_cap_mb) << 20;
    rlimit lim{cap, cap};
    setrlimit(RLIMIT_AS, &lim);
#endif
}

}  // namespace

#if TOVAK_UNDER_ASAN
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=256"; }
#endif

int main(int argc, char** argv) {
    g_verbose = argc == 3 && std::strcmp(argv[2], "--verbose") == 0;
    if (argc != 2 && !g_verbose) {
        std::fprintf(stderr, "usage: model_load_probe LIST_FILE [--verbose]\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::fprintf(stderr, "model_load_probe: cannot read %s\n", argv[1]);
        return 2;
    }
    cap_allocations();
    tovak_probe::print_engine_errors();
    ggml_log_set(on_ggml_log, nullptr);
    std::string path;
    while (std::getline(list, path)) {
        if (path.empty()) {
            continue;
        }
        std::printf("begin %s\n", path.c_str());
        std::fflush(stdout);
        alarm(k_seconds_per_load);
        moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(path.c_str());
        alarm(0);
        std::printf("end %s\n", ctx != nullptr ? "loaded" : "refused");
        std::fflush(stdout);
        moss_transcribe_capi_free(ctx);
    }
    return 0;
}
