#include "audio.h"

#include <cmath>
#include <cstddef>

#include "logging.h"
#include "wav_reader.h"

namespace mt {

namespace {
constexpr int32_t kTargetRate = 16000;
}

bool load_audio_16k_mono(const std::string& path, Audio& audio) {
    WavFrames wav;
    if (!read_wav_f32(path, &wav)) {
        log(MT_LOG_LEVEL_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }

    const size_t n_frames = static_cast<size_t>(wav.frames);
    const size_t channels = wav.channels;
    std::vector<float> mono(n_frames);
    const float* src = wav.data.get();
    const double divisor = static_cast<double>(channels);
    for (size_t i = 0; i < n_frames; ++i) {
        const float* frame = src + i * channels;
        double acc = 0.0;
        for (size_t c = 0; c < channels; ++c) {
            acc += static_cast<double>(frame[c]);
        }
        mono[i] = static_cast<float>(acc / divisor);
    }
    wav.data.reset();

    std::vector<float> resampled =
        resample_linear(mono, static_cast<int32_t>(wav.sample_rate), kTargetRate);
    audio.samples = std::move(resampled);
    audio.sample_rate = kTargetRate;
    return true;
}

std::vector<float> resample_linear(const std::vector<float>& in, int32_t src_rate, int32_t dst_rate) {
    if (src_rate <= 0 || dst_rate <= 0) {
        return {};
    }
    if (src_rate == dst_rate) {
        return in;
    }
    if (in.empty()) {
        return {};
    }
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const size_t n_in = in.size();
    const double n_out_d = std::floor(static_cast<double>(n_in) * ratio);
    const size_t n_out = static_cast<size_t>(n_out_d);
    std::vector<float> out(n_out);
    for (size_t i = 0; i < n_out; ++i) {
        const double pos = static_cast<double>(i) / ratio;
        size_t i0 = static_cast<size_t>(pos);
        // pos < n_in holds mathematically; the guard keeps a rounding slip
        // from reading past the input.
        if (i0 >= n_in) {
            i0 = n_in - 1;
        }
        const float a = in[i0];
        const float b = (i0 + 1 < n_in) ? in[i0 + 1] : a;
        const double diff = static_cast<double>(b - a);
        const double frac = pos - static_cast<double>(i0);
        out[i] = static_cast<float>(diff * frac + static_cast<double>(a));
    }
    return out;
}

}  // namespace mt
