// Pure argmax decoding over the Qwen3 decoder: the prompt once, then one token
// at a time until the end token or the limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_loader.h"
#include "qwen3_decoder.h"

namespace mt {

// `embeds` holds `seq` prompt rows of the decoder's width. Returns at most
// `max_new` ids, ending with `eos` when it was chosen; empty when the prompt
// could not be run. A failure mid-way returns the ids chosen so far.
std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, const ModelLoader& loader, const std::vector<float>& embeds,
                                     int32_t seq, int32_t max_new, int32_t eos);
// As above; `*failure` (when not null) is emptied when generation ended at the
// end token or the limit, and otherwise names why it ended early ("decoder step
// failed after 3 tokens"), so that a caller can tell a cut-off result from a
// whole one.
std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, const ModelLoader& loader, const std::vector<float>& embeds,
                                     int32_t seq, int32_t max_new, int32_t eos, std::string* failure);

namespace detail {
// The choice among logits: the first index of the largest value by strict
// comparison, so equal maxima keep the lowest id and nothing beats a NaN at
// index 0; 0 for fewer than two logits. Logits that hold no finite value at
// all (a model whose settings or weights overflow) give -1: there is nothing
// to choose.
int32_t greedy_argmax(const std::vector<float>& logits);

// Tests only: from now on, generation lets the decoder hold at most `steps`
// positions past the prompt, as a cache that small would (a negative value
// lifts the bound). The decoder's own step then fails part-way.
void set_step_budget_for_testing(int32_t steps);
}  // namespace detail

}  // namespace mt
