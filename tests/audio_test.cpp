#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_fixtures.h"
#include "model_fixture.h"
#include "wav_reader.h"

namespace {

using fixture::LogCapture;

TEST(ResampleLinear, EdgeCases) {
    struct Case {
        std::vector<float> in;
        int32_t src;
        int32_t dst;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{0, 1}, 8000, 16000, {0, 0.5f, 1, 1}},
        {{0, 1, 0}, 16000, 32000, {0, 0.5f, 1, 0.5f, 0, 0}},
        {{0, 3, 6, 9, 12, 15}, 48000, 16000, {0, 9}},  // picks every third sample
        {{4, 5, 6}, 48000, 16000, {4}},
        {{4, 5}, 48000, 16000, {}},
        {{4}, 48000, 16000, {}},
        {{}, 8000, 16000, {}},
        {{}, 16000, 16000, {}},
        {{0.1f, -2.0f, 3.5e-20f}, 16000, 16000, {0.1f, -2.0f, 3.5e-20f}},
        // No caller passes these; they must not size anything from the ratio.
        {{1, 2}, 0, 16000, {}},
        {{1, 2}, 16000, 0, {}},
        {{1, 2}, -8000, 16000, {}},
        {{1, 2}, 16000, -16000, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt::resample_linear(c.in, c.src, c.dst), c.expected)
            << c.in.size() << " samples " << c.src << " -> " << c.dst;
    }
}

TEST(ResampleLinear, OneSecondGivesExactly16000) {
    for (const int32_t rate : {48000, 32000, 8000}) {
        const std::vector<float> in(static_cast<size_t>(rate), 0.25f);
        EXPECT_EQ(mt::resample_linear(in, rate, 16000).size(), 16000u) << rate;
    }
}

TEST(ResampleLinear, InterpolatesInDoubleAtFractionalPositions) {
    // 3 -> 16000 has the non-terminating ratio 16000/3; position i / ratio is
    // fractional for most i and the product runs in double.
    const std::vector<float> in = {1.0f, -1.0f, 0.3f};
    const std::vector<float> out = mt::resample_linear(in, 3, 16000);
    ASSERT_EQ(out.size(), 16000u);
    const double ratio = 16000.0 / 3.0;
    for (size_t i = 0; i < out.size(); i += 997) {
        const double pos = static_cast<double>(i) / ratio;
        const size_t i0 = static_cast<size_t>(pos);
        const float a = in[i0];
        const float b = i0 + 1 < in.size() ? in[i0 + 1] : a;
        const float want = static_cast<float>(static_cast<double>(b - a) * (pos - static_cast<double>(i0)) +
                                              static_cast<double>(a));
        EXPECT_EQ(out[i], want) << i;
    }
    EXPECT_EQ(out.back(), 0.3f);  // the last sample is held
}

// Handwritten float WAVs: exact values in, exact values out.
TEST(LoadAudio, ChannelMixOfExactFrames) {
    struct Case {
        const char* name;
        uint16_t channels;
        std::vector<float> frames;  // interleaved
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"stereo", 2, {0.25f, 0.75f, -1.0f, 0.5f}, {0.5f, -0.25f}},
        {"three", 3, {0.1f, 0.2f, 0.4f},
         {static_cast<float>((static_cast<double>(0.1f) + static_cast<double>(0.2f) +
                              static_cast<double>(0.4f)) / 3.0)}},
        {"mono", 1, {0.1f, -0.7f, 1e-30f, 1.5f, -3.0e-8f}, {0.1f, -0.7f, 1e-30f, 1.5f, -3.0e-8f}},
        {"empty", 2, {}, {}},  // header with a zero-length data chunk
    };
    for (const Case& c : cases) {
        const std::string path = fixtures::fixture_dir() + "/exact_" + c.name + ".wav";
        fixtures::write_bytes(path, fixtures::float_wav_bytes(16000, c.channels, c.frames));
        mt::Audio audio;
        audio.samples = {9.0f};
        ASSERT_TRUE(mt::load_audio_16k_mono(path, audio)) << c.name;
        EXPECT_EQ(audio.sample_rate, 16000) << c.name;
        EXPECT_EQ(audio.samples, c.expected) << c.name;
    }
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) {
        s += static_cast<double>(x) * x;
    }
    return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Every rate, channel count and sample encoding loads as 16 kHz mono. Each
