// The transcription pipeline and its C API entries, on real recordings and on
// models from our writer: a scripted model (its greedy output is a chosen text,
// whatever the audio) for the road's results and errors, and a random-weight
// model checked id for id against the independent numpy decoder reference.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_fixtures.h"
#include "backend.h"
#include "capi_context.h"
#include "decoder_models.h"
#include "greedy.h"
#include "model_fixture.h"
#include "moss_transcribe_capi.h"
#include "tokenizer.h"
#include "transcribe.h"

namespace {

// The longest prefix of `text` that is well-formed UTF-8 (lead bytes C2 to F4,
// each followed by its continuation bytes), written apart from the engine's rule.
std::string longest_valid_utf8_prefix(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t n = 0;  // 0: no lead byte of a well-formed character
        if (lead < 0x80) {
            n = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            n = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            n = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            n = 4;
        }
        if (n == 0 || at + n > text.size()) {
            break;
        }
        bool whole = true;
        for (size_t k = 1; k < n; ++k) {
            whole = whole && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
        }
        if (!whole) {
            break;
        }
        at += n;
    }
    return text.substr(0, at);
}

// A model file, its manifest's script, and an engine context on it.
struct ScriptedModel {
    fixture::Model file;
    std::vector<int32_t> script_ids;  // the script's tokens, then the end token
    moss_transcribe_capi_context* ctx = nullptr;

    ScriptedModel(const std::string& name, const std::string& args) {
        file = fixture::write_model(name, args);
        std::istringstream lines(file.output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("script_ids ", 0) == 0) {
                std::istringstream ids(line.substr(11));
                std::string id;
                while (std::getline(ids, id, ',')) {
                    script_ids.push_back(std::stoi(id));
                }
            }
        }
        ctx = moss_transcribe_capi_load(file.path.c_str());
    }
    ~ScriptedModel() {
        moss_transcribe_capi_free(ctx);
        fixture::remove_model(file);
    }
    ScriptedModel(const ScriptedModel&) = delete;
    ScriptedModel& operator=(const ScriptedModel&) = delete;

    // The transcript of the script cut after its first `n` tokens, which ends
    // at its last whole character when the cut comes before the end token.
    std::string text_of_first(size_t n) const {
        mt::Tokenizer tok;
        EXPECT_TRUE(tok.load(*ctx->loader));
        const std::vector<int32_t> ids(script_ids.begin(),
                                       script_ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, script_ids.size())));
        const std::string text = tok.decode(ids);
        return mt::strip(n < script_ids.size() ? longest_valid_utf8_prefix(text) : text);
    }
};

// The default script, as write_moss_model's --preset scripted writes it.
const char* const k_script = "我们决定周五发布新版本。We will ship the release on Friday.";

std::vector<std::string> error_lines(const fixture::LogCapture& log) {
    std::vector<std::string> errors;
    for (const std::string& l : log.lines()) {
        if (l[0] == 'E') {
            errors.push_back(l);
        }
    }
    return errors;
}

// Takes the C API's text and releases it; "<null>" for a null result.
std::string take(char* text) {
    if (text == nullptr) {
        return "<null>";
    }
    std::string s = text;
    moss_transcribe_capi_free_string(text);
    return s;
}

class ScriptedTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new ScriptedModel("scripted", "--preset scripted"); }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(model_->file.ok) << model_->file.output;
        ASSERT_NE(model_->ctx, nullptr);
        ASSERT_FALSE(model_->script_ids.empty());
    }
    static moss_transcribe_capi_context* ctx() { return model_->ctx; }
    static inline ScriptedModel* model_ = nullptr;
};

TEST(Strip, RemovesOnlyOuterBytesUpToSpace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {std::string("\0\x01 x\x1f", 5), "x"},
        {"  a b\tc  ", "a b\tc"},
        {"\xe6\x88\x91 ok", "\xe6\x88\x91 ok"},            // a leading multi-byte character stays whole
        {" \xc2\xa0x\xc2\xa0 ", "\xc2\xa0x\xc2\xa0"},      // no-break space is not 0x20 or below
        {"!~", "!~"},
        {std::string(" \x7f "), "\x7f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt::strip(c.in), c.out) << "input of " << c.in.size() << " bytes";
    }
}

