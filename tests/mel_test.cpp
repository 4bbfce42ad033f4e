#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"
#include "audio_fixtures.h"
#include "loaded_model.h"
#include "model_fixture.h"
#include "backend.h"
#include "mel.h"
#include "model_loader.h"

namespace {

using fixtures::quote;

// Models come from our writer; the default front-end sizes need a 30 s chunk.
const char* const kDefaultSizes = "--n-samples 480000";

std::unique_ptr<mt::ModelLoader> load(const std::string& name, const std::string& args) {
    return loaded_model::load("mel_" + name, args, false);
}

// Real speech, 16 kHz, cut or zero-filled to `n` samples like a chunk.
std::vector<float> speech_chunk(size_t n) { return loaded_model::speech(n); }

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Features {
    std::vector<float> values;
    int n_mels = -1;
    int n_frames = -1;
};

Features compute(const mt::WhisperMel& mel, const std::vector<float>& samples) {
    Features f;
    mel.compute(samples, f.values, f.n_mels, f.n_frames);
    return f;
}

using fixtures::read_f32;
using fixtures::write_f32;

TEST(WhisperMel, ConstructionFromModel) {
    struct Case {
        const char* name;
        const char* args;
        int n_fft, hop, n_mels, n_freq, n_frames;
    };
    const Case cases[] = {
        {"default", kDefaultSizes, 400, 160, 80, 201, 3000},
        {"odd_fft", "--n-fft 401", 401, 160, 80, 201, 200},  // odd length: still 201 bins, half 200
        // As many bands as bins: both orientations fit, and the stored order
        // is taken as band-major whichever way the writer laid it out.
        {"square", "--mel-bins 201", 400, 160, 201, 201, 200},
        {"square_transposed", "--mel-bins 201 --mel-transposed", 400, 160, 201, 201, 200},
    };
    for (const Case& c : cases) {
        auto loader = load(c.name, c.args);
        ASSERT_NE(loader, nullptr);
        const mt::WhisperMel mel(*loader);
        EXPECT_EQ(mel.n_fft, c.n_fft) << c.name;
        EXPECT_EQ(mel.hop, c.hop) << c.name;
        EXPECT_EQ(mel.n_mels, c.n_mels) << c.name;
        EXPECT_EQ(mel.n_freq, c.n_freq) << c.name;
        EXPECT_EQ(mel.n_frames_max, c.n_frames) << c.name;
        ASSERT_EQ(mel.window.size(), static_cast<size_t>(c.n_fft)) << c.name;
        // Periodic Hann: zero at the start, one at the centre of an even length.
        EXPECT_EQ(mel.window[0], 0.0f);
        if (c.n_fft % 2 == 0) {
            EXPECT_EQ(mel.window[static_cast<size_t>(c.n_fft / 2)], 1.0f);
        }
        ASSERT_EQ(mel.cos_table.size(), static_cast<size_t>(c.n_freq * c.n_fft));
        ASSERT_EQ(mel.sin_table.size(), static_cast<size_t>(c.n_freq * c.n_fft));
        // Every weight and table entry is the double value narrowed once, with
        // the products and the division in this order (the last bit depends on it).
        const double two_pi = 6.283185307179586476925286766559;
        const double len = static_cast<double>(c.n_fft);
        size_t off = 0;
        for (int i = 0; i < c.n_fft; ++i) {
            const double x = (static_cast<double>(i) * two_pi) / len;
            off += mel.window[static_cast<size_t>(i)] != static_cast<float>(0.5 * (1.0 - std::cos(x)));
        }
        for (int k = 0; k < c.n_freq; ++k) {
            for (int n = 0; n < c.n_fft; ++n) {
                const double a = (static_cast<double>(n) * (static_cast<double>(k) * two_pi)) / len;
                const size_t at = static_cast<size_t>(k * c.n_fft + n);
                off += mel.cos_table[at] != static_cast<float>(std::cos(a));
                off += mel.sin_table[at] != static_cast<float>(std::sin(a));
            }
        }
        EXPECT_EQ(off, 0u) << c.name;

        // The filter bank is the model's tensor in band-major order.
        std::vector<float> stored;
        ASSERT_TRUE(mt::read_tensor_f32(loader->tensor("mel_filters"), &stored));
        EXPECT_TRUE(same_bits(mel.mel_filters, stored)) << c.name;

        Features f = compute(mel, speech_chunk(static_cast<size_t>(mel.n_samples)));
        EXPECT_EQ(f.n_mels, c.n_mels);
        EXPECT_EQ(f.n_frames, c.n_frames);
        EXPECT_EQ(f.values.size(), static_cast<size_t>(c.n_mels * c.n_frames));
    }
}

// numpy's FFT of the same frames, with the model's filter bank: the direct
// float-table transform must agree closely on a real recording.
TEST(WhisperMel, MatchesIndependentNumpyReferenceOnSpeech) {
    auto loader = load("default", kDefaultSizes);
    ASSERT_NE(loader, nullptr);
    const mt::WhisperMel mel(*loader);
    const std::vector<float> samples = speech_chunk(480000);
    const Features got = compute(mel, samples);
    ASSERT_EQ(got.values.size(), 80u * 3000u);

    const std::string dir = fixtures::fixture_dir("mel");
    const std::string tag = dir + "/ref" + std::to_string(::getpid());
    write_f32(tag + "_samples.f32", samples);
    write_f32(tag + "_filters.f32", mel.mel_filters);
    const std::string cmd = std::string("/usr/bin/python3 ") + quote(MEL_REFERENCE_PY) + " " +
                            quote(tag + "_samples.f32") + " " + quote(tag + "_filters.f32") +
                            " 400 160 80 3000 " + quote(tag + "_out.f32");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<float> want = read_f32(tag + "_out.f32");
    for (const char* suffix : {"_samples.f32", "_filters.f32", "_out.f32"}) {
        std::remove((tag + suffix).c_str());
    }
    ASSERT_EQ(want.size(), got.values.size());

    double worst = 0.0, sum = 0.0;
    size_t worst_at = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = std::fabs(static_cast<double>(want[i]) - static_cast<double>(got.values[i]));
        sum += d;
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    EXPECT_LT(worst, 5e-5) << "band " << worst_at / 3000 << " frame " << worst_at % 3000;
    EXPECT_LT(sum / static_cast<double>(want.size()), 2e-7);
    // Speech, not a constant: the features span the whole normalised range.
    const auto [lo, hi] = std::minmax_element(got.values.begin(), got.values.end());
    EXPECT_GT(*hi - *lo, 1.5f);
}

// The threaded, vectorised path against the plain loop, bit for bit: real
// speech at the default sizes with several thread counts, and the awkward
// shapes (frame counts that leave partial vector blocks, an odd window,
// inputs too short to mirror).
TEST(WhisperMel, FastPathIsBitIdenticalToPlainLoop) {
    struct Case {
        const char* name;
        const char* args;
        std::vector<size_t> lengths;
    };
    const Case cases[] = {
        {"default", kDefaultSizes, {480000}},
        {"odd_fft", "--n-fft 401", {32000, 7}},
        {"frames_203", "--extra-key mtd.feat.nb_max_frames:u32:203", {32000, 0, 1, 2, 150, 200, 201}},
        {"frames_5", "--extra-key mtd.feat.nb_max_frames:u32:5", {32000, 300}},
    };
    for (const Case& c : cases) {
        auto loader = load(c.name, c.args);
        ASSERT_NE(loader, nullptr);
        const mt::WhisperMel mel(*loader);
        for (const size_t n : c.lengths) {
            const std::vector<float> samples = speech_chunk(n);
            Features serial;
            mel.compute_serial(samples, serial.values, serial.n_mels, serial.n_frames);
            ASSERT_EQ(serial.values.size(), static_cast<size_t>(mel.n_mels * mel.n_frames_max));
            // threads 0: compute() with the engine's own thread count.
            for (const int threads : {0, 1, 3, 8}) {
                for (const bool portable : {false, true}) {
                    Features fast;
                    if (threads == 0) {
                        if (portable) {
                            continue;
                        }
                        fast = compute(mel, samples);
                    } else {
                        mel.compute_threads(samples, fast.values, fast.n_mels, fast.n_frames, threads,
                                            portable);
                    }
                    EXPECT_EQ(fast.n_mels, serial.n_mels);
                    EXPECT_EQ(fast.n_frames, serial.n_frames);
                    EXPECT_TRUE(same_bits(fast.values, serial.values))
                        << c.name << " n=" << n << " threads=" << threads << " portable=" << portable;
                }
            }
        }
    }
}

TEST(WhisperMel, FlatFeaturesWithoutUsableFilters) {
    struct Case {
        const char* name;
        const char* args;
        bool silence;
    };
    const Case cases[] = {
        {"default", kDefaultSizes, true},
        {"no_filters", "--n-samples 480000 --drop-tensor mel_filters", false},
        {"third_shape", "--n-samples 480000 --drop-tensor mel_filters --extra-tensor mel_filters:f32:200x80",
         false},
        {"int_filters", "--n-samples 480000 --drop-tensor mel_filters --extra-tensor mel_filters:i32:201x80",
         false},
    };
    for (const Case& c : cases) {
        auto loader = load(c.name, c.args);
        ASSERT_NE(loader, nullptr);
        const mt::WhisperMel mel(*loader);
        const std::vector<float> samples = c.silence ? std::vector<float>(480000, 0.0f) : speech_chunk(480000);
        const Features f = compute(mel, samples);
        ASSERT_EQ(f.values.size(), 80u * 3000u) << c.name;
        EXPECT_TRUE(std::all_of(f.values.begin(), f.values.end(), [](float v) { return v == -1.5f; }))
            << c.name;
    }
}

// A half-precision bank (the C API promotes small ones to F32 first, but the
// front end does not rely on that) is read as its own 2-byte values.
TEST(WhisperMel, HalfPrecisionFilterBankIsConverted) {
    auto loader = load("f16_filters", "--drop-tensor mel_filters --extra-tensor mel_filters:f16:201x80");
    ASSERT_NE(loader, nullptr);
    const ggml_tensor* t = loader->tensor("mel_filters");
    ASSERT_EQ(t->type, GGML_TYPE_F16);
    std::vector<ggml_fp16_t> half(201 * 80);
    ggml_backend_tensor_get(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    const mt::WhisperMel mel(*loader);
    ASSERT_EQ(mel.mel_filters.size(), half.size());
    size_t nonzero = 0;
    for (size_t i = 0; i < half.size(); ++i) {
        ASSERT_EQ(mel.mel_filters[i], ggml_fp16_to_fp32(half[i])) << i;
        nonzero += mel.mel_filters[i] != 0.0f;
    }
    EXPECT_GT(nonzero, half.size() / 2);
}

TEST(WhisperMel, TransposedFilterBankGivesIdenticalFeatures) {
    auto direct = load("default", kDefaultSizes);
    auto transposed = load("transposed", "--n-samples 480000 --mel-transposed");
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(transposed, nullptr);
    ASSERT_EQ(transposed->tensor("mel_filters")->ne[0], 80);
    const mt::WhisperMel a(*direct);
    const mt::WhisperMel b(*transposed);
    EXPECT_TRUE(same_bits(a.mel_filters, b.mel_filters));
    const std::vector<float> samples = speech_chunk(480000);
    EXPECT_TRUE(same_bits(compute(a, samples).values, compute(b, samples).values));
}

TEST(WhisperMel, NormalisationIsPerChunkAndBounded) {
    auto loader = load("default", kDefaultSizes);
    ASSERT_NE(loader, nullptr);
    const mt::WhisperMel mel(*loader);
    const std::vector<float> speech = speech_chunk(480000);
    std::vector<float> quiet = speech;
    for (float& v : quiet) {
        v *= 1e-3f;
    }

    const Features first = compute(mel, speech);
    const Features other = compute(mel, quiet);
    const Features again = compute(mel, speech);
    EXPECT_TRUE(same_bits(first.values, again.values));

    const auto range = [](const Features& f) {
        const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
        return std::make_pair(*lo, *hi);
    };
    // Loud speech: the zero-filled tail sits far below mx - 8 and is raised to
    // it, so the values span exactly (mx - 4) / 4 … (mx + 4) / 4.
    const auto [loud_lo, loud_hi] = range(first);
    EXPECT_FLOAT_EQ(loud_hi - loud_lo, 2.0f);
    // Quiet speech: mx - 8 lies below the log floor of -10, which the silent
    // tail reaches: (-10 + 4) / 4.
    const auto [quiet_lo, quiet_hi] = range(other);
    EXPECT_EQ(quiet_lo, -1.5f);
    EXPECT_LT(quiet_hi - quiet_lo, 2.0f);
    // 60 dB quieter: the power maximum drops by 6 decades, the top feature by 6 / 4.
    EXPECT_NEAR(loud_hi - quiet_hi, 1.5f, 0.01f);
}

TEST(WhisperMel, UnusableSizesGiveEmptyFeaturesAndAnError) {
    struct Case {
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {"hop_0", "--extra-key mtd.feat.hop:u32:0"},
        {"frames_neg", "--extra-key mtd.feat.nb_max_frames:i32:-3"},
        {"mels_0", "--extra-key mtd.feat.feature_size:u32:0"},
        {"fft_neg", "--extra-key mtd.feat.n_fft:i32:-400"},
    };
    for (const Case& c : cases) {
        auto loader = load(c.name, c.args);
        ASSERT_NE(loader, nullptr);
        const mt::WhisperMel mel(*loader);
        const std::vector<float> samples = speech_chunk(32000);
        fixture::LogCapture logs;
        Features f;
        f.values = {1.0f};
        mel.compute(samples, f.values, f.n_mels, f.n_frames);
        EXPECT_TRUE(f.values.empty()) << c.name;
        EXPECT_EQ(f.n_mels, 0) << c.name;
        EXPECT_EQ(f.n_frames, 0) << c.name;
        const std::vector<std::string> lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind("E WhisperMel: bad config", 0), 0u) << lines[0];
    }
}

}  // namespace
