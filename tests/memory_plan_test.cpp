// The prefill in slices against one prefill of the whole prompt on the tiny
// model, the slice size, and the memory estimate of long recordings on the
// production configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decoder_models.h"
#include "memory_plan.h"
#include "model_loader.h"
#include "qwen3_decoder.h"
#include "transcribe.h"

using decoder_models::max_abs;
using decoder_models::max_diff;
using decoder_models::OpenModel;

namespace {

std::vector<float> random_rows(int32_t T, int32_t H, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(T) * static_cast<size_t>(H));
    for (float& x : v) x = normal(rng);
    return v;
}

// The production configuration: every key at its default.
mt::Config production_config() {
    mt::ModelLoader none;
    none.read_config();
    return none.config;
}

constexpr int64_t k_minute = 16000 * 60;

}  // namespace

// Slices run the same rows through the same weights; only the row count of
// each matrix product changes, which changes how the kernels tile and so the
// order of float additions. Rows of order one then agree to a few float ulps
// (5e-7 observed on f32 and f16 weights): 1e-5 absolute. The next decoding
// step, which reads the cache the slices wrote, must agree as closely.
TEST(PrefillSlices, GiveThePrefillsRowsUpToRounding) {
    for (const char* type : {"f32", "f16"}) {
        SCOPED_TRACE(type);
        OpenModel m(std::string("plan_slices_") + type, std::string("--type ") + type);
        ASSERT_TRUE(m.ok);
        const int32_t T = 37;
        mt::Qwen3Decoder whole;
        ASSERT_TRUE(whole.load(m.loader, T + 4));
        const int32_t H = whole.hparams.hidden;
        const std::vector<float> rows = random_rows(T, H, 7);
        std::vector<float> expected;
        ASSERT_TRUE(whole.prefill(rows, T, &expected));
        ASSERT_EQ(expected.size(), static_cast<size_t>(T) * static_cast<size_t>(H));
        const std::vector<float> next_row = random_rows(1, H, 8);
        const std::vector<float> expected_next = whole.decode_one(next_row);
        ASSERT_EQ(expected_next.size(), static_cast<size_t>(H));
        ASSERT_GT(max_abs(expected), 0.1f);

        for (const int32_t slice : {1, 2, 5, 16, 36, 37, 100}) {
            SCOPED_TRACE("slice " + std::to_string(slice));
            mt::Qwen3Decoder d;
            ASSERT_TRUE(d.load(m.loader, T + 4));
            // A stale cache from an earlier prompt must not matter: slices start again at 0.
            std::vector<float> ignored;
            ASSERT_TRUE(d.run(random_rows(3, H, 9), 3, &ignored));
            std::vector<float> got;
            ASSERT_TRUE(mt::prefill_in_slices(d, rows, T, slice, &got));
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_LE(max_diff(got, expected), 1e-5f);
            EXPECT_EQ(d.n_past, T);
            const std::vector<float> next = d.decode_one(next_row);
            ASSERT_EQ(next.size(), static_cast<size_t>(H));
            EXPECT_LE(max_diff(next, expected_next), 1e-5f);
        }
    }
}

TEST(PrefillSlices, FailuresLeaveNoRows) {
    OpenModel m("plan_slices_fail", "--type f32");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder d;
    ASSERT_TRUE(d.load(m.loader, 10));
    const int32_t H = d.hparams.hidden;
    std::vector<float> out = {1.0f};
    // More rows than the cache holds: the slice that overflows it fails.
    EXPECT_FALSE(mt::prefill_in_slices(d, random_rows(12, H, 1), 12, 4, &out));
    EXPECT_TRUE(out.empty());
    // Fewer floats than T rows.
    out = {1.0f};
    EXPECT_FALSE(mt::prefill_in_slices(d, random_rows(5, H, 1), 6, 2, &out));
    EXPECT_TRUE(out.empty());
    // The decoder still serves a prompt that fits.
    EXPECT_TRUE(mt::prefill_in_slices(d, random_rows(10, H, 1), 10, 3, &out));
    EXPECT_EQ(out.size(), static_cast<size_t>(10 * H));
}