// Only a character cut short at the very end goes; every other byte stays as
// it was, valid or not.
TEST(DropIncompleteLastCharacter, OnlyACutLastCharacterGoes) {
    struct Case {
        std::string in, out;
    };
    const std::string e_acute = "\xc3\xa9";           // 2 bytes
    const std::string ban = "\xe7\x89\x88";          // 3 bytes
    const std::string smile = "\xf0\x9f\x98\x80";   // 4 bytes
    std::vector<Case> cases = {
        {"", ""},
        {"ok.", "ok."},
        {"a\x80", "a\x80"},                            // stray continuation bytes stay
        {"a\x80\x80\x80\x80", "a\x80\x80\x80\x80"},
        {ban + "\x89", ban + "\x89"},                   // a whole character and a stray byte
        {smile + "\x80", smile + "\x80"},               // its lead is five bytes back
        {"a\xff", "a\xff"},                             // an invalid lead byte stays
        {"a" + ban.substr(0, 2) + "\xff", "a" + ban.substr(0, 2) + "\xff"},
        {"\xe7" "b", "\xe7" "b"},                         // a broken character before the end stays
        {"\x80\xe7", "\x80"},
        {"\xe6\x9c", ""},
    };
    for (const std::string& character : {e_acute, ban, smile}) {
        cases.push_back({"a " + character, "a " + character});
        for (size_t kept = 1; kept < character.size(); ++kept) {
            cases.push_back({"a " + character.substr(0, kept), "a "});
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(mt::drop_incomplete_last_character(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// Arguments are checked in the order context, model, samples or path, rate;
// none of these checks writes an engine log line.
TEST_F(ScriptedTranscription, ArgumentChecksInTheirOrder) {
    moss_transcribe_capi_context empty{};  // a context without a model
    const float one = 0.0f;
    struct Case {
        const char* name;
        moss_transcribe_capi_context* ctx;
        bool path_entry;
        const char* path;
        const float* samples;
        int n;
        int rate;
        const char* error;  // nullptr: nothing to read
    };
    const Case cases[] = {
        {"path, null context", nullptr, true, nullptr, nullptr, 0, 0, nullptr},
        {"path, no model", &empty, true, nullptr, nullptr, 0, 0, "context has no loaded model"},
        {"path, null path", ctx(), true, nullptr, nullptr, 0, 0, "wav_path is NULL"},
        {"pcm, null context", nullptr, false, nullptr, nullptr, -1, 0, nullptr},
        {"pcm, no model", &empty, false, nullptr, nullptr, -1, 0, "context has no loaded model"},
        {"pcm, null samples and rate 0", ctx(), false, nullptr, nullptr, 1, 0, "invalid samples buffer"},
        {"pcm, negative count", ctx(), false, nullptr, &one, -1, 16000, "invalid samples buffer"},
        {"pcm, rate 0", ctx(), false, nullptr, &one, 1, 0, "invalid sample rate"},
        {"pcm, negative rate", ctx(), false, nullptr, &one, 1, -16000, "invalid sample rate"},
    };
    for (const Case& c : cases) {
        fixture::LogCapture log;
        if (c.ctx != nullptr) {
            c.ctx->last_error = "stale";
        }
        const std::string got = c.path_entry
                                    ? take(moss_transcribe_capi_transcribe_path(c.ctx, c.path, 8))
                                    : take(moss_transcribe_capi_transcribe_pcm(c.ctx, c.samples, c.n, c.rate, 8));
        EXPECT_EQ(got, "<null>") << c.name;
        if (c.error != nullptr) {
            EXPECT_STREQ(moss_transcribe_capi_last_error(c.ctx), c.error) << c.name;
        }
        EXPECT_TRUE(error_lines(log).empty()) << c.name << ":\n" << log.joined();
    }
    EXPECT_STREQ(moss_transcribe_capi_last_error(nullptr), "");
}

TEST_F(ScriptedTranscription, RecordingsGiveTheScriptThroughEveryEntry) {
    const std::string speech = fixtures::speech_wav();
    const std::string stereo = fixtures::sox(speech, "transcribe_44100_stereo_s16.wav", "-r 44100 -c 2 -b 16");
    ASSERT_FALSE(stereo.empty()) << "espeak-ng and sox make the recordings";
    for (const std::string& wav : {speech, stereo}) {
        ctx()->last_error = "stale";
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), wav.c_str(), 0)), k_script) << wav;
        EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "") << "emptied on success";
    }

    // The same samples handed over at 16000 per second and, resampled, at 8000.
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(speech, audio));
    const std::vector<float> at8k = mt::resample_linear(audio.samples, 16000, 8000);
    const std::vector<float> host_copy = at8k;
    const std::pair<const std::vector<float>*, int> inputs[] = {{&audio.samples, 16000}, {&at8k, 8000}};
    for (const auto& [samples, rate] : inputs) {
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(ctx(), samples->data(), static_cast<int>(samples->size()),
                                                          rate, 0)),
                  k_script)
            << rate;
    }
    EXPECT_EQ(at8k, host_copy) << "the host's buffer is only read";
}