// variant is sox's conversion (no dither) of one float recording per rate,
// with the channel duplicated for stereo, so it must equal that recording up
// to the encoding's rounding.
TEST(LoadAudio, EveryRecordingFormatLoadsAs16kMono) {
    const std::string speech = fixtures::speech_b_wav();
    ASSERT_FALSE(speech.empty()) << "espeak-ng failed";
    struct Encoding {
        const char* name;
        const char* args;
        float tolerance;
    };
    const Encoding encodings[] = {
        {"u8", "-e unsigned-integer -b 8", 2.0f / 128},
        {"s16", "-e signed-integer -b 16", 2.0f / 32768},
        {"s24", "-e signed-integer -b 24", 1e-6f},
        {"s32", "-e signed-integer -b 32", 1e-6f},
        {"f32", "-e floating-point -b 32", 0.0f},
    };

    mt::Audio at16k;
    const std::string ref16 = fixtures::sox(speech, "fmt_16000_f32.wav", "-r 16000 -e floating-point -b 32");
    ASSERT_TRUE(mt::load_audio_16k_mono(ref16, at16k));

    for (const int rate : {8000, 16000, 22050, 44100, 48000}) {
        const std::string r = std::to_string(rate);
        const std::string ref =
            fixtures::sox(speech, "fmt_" + r + "_f32.wav", "-r " + r + " -e floating-point -b 32");
        ASSERT_FALSE(ref.empty()) << rate;
        mt::WavFrames frames;
        ASSERT_TRUE(mt::read_wav_f32(ref, &frames));
        ASSERT_EQ(frames.sample_rate, static_cast<uint32_t>(rate));
        mt::Audio want;
        ASSERT_TRUE(mt::load_audio_16k_mono(ref, want));
        const size_t expected_len = static_cast<size_t>(
            std::floor(static_cast<double>(frames.frames) * (16000.0 / static_cast<double>(rate))));
        EXPECT_EQ(want.samples.size(), expected_len) << rate;
        EXPECT_GT(want.samples.size(), 7u * 16000u) << rate;
        EXPECT_GT(rms(want.samples), 0.01) << rate;
        // The same speech at the same speed as the 16 kHz conversion.
        EXPECT_GT(correlation(want.samples, at16k.samples), rate == 8000 ? 0.8 : 0.95) << rate;

        for (const Encoding& e : encodings) {
            for (const int channels : {1, 2}) {
                const std::string name =
                    "fmt_" + r + "_" + e.name + "_" + std::to_string(channels) + "ch.wav";
                const std::string path =
                    fixtures::sox(ref, name, std::string(e.args) + " -c " + std::to_string(channels));
                ASSERT_FALSE(path.empty()) << name;
                mt::WavFrames raw;
                ASSERT_TRUE(mt::read_wav_f32(path, &raw)) << name;
                EXPECT_EQ(raw.channels, static_cast<uint32_t>(channels)) << name;
                mt::Audio got;
                ASSERT_TRUE(mt::load_audio_16k_mono(path, got)) << name;
                EXPECT_EQ(got.sample_rate, 16000) << name;
                ASSERT_EQ(got.samples.size(), want.samples.size()) << name;
                float worst = 0.0f;
                for (size_t i = 0; i < got.samples.size(); ++i) {
                    worst = std::max(worst, std::fabs(got.samples[i] - want.samples[i]));
                }
                EXPECT_LE(worst, e.tolerance) << name;
            }
        }
    }
}

