// Fuzz target: a MOSS model file through loading as the runtime does it (the C
// API) and, when it loads, a whole transcription of a short fixed recording with
// a small token limit. Any refusal is fine; a crash, an abort, a hang, a leak, a
// sanitizer report or an allocation far beyond what the file can justify is not.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capi_context.h"
#include "fuzz_util.h"
#include "ggml.h"
#include "gguf_mutator.h"
#include "memory_plan.h"
#include "moss_transcribe_capi.h"

namespace {

// Larger inputs only slow the fuzzer down: the seeds are at most 150 KiB.
constexpr size_t k_max_input = size_t{4} << 20;
// A few decoder steps reach every part of generation; more only cost time.
constexpr int k_max_new_tokens = 8;
constexpr int k_rate = 16000;
// The engine refuses a transcription whose planned memory exceeds what the
// machine has free; the fuzzer holds it to this much instead, far below its
// own memory limit, so that anything taken beyond the plan shows as a finding.
constexpr int64_t k_memory_budget = int64_t{64} << 20;
// Work is bounded the same way, so that one run stays well under libFuzzer's
// timeout: chunks of the recording (each a front end and an encoder graph), and
// the front end's multiply-adds over them (frames x bins x window per chunk).
// A model may ask for much more legitimately (its chunk far shorter than its
// frames reach, a long window); that is slow, not wrong. The seeds need at
// most 7 chunks and some 10 million multiply-adds.
constexpr int64_t k_max_chunks = 64;
constexpr int64_t k_max_front_end_work = int64_t{1} << 27;

// Whether the transcription of the recording fits the budgets above.
bool within_budget(const mt::Config& c, int64_t n_samples) {
    if (!mt::check_transcription_memory(c, n_samples, k_max_new_tokens, k_memory_budget).empty()) {
        return false;
    }
    if (c.feat_n_samples < 1) {
        return true;  // refused by the engine before any work
    }
    const int64_t chunks = (n_samples + c.feat_n_samples - 1) / c.feat_n_samples;
    const int64_t n_fft = std::max<int64_t>(c.feat_n_fft, 0);
    const double work = static_cast<double>(chunks) * static_cast<double>(std::max<int64_t>(c.feat_nb_max_frames, 0)) *
                        static_cast<double>(n_fft / 2 + 1) * static_cast<double>(n_fft);
    return chunks <= k_max_chunks && work <= static_cast<double>(k_max_front_end_work);
}

std::string g_path;
std::vector<float> g_recording;

// One second of a rising tone under a little noise, the same in every run, so
// that a finding replays; noise keeps the features away from silence.
std::vector<float> make_recording() {
    std::vector<float> out(static_cast<size_t>(k_rate));
    uint32_t state = 12345;
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
        const double t = static_cast<double>(i) / k_rate;
        out[i] = static_cast<float>(0.4 * std::sin(2.0 * pi * (200.0 + 300.0 * t) * t) + noise);
    }
    return out;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Half the mutations change one header value or tensor shape and keep the file
// consistent; a quarter mutate bytes of the header only, leaving the tensor data
// alone; the rest are libFuzzer's own over the whole file.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    if (seed % 2 == 0) {
        const size_t n = fuzz::mutate_gguf(data, size, max_size, seed / 2);
        if (n > 0) {
            return n;
        }
    }
    const size_t header = fuzz::gguf_header_size(data, size);
    if (seed % 4 == 1 && header > 0 && header < size) {
        const std::vector<uint8_t> tail(data + header, data + size);
        const size_t n = LLVMFuzzerMutate(data, header, max_size - tail.size());
        std::copy(tail.begin(), tail.end(), data + n);
        return n + tail.size();
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quiet_engine_log();
    // ggml's reader names every refused header field, which would drown the
    // fuzzer's own output just like the engine log.
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // Read once, when the engine sets up its backend: one compute thread, since
    // ggml's spinning workers would cost more than these tiny graphs.
    setenv("MTD_THREADS", "1", 0);
    const char* tmp = std::getenv("TMPDIR");
    g_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_model." + std::to_string(getpid()) +
             ".gguf";
    g_recording = make_recording();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_max_input) {
        return 0;
    }
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(g_path.c_str());
    std::remove(g_path.c_str());
    if (ctx == nullptr) {
        return 0;
    }
    // The memory refusal itself is the engine's and is tested on its own; here
    // a model beyond the budgets is loaded but not run.
    if (!within_budget(ctx->loader->config, static_cast<int64_t>(g_recording.size()))) {
        moss_transcribe_capi_free(ctx);
        return 0;
    }
    char* text = moss_transcribe_capi_transcribe_pcm(ctx, g_recording.data(), static_cast<int>(g_recording.size()),
                                                     k_rate, k_max_new_tokens);
    // A failure must say why; a success never leaves an error behind.
    const char* error = moss_transcribe_capi_last_error(ctx);
    if ((text == nullptr) != (error != nullptr && error[0] != '\0')) {
        std::fprintf(stderr, "fuzz_model: result and last error disagree (%s)\n", error != nullptr ? error : "null");
        std::abort();
    }
    moss_transcribe_capi_free_string(text);
    moss_transcribe_capi_free(ctx);
    return 0;
}