// Each failure sets its message, and the next success empties it again.
TEST_F(ScriptedTranscription, FailuresAndTheSuccessAfterThem) {
    const std::string dir = fixtures::fixture_dir("transcribe");
    const std::string garbage = dir + "/garbage.wav";
    fixtures::write_bytes(garbage, "RIFF\x10\x00\x00\x00WAVEjunkjunkjunkjunk");
    const std::string missing = dir + "/missing.wav";
    const std::string speech = fixtures::speech_wav();
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> log;  // expected error lines, in order
    };
    const Case cases[] = {
        {"missing file", missing, {"E failed to open wav: " + missing, "E transcribe_wav: failed to load " + missing}},
        {"garbage file", garbage, {"E failed to open wav: " + garbage, "E transcribe_wav: failed to load " + garbage}},
        {"empty path", "", {"E failed to open wav: ", "E transcribe_wav: failed to load "}},
    };
    for (const Case& c : cases) {
        fixture::LogCapture log;
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), c.path.c_str(), 0)), "<null>") << c.name;
        EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "transcription failed") << c.name;
        EXPECT_EQ(error_lines(log), c.log) << c.name;
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)), k_script) << c.name;
        EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "") << "after " << c.name;
    }

    // No samples: the encoder's own line, then the pipeline's.
    const float none = 0.0f;
    fixture::LogCapture log;
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(ctx(), &none, 0, 16000, 0)), "<null>");
    EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "transcription failed");
    EXPECT_TRUE(log.contains("E AudioEncoder: empty input samples")) << log.joined();
    EXPECT_TRUE(log.contains("E transcribe_pcm16k: audio encoding failed")) << log.joined();
}

// A limit whose cache capacity (limit + prompt + 16) passes the 32-bit range is
// refused, not wrapped: its cache could never fit, so the memory check refuses
// it before any step runs; the pipeline called directly with a limit below 1
// fails in generation.
TEST_F(ScriptedTranscription, LimitsOutsideTheUsableRange) {
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(fixtures::speech_wav(), audio));
    {
        fixture::LogCapture log;
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(ctx(), audio.samples.data(),
                                                          static_cast<int>(audio.samples.size()), 16000, INT_MAX)),
                  "<null>");
        const std::string error = moss_transcribe_capi_last_error(ctx());
        EXPECT_EQ(error.rfind("recording of 0.4 minutes with a limit of 2147483647 new tokens is too long for this "
                              "machine's memory",
                              0),
                  0u)
            << error;
        EXPECT_FALSE(log.contains("E transcribe_pcm16k: audio encoding failed")) << log.joined();
        EXPECT_FALSE(log.contains("E transcribe_pcm16k: decoder load failed")) << log.joined();
    }
    for (const int limit : {0, -1}) {
        fixture::LogCapture log;
        EXPECT_EQ(mt::transcribe_pcm16k(*ctx()->loader, audio.samples, limit), "") << limit;
        EXPECT_TRUE(log.contains("E transcribe_pcm16k: no tokens generated")) << log.joined();
    }
}