// Two different utterances as left and right: the mix is the double-precision
// mean of each frame's pair, in the file's interleaved order.
TEST(LoadAudio, StereoSpeechIsTheMeanOfItsChannels) {
    const std::string a = fixtures::sox(fixtures::speech_wav(), "mix_a_44100_s16.wav", "-r 44100 -b 16");
    const std::string b = fixtures::sox(fixtures::speech_b_wav(), "mix_b_44100_s16.wav", "-r 44100 -b 16");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string stereo = fixtures::make_once(
        fixtures::fixture_dir() + "/mix_44100_s16_2ch.wav",
        "sox -D -M " + fixtures::quote(a) + " " + fixtures::quote(b) + " -b 16 {out}");
    ASSERT_FALSE(stereo.empty());

    mt::WavFrames raw;
    ASSERT_TRUE(mt::read_wav_f32(stereo, &raw));
    ASSERT_EQ(raw.channels, 2u);
    std::vector<float> left(raw.frames), right(raw.frames), mean(raw.frames);
    for (size_t i = 0; i < raw.frames; ++i) {
        left[i] = raw.data.get()[2 * i];
        right[i] = raw.data.get()[2 * i + 1];
        mean[i] = static_cast<float>((static_cast<double>(left[i]) + static_cast<double>(right[i])) / 2.0);
    }
    // The two channels really hold different speech.
    EXPECT_LT(correlation(left, right), 0.5);
    EXPECT_GT(rms(right), 0.01);

    mt::Audio got;
    ASSERT_TRUE(mt::load_audio_16k_mono(stereo, got));
    EXPECT_EQ(got.samples, mt::resample_linear(mean, 44100, 16000));
}

TEST(LoadAudio, BadFilesFailCleanlyAndLeaveAudioUntouched) {
    const std::string dir = fixtures::fixture_dir();
    const std::string good = fixtures::sox(fixtures::speech_wav(), "bad_src_16000_s16.wav", "-r 16000 -b 16");
    ASSERT_FALSE(good.empty());
    const std::string bytes = fixtures::read_bytes(good);
    ASSERT_GT(bytes.size(), 10000u);

    std::string garbage(4096, '\0');
    uint32_t x = 12345;
    for (char& c : garbage) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::string bad_fmt = bytes.substr(0, 44);
    bad_fmt[20] = 0x55;  // unknown format tag
    bad_fmt += bytes.substr(44, 1000);
    // A sample rate that does not fit a signed 32-bit rate.
    std::string huge_rate = bytes;
    huge_rate.replace(24, 4, std::string("\0\0\0\x80", 4));

    struct Case {
        const char* name;
        std::string contents;
        bool write;
    };
    const Case cases[] = {
        {"missing", "", false},
        {"empty", "", true},
        {"garbage", garbage, true},
        {"riff_then_garbage", std::string("RIFF\x10\0\0\0WAVE", 12) + garbage, true},
        {"cut_in_header", bytes.substr(0, 30), true},
        {"unknown_format", bad_fmt, true},
        {"rate_2_pow_31", huge_rate, true},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/bad_" + c.name + ".wav";
        std::remove(path.c_str());
        if (c.write) {
            fixtures::write_bytes(path, c.contents);
        }
        mt::Audio audio;
        audio.samples = {1.0f, 2.0f, 3.0f};
        audio.sample_rate = 44100;
        LogCapture logs;
        EXPECT_FALSE(mt::load_audio_16k_mono(path, audio)) << c.name;
        EXPECT_EQ(audio.samples, (std::vector<float>{1.0f, 2.0f, 3.0f})) << c.name;
        EXPECT_EQ(audio.sample_rate, 44100) << c.name;
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"E failed to open wav: " + path}) << c.name;
    }
}

// MS-ADPCM blocks whose nibbles all push the step size up (7 triples it)
// drive it to its clamp of 2^31 - 1, where dr_wav's nibble × step overflows a
// 32-bit int; found by fuzz_wav under UBSan. The file loads, every sample a
// finite value within [-1, 1].
TEST(LoadAudio, MsAdpcmWithRunawayStepSizeLoads) {
    const std::string src = fixtures::sox(fixtures::speech_wav(), "adpcm_src_16000_ms.wav", "-r 16000 -e ms-adpcm");
    ASSERT_FALSE(src.empty());
    std::string bytes = fixtures::read_bytes(src);
    const size_t fmt = bytes.find("fmt ");
    const size_t data = bytes.find("data");
    ASSERT_NE(fmt, std::string::npos);
    ASSERT_NE(data, std::string::npos);
    uint16_t block_align = 0;
    std::memcpy(&block_align, bytes.data() + fmt + 8 + 12, 2);
    ASSERT_GT(block_align, 7u);
    size_t blocks = 0;
    for (size_t b = data + 8; b + block_align <= bytes.size(); b += block_align, ++blocks) {
        // Mono block: predictor (1 byte), step (2), two samples (4), then nibbles.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(b + 7),
                  bytes.begin() + static_cast<std::ptrdiff_t>(b + block_align), '\x77');
        bytes[b + 7 + (blocks % 5)] = '\x9A';  // negative nibbles too
    }
    ASSERT_GT(blocks, 10u);
    const std::string path = fixtures::fixture_dir() + "/adpcm_runaway_step.wav";
    fixtures::write_bytes(path, bytes);
    mt::Audio audio;
    ASSERT_TRUE(mt::load_audio_16k_mono(path, audio));
    ASSERT_FALSE(audio.samples.empty());
    for (const float x : audio.samples) {
        ASSERT_TRUE(std::isfinite(x) && x >= -1.0f && x <= 1.0f) << x;
    }
}

