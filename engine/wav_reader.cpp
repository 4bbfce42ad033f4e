#include "wav_reader.h"

#include "dr_wav_read.h"

namespace mt {

void WavBufferDeleter::operator()(float* p) const {
    if (p != nullptr) {
        tovak_wav_free(p);
    }
}

bool read_wav_f32(const std::string& path, WavFrames* out) {
    if (out == nullptr) {
        return false;
    }
    unsigned int channels = 0;
    unsigned int sample_rate = 0;
    unsigned long long frames = 0;
    float* data = tovak_wav_read_file_f32(path.c_str(), &channels, &sample_rate, &frames);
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