// Settings that would make the graphs' numbers NaN or infinite (or the
// prompt's markers meaningless) are refused with the key and the value, as
// the last error and as the pipeline's line; never answered with a transcript
// of NaN logits. A model whose load already refuses them passes too, with the
// reason in the log. Settings in range, or unused, transcribe as before.
TEST(TranscriptionSettings, OutOfRangeSettingsAreRefusedWithKeyAndValue) {
    const std::string speech = fixtures::speech_wav();
    struct Case {
        const char* writer_args;
        const char* reason;  // "" : transcribes the script
    };
    const char* const theta = ", expected a finite number of at least 1";
    const char* const eps = ", expected a finite number above 0";
    const Case cases[] = {
        {"--extra-key mtd.text.rope_theta:f32:0", "mtd.text.rope_theta = 0"},
        {"--extra-key mtd.text.rope_theta:f32:-1000000", "mtd.text.rope_theta = -1e+06"},
        {"--extra-key mtd.text.rope_theta:f64:nan", "mtd.text.rope_theta = nan"},
        {"--extra-key mtd.text.rope_theta:f32:inf", "mtd.text.rope_theta = inf"},
        {"--extra-key mtd.text.rope_theta:f32:0.5", "mtd.text.rope_theta = 0.5"},
        {"--extra-key mtd.text.rms_eps:f32:0", "mtd.text.rms_eps = 0"},
        {"--extra-key mtd.text.rms_eps:f64:inf", "mtd.text.rms_eps = inf"},
        {"--extra-key mtd.text.rms_eps:f32:-1e-6", "mtd.text.rms_eps = -1e-06"},
        {"--extra-key mtd.adaptor_norm_eps:f32:0", "mtd.adaptor_norm_eps = 0"},
        {"--extra-key mtd.adaptor_norm_eps:f64:nan", "mtd.adaptor_norm_eps = nan"},
        {"--extra-key mtd.audio_tokens_per_second:f32:0", "mtd.audio_tokens_per_second = 0"},
        {"--extra-key mtd.audio_tokens_per_second:f32:-12.5", "mtd.audio_tokens_per_second = -12.5"},
        {"--extra-key mtd.audio_tokens_per_second:f64:nan", "mtd.audio_tokens_per_second = nan"},
        {"--extra-key mtd.audio_tokens_per_second:f64:inf", "mtd.audio_tokens_per_second = inf"},
        {"--extra-key mtd.audio_tokens_per_second:f32:1e30",
         "mtd.audio_tokens_per_second = 1e+30, expected between 1 and 2^31 audio tokens per marker with "
         "mtd.time_marker_every_seconds = 5 (got 5e+30)"},
        {"--extra-key mtd.audio_tokens_per_second:f32:0.1",
         "mtd.audio_tokens_per_second = 0.1, expected between 1 and 2^31 audio tokens per marker with "
         "mtd.time_marker_every_seconds = 5 (got 0.5)"},
        {"--extra-key mtd.time_marker_every_seconds:i32:0", "mtd.time_marker_every_seconds = 0, expected at least 1"},
        {"--extra-key mtd.time_marker_every_seconds:i32:-5", "mtd.time_marker_every_seconds = -5, expected at least 1"},
        // In range, or not used: the script as before.
        {"--extra-key mtd.text.rope_theta:f32:1", ""},
        {"--extra-key mtd.text.rms_eps:f32:1e-30", ""},
        {"--extra-key mtd.enable_time_marker:bool:false --extra-key mtd.audio_tokens_per_second:f64:nan", ""},
        {"--extra-key mtd.feat.dither:f64:nan", ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer_args);
        std::string reason = c.reason;
        if (!reason.empty() && reason.find("expected") == std::string::npos) {
            reason += reason.rfind("mtd.text.rope_theta", 0) == 0 ? theta : eps;
        }
        fixture::LogCapture log;
        ScriptedModel m("settings" + std::to_string(i++), std::string("--preset scripted ") + c.writer_args);
        ASSERT_TRUE(m.file.ok) << m.file.output;
        if (reason.empty()) {
            ASSERT_NE(m.ctx, nullptr);
            EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(m.ctx, speech.c_str(), 0)), k_script);
            continue;
        }
        if (m.ctx == nullptr) {
            EXPECT_NE(log.joined().find(reason), std::string::npos) << log.joined();
            continue;
        }
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(m.ctx, speech.c_str(), 0)), "<null>");
        EXPECT_EQ(moss_transcribe_capi_last_error(m.ctx), reason);
        EXPECT_EQ(error_lines(log), std::vector<std::string>{"E transcribe_pcm16k: " + reason});
    }
}

