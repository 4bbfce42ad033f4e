#include "greedy.h"

#include "logging.h"
#include "memory_plan.h"

namespace mt {

namespace detail {

int32_t greedy_argmax(const std::vector<float>& logits) {
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    return static_cast<int32_t>(best);
}

}  // namespace detail

// Each chosen id is looked up by the decoder, in the table it loaded.
std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, [[maybe_unused]] const ModelLoader& loader,
                                     const std::vector<float>& embeds, int32_t seq, int32_t max_new, int32_t eos) {
    const int32_t H = decoder.hparams.hidden;
    std::vector<int32_t> result;
    if (max_new < 1 || seq < 1 || H < 1) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: bad args (H=%d seq=%d max_new=%d)", H, seq, max_new);
        return result;
    }
    std::vector<float> hidden;
    // A long prompt runs in slices of rows: one run of all its rows would hold
    // seq x seq attention scores per head.
    const int32_t slice = prefill_slice_rows(decoder.hparams.n_heads, seq);
    if (!prefill_in_slices(decoder, embeds, seq, slice, &hidden)) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: prefill failed");
        return result;
    }
    const size_t width = static_cast<size_t>(H);
    if (hidden.size() < static_cast<size_t>(seq) * width) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: short prefill hidden");
        return result;
    }
    const std::vector<float> last(hidden.end() - static_cast<std::ptrdiff_t>(width), hidden.end());
    std::vector<float> logits = decoder.logits_from_hidden(last);
    if (logits.empty()) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: logits failed");
        return result;
    }
    result.reserve(static_cast<size_t>(max_new));
    for (;;) {
        const int32_t best = detail::greedy_argmax(logits);
        result.push_back(best);
        if (best == eos) {
            break;
        }
        if (result.size() >= static_cast<size_t>(max_new)) {
            break;
        }
        // The embedding lookup, the layers and the logits run as one graph.
        const Qwen3Decoder::StepResult step = decoder.step(best, &logits);
        if (step == Qwen3Decoder::StepResult::bad_token) {
            log(MT_LOG_LEVEL_ERROR, "greedy_generate: embed failed @%d", best);
            break;
        }
        if (step != Qwen3Decoder::StepResult::ok) {
            log(MT_LOG_LEVEL_ERROR, "greedy_generate: decode_one failed");
            break;
        }
    }
    return result;
}

}  // namespace mt