TEST(PrefillSlices, SliceRowsKeepTheScoresWithinTheirBudget) {
    struct Case {
        int32_t heads;
        int64_t keys;
    };
    const std::vector<Case> cases = {{16, 1}, {16, 900}, {16, 1500}, {16, 4000}, {16, 15000},
                                     {16, 47000}, {4, 37}, {0, 100}, {16, int64_t{1} << 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.heads) + " heads, " + std::to_string(c.keys) + " keys");
        const int32_t rows = mt::prefill_slice_rows(c.heads, c.keys);
        EXPECT_GE(rows, 1);
        EXPECT_LE(rows, c.keys);
        EXPECT_LE(rows, mt::k_prefill_max_slice_rows);
        const int64_t per_row = c.keys * 4 * (2 * std::max(c.heads, 1) + 1);
        if (rows > 1) {
            EXPECT_LE(rows * per_row, mt::k_prefill_score_budget);
        }
        if (rows < std::min<int64_t>(c.keys, mt::k_prefill_max_slice_rows)) {
            // Not needlessly small: one more row would break the budget.
            EXPECT_GT((rows + 1) * per_row, mt::k_prefill_score_budget);
        }
    }
    // Short prompts run whole; longer ones in the widest slices the scores allow.
    EXPECT_EQ(mt::prefill_slice_rows(16, 400), 400);
    EXPECT_EQ(mt::prefill_slice_rows(16, 16000), mt::k_prefill_max_slice_rows);
    EXPECT_LT(mt::prefill_slice_rows(16, 47000), mt::k_prefill_max_slice_rows);
}

// The sizes the estimate plans with are the ones a transcription runs with:
// the audio rows the encoder gives, the prompt around them (within its bound)
// and the decoder cache sized from it, across chunk edges (the tiny model's
// chunk is 32,000 samples, a token 1,280), time markers and a prompt text.
TEST(TranscriptionMemory, PlansTheSizesTheTranscriptionRunsWith) {
    for (const char* args : {"--type f32", "--type f32 --prompt 'Transcribe the meeting, please.'"}) {
        SCOPED_TRACE(args);
        OpenModel m("plan_sizes", args);
        ASSERT_TRUE(m.ok);
        const mt::Config& c = m.loader.config;
        for (const int64_t n : {int64_t{1}, int64_t{1281}, int64_t{32000}, int64_t{32001}, int64_t{16000 * 11 + 7}}) {
            SCOPED_TRACE(std::to_string(n) + " samples");
            std::vector<float> samples(static_cast<size_t>(n));
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
            mt::detail::TranscribeTrace trace;
            mt::detail::transcribe_pcm16k_traced(m.loader, samples, 2, &trace);
            ASSERT_GT(trace.n_audio, 0);
            EXPECT_EQ(trace.n_audio, mt::audio_token_count(c, n));
            const int64_t rows = static_cast<int64_t>(trace.prompt_ids.size());
            EXPECT_LE(rows, mt::prompt_row_bound(c, trace.n_audio));
            EXPECT_EQ(mt::decoder_cache_positions(rows, 2), rows + 2 + mt::k_cache_spare_positions);
            const mt::TranscriptionMemory plan = mt::estimate_transcription_memory(c, n, 2);
            EXPECT_EQ(plan.audio_tokens, trace.n_audio);
            EXPECT_EQ(plan.prompt_rows, mt::prompt_row_bound(c, trace.n_audio));
        }
    }
}

// Production sizes: 12.5 audio tokens per second, 229,376 cache bytes per position.
TEST(TranscriptionMemory, GrowsWithTheRecordingAndIsRefusedPastWhatIsAvailable) {
    const mt::Config c = production_config();
    ASSERT_EQ(c.text_hidden, 1024);
    const int64_t per_position = 229376;
    struct Case {
        int64_t samples;
        int64_t tokens;
    };
    const std::vector<Case> cases = {{1, 1},          {1280, 1},          {1281, 2},
                                     {480000, 375},   {480001, 376},      {5 * k_minute, 3750},
                                     {20 * k_minute, 15000}, {60 * k_minute, 45000}};
    int64_t previous = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.samples) + " samples");
        const mt::TranscriptionMemory m = mt::estimate_transcription_memory(c, k.samples, 2048);
        EXPECT_EQ(m.audio_tokens, k.tokens);
        EXPECT_GE(m.prompt_rows, k.tokens + k.tokens / 62);  // at least the pads and a digit per marker
        EXPECT_LE(m.prompt_rows, k.tokens + k.tokens / 15 + 200);
        EXPECT_EQ(m.kv_cache, (m.prompt_rows + 2048 + 16) * per_position);
        EXPECT_GE(m.total, m.kv_cache + m.prompt_rows * 1024 * 4);
        EXPECT_GE(m.total, previous);
        previous = m.total;
    }
    // An hour: the cache alone is about ten gigabytes, and the whole fits 24 GiB.
    const mt::TranscriptionMemory hour = mt::estimate_transcription_memory(c, 60 * k_minute, 2048);
    EXPECT_GT(hour.kv_cache, int64_t{10} << 30);
    EXPECT_LT(hour.total, int64_t{20} << 30);

    EXPECT_EQ(mt::check_transcription_memory(c, 60 * k_minute, 2048, int64_t{64} << 30), "");
    EXPECT_EQ(mt::check_transcription_memory(c, 60 * k_minute, 2048, 0), "");  // unknown: never refused
    const std::string refusal = mt::check_transcription_memory(c, 60 * k_minute, 2048, int64_t{8} << 30);
    EXPECT_NE(refusal.find("recording of 60.0 minutes with a limit of 2048 new tokens is too long for this machine's memory"), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("8.0 GiB available"), std::string::npos) << refusal;

    mt::Config broken = c;
    broken.feat_n_samples = 0;
    EXPECT_EQ(mt::estimate_transcription_memory(broken, 60 * k_minute, 2048).total, 0);
    EXPECT_EQ(mt::estimate_transcription_memory(c, 0, 2048).total, 0);
}