// A decoder step that fails part-way (here: the test hook lets the cache hold
// only three positions past the prompt, as a cache too small would) fails the
// transcription with the reason, through both entries; the ids chosen before
// it are no transcript. The next call, without the failure, succeeds.
TEST_F(ScriptedTranscription, AStepFailurePartWayIsAFailureNotACutTranscript) {
    const std::string speech = fixtures::speech_wav();
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(speech, audio));
    for (const bool path : {true, false}) {
        SCOPED_TRACE(path ? "path" : "pcm");
        const auto transcribe = [&] {
            return take(path ? moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)
                             : moss_transcribe_capi_transcribe_pcm(ctx(), audio.samples.data(),
                                                                   static_cast<int>(audio.samples.size()), 16000, 0));
        };
        fixture::LogCapture log;
        mt::detail::set_step_budget_for_testing(3);
        const std::string cut = transcribe();
        mt::detail::set_step_budget_for_testing(-1);
        EXPECT_EQ(cut, "<null>");
        EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "generation failed: decoder step failed after 4 tokens");
        EXPECT_EQ(error_lines(log), (std::vector<std::string>{
                                        "E Qwen3Decoder: sequence exceeds max_seq",
                                        "E greedy_generate: decode_one failed",
                                        "E transcribe_pcm16k: generation failed: decoder step failed after 4 tokens",
                                    }));
        EXPECT_EQ(transcribe(), k_script);
        EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "");
    }
}

// Generation that stops at the limit rather than at the end token is still a
// transcript, but the engine warns once, naming the limit and the recording's
// length, so that a meeting cut short does not pass unseen; one that ends at
// its end token gets no warning. Through both entries, with limits around the
// script's length (its tokens and the end token).
TEST_F(ScriptedTranscription, ATranscriptCutAtTheLimitIsWarnedOnce) {
    const std::string speech = fixtures::speech_wav();
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(speech, audio));
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(audio.samples.size()) / 16000.0);
    const int n = static_cast<int>(model_->script_ids.size());
    struct Case {
        int limit;
        bool cut;
    };
    const Case cases[] = {{1, true}, {n - 1, true}, {n, false}, {n + 8, false}, {0, false}};
    for (const bool path : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path ? "path" : "pcm") + ", limit " + std::to_string(c.limit));
            fixture::LogCapture log;
            const std::string text =
                take(path ? moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), c.limit)
                          : moss_transcribe_capi_transcribe_pcm(ctx(), audio.samples.data(),
                                                                static_cast<int>(audio.samples.size()), 16000, c.limit));
            EXPECT_EQ(text, c.cut ? model_->text_of_first(static_cast<size_t>(c.limit)) : std::string(k_script));
            const std::string warning = "W transcribe_pcm16k: transcript cut at the limit of " +
                                        std::to_string(c.limit) + " new tokens before the end token; the recording is " +
                                        seconds + " s long";
            size_t warnings = 0;
            for (const std::string& l : log.lines()) {
                warnings += l.find("cut at the limit") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(warnings, c.cut ? 1u : 0u) << log.joined();
            EXPECT_EQ(log.contains(warning), c.cut) << log.joined();
        }
    }
}

// A transcript cut by the limit ends on its last whole character: the script's
// "版" and "本" are each spelled by byte tokens, so limits 6 to 10 cut before,
// inside and right after a character. Each result, through both entries, is
// valid UTF-8 and the script's beginning; an uncut transcript is the script.
TEST_F(ScriptedTranscription, ACutTranscriptEndsOnAWholeCharacter) {
    const std::string speech = fixtures::speech_wav();
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(speech, audio));
    mt::Tokenizer tok;
    ASSERT_TRUE(tok.load(*ctx()->loader));
    size_t cut_inside = 0;
    size_t cut_between = 0;
    for (int limit = 6; limit <= 10; ++limit) {
        const std::vector<int32_t> ids(model_->script_ids.begin(), model_->script_ids.begin() + limit);
        const std::string raw = tok.decode(ids);
        const std::string whole = longest_valid_utf8_prefix(raw);
        (whole == raw ? cut_between : cut_inside) += 1;
        for (const bool path : {true, false}) {
            SCOPED_TRACE(std::string(path ? "path" : "pcm") + ", limit " + std::to_string(limit));
            const std::string text =
                take(path ? moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), limit)
                          : moss_transcribe_capi_transcribe_pcm(ctx(), audio.samples.data(),
                                                                static_cast<int>(audio.samples.size()), 16000, limit));
            EXPECT_EQ(longest_valid_utf8_prefix(text), text) << "not valid UTF-8";
            EXPECT_EQ(std::string(k_script).compare(0, text.size(), text), 0) << text;
            EXPECT_EQ(text, mt::strip(whole));
        }
    }
    EXPECT_EQ(cut_inside, 3u);  // 7 and 8 inside "版", 10 inside "本"
    EXPECT_EQ(cut_between, 2u);
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)), k_script);
}

