/*
 * Greedy decoding over a Qwen3Decoder: the prompt embeddings are prefilled in slices of rows, and
 * the last hidden row gives the first logits. Each step then takes the argmax, appends it, and
 * feeds it back through decoder.step, which overwrites the same logits vector. Generation ends at
 * eos, at max_new ids, on a stop request or on a failure. Every early end goes through one lambda
 * that records a reason and returns the ids so far. A process-wide step budget, set only by tests,
 * is read once per call and can shrink the decoder's max_seq.
 */
#include "greedy.h"

#include <atomic>
#include <cmath>

#include "backend.h"
#include "logging.h"
#include "memory_plan.h"

namespace mt {

namespace {

// Negative means no bound; a value of zero or more caps each later call's decoder at the prompt
// plus that many positions.
std::atomic<int32_t> g_step_budget{-1};

std::string after(const char* what, size_t n_ids) {
    return std::string(what) + " after " + std::to_string(n_ids) + (n_ids == 1 ? " token" : " tokens");
}

}  // namespace

namespace detail {

int32_t greedy_argmax(const std::vector<float>& logits) {
    size_t best = 0;
    // True from the start for an empty vector, so no logits yield 0 rather than -1.
    bool any_finite = logits.empty();
    for (size_t i = 0; i < logits.size(); ++i) {
        any_finite = any_finite || std::isfinite(logits[i]);
        // Strict comparison keeps the earliest maximum, so {1, 3, 3} gives 1. A NaN compares false
        // both ways, so {NaN, 5} gives 0.
        if (i > 0 && logits[i] > logits[best]) {
            best = i;
        }
    }
    return any_finite ? static_cast<int32_t>(best) : -1;
}

void set_step_budget_for_testing(int32_t steps) { g_step_budget.store(steps); }

}  // namespace detail

std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, const ModelLoader& loader, const std::vector<float>& embeds,
                                     int32_t seq, int32_t max_new, int32_t eos) {
    return greedy_generate(decoder, loader, embeds, seq, max_new, eos, nullptr);
}

// Each chosen id is looked up by the decoder, in the table it loaded.
std::vector<int32_t> greedy_generate(Qwen3Decoder& decoder, [[maybe_unused]] const ModelLoader& loader,
                                     const std::vector<float>& embeds, int32_t seq, int32_t max_new, int32_t eos,
                                     std::string* failure) {
    std::vector<int32_t> result;
    // Every early end keeps the ids so far and says why.
    const auto fail = [&](const std::string& reason) {
        if (failure != nullptr) {
            *failure = reason;
        }
        return result;
    };
    if (failure != nullptr) {
        failure->clear();
    }
    const int32_t H = decoder.hparams.hidden;
    if (max_new < 1 || seq < 1 || H < 1) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: bad args (H=%d seq=%d max_new=%d)", H, seq, max_new);
        return fail("bad generation arguments");
    }
    // Only ever lowers max_seq, and the change stays on the decoder after the call: seq 10, budget
    // 2 and max_seq 100 give 12.
    if (const int32_t budget = g_step_budget.load(); budget >= 0 && decoder.max_seq - seq > budget) {
        decoder.max_seq = seq + budget;
    }
    std::vector<float> hidden;
    // A long prompt runs in slices of rows: one run of all its rows would hold
    // seq x seq attention scores per head.
    const int32_t slice = prefill_slice_rows(decoder.hparams.n_heads, seq);
    if (!prefill_in_slices(decoder, embeds, seq, slice, &hidden)) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: prefill failed");
        return fail(stop_requested() ? "stopped" : "decoder prefill failed");
    }
    const size_t width = static_cast<size_t>(H);
    if (hidden.size() < static_cast<size_t>(seq) * width) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: short prefill hidden");
        return fail("decoder prefill failed");
    }
    // The last width floats are the final prompt row, whose logits pick the first token.
    const std::vector<float> last(hidden.end() - static_cast<std::ptrdiff_t>(width), hidden.end());
    std::vector<float> logits = decoder.logits_from_hidden(last);
    if (logits.empty()) {
        log(MT_LOG_LEVEL_ERROR, "greedy_generate: logits failed");
        return fail(stop_requested() ? "stopped" : "logits failed");
    }
    result.reserve(static_cast<size_t>(max_new));
    for (;;) {
        const int32_t best = detail::greedy_argmax(logits);
        if (best < 0) {
            log(MT_LOG_LEVEL_ERROR, "greedy_generate: logits hold no finite value after %zu tokens", result.size());
            return fail(after("logits hold no finite value", result.size()));
        }
        result.push_back(best);
        // The end token and the limit are checked before stepping, so the last id is never fed
        // back: max_new 1 returns one id with no decoder step.
        if (best == eos) {
            break;
        }
        if (result.size() >= static_cast<size_t>(max_new)) {
            break;
        }
        // A host's stop is seen between steps as well as inside a graph.
        if (stop_requested()) {
            return fail(after("stopped", result.size()));
        }
        // The embedding lookup, the layers and the logits run as one graph.
        const Qwen3Decoder::StepResult step = decoder.step(best, &logits);
        if (step == Qwen3Decoder::StepResult::bad_token) {
            log(MT_LOG_LEVEL_ERROR, "greedy_generate: embed failed @%d", best);
            return fail(after("embedding lookup failed", result.size()));
        }
        // A stop that interrupted the step's graph is reported as stopped rather than as a decoder
        // failure.
        if (step != Qwen3Decoder::StepResult::ok) {
            log(MT_LOG_LEVEL_ERROR, "greedy_generate: decode_one failed");
            return fail(after(stop_requested() ? "stopped" : "decoder step failed", result.size()));
        }
    }
    return result;
}

}  // namespace mt
