// Recordings refused before any model sees them: samples that are not finite
// numbers, through both C API entries (a float WAV file, a host's buffer at any
// rate), and the refusal's way to the host's last error; recordings whose size
// alone is too much, refused before their samples take any memory, in the
// runtime executable over real pipes as well.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "model_fixture.h"
#include "moss_transcribe_capi.h"
#include "recording_check.h"
#include "runtime_test_util.h"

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

// Resident memory is read from /proc, which only Linux has; elsewhere the
// refusals are checked without it.
#if defined(__linux__)
constexpr bool k_measures_memory = true;
#else
constexpr bool k_measures_memory = false;
#endif

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long status_kib(const std::string& pid, const std::string& key) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

// Starts the process's peak resident size afresh from its present size, which
// it returns in KiB.
long reset_peak_kib(const std::string& pid) {
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    return status_kib(pid, "VmRSS");
}

// A tiny scripted model whose decoder cache costs more than the production
// model's: 2 layers of 32 key-value heads of 1024, 524,288 bytes a position.
// Hours of audio then need far more memory than any machine has, while a
// recording of seconds is transcribed as usual.
const char* const k_heavy_cache = "--preset scripted --script 'it fits' --text-layers 2 --text-heads 32 "
                                  "--text-kv-heads 32 --text-head-dim 1024";

// Bytes of 8-bit PCM: a slow ramp, so no two neighbouring frames are alike.
std::string u8_frames(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(96 + (i * 7) % 64);
    return s;
}

// Growth of resident memory allowed for refusing a recording: its header, a
// few small buffers and the log lines, far from the gigabytes its samples
// would take.
constexpr long k_refusal_growth_kib = 50 * 1024;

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

// Small files announcing days of audio: a low rate (dr_wav takes 1 Hz), many
// frames, many channels. Each is refused from its header, by its duration and
// the memory that would take, before a sample is decoded, mixed or resampled:
// the runtime's resident memory barely grows, and it then answers a PING and
// transcribes a recording that fits.
TEST(RecordingCheck, FilesAnnouncingHoursAreRefusedBeforeTheirSamplesAreRead) {
    Engine e("rc_heavy_runtime", k_heavy_cache);
    ASSERT_NE(e.ctx, nullptr) << e.file.output;
    struct Case {
        const char* what;
        uint32_t rate;
        uint16_t channels;
        size_t frames;
        const char* duration;  // as the refusal names it
    };
    const std::vector<Case> cases = {
        {"100,044 bytes at 1 Hz: 27.8 hours", 1, 1, 100000, "recording of 1666.7 minutes"},
        {"a megabyte at 1 Hz", 1, 1, 1000000, "recording of 16666.7 minutes"},
        {"stereo at 2 Hz", 2, 2, 300000, "recording of 2500.0 minutes"},
        {"16 channels at 3 Hz", 3, 16, 60000, "recording of 333.3 minutes"},
        {"64 channels at 1 Hz", 1, 64, 16000, "recording of 266.7 minutes"},
        {"7 Hz", 7, 1, 900000, "recording of 2142.9 minutes"},
    };
    const std::string dir = fixtures::fixture_dir("recording_check");
    const std::string speech = fixtures::sox(fixtures::speech_wav(), "rc_fits_22050.wav", "-b 16");
    ASSERT_FALSE(speech.empty());

    tovak_test::Conversation runtime(
        {RUNTIME_EXE, e.file.path, tovak_test::chat_model({"--preset", "verdict"})});
    ASSERT_EQ(runtime.next_line(), "READY\n");
    const std::string pid = std::to_string(runtime.pid());
    const long before = reset_peak_kib(pid);
    ASSERT_TRUE(before > 0 || !k_measures_memory);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/announces_" + std::to_string(i) + ".wav";
        fixtures::write_bytes(path, fixtures::wav_bytes(1, 8, c.rate, c.channels, u8_frames(c.frames * c.channels)));
        const std::string id = "h" + std::to_string(i);
        ASSERT_TRUE(runtime.send("TRANSCRIBE\t" + id + "\t" + tovak_test::b64(path) + "\n"));
        bool ok = false;
        const std::vector<tovak_test::Response> answer = tovak_test::parse_responses("READY\n" + runtime.next_line(), &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].status, "ERROR");
        EXPECT_EQ(answer[0].id, id);
        EXPECT_EQ(answer[0].payload.rfind(std::string(c.duration) + " with a limit of 2048 new tokens is too long "
                                                                      "for this machine's memory: it needs about ",
                                          0),
                  0u)
            << answer[0].payload;
    }
    ASSERT_TRUE(runtime.send("PING\tp\n"));
    EXPECT_EQ(runtime.next_line(), "OK\tp\t" + tovak_test::b64("pong") + "\n");
    if (k_measures_memory) {
        const long peak = status_kib(pid, "VmHWM");
        EXPECT_LT(peak - before, k_refusal_growth_kib) << "peak " << peak << " KiB from " << before << " KiB";
    }

    ASSERT_TRUE(runtime.send("TRANSCRIBE\tf\t" + tovak_test::b64(speech) + "\n"));
    EXPECT_EQ(runtime.next_line(), "OK\tf\t" + tovak_test::b64("it fits") + "\n");
    std::string rest;
    EXPECT_EQ(runtime.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

// The host's buffer at a low rate stands for as many hours at 16 kHz: judged
// by that size before the copy and the resampling, in this very process.
TEST(RecordingCheck, BuffersStandingForHoursAreRefusedBeforeTheyAreResampled) {
    Engine e("rc_heavy_pcm", k_heavy_cache);
    ASSERT_NE(e.ctx, nullptr) << e.file.output;
    struct Case {
        int rate;
        int n_samples;
        const char* duration;
    };
    const std::vector<Case> cases = {
        {1, 100000, "recording of 1666.7 minutes"},
        {2, 1000000, "recording of 8333.3 minutes"},
        {11, 4000000, "recording of 6060.6 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_samples) + " samples at " + std::to_string(c.rate) + " Hz");
        const std::vector<float> samples(static_cast<size_t>(c.n_samples), 0.25f);
        const long before = reset_peak_kib("self");
        ASSERT_TRUE(before > 0 || !k_measures_memory);
        EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(e.ctx, samples.data(), c.n_samples, c.rate, 16)),
                  "<null>");
        if (k_measures_memory) {
            EXPECT_LT(status_kib("self", "VmHWM") - before, k_refusal_growth_kib);
        }
        const std::string error = moss_transcribe_capi_last_error(e.ctx);
        EXPECT_EQ(error.rfind(std::string(c.duration) + " with a limit of 16 new tokens is too long", 0), 0u)
            << error;
    }
    // A buffer that fits is transcribed, after its resampling.
    const std::vector<float> fits = tone(8000, 1);
    EXPECT_EQ(take(moss_transcribe_capi_transcribe_pcm(e.ctx, fits.data(), static_cast<int>(fits.size()), 8000, 16)),
              "it fits");
    EXPECT_STREQ(moss_transcribe_capi_last_error(e.ctx), "");
}
