// Prompt layout for the decoder; the audio embeddings later replace the pads in order.
#include "prompt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config.h"
#include "tokenizer.h"

namespace mt {

namespace {

constexpr const char* kOpening =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
    "<|audio_start|><|audio_pad|><|audio_end|>\n";
constexpr const char* kClosing = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char* kAudioPad = "<|audio_pad|>";

// Truncates toward zero; values that are not finite or do not fit give `fallback`.
int64_t truncate_or(double v, int64_t fallback) {
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) {
        return fallback;
    }
    return static_cast<int64_t>(v);
}

void append_pads(std::vector<int32_t>& out, int32_t pad, int64_t count) {
    out.insert(out.end(), static_cast<size_t>(count), pad);
}

}  // namespace

std::vector<int32_t> audio_span_ids(const Config& config, const Tokenizer& /*tokenizer*/,
                                    int32_t n) {
    std::vector<int32_t> span;
    if (n <= 0) {
        return span;
    }
    const int32_t pad = config.audio_token_id;
    const int64_t every = config.time_marker_every_seconds;
    const double tps = static_cast<double>(config.audio_tokens_per_second);
    const int64_t per = truncate_or(static_cast<double>(every) * tps, 0);
    // A marker needs all ten digit ids; without them the span stays plain pads,
    // which the embedding step accepts like a span with markers switched off.
    const bool markers = config.enable_time_marker && every > 0 && per >= 1 &&
                         config.digit_token_ids.size() >= 10;
    if (!markers) {
        append_pads(span, pad, n);
        return span;
    }

    // per >= 1 implies tps > 0, so total is finite; cap it to keep t in range.
    const int64_t total =
        truncate_or(static_cast<double>(n) / tps, std::numeric_limits<int32_t>::max());
    int64_t written = 0;
    char digits[24];
    for (int64_t t = every; t <= total; t += every) {
        // Never more than n pads, even if rounding nudged per above every * tps.
        const int64_t target = std::min<int64_t>((t / every) * per, n);
        if (target > written) {
            append_pads(span, pad, target - written);
            written = target;
        }
        int nd = 0;
        for (int64_t v = t; v > 0; v /= 10) {
            digits[nd++] = static_cast<char>(v % 10);
        }
        while (nd > 0) {
            span.push_back(config.digit_token_ids[static_cast<size_t>(digits[--nd])]);
        }
    }
    if (n > written) {
        append_pads(span, pad, n - written);
    }
    return span;
}

std::vector<int32_t> build_input_ids(const Tokenizer& tokenizer, const Config& config,
                                     const std::string& prompt, int32_t n_audio) {
    const std::string text = std::string(kOpening) + prompt + kClosing;
    const std::string marker = kAudioPad;
    // The first marker is always the opening text's; one inside the prompt stays text.
    const size_t at = text.find(marker);
    const std::vector<int32_t> prefix = tokenizer.encode(text.substr(0, at));
    const std::vector<int32_t> suffix = tokenizer.encode(text.substr(at + marker.size()));
    const std::vector<int32_t> span = audio_span_ids(config, tokenizer, n_audio);

    std::vector<int32_t> ids;
    ids.reserve(prefix.size() + span.size() + suffix.size());
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    ids.insert(ids.end(), span.begin(), span.end());
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    return ids;
}

}  // namespace mt
