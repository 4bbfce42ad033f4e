/*
 * Converts a WAV recording into 16 kHz mono float samples and predicts the cost of doing so.
 * plan_audio_16k_mono works from the header sizes alone, so an admission callback can refuse a
 * recording before load_audio_16k_mono decodes any sample. Loading averages each frame's channels
 * into one mix, frees the decoded frames, then resamples the mix. resampled_length sets both the
 * planned sample count and resample_linear's output size, so the plan and the result agree.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "logging.h"
#include "wav_reader.h"

namespace mt {

namespace {

constexpr int32_t kTargetRate = 16000;
// Saturation point of the plan's counts: far beyond any machine, and sums of a
// few of them still fit 64 bits.
constexpr double kHuge = 4.0e18;

// Values at or above kHuge clamp to kHuge; smaller non-negative values truncate toward zero, so
// 159999.9 gives 159999.
int64_t saturated(double v) { return v >= kHuge ? static_cast<int64_t>(kHuge) : static_cast<int64_t>(v); }

}  // namespace

AudioPlan plan_audio_16k_mono(uint32_t channels, uint32_t sample_rate, uint64_t frames) {
    AudioPlan plan;
    plan.channels = channels;
    plan.sample_rate = sample_rate;
    plan.frames = frames;
    // A rate beyond the int32 range becomes 0, which resampled_length turns into a zero sample
    // count.
    const int32_t rate = sample_rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                             ? 0
                             : static_cast<int32_t>(sample_rate);
    plan.samples_16k = resampled_length(frames, rate, kTargetRate);
    // Floats held at once: the decoded frames with the mix, then the mix with
    // the resampled copy.
    const double n = static_cast<double>(frames);
    const double decoded = n * static_cast<double>(channels) + n;
    const double resampled = n + static_cast<double>(plan.samples_16k);
    // Example: 2 channels, 48000 frames at 48 kHz. The decoded side is 96000 + 48000 = 144000
    // floats and the resampled side is 48000 + 16000 = 64000, so the peak is 144000 floats, 576000
    // bytes.
    plan.conversion_bytes = saturated(std::max(decoded, resampled) * 4.0);  // 32-bit floats
    return plan;
}

bool load_audio_16k_mono(const std::string& path, Audio& audio) {
    return load_audio_16k_mono(path, audio, nullptr, nullptr);
}

bool load_audio_16k_mono(const std::string& path, Audio& audio, const AudioAdmission& admit,
                         std::string* refusal) {
    WavFile file;
    bool not_regular = false;
    if (!file.open(path, &not_regular)) {
        log(MT_LOG_LEVEL_ERROR, not_regular ? "failed to open wav: %s: not a regular file" : "failed to open wav: %s",
            path.c_str());
        return false;
    }
    // An empty function skips planning. Otherwise the callback sees the header sizes before
    // file.read decodes anything.
    if (admit) {
        std::string refused = admit(plan_audio_16k_mono(file.channels(), file.sample_rate(), file.frames()));
        if (!refused.empty()) {
            if (refusal != nullptr) {
                *refusal = std::move(refused);
            }
            return false;
        }
    }
    WavFrames wav;
    if (!file.read(&wav)) {
        log(MT_LOG_LEVEL_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }

    const size_t n_frames = static_cast<size_t>(wav.frames);
    const size_t channels = wav.channels;
    std::vector<float> mono(n_frames);
    const float* src = wav.data.get();
    const double divisor = static_cast<double>(channels);
    for (size_t i = 0; i < n_frames; ++i) {
        // Frames are interleaved: frame i starts at i * channels, and its channels are summed in
        // double before the division.
        const float* frame = src + i * channels;
        double acc = 0.0;
        for (size_t c = 0; c < channels; ++c) {
            acc += static_cast<double>(frame[c]);
        }
        mono[i] = static_cast<float>(acc / divisor);
    }
    // Freeing the decoded frames before resampling keeps the peak at the larger of the two pairs
    // the plan counts, not all three buffers.
    wav.data.reset();

    std::vector<float> resampled =
        resample_linear(mono, static_cast<int32_t>(wav.sample_rate), kTargetRate);
    audio.samples = std::move(resampled);
    audio.sample_rate = kTargetRate;
    return true;
}

int64_t resampled_length(uint64_t n_in, int32_t src_rate, int32_t dst_rate) {
    if (src_rate <= 0 || dst_rate <= 0) {
        return 0;
    }
    if (src_rate == dst_rate) {
        return saturated(static_cast<double>(n_in));
    }
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    // Example: 44100 samples at 44100 Hz give floor(44100 * 16000 / 44100) = 16000.
    return saturated(std::floor(static_cast<double>(n_in) * ratio));
}

std::vector<float> resample_linear(const std::vector<float>& in, int32_t src_rate, int32_t dst_rate) {
    if (src_rate <= 0 || dst_rate <= 0) {
        return {};
    }
    if (src_rate == dst_rate) {
        // Equal rates return a copy of the input, even an empty one.
        return in;
    }
    if (in.empty()) {
        return {};
    }
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const size_t n_in = in.size();
    const size_t n_out = static_cast<size_t>(resampled_length(n_in, src_rate, dst_rate));
    std::vector<float> out(n_out);
    for (size_t i = 0; i < n_out; ++i) {
        // Output sample i sits at input position i * src / dst. From 48 kHz to 16 kHz, pos = 3i,
        // so frac is 0 and input samples are picked directly.
        const double pos = static_cast<double>(i) / ratio;
        size_t i0 = static_cast<size_t>(pos);
        // pos < n_in holds mathematically; the guard keeps a rounding slip
        // from reading past the input.
        if (i0 >= n_in) {
            i0 = n_in - 1;
        }
        const float a = in[i0];
        // Past the last input sample, b repeats a, which holds the final value.
        const float b = (i0 + 1 < n_in) ? in[i0 + 1] : a;
        const double diff = static_cast<double>(b - a);
        const double frac = pos - static_cast<double>(i0);
        out[i] = static_cast<float>(diff * frac + static_cast<double>(a));
    }
    return out;
}

}  // namespace mt