// A stop asked for while no transcription runs ends the next one at once and
// is used up by it; the call after transcribes as before.
TEST_F(ScriptedTranscription, AStopRequestEndsOneTranscription) {
    const std::string speech = fixtures::speech_wav();
    moss_transcribe_capi_request_stop();
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)), "<null>");
    EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "transcription stopped");
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)), k_script);
    EXPECT_STREQ(moss_transcribe_capi_last_error(ctx()), "");
}

// Every graph of a transcription (encoder chunks, adaptor, prefill, steps) is
// one a backend that lists its operations takes: nothing the CPU alone has.
TEST_F(ScriptedTranscription, EveryGraphPassesTheBackendsOperationCheck) {
    const std::string speech = fixtures::speech_wav();
    mt::detail::check_every_op_for_testing(true);
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(ctx(), speech.c_str(), 0)), k_script);
    mt::detail::check_every_op_for_testing(false);
}

// Logits that hold no finite value (here a final norm scaled by NaN) are a
// failure, not id 0 repeated to the limit.
TEST(TranscriptionNaN, LogitsWithNoFiniteValueAreAFailure) {
    ScriptedModel m("nan_logits", "--fill-scale 'qwen3.output_norm.weight:nan'");
    ASSERT_NE(m.ctx, nullptr) << m.file.output;
    fixture::LogCapture log;
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(m.ctx, fixtures::speech_wav().c_str(), 0)), "<null>");
    EXPECT_STREQ(moss_transcribe_capi_last_error(m.ctx), "generation failed: logits hold no finite value after 0 tokens");
    EXPECT_TRUE(log.contains("E greedy_generate: logits hold no finite value after 0 tokens")) << log.joined();
}

// Limits 0 and -1 take mtd.default_max_new_tokens when it is above 0, else 5120;
// a positive limit is used as given. The script's length shows which applied.
TEST(TranscriptionLimit, DefaultsFromTheModelFile) {
    const std::string speech = fixtures::speech_wav();
    struct Case {
        const char* name;
        const char* writer_args;
        int limit;
        size_t tokens;  // how many of the script's tokens come out; 0: all
    };
    const Case cases[] = {
        {"key 3, limit 0", "--extra-key mtd.default_max_new_tokens:u32:3", 0, 3},
        {"key 3, limit -1", "--extra-key mtd.default_max_new_tokens:u32:3", -1, 3},
        {"key 3, limit 5", "--extra-key mtd.default_max_new_tokens:u32:5", 5, 5},
        {"key 0, limit 0", "--extra-key mtd.default_max_new_tokens:u32:0", 0, 0},
        {"no key, limit 0", "--drop-key mtd.default_max_new_tokens", 0, 0},
        {"no key, limit -1", "--drop-key mtd.default_max_new_tokens", -1, 0},
        {"no key, limit 7", "--drop-key mtd.default_max_new_tokens", 7, 7},
    };
    int i = 0;
    for (const Case& c : cases) {
        ScriptedModel m("limit" + std::to_string(i++), std::string("--preset scripted ") + c.writer_args);
        ASSERT_NE(m.ctx, nullptr) << c.name << "\n" << m.file.output;
        const std::string want = c.tokens == 0 ? std::string(k_script) : m.text_of_first(c.tokens);
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(m.ctx, speech.c_str(), c.limit)), want) << c.name;
    }
}

// A script that decodes to nothing but blanks is a failure without a line of
// the pipeline's own; an empty script ends at once with the end token.
TEST(TranscriptionBlank, BlankTranscriptIsAFailure) {
    const std::string speech = fixtures::speech_wav();
    int i = 0;
    for (const char* script : {" \t\r", ""}) {
        ScriptedModel m("blank" + std::to_string(i++), std::string("--preset scripted --script ") +
                                                          test_shell::quote(script));
        ASSERT_NE(m.ctx, nullptr) << m.file.output;
        fixture::LogCapture log;
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_path(m.ctx, speech.c_str(), 0)), "<null>");
        EXPECT_STREQ(moss_transcribe_capi_last_error(m.ctx), "transcription failed");
        EXPECT_TRUE(error_lines(log).empty()) << log.joined();
    }
}

