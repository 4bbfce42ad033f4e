// One long recording through the C API's path entry: the memory estimate the
// pipeline checks before it starts, the wall time, and the peak resident memory.
// A small token limit (default 16) measures the audio encoding and the sliced
// prefill, which grow with the recording; each greedy step then reads the whole
// KV cache, whose cost per token the runtime's limit of 2048 multiplies.
// --estimate-only prints the estimates and transcribes nothing.
//
//   bench_long_recording MODEL.gguf WAV [--limit N] [--estimate-only]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio.h"
#include "bench_util.h"
#include "capi_context.h"
#include "memory_plan.h"
#include "moss_transcribe_capi.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_long_recording MODEL.gguf WAV [--limit N] [--estimate-only]\n");
        return 2;
    }
    int limit = 16;
    bool estimate_only = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
            limit = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--estimate-only") == 0) {
            estimate_only = true;
        }
    }
    moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(argv[1]);
    if (ctx == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    mt::Audio audio;
    if (!mt::load_audio_16k_mono(argv[2], audio)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const auto n = static_cast<int64_t>(audio.samples.size());
    const double gib = static_cast<double>(int64_t{1} << 30);
    const mt::TranscriptionMemory m = mt::estimate_transcription_memory(ctx->loader->config, n, limit);
    const mt::TranscriptionMemory m2048 = mt::estimate_transcription_memory(ctx->loader->config, n, 2048);
    std::printf("recording: %.1f minutes, %lld audio tokens, prompt of at most %lld rows\n",
                static_cast<double>(n) / 16000.0 / 60.0, static_cast<long long>(m.audio_tokens),
                static_cast<long long>(m.prompt_rows));
    std::printf("estimate: %.2f GiB with limit %d (KV cache %.2f GiB), %.2f GiB with the runtime's 2048; "
                "available %.2f GiB; model loaded, peak so far %.0f MiB\n",
                static_cast<double>(m.total) / gib, limit, static_cast<double>(m.kv_cache) / gib,
                static_cast<double>(m2048.total) / gib, static_cast<double>(mt::available_memory_bytes()) / gib,
                bench::peak_rss_mib());
    if (estimate_only) {
        moss_transcribe_capi_free(ctx);
        return 0;
    }
    audio = mt::Audio();
    const auto t0 = bench::Clock::now();
    char* text = moss_transcribe_capi_transcribe_path(ctx, argv[2], limit);
    const double ms = bench::ms_since(t0);
    std::printf("result: %s (%zu bytes)\n", text != nullptr ? "text" : moss_transcribe_capi_last_error(ctx),
                text != nullptr ? std::strlen(text) : 0);
    std::printf("time %.1f s, peak resident memory %.0f MiB\n", ms / 1000.0, bench::peak_rss_mib());
    moss_transcribe_capi_free_string(text);
    moss_transcribe_capi_free(ctx);
    return 0;
}
