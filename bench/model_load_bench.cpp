// Loads a MOSS model through the C API and prints how long it took.
//   model_load_bench MODEL.gguf [REPEATS]
// The compute backend is set up first and timed on its own, so the load figures
// are the container's work alone: parse, allocate, read, promote.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backend.h"
#include "capi_context.h"
#include "logging.h"
#include "moss_transcribe_capi.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: model_load_bench MODEL.gguf [REPEATS]\n");
        return 2;
    }
    const char* path = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    auto t0 = std::chrono::steady_clock::now();
    if (mt::backend() == nullptr) {
        std::fprintf(stderr, "no compute backend\n");
        return 1;
    }
    std::printf("backend %s set up in %.1f ms\n", mt::backend_name(), ms_since(t0));
    std::printf("file %s: %.1f MiB\n", path, static_cast<double>(mt::file_size(path)) / 1048576.0);

    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        t0 = std::chrono::steady_clock::now();
        moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(path);
        const double ms = ms_since(t0);
        if (ctx == nullptr) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        const mt::ModelLoader& l = *ctx->loader;
        if (i == 0) {
            std::printf("tensors %zu, weights %.1f MiB, promoted copies %.1f MiB\n", l.tensor_names.size(),
                        l.weights_buffer ? static_cast<double>(ggml_backend_buffer_get_size(l.weights_buffer)) / 1048576.0 : 0.0,
                        l.promoted_buffer ? static_cast<double>(ggml_backend_buffer_get_size(l.promoted_buffer)) / 1048576.0 : 0.0);
        }
        t0 = std::chrono::steady_clock::now();
        moss_transcribe_capi_free(ctx);
        std::printf("load %d: %.1f ms (free %.1f ms)\n", i + 1, ms, ms_since(t0));
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("load median %.1f ms, best %.1f ms, peak RSS %.0f MiB\n", times[times.size() / 2], times.front(),
                peak_rss_mib());
    return 0;
}
