// Fuzz target: a WAV file through the reader (dr_wav and our own checks),
// the channel mix, resampling to 16 kHz and the log-mel front end of the tiny
// model. The vector kernel of the front end must match its plain loop bit for
// bit.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "fuzz_util.h"
#include "mel.h"
#include "model_loader.h"

namespace {

// Bytes a run may spend converting its input.
constexpr int64_t k_conversion_budget = int64_t{256} << 20;

std::unique_ptr<mt::ModelLoader> g_model;
std::unique_ptr<mt::WhisperMel> g_mel;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quiet_engine_log();
    g_model = std::make_unique<mt::ModelLoader>();
    if (!g_model->load(fuzz::required_path("TOVAK_FUZZ_MOSS"))) {
        std::fprintf(stderr, "fuzz_wav: model did not load\n");
        std::exit(2);
    }
    g_mel = std::make_unique<mt::WhisperMel>(*g_model);
    const char* tmp = std::getenv("TMPDIR");
    g_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_wav." + std::to_string(getpid()) + ".wav";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    // A few bytes at a low rate can announce hours: such inputs run through the
    // plan and its refusal, as the engine's callers do, without converting
    // gigabytes of samples in every run. What loads has the planned length.
    int64_t planned = -1;
    const mt::AudioAdmission admit = [&planned](const mt::AudioPlan& plan) {
        planned = plan.samples_16k;
        if (plan.samples_16k != mt::resampled_length(plan.frames, static_cast<int32_t>(plan.sample_rate), 16000)) {
            std::fprintf(stderr, "fuzz_wav: plan disagrees with the resampler\n");
            std::abort();
        }
        return plan.conversion_bytes > k_conversion_budget ? std::string("too long for a fuzz run") : std::string();
    };
    mt::Audio audio;
    std::string refusal;
    const bool ok = mt::load_audio_16k_mono(g_path, audio, admit, &refusal);
    std::remove(g_path.c_str());
    if (!ok) return 0;
    if (audio.sample_rate != 16000) std::abort();
    if (static_cast<int64_t>(audio.samples.size()) != planned) {
        std::fprintf(stderr, "fuzz_wav: %zu samples, %lld planned\n", audio.samples.size(), static_cast<long long>(planned));
        std::abort();
    }
    // One chunk of the front end, as the encoder would take it; long inputs
    // only through their first chunk, to keep each run short.
    const size_t chunk = g_mel->n_samples > 0 ? static_cast<size_t>(g_mel->n_samples) : 0;
    std::vector<float> samples(audio.samples.begin(),
                               audio.samples.begin() + static_cast<std::ptrdiff_t>(std::min(chunk, audio.samples.size())));
    samples.resize(chunk, 0.0f);
    std::vector<float> fast, plain;
    int mels_fast = 0, frames_fast = 0, mels_plain = 0, frames_plain = 0;
    // One thread: the vector kernel without thread start-up in every run.
    g_mel->compute_threads(samples, fast, mels_fast, frames_fast, 1);
    g_mel->compute_serial(samples, plain, mels_plain, frames_plain);
    // Bit for bit, except that any NaN matches any NaN: a recording with NaN
    // samples (which a float WAV can hold) gives NaN features on both paths,
    // with whatever sign and payload the arithmetic leaves.
    bool same = mels_fast == mels_plain && frames_fast == frames_plain && fast.size() == plain.size();
    for (size_t i = 0; same && i < fast.size(); ++i) {
        same = std::memcmp(&fast[i], &plain[i], sizeof(float)) == 0 || (std::isnan(fast[i]) && std::isnan(plain[i]));
    }
    if (!same) {
        std::fprintf(stderr, "fuzz_wav: vector front end differs from its plain loop\n");
        std::abort();
    }
    return 0;
}
