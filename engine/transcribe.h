// The transcription pipeline: 16 kHz mono samples (or a WAV file) to trimmed
// UTF-8 text, through the audio encoder, the prompt, the Qwen3 decoder and
// greedy generation. Each call builds and releases its own components; only the
// model container and the compute backend outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_loader.h"

namespace mt {

// The transcript of `samples` (mono, 16000 per second) with at most `max_new`
// generated tokens; empty on failure, after an error line naming the step.
std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new);
// As above; when the recording or the model's settings are refused (samples
// that are not finite numbers, a recording too long for this machine's memory,
// a setting out of range) or generation ended on a failure, `*refusal` gets the
// reason for the host.
std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                              std::string* refusal);

// `text` without its leading and trailing bytes of value 0x20 or below; bytes of
// 0x80 and above (every byte of a multi-byte UTF-8 character) always stay.
std::string strip(const std::string& text);

// `text` without a multi-byte UTF-8 character cut short at its end: when the
// last lead byte among the final four bytes announces more bytes than follow
// it, it and they go. Nothing else is validated or changed (stray continuation
// bytes and invalid bytes stay). For a transcript cut by the token limit, whose
// last token may end inside a character.
std::string drop_incomplete_last_character(const std::string& text);

// Reads the WAV file (any rate, any channel count) and transcribes it.
std::string transcribe_wav(ModelLoader& loader, const std::string& path, int max_new);
std::string transcribe_wav(ModelLoader& loader, const std::string& path, int max_new, std::string* refusal);

namespace detail {

// What passed between the steps of one transcription, for checking the whole
// road against an independent reference.
struct TranscribeTrace {
    std::vector<float> audio_rows;  // n_audio rows of mtd.text.hidden floats
    int32_t n_audio = 0;
    std::vector<int32_t> prompt_ids;
    std::vector<int32_t> generated;
};

// transcribe_pcm16k, filling `trace` (when not null) as far as the road went.
std::string transcribe_pcm16k_traced(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                                     TranscribeTrace* trace, std::string* refusal = nullptr);

}  // namespace detail

}  // namespace mt