// Sizes a model file sets without tensors to back them still count: the front
// end's transform tables grow with the square of mtd.feat.n_fft, its filter bank
// and features with mtd.feat.feature_size and mtd.feat.nb_max_frames. A second
// of audio with such a model is refused, not planned as a few megabytes.
TEST(TranscriptionMemory, FrontEndSizesFromTheModelCount) {
    const mt::Config c = production_config();
    const int64_t second = 16000;
    const int64_t plain = mt::estimate_transcription_memory(c, second, 8).total;
    // 201 bins x 400 samples: float cosine and sine tables and their double copy.
    EXPECT_GE(plain, 201 * 400 * 24);
    EXPECT_LT(plain, int64_t{1} << 30);
    struct Case {
        const char* name;
        void (*change)(mt::Config&);
        int64_t at_least;
    };
    const Case cases[] = {
        {"n_fft 10^6", [](mt::Config& k) { k.feat_n_fft = 1000000; }, int64_t{500001} * 1000000 * 24},
        {"2^28 bands", [](mt::Config& k) { k.feat_feature_size = 1 << 28; }, (int64_t{1} << 28) * 201 * 4},
        {"10^9 frames", [](mt::Config& k) { k.feat_nb_max_frames = 1000000000; }, int64_t{1000000000} * 80 * 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mt::Config big = c;
        k.change(big);
        EXPECT_GE(mt::estimate_transcription_memory(big, second, 8).total, k.at_least);
        EXPECT_NE(mt::check_transcription_memory(big, second, 8, int64_t{64} << 30), "");
    }
}

// Every size at the top of its range: the products pass 64 bits, and the
// estimate saturates (no overflow, which the sanitizer build would report) at a
// figure no machine has.
TEST(TranscriptionMemory, SizesAtTheirLimitsSaturate) {
    const int32_t top = 0x7fffffff;
    mt::Config c = production_config();
    c.text_hidden = c.text_ffn = c.text_n_layers = c.text_n_heads = c.text_n_kv_heads = c.text_head_dim = top;
    c.audio_d_model = c.audio_n_heads = c.audio_ffn = c.adaptor_input_dim = top;
    c.audio_merge_size = c.feat_hop = 1;
    c.feat_n_samples = c.feat_n_fft = c.feat_feature_size = c.feat_nb_max_frames = top;
    for (const int64_t samples : {int64_t{1}, int64_t{16000}, int64_t{top}}) {
        SCOPED_TRACE(samples);
        const mt::TranscriptionMemory m = mt::estimate_transcription_memory(c, samples, top);
        EXPECT_GT(m.kv_cache, int64_t{1} << 50);
        EXPECT_GE(m.total, m.kv_cache);
        EXPECT_GT(m.total, int64_t{1} << 50);
        EXPECT_NE(mt::check_transcription_memory(c, samples, top, int64_t{1} << 40), "");
    }
}

TEST(TranscriptionMemory, AvailableMemoryIsReadFromTheSystem) {
    const int64_t available = mt::available_memory_bytes();
    EXPECT_GT(available, int64_t{16} << 20);
    EXPECT_LT(available, int64_t{1} << 50);
}
