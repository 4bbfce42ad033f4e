// Memory of one transcription, known before any of it is taken, and the
// decoder's prefill in slices of rows so that long prompts fit at all.
//
// A prefill of T rows at once holds T × T attention scores per head (and a
// T × T mask): an hour of speech is some 45,000 prompt rows, whose scores alone
// would be over a hundred gigabytes. Running the prompt through the cache in
// slices of S rows bounds them to S × T per head, with the same results up to
// rounding. What is left grows linearly with the recording, chiefly the KV
// cache, and is estimated up front so that a recording too long for the
// machine is refused with a clear message instead of the process being killed
// halfway through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "qwen3_decoder.h"

namespace mt {

// The pipeline's sizes: the transcription sizes its steps with these and the
// memory estimate plans with them, so the estimate cannot drift from what runs.

// Positions the decoder's cache holds beyond the prompt and the new tokens.
constexpr int64_t k_cache_spare_positions = 16;

// Rows of the audio encoding of `n_samples` at 16 kHz: each chunk of
// mtd.feat.n_samples gives one per stride its real samples reach into. 0 when
// the chunk length or the stride is not positive.
int64_t audio_token_count(const Config& config, int64_t n_samples);

// Bound on the prompt's rows around `n_audio` audio tokens: the pads, the time
// markers' digits, the chat frame and the prompt text.
int64_t prompt_row_bound(const Config& config, int64_t n_audio);

// Positions of the decoder's cache for a prompt of `prompt_rows` rows and at
// most `max_new` new tokens.
int64_t decoder_cache_positions(int64_t prompt_rows, int64_t max_new);

// Upper bounds, in bytes, of what a transcription holds at its peak beyond the
// loaded model and the samples it was given.
struct TranscriptionMemory {
    int64_t audio_tokens = 0;  // rows the audio encoding gives
    int64_t prompt_rows = 0;   // bound on the prompt length, time markers included
    int64_t kv_cache = 0;      // the decoder's cache for the prompt, the new tokens and its spare positions
    int64_t audio = 0;         // one chunk's encoder graph, the kept frames and the adaptor's graph
    int64_t decoder = 0;       // the prompt's rows, the prefill output and one slice's graph
    int64_t total = 0;         // audio and decoder stages overlap only through the graph memory: the larger counts
};

// `n_samples` at 16 kHz, `max_new` new tokens at most. Quantities that do not
// make sense (no chunk length, no width) give zero terms; the steps refuse them.
TranscriptionMemory estimate_transcription_memory(const Config& config, int64_t n_samples, int64_t max_new);

// What this machine can still give the process: the kernel's MemAvailable on
// Linux, the free, inactive and purgeable pages on macOS, else three quarters
// of physical memory; 0 when unknown.
int64_t available_memory_bytes();

// "" when a transcription of `n_samples` fits in `available` bytes (0: not
// known, never refused); otherwise the refusal, which says the recording is
// too long for this machine's memory and gives both figures.
std::string check_transcription_memory(const Config& config, int64_t n_samples, int64_t max_new, int64_t available);

// As check_transcription_memory for a recording the engine converts itself
// (a file, or a host's buffer at another rate) before it has any sample: the
// conversion holds `conversion_bytes` at its peak, and the `n_samples` it gives
// are held through the whole transcription.
std::string check_recording_memory(const Config& config, int64_t n_samples, int64_t conversion_bytes,
                                   int64_t max_new, int64_t available);

// Bound on one prefill slice's attention scores and their softmax, in bytes.
constexpr int64_t k_prefill_score_budget = int64_t{2} << 30;

// Rows per prefill slice at most: wider slices make the weights' products no
// faster, only the scores larger.
constexpr int32_t k_prefill_max_slice_rows = 512;

// Rows per prefill slice so that a slice attending to `n_keys` positions with
// `n_heads` heads stays within k_prefill_score_budget: at least 1, at most
// k_prefill_max_slice_rows, and never more than the prompt.
int32_t prefill_slice_rows(int32_t n_heads, int64_t n_keys);

// The decoder's prefill (from position 0) run as consecutive runs of at most
// `slice` rows; `out` gets every row's final hidden state, as one prefill
// would. False, with `out` empty, when a run fails.
bool prefill_in_slices(Qwen3Decoder& decoder, const std::vector<float>& embeds, int32_t T, int32_t slice,
                       std::vector<float>* out);

}  // namespace mt
