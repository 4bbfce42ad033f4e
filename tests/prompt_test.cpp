/*
 * Checks how audio placeholders and the chat frame around them become token ids. `audio_span_ids`
 * turns a count n into n pad ids with time-marker digits spliced in, and `span_of` writes the
 * expected span compactly as runs. The span cases cover both the default marker spacing and every
 * config that has to fall back to plain pads. `BuildInputIds` then takes the tokenizer of a
 * written test model and checks that `build_input_ids` puts a fixed prefix, the span and a
 * prompt-bearing suffix together in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "prompt.h"
#include "test_models.h"
#include "tokenizer.h"

namespace {

// kPad matches the config's audio_token_id, and kDigits[i] is the id that spells digit i in a
// marker.
constexpr int32_t kPad = 151671;
const std::vector<int32_t> kDigits = {900, 901, 902, 903, 904, 905, 906, 907, 908, 909};

// At 12.5 tokens per second with a marker every 5 seconds, 5 × 12.5 = 62.5 is truncated to 62 pads
// per marker, as the cases below show.
mt::Config default_config() {
    mt::Config c;
    c.audio_token_id = kPad;
    c.audio_tokens_per_second = 12.5f;
    c.time_marker_every_seconds = 5;
    c.enable_time_marker = true;
    c.digit_token_ids = kDigits;
    return c;
}

// Builds a span from runs: positive numbers are that many pads, negative ones
// the marker digit -d (digits 0..9 written as -100..-109 to allow a zero).
std::vector<int32_t> span_of(const std::vector<int>& runs) {
    std::vector<int32_t> out;
    for (const int r : runs) {
        if (r >= 0) {
            out.insert(out.end(), static_cast<size_t>(r), kPad);
        } else {
            // Maps -105 to index 5 and -100 to index 0. This offset is why a zero digit can be
            // written at all.
            out.push_back(kDigits[static_cast<size_t>(-r - 100)]);
        }
    }
    return out;
}

TEST(AudioSpan, MarkersAndPads) {
    struct Case {
        const char* name;
        void (*tweak)(mt::Config&);
        int32_t n;
        std::vector<int> runs;
    };
    // A marker is only emitted before a further pad, never at the end. So n=62 has no marker, n=63
    // gets marker 5 and then one pad, and n=125 runs 62, "5", 62, "10", 1.
    const Case cases[] = {
        {"defaults n=62: under five seconds, no marker", [](mt::Config&) {}, 62, {62}},
        {"defaults n=63: marker 5 after pad 62", [](mt::Config&) {}, 63, {62, -105, 1}},
        {"defaults n=125: markers 5 and 10", [](mt::Config&) {}, 125,
         {62, -105, 62, -101, -100, 1}},
        {"markers off", [](mt::Config& c) { c.enable_time_marker = false; }, 125, {125}},
        {"every 0", [](mt::Config& c) { c.time_marker_every_seconds = 0; }, 125, {125}},
        {"every negative", [](mt::Config& c) { c.time_marker_every_seconds = -5; }, 125, {125}},
        {"per below 1 (every 1, tps 0.5)",
         [](mt::Config& c) {
             c.time_marker_every_seconds = 1;
             c.audio_tokens_per_second = 0.5f;
         },
         125, {125}},
        {"tps zero", [](mt::Config& c) { c.audio_tokens_per_second = 0.0f; }, 125, {125}},
        {"per out of 32-bit range",
         [](mt::Config& c) { c.audio_tokens_per_second = 1e30f; }, 125, {125}},
        {"n = 0", [](mt::Config&) {}, 0, {}},
        {"n negative", [](mt::Config&) {}, -3, {}},
        // A marker is due but the table cannot spell it: plain pads, never a stray read.
        {"no digit ids", [](mt::Config& c) { c.digit_token_ids.clear(); }, 125, {125}},
        {"nine digit ids", [](mt::Config& c) { c.digit_token_ids.pop_back(); }, 125, {125}},
    };
    const mt::Tokenizer tok;
    for (const Case& c : cases) {
        mt::Config config = default_config();
        c.tweak(config);
        EXPECT_EQ(mt::audio_span_ids(config, tok, c.n), span_of(c.runs)) << c.name;
    }
}

TEST(AudioSpan, LongSpanHasExactlyNPadsAndEarlyMarkers) {
    const mt::Tokenizer tok;
    const mt::Config config = default_config();
    const int32_t n = 1250 * 3 + 7;  // a little over 300 seconds
    const std::vector<int32_t> span = mt::audio_span_ids(config, tok, n);
    int32_t pads = 0;
    std::vector<int32_t> marker_100;
    size_t pads_before_100 = 0;
    // Only the marker 100 starts with the digits 1,0,0, because 105 continues with 5 and 10 is
    // followed by pads. That lets the pad count at that point be recorded.
    for (size_t i = 0; i < span.size(); ++i) {
        if (span[i] == kPad) {
            ++pads;
        } else if (span[i] == kDigits[1] && i + 2 < span.size() && span[i + 1] == kDigits[0] &&
                   span[i + 2] == kDigits[0]) {
            pads_before_100 = static_cast<size_t>(pads);
        }
    }
    EXPECT_EQ(pads, n);
    // On top of the pads: the digits of the markers 5, 10, ..., 300.
    size_t digits = 0;
    // The span carries 60 markers from 5 to 300: one single digit, eighteen of two digits and
    // forty-one of three, 160 digits in all. Marker 300 falls after pad 3720, which is within n =
    // 3757, while 305 would need pad 3782.
    for (int t = 5; t <= 300; t += 5) {
        digits += t < 10 ? 1u : (t < 100 ? 2u : 3u);
    }
    EXPECT_EQ(span.size(), static_cast<size_t>(n) + digits);
    // The truncated 62 pads per marker put 100 s after pad 1240, not 1250.
    EXPECT_EQ(pads_before_100, 1240u);
}

class BuildInputIds : public test_models::TokenizerSuite<test_models::WriterDefaults> {
protected:
    // This is a linear search of the model's special tokens. On a miss it records a failure but
    // returns -1, so the remaining expectations still run and report their own mismatches.
    static int32_t special(const char* text) {
        for (const auto& s : tok_.special_tokens) {
            if (s.first == text) {
                return s.second;
            }
        }
        ADD_FAILURE() << "model lists no special token " << text;
        return -1;
    }
};

std::vector<int32_t> concat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(BuildInputIds, FrameAroundSpanAndPrompt) {
    const int32_t im_start = special("<|im_start|>");
    const int32_t im_end = special("<|im_end|>");
    const int32_t audio_start = special("<|audio_start|>");
    const int32_t audio_end = special("<|audio_end|>");
    const int32_t audio_pad = special("<|audio_pad|>");
    mt::Config config = default_config();
    config.audio_token_id = audio_pad;

    // The prefix is everything before the span: system turn, user turn header, then the
    // audio-start id.
    const std::vector<int32_t> prefix = concat({
        {im_start}, tok_.encode("system\nYou are a helpful assistant."), {im_end},
        tok_.encode("\n"), {im_start}, tok_.encode("user\n"), {audio_start}});
    // Even an empty prompt leaves a newline in the suffix, because the prompt is encoded as "\n" +
    // prompt.
    auto suffix = [&](const std::string& prompt) {
        return concat({{audio_end}, tok_.encode("\n" + prompt), {im_end}, tok_.encode("\n"),
                       {im_start}, tok_.encode("assistant\n")});
    };

    struct Case {
        const char* name;
        std::string prompt;
        int32_t n;
    };
    const Case cases[] = {
        {"empty prompt, 63 audio tokens", "", 63},
        {"meeting prompt, 125 audio tokens", "Transcribe the meeting. 请转写会议内容。", 125},
        {"no audio: prefix then suffix", "Transcribe.", 0},
        // Only the frame's own marker becomes the span; the prompt's copy is text.
        {"prompt holding the pad marker", "keep <|audio_pad|> as text", 63},
    };
    for (const Case& c : cases) {
        const std::vector<int32_t> got = mt::build_input_ids(tok_, config, c.prompt, c.n);
        // The expected span comes from audio_span_ids itself, so these cases test only the frame,
        // not the span's contents.
        const std::vector<int32_t> want =
            concat({prefix, mt::audio_span_ids(config, tok_, c.n), suffix(c.prompt)});
        EXPECT_EQ(got, want) << c.name;
    }

    // The pad marker inside a prompt is still one special id in the suffix, so
    // the prompt carries exactly n + 1 of them in all.
    const std::vector<int32_t> ids =
        mt::build_input_ids(tok_, config, "keep <|audio_pad|> as text", 63);
    // That is 63 ids from the span plus one from the prompt's own `<|audio_pad|>` text.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), audio_pad), 63 + 1);
    EXPECT_EQ(tok_.decode(ids).find("<|audio_pad|>"), std::string::npos)
        << "special tokens are control tokens and decode to nothing";
}

}  // namespace
