#include "wav_reader.h"

#include "miniaudio.h"

// miniaudio declares its embedded dr_wav functions only inside its
// implementation section, which is compiled once in tovak_drwav; these are
// the two we call, with the signatures of the pinned copy.
extern "C" {
float* ma_dr_wav_open_file_and_read_pcm_frames_f32(const char* filename, unsigned int* channels_out,
                                                   unsigned int* sample_rate_out,
                                                   ma_uint64* total_frame_count_out,
                                                   const ma_allocation_callbacks* callbacks);
void ma_dr_wav_free(void* p, const ma_allocation_callbacks* callbacks);
}

namespace mt {

void WavBufferDeleter::operator()(float* p) const {
    if (p != nullptr) {
        ma_dr_wav_free(p, nullptr);
    }
}

bool read_wav_f32(const std::string& path, WavFrames* out) {
    if (out == nullptr) {
        return false;
    }
    unsigned int channels = 0;
    unsigned int sample_rate = 0;
    ma_uint64 frames = 0;
    float* data = ma_dr_wav_open_file_and_read_pcm_frames_f32(path.c_str(), &channels, &sample_rate,
                                                              &frames, nullptr);
    WavBufferPtr owned(data);
    // dr_wav promises both to be positive on success; a reader that broke that
    // promise would make every later step divide by zero.
    if (!owned || channels == 0 || sample_rate == 0) {
        return false;
    }
    out->data = std::move(owned);
    out->channels = channels;
    out->sample_rate = sample_rate;
    out->frames = frames;
    return true;
}

}  // namespace mt