// Models that one step can never run, each in a child process: the load
// refuses them with that step's own line (and the reason as the load's last
// error), never the process.
TEST(TranscriptionSteps, EachFailingStepIsReportedByName) {
    const std::string speech = fixtures::speech_wav();
    struct Case {
        const char* name;
        std::string model;  // writer arguments, or the path of a model written otherwise
        const char* line;
    };
    const std::string chat = fixture::temp_path("step_chat");
    std::string written;
    ASSERT_TRUE(test_shell::run(std::string(WRITE_CHAT_MODEL) + " " + test_shell::quote(chat) + " 2>&1", &written))
        << written;
    const Case cases[] = {
        {"encoder weight missing", "--drop-tensor enc.blk.0.attn_q.w",
         "whisper_encoder: cannot encode without tensor 'enc.blk.0.attn_q.w'"},
        {"adaptor width differs", "--tensor-shape adaptor.fc2.w:128x48 --tensor-shape adaptor.fc2.b:48",
         "audio_adaptor: tensor 'adaptor.ln.w' is f32 [64], expected f32 [48]"},
        {"no vocabulary", "--drop-key tokenizer.tokens", "Tokenizer: tokenizer.tokens missing/empty"},
        {"audio id outside the table", "--extra-key mtd.audio_token_id:u32:999999",
         "moss_transcribe_capi_load: prompt token id 999999 is outside the embedding table's"},
        {"decoder weight missing", "--drop-tensor qwen3.blk.1.ffn_up.weight", "Qwen3Decoder: failed to load layer 1"},
        {"output norm missing", "--drop-tensor qwen3.output_norm.weight",
         "Qwen3Decoder: missing qwen3.output_norm.weight"},
        {"the chat model's file", chat, "whisper_encoder: cannot encode without tensor 'enc.conv1.w'"},
    };
    int i = 0;
    for (const Case& c : cases) {
        fixture::Model m;
        if (c.model == chat) {
            m.path = chat;
        } else {
            m = fixture::write_model("step" + std::to_string(i++), c.model);
            ASSERT_TRUE(m.ok) << c.name << "\n" << m.output;
        }
        std::string out;
        const bool exited = test_shell::run(std::string(TRANSCRIBE_PROBE) + " " + test_shell::quote(m.path) + " " +
                                                test_shell::quote(speech) + " 8 2>&1",
                                            &out);
        std::remove(m.path.c_str());
        EXPECT_TRUE(exited) << c.name << ": the probe did not exit cleanly\n" << out;
        EXPECT_NE(out.find(std::string("error ") + c.line), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("refused model cannot transcribe: " + std::string(c.line)), std::string::npos)
            << c.name << "\n" << out;
    }
}

// The whole road on random weights: the ids that the pipeline generates from a
// real recording equal those the numpy reference chooses from the same prompt
// and audio rows. F32 weights keep both sides within rounding of each other;
// greedy choices are exact, so any difference is a fault (random logits of this
// model are spread far wider than the float32/float64 gap).
TEST(TranscriptionReference, RandomWeightsMatchTheNumpyReference) {
    constexpr int k_steps = 32;
    decoder_models::OpenModel model("reference", "--type f32 --drop-key mtd.eos_token_id");
    ASSERT_TRUE(model.ok);
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(fixtures::speech_wav(), audio));

    mt::detail::TranscribeTrace trace;
    const std::string text = mt::detail::transcribe_pcm16k_traced(model.loader, audio.samples, k_steps, &trace);
    ASSERT_EQ(trace.generated.size(), static_cast<size_t>(k_steps)) << "no end token: the limit governs";
    ASSERT_GT(trace.n_audio, 100);
    EXPECT_EQ(trace.audio_rows.size(),
              static_cast<size_t>(trace.n_audio) * static_cast<size_t>(model.loader.config.text_hidden));

    const decoder_models::Reference ref = decoder_models::run_reference(
        model.path(), trace.prompt_ids, trace.audio_rows, k_steps, model.loader.config.eos_token_id);
    ASSERT_TRUE(ref.ok) << ref.output;
    EXPECT_EQ(trace.generated, ref.ids);

    mt::Tokenizer tok;
    ASSERT_TRUE(tok.load(model.loader));
    EXPECT_EQ(text, mt::strip(tok.decode(ref.ids)));
}

}  // namespace