// A data chunk must hold what its header announces: a file cut inside its
// samples is refused (dr_wav alone would read it short without a word), while a
// chunk that announces less than the file holds, or the streaming size
// 0xFFFFFFFF (read to the end of the file), loads.
TEST(LoadAudio, DataChunkSizeAgainstTheFileItIsIn) {
    const std::string good = fixtures::sox(fixtures::speech_wav(), "cut_src_16000_s16.wav", "-r 16000 -b 16");
    ASSERT_FALSE(good.empty());
    const std::string bytes = fixtures::read_bytes(good);
    const size_t header = 44;
    ASSERT_EQ(bytes.substr(36, 4), "data");
    mt::Audio full;
    ASSERT_TRUE(mt::load_audio_16k_mono(good, full));

    const std::vector<float> frames = {0.5f, -0.25f, 0.125f, 1.0f};
    const std::string exact = fixtures::float_wav_bytes(16000, 1, frames);
    auto with_data_size = [](std::string wav, uint32_t size) {
        wav.replace(40, 4, std::string(reinterpret_cast<const char*>(&size), 4));  // little-endian host
        return wav;
    };
    struct Case {
        const char* name;
        std::string contents;
        size_t loaded;  // samples expected, or SIZE_MAX for a refusal
    };
    const size_t refused = SIZE_MAX;
    const Case cases[] = {
        {"cut_mid_frame", bytes.substr(0, header + 2 * 12345 + 1), refused},
        {"cut_on_frame", bytes.substr(0, header + 2 * 12345), refused},
        {"cut_after_header", bytes.substr(0, header), refused},
        {"one_frame_short", exact.substr(0, exact.size() - 4), refused},
        {"announces_4_gib", with_data_size(exact, 0xFFFFFFF0u), refused},
        {"announces_less", with_data_size(exact, 8), 2},
        {"trailing_bytes", exact + std::string("LIST\4\0\0\0abcd", 12), 4},
        {"streaming_size", with_data_size(exact, 0xFFFFFFFFu), 4},
        {"whole", bytes, full.samples.size()},
    };
    for (const Case& c : cases) {
        const std::string path = fixtures::fixture_dir() + "/size_" + c.name + ".wav";
        fixtures::write_bytes(path, c.contents);
        mt::Audio audio;
        audio.samples = {7.0f};
        LogCapture logs;
        const bool ok = mt::load_audio_16k_mono(path, audio);
        if (c.loaded == refused) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(audio.samples, std::vector<float>{7.0f}) << c.name;
            EXPECT_EQ(logs.lines(), std::vector<std::string>{"E failed to open wav: " + path}) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        ASSERT_EQ(audio.samples.size(), c.loaded) << c.name;
        const std::vector<float>& source = std::string(c.name) == "whole" ? full.samples : frames;
        EXPECT_TRUE(std::equal(audio.samples.begin(), audio.samples.end(), source.begin())) << c.name;
    }
}

