// WAV input and conversion to the engine's one sample format: mono, 16 kHz,
// 32-bit float.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mt {

struct Audio {
    std::vector<float> samples;
    int32_t sample_rate = 0;
};

// A recording's sizes as its header (or a host's call) announces them, known
// before any sample is decoded, mixed or resampled: a tiny file may announce
// hours, and its conversion alone could take gigabytes.
struct AudioPlan {
    uint32_t channels = 0;
    uint32_t sample_rate = 0;
    uint64_t frames = 0;
    int64_t samples_16k = 0;       // what resample_linear will give
    int64_t conversion_bytes = 0;  // peak of the decoded frames, the mix and the resampled copy
};

// The plan of `frames` frames of `channels` channels at `sample_rate`
// (positive); counts past the 64-bit range saturate.
AudioPlan plan_audio_16k_mono(uint32_t channels, uint32_t sample_rate, uint64_t frames);

// Given the plan before any sample is read: "" admits the recording, any other
// text refuses it with that reason.
using AudioAdmission = std::function<std::string(const AudioPlan&)>;

// Reads the file, averages its channels and resamples to 16000 Hz. On false
// `audio` keeps its previous contents.
bool load_audio_16k_mono(const std::string& path, Audio& audio);
// As above, with `admit` asked first; its refusal goes to `*refusal` (when not
// null) and is not logged here. A file that cannot be read leaves it empty.
bool load_audio_16k_mono(const std::string& path, Audio& audio, const AudioAdmission& admit,
                         std::string* refusal);

// The output length of resample_linear for `n_in` samples, saturating at the
// 63-bit range; 0 for rates that are not positive.
int64_t resampled_length(uint64_t n_in, int32_t src_rate, int32_t dst_rate);

// Linear interpolation between neighbouring samples, no anti-aliasing filter;
// the last input sample is held at the end. Non-positive rates give an empty
// result.
std::vector<float> resample_linear(const std::vector<float>& in, int32_t src_rate, int32_t dst_rate);

}  // namespace mt
