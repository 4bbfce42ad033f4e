/*
 * Reads a WAV file in two steps around one reader handle. open parses the header through the
 * tovak_wav_* functions and caches channel count, rate and frame count. read decodes every sample
 * into a buffer owned by WavFramesand closes the handle. read_wav_f32 chains the two for callers
 * that only want the samples.
 */
#include "wav_reader.h"

#include "dr_wav_read.h"

namespace mt {

void WavBufferDeleter::operator()(float* p) const {
    if (p != nullptr) {
        tovak_wav_free(p);
    }
}

WavFile::~WavFile() { tovak_wav_close(wav_); }

bool WavFile::open(const std::string& path, bool* not_regular) {
    // Reopening first drops any handle left by an earlier open, so one WavFile can be opened
    // again.
    tovak_wav_close(wav_);
    wav_ = nullptr;
    unsigned int channels = 0;
    unsigned int sample_rate = 0;
    unsigned long long frames = 0;
    int irregular = 0;
    wav_ = tovak_wav_open(path.c_str(), &channels, &sample_rate, &frames, &irregular);
    if (not_regular != nullptr) {
        *not_regular = irregular != 0;
    }
    // dr_wav promises both to be positive on success; a reader that broke that
    // promise would make every later step divide by zero.
    if (wav_ == nullptr || channels == 0 || sample_rate == 0) {
        tovak_wav_close(wav_);
        wav_ = nullptr;
        return false;
    }
    channels_ = channels;
    sample_rate_ = sample_rate;
    frames_ = frames;
    return true;
}

bool WavFile::read(WavFrames* out) {
    if (out == nullptr || wav_ == nullptr) {
        return false;
    }
    WavBufferPtr owned(tovak_wav_read_f32(wav_));
    // The handle is closed whether or not decoding succeeded, so each open allows one read; a
    // second call returns false.
    tovak_wav_close(wav_);
    wav_ = nullptr;
    if (!owned) {
        return false;
    }
    out->data = std::move(owned);
    out->channels = channels_;
    out->sample_rate = sample_rate_;
    out->frames = frames_;
    return true;
}

bool read_wav_f32(const std::string& path, WavFrames* out) {
    WavFile file;
    return out != nullptr && file.open(path) && file.read(out);
}

}  // namespace mt