// Every container dr_wav opens is judged by what its header really announces:
// a complete file gives exactly the samples sox decodes from it, and the same
// file cut short by one byte or by one frame is refused. (AIFF and AIFC count
// their sound chunk's offset header differently from the RIFF family, which
// once made every complete AIFF look 8 bytes short.) RF64 has no sox writer
// here: it is the RIFF file with its header rewritten. Integer encodings only:
// AIFF holds no floats, and sox reads 32-bit samples (and W64 floats, through
// another library) with a scaling of its own.
TEST(LoadAudio, EveryContainerLoadsWholeAndIsRefusedCutShort) {
    const std::string speech = fixtures::speech_b_wav();
    ASSERT_FALSE(speech.empty()) << "espeak-ng failed";
    struct Format {
        const char* name;
        const char* args;    // sox's output arguments before the file name
        int frame_bytes;
    };
    const Format formats[] = {
        {"s16_1ch", "-r 16000 -c 1 -b 16", 2},
        {"s24_2ch", "-r 11025 -c 2 -b 24", 6},
    };
    struct Container {
        const char* name;
        const char* extension;
        const char* flags;  // sox's, before the output file
    };
    const Container containers[] = {
        {"riff", ".wav", ""}, {"rifx", ".wav", "-B"}, {"w64", ".w64", ""},
        {"aiff", ".aiff", ""}, {"aifc", ".aifc", ""}, {"rf64", ".wav", ""},
    };
    for (const Format& f : formats) {
        for (const Container& c : containers) {
            const std::string name = std::string("container_") + c.name + "_" + f.name;
            SCOPED_TRACE(name);
            const std::string path =
                fixtures::sox(speech, name + c.extension, std::string(f.args) + " " + c.flags);
            ASSERT_FALSE(path.empty());
            std::string bytes = fixtures::read_bytes(path);
            if (std::string(c.name) == "rf64") {
                // RF64: the RIFF and data sizes move to a ds64 chunk, their
                // 32-bit fields say 0xFFFFFFFF.
                ASSERT_EQ(bytes.substr(0, 4), "RIFF");
                const size_t data = bytes.find("data", 12);
                ASSERT_NE(data, std::string::npos);
                uint32_t data_size = 0;
                std::memcpy(&data_size, bytes.data() + data + 4, 4);
                std::string ds64 = "ds64";
                fixtures::put_u32(ds64, 28);
                const uint64_t sizes[3] = {bytes.size() + 36 - 8, data_size, 0};
                ds64.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
                fixtures::put_u32(ds64, 0);
                bytes.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
                bytes = "RF64\xFF\xFF\xFF\xFFWAVE" + ds64 + bytes.substr(12);
            }
            const std::string whole = fixtures::fixture_dir() + "/" + name + "_whole" + c.extension;
            fixtures::write_bytes(whole, bytes);
            const std::string raw = fixtures::fixture_dir() + "/" + name + ".f32";
            ASSERT_EQ(std::system(("sox -D " + fixtures::quote(path) + " -e floating-point -b 32 -t raw " +
                                   fixtures::quote(raw))
                                      .c_str()),
                      0);
            const std::vector<float> sox_samples = fixtures::read_f32(raw);
            ASSERT_GT(sox_samples.size(), 8000u);

            mt::WavFrames frames;
            ASSERT_TRUE(mt::read_wav_f32(whole, &frames));
            ASSERT_EQ(static_cast<size_t>(frames.frames) * frames.channels, sox_samples.size());
            EXPECT_EQ(std::vector<float>(frames.data.get(), frames.data.get() + sox_samples.size()), sox_samples);
            mt::Audio audio;
            EXPECT_TRUE(mt::load_audio_16k_mono(whole, audio));

            for (const size_t cut : {size_t{1}, static_cast<size_t>(f.frame_bytes)}) {
                const std::string short_path =
                    fixtures::fixture_dir() + "/" + name + "_cut" + std::to_string(cut) + c.extension;
                fixtures::write_bytes(short_path, bytes.substr(0, bytes.size() - cut));
                mt::Audio untouched;
                untouched.samples = {2.0f};
                LogCapture logs;
                EXPECT_FALSE(mt::load_audio_16k_mono(short_path, untouched)) << "cut by " << cut;
                EXPECT_EQ(untouched.samples, std::vector<float>{2.0f});
                EXPECT_EQ(logs.lines(), std::vector<std::string>{"E failed to open wav: " + short_path});
            }
        }
    }
}

}  // namespace
