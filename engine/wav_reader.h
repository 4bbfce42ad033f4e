// The engine's only door to dr_wav: reads a whole WAV file as interleaved
// 32-bit float frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mt {

// Releases a buffer that dr_wav allocated.
struct WavBufferDeleter {
    void operator()(float* p) const;
};
using WavBufferPtr = std::unique_ptr<float, WavBufferDeleter>;

struct WavFrames {
    WavBufferPtr data;          // frames × channels floats, frame i channel c at i × channels + c
    uint32_t channels = 0;      // at least 1 after a successful read
    uint32_t sample_rate = 0;   // at least 1 after a successful read
    uint64_t frames = 0;
};

// Opens, parses and reads every frame; false on any failure (nothing logged,
// `out` untouched).
bool read_wav_f32(const std::string& path, WavFrames* out);

}  // namespace mt
