// Recordings refused before any model sees them: samples that are not finite
// numbers, through both C API entries (a float WAV file, a host's buffer at any
// rate), and the refusal's way to the host's last error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "model_fixture.h"
#include "moss_transcribe_capi.h"
#include "recording_check.h"

namespace {

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();

// A context on a model from our writer, released with its file.
struct Engine {
    fixture::Model file;
    moss_transcribe_capi_context* ctx = nullptr;
    Engine(const std::string& name, const std::string& args) {
        file = fixture::write_model(name, args);
        ctx = moss_transcribe_capi_load(file.path.c_str());
    }
    ~Engine() {
        moss_transcribe_capi_free(ctx);
        fixture::remove_model(file);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

std::string take(char* text) {
    if (text == nullptr) return "<null>";
    std::string s = text;
    moss_transcribe_capi_free_string(text);
    return s;
}

// Half a second of a 440 Hz tone at `rate`, interleaved over `channels`.
std::vector<float> tone(int rate, int channels) {
    std::vector<float> v;
    for (int i = 0; i < rate / 2; ++i) {
        const float x = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
        for (int c = 0; c < channels; ++c) v.push_back(x);
    }
    return v;
}

}  // namespace

// Samples that are not finite numbers are refused by name wherever they sit and
// whatever the file's rate and channel count; the same recording without them
// is transcribed. A random-weight model is used, since NaN would reach its
// logits (a scripted model ignores the audio).
TEST(RecordingCheck, SamplesThatAreNotFiniteAreRefusedOnBothRoads) {
    Engine e("rc_random", "--type f32");
    ASSERT_NE(e.ctx, nullptr) << e.file.output;
    struct Case {
        const char* what;
        int rate;
        int channels;
        size_t at;  // interleaved index of the bad value; past the end: none
        float value;
        const char* refusal;  // null: transcribed
    };
    const size_t none = std::numeric_limits<size_t>::max();
    const std::vector<Case> cases = {
        {"clean, 16 kHz", 16000, 1, none, 0.0f, nullptr},
        {"NaN first, 16 kHz", 16000, 1, 0, k_nan, "not a finite number (NaN at 0.000 seconds)"},
        {"NaN last, 16 kHz", 16000, 1, 7999, k_nan, "(NaN at 0.500 seconds)"},
        {"+inf, 16 kHz", 16000, 1, 4000, k_inf, "(infinity at 0.250 seconds)"},
        {"-inf, 44.1 kHz", 44100, 1, 100, -k_inf, "not a finite number"},
        {"NaN in one channel of two, 8 kHz", 8000, 2, 801, k_nan, "(NaN at 0.050 seconds)"},
        {"clean, 44.1 kHz stereo", 44100, 2, none, 0.0f, nullptr},
    };
    const std::string dir = fixtures::fixture_dir("recording_check");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> samples = tone(c.rate, c.channels);
        if (c.at != none) samples[c.at] = c.value;

        const std::string wav = dir + "/case.wav";
        fixtures::write_bytes(wav, fixtures::float_wav_bytes(static_cast<uint32_t>(c.rate),
                                                             static_cast<uint16_t>(c.channels), samples));
        const std::string from_file = take(moss_transcribe_capi_transcribe_path(e.ctx, wav.c_str(), 4));
        const std::string file_error = moss_transcribe_capi_last_error(e.ctx);

        std::string from_buffer = "<skipped>", buffer_error;
        if (c.channels == 1) {
            from_buffer = take(moss_transcribe_capi_transcribe_pcm(e.ctx, samples.data(),
                                                                   static_cast<int>(samples.size()), c.rate, 4));
            buffer_error = moss_transcribe_capi_last_error(e.ctx);
        }
        if (c.refusal == nullptr) {
            EXPECT_NE(from_file, "<null>") << file_error;
            EXPECT_EQ(file_error, "");
            if (c.channels == 1) {
                EXPECT_NE(from_buffer, "<null>") << buffer_error;
            }
            continue;
        }
        EXPECT_EQ(from_file, "<null>");
        EXPECT_EQ(file_error.rfind("recording holds a sample that is not a finite number", 0), 0u) << file_error;
        EXPECT_NE(file_error.find(c.refusal), std::string::npos) << file_error;
        if (c.channels == 1) {
            EXPECT_EQ(from_buffer, "<null>");
            // Resampling moves the sample's time only within the rate's rounding.
            EXPECT_EQ(buffer_error.rfind("recording holds a sample that is not a finite number", 0), 0u)
                << buffer_error;
        }
    }
}

TEST(RecordingCheck, RefusalNamesTheFirstBadSampleAndPassesFiniteOnes) {
    mt::Config config;  // zero sizes: the memory check has nothing to estimate
    struct Case {
        std::vector<float> samples;
        std::string refusal;
    };
    const float big = std::numeric_limits<float>::max();
    const std::vector<Case> cases = {
        {{}, ""},
        {{0.0f, -1.0f, 1.0f, big, -big, std::numeric_limits<float>::denorm_min()}, ""},
        {{0.0f, k_inf, k_nan}, "recording holds a sample that is not a finite number (infinity at 0.000 seconds)"},
        {std::vector<float>(16001, 0.0f), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt::recording_refusal(config, c.samples, 16), c.refusal);
    }
    std::vector<float> late(16001, 0.0f);
    late[16000] = -k_nan;
    EXPECT_EQ(mt::recording_refusal(config, late, 16),
              "recording holds a sample that is not a finite number (NaN at 1.000 seconds)");
}

// The memory check runs before the audio encoding and its refusal reaches the
// host: front-end sizes that only the configuration sets (transform tables of
// a million-sample window, terabytes) refuse a second of speech. A model whose
// configuration claims two million decoder layers, or a filter bank of 2^28
// bands, would need as much, but no file holds those layers or an encoder
// that takes those bands: such a model is refused at load, with the step's
// line, before any recording.
TEST(RecordingCheck, RecordingTooLongForTheMachinesMemoryIsRefusedFirst) {
    struct Case {
        const char* args;
        const char* load_refusal;  // null: loads, and the recording is refused
    };
    const Case cases[] = {
        {"--extra-key mtd.text.n_layers:i32:2000000", "model cannot transcribe: Qwen3Decoder: failed to load layer 2"},
        {"--extra-key mtd.feat.n_fft:u32:1000000", nullptr},
        {"--extra-key mtd.feat.feature_size:u32:268435456",
         "model cannot transcribe: whisper_encoder: tensor 'enc.conv1.w' is "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Engine e("rc_memory", c.args);
        if (c.load_refusal != nullptr) {
            EXPECT_EQ(e.ctx, nullptr);
            const std::string reason = moss_transcribe_capi_last_error(nullptr);
            EXPECT_EQ(reason.rfind(c.load_refusal, 0), 0u) << reason;
            continue;
        }
        ASSERT_NE(e.ctx, nullptr) << e.file.output;
        fixture::LogCapture log;
        const std::vector<float> second = tone(32000, 1);
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(e.ctx, second.data(), static_cast<int>(second.size()),
                                                           16000, 8)),
                  "<null>");
        const std::string error = moss_transcribe_capi_last_error(e.ctx);
        EXPECT_EQ(error.rfind("recording of 0.0 minutes with a limit of 8 new tokens is too long for this machine's "
                              "memory: it needs about ",
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find(" GiB available"), std::string::npos) << error;
        // Refused before the encoder ran: no other step logged anything.
        for (const std::string& l : log.lines()) {
            EXPECT_EQ(l.find("AudioEncoder"), std::string::npos) << l;
            EXPECT_EQ(l.find("whisper"), std::string::npos) << l;
        }
    }
}
