// The engine's only door to dr_wav: reads a whole WAV file as interleaved
// 32-bit float frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
typedef struct tovak_wav tovak_wav;
}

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

// A file whose header has been read and checked against what the file holds,
// its frames not yet decoded: what it announces is known before anything is
// allocated for its samples.
class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // False on any failure (nothing logged); `*not_regular` (when given) then
    // tells whether the path was refused for naming no regular file (a FIFO,
    // socket, device or directory), which is never read or waited on.
    bool open(const std::string& path, bool* not_regular = nullptr);
    uint32_t channels() const { return channels_; }
    uint32_t sample_rate() const { return sample_rate_; }
    uint64_t frames() const { return frames_; }
    // Decodes every frame, once; false on any failure, `out` then untouched.
    bool read(WavFrames* out);

private:
    tovak_wav* wav_ = nullptr;
    uint32_t channels_ = 0;
    uint32_t sample_rate_ = 0;
    uint64_t frames_ = 0;
};

// Opens, parses and reads every frame; false on any failure (nothing logged,
// `out` untouched).
bool read_wav_f32(const std::string& path, WavFrames* out);

}  // namespace mt
