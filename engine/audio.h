// WAV input and conversion to the engine's one sample format: mono, 16 kHz,
// 32-bit float.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mt {

struct Audio {
    std::vector<float> samples;
    int32_t sample_rate = 0;
};

// Reads the file, averages its channels and resamples to 16000 Hz. On false
// `audio` keeps its previous contents.
bool load_audio_16k_mono(const std::string& path, Audio& audio);

// Linear interpolation between neighbouring samples, no anti-aliasing filter;
// the last input sample is held at the end. Non-positive rates give an empty
// result.
std::vector<float> resample_linear(const std::vector<float>& in, int32_t src_rate, int32_t dst_rate);

}  // namespace mt
