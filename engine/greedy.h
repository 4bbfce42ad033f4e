// Pure argmax decoding over the Qwen3 decoder: the prompt once, then one token
// at a time until the end token or the limit.
#pragma once

#include <cstdint>
#include <vector>

#include "model_loader.h"
#include "qwen3_decoder.h"

namespace mt {

// `embeds` holds `seq` prompt rows of the decoder's width. Returns at most
// `max_new` ids, ending with `eos` when it was chosen; empty when the prompt
// could not be run. A failure mid-way returns the ids chosen so far.
std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, const ModelLoader& loader, const std::vector<float>& embeds,
                                     int32_t seq, int32_t max_new, int32_t eos);

namespace detail {
// The choice among logits: the first index of the largest value by strict
// comparison, so equal maxima keep the lowest id and nothing beats a NaN at
// index 0; 0 for fewer than two logits.
int32_t greedy_argmax(const std::vector<float>& logits);
}  // namespace detail

}  // namespace mt
