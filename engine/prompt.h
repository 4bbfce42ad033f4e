// Token ids of the transcription prompt: chat frame around an audio span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "tokenizer.h"

namespace mt {

// System turn, user turn holding the audio span and `prompt`, opened assistant turn.
std::vector<int32_t> build_input_ids(const Tokenizer& tokenizer, const Config& config,
                                     const std::string& prompt, int32_t n_audio);

// Exactly max(n, 0) audio pads, with the elapsed whole seconds written as digit
// tokens every `time_marker_every_seconds`. The tokenizer is not consulted.
std::vector<int32_t> audio_span_ids(const Config& config, const Tokenizer& tokenizer, int32_t n);

}  // namespace mt
