// The Qwen3 decoder on write_moss_model's tiny preset: loading, the KV cache's
// bookkeeping, and its numbers against the independent numpy reference.
#include "qwen3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder_models.h"
#include "embedding.h"
#include "greedy.h"
#include "memory_plan.h"
#include "model_fixture.h"

namespace {

using decoder_models::OpenModel;

std::vector<float> pseudo_rows(int32_t rows, int32_t H, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(rows) * static_cast<size_t>(H));
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

TEST(Qwen3Decoder, LoadsTinyModelWithItsHyperParametersAndCache) {
    OpenModel m("dec_load", "--type f32");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 40));
    EXPECT_EQ(dec.hparams.hidden, 64);
    EXPECT_EQ(dec.hparams.n_heads, 4);
    EXPECT_EQ(dec.hparams.n_kv_heads, 2);
    EXPECT_EQ(dec.hparams.head_dim, 16);
    EXPECT_EQ(dec.hparams.n_layers, 2);
    EXPECT_TRUE(dec.hparams.use_rope);
    ASSERT_EQ(dec.layers.size(), 2u);
    ASSERT_EQ(dec.k_cache.size(), 2u);
    // Keys position-major, values position-minor.
    const std::vector<int64_t> key_shape = {16, 2, 40, 1}, value_shape = {40, 16, 2, 1};
    for (const auto& [t, shape] :
         {std::make_pair(dec.k_cache[1], key_shape), std::make_pair(dec.v_cache[1], value_shape)}) {
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + 4), shape);
    }
    EXPECT_EQ(dec.n_past, 0);

    std::vector<float> out;
    ASSERT_TRUE(dec.prefill(pseudo_rows(5, 64, 1), 5, &out));
    EXPECT_EQ(out.size(), 5u * 64u);
    EXPECT_EQ(dec.n_past, 5);
    const std::vector<float> logits = dec.logits_from_hidden(std::vector<float>(out.end() - 64, out.end()));
    EXPECT_EQ(static_cast<int64_t>(logits.size()), dec.token_embd->ne[1]);
    for (const float x : logits) {
        ASSERT_TRUE(std::isfinite(x));
    }
}

// Decoder weights drawn three times larger than the preset's: the hidden
// state then depends on the token fed back, so the greedy choice changes from
// step to step instead of settling on one id.
const char* const k_lively = "--fill-scale 'qwen3.blk.*:3'";
constexpr int k_steps = 64;

// A prompt of eight positions, three of them audio rows spliced in.
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<float> audio;
    std::vector<float> rows;
};

Prompt fused_prompt(const mt::ModelLoader& loader) {
    Prompt p;
    const int32_t A = loader.config.audio_token_id;
    p.ids = {1, 2, A, A, A, 3, 4, 5};
    p.audio = pseudo_rows(3, 64, 7);
    p.rows = mt::fuse_embeds(loader, p.ids, p.audio, 3, 64, A);
    return p;
}

// Greedy steps by hand as the pipeline takes them (one graph per step, from
// the chosen id to the logits), keeping every logits row the choices were
// made from.
std::vector<float> greedy_logits(mt::Qwen3Decoder& dec, const std::vector<float>& prompt_hidden) {
    std::vector<float> logits =
        dec.logits_from_hidden(std::vector<float>(prompt_hidden.end() - 64, prompt_hidden.end()));
    std::vector<float> all = logits;
    for (int step = 1; step < k_steps; ++step) {
        if (dec.step(mt::detail::greedy_argmax(logits), &logits) != mt::Qwen3Decoder::StepResult::ok) {
            return {};
        }
        all.insert(all.end(), logits.begin(), logits.end());
    }
    return all;
}

// The graph's forms: as the backend allows (here every operation), the forms
// for a backend without a gather of the table's type or without matrix
// operands whose rows lie apart, and both with the weighted sum over values
// taken in blocks of keys as small as a kernel block (as a long prompt's are).
struct OpsForm {
    const char* name;
    mt::Qwen3Ops ops;
};
const OpsForm k_forms[] = {{"chosen", {true, true}},
                           {"fallback", {false, false}},
                           {"chosen, blocked", {true, true, 16}},
                           {"fallback, blocked", {false, false, 16}}};

// The engine against the float64 reference on the same file.
// - F32 weights, drawn large enough that the choice changes at every step: the
//   engine accumulates in single precision over widths of at most 128, far
//   inside 1e-4 of the largest value; the 64 greedy ids must agree.
// - F16 weights (kept F16, as the full model's large matrices are) and Q8_0:
//   the reference multiplies by the same stored weights, but ggml rounds the
//   activations to F16, or quantises them to 8 bits per block of 32, before
//   each product. That is a relative error of about 1e-3 (F16) and 1e-2 (Q8_0)
//   per product, compounded over a dozen products (observed: 5e-4 and 1.2e-2 of
//   the largest value): bounds 5e-3 and 5e-2. The preset's weights here, whose small gains do not amplify
//   it; ids are not compared, since a rounding may flip a close choice.
struct WeightType {
    const char* type;
    std::string args;
    bool promote;
    float bound;       // relative to the largest magnitude of the compared values
    bool compare_ids;  // the 64 greedy ids too
};

class Qwen3DecoderReference : public ::testing::TestWithParam<WeightType> {};

INSTANTIATE_TEST_SUITE_P(WeightTypes, Qwen3DecoderReference,
                         ::testing::Values(WeightType{"f32", std::string("--type f32 ") + k_lively, true, 1e-4f, true},
                                           WeightType{"f16", "--type f16 --vector-type f32", false, 5e-3f, false},
                                           WeightType{"q8_0", "--type q8_0", true, 5e-2f, false}),
                         [](const ::testing::TestParamInfo<WeightType>& p) { return std::string(p.param.type); });

TEST_P(Qwen3DecoderReference, MatchesTheFloat64Reference) {
    const WeightType& wt = GetParam();
    OpenModel m(std::string("dec_ref_") + wt.type, wt.args, wt.promote);
    ASSERT_TRUE(m.ok);
    const Prompt p = fused_prompt(m.loader);
    const auto seq = static_cast<int32_t>(p.ids.size());
    ASSERT_EQ(p.rows.size(), p.ids.size() * 64);
    const decoder_models::Reference ref =
        decoder_models::run_reference(m.path(), p.ids, p.audio, wt.compare_ids ? k_steps : 1, -1);
    ASSERT_TRUE(ref.ok) << ref.output;

    for (const OpsForm& form : k_forms) {
        SCOPED_TRACE(form.name);
        mt::Qwen3Decoder dec;
        ASSERT_TRUE(dec.load(m.loader, seq + k_steps + 16));
        EXPECT_TRUE(dec.ops.gather && dec.ops.strided_values);  // the CPU backend takes both
        dec.ops = form.ops;
        std::vector<float> hidden;
        ASSERT_TRUE(dec.prefill(p.rows, seq, &hidden));
        ASSERT_EQ(hidden.size(), ref.hidden.size());
        const float hidden_diff = decoder_models::max_diff(hidden, ref.hidden);
        EXPECT_LE(hidden_diff, wt.bound * decoder_models::max_abs(ref.hidden));

        const std::vector<float> logits = greedy_logits(dec, hidden);
        const std::vector<float> want(ref.logits.begin(), ref.logits.end());
        const size_t n = std::min(logits.size(), want.size());
        ASSERT_GT(n, 0u);
        const std::vector<float> got(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(n));
        const float logits_diff = decoder_models::max_diff(got, want);
        EXPECT_LE(logits_diff, wt.bound * decoder_models::max_abs(want));
        std::printf("%s, %s forms: hidden diff %.3g of %.3g, logits diff %.3g of %.3g\n", wt.type, form.name,
                    hidden_diff, decoder_models::max_abs(ref.hidden), logits_diff, decoder_models::max_abs(want));

        if (wt.compare_ids) {
            mt::Qwen3Decoder fresh;
            ASSERT_TRUE(fresh.load(m.loader, seq + k_steps + 16));
            fresh.ops = form.ops;
            const std::vector<int32_t> ids = mt::greedy_generate(fresh, m.loader, p.rows, seq, k_steps, -1);
            EXPECT_EQ(ids, ref.ids);
            // A check of 64 equal ids would prove little: the choice must move.
            std::vector<int32_t> distinct = ids;
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            EXPECT_GE(distinct.size(), static_cast<size_t>(k_steps / 2));
        }
    }
}

// A prompt of many rows through the cache in slices (of a width that is no
// whole key block, so every slice pads its keys differently) gives what one
// run gives, and leaves the same cache behind: the steps after it agree. The
// same for every form of the graph, the weighted sums in blocks of keys too.
TEST(Qwen3Decoder, LongPromptInSlicesEqualsOneRun) {
    OpenModel m("dec_slices", std::string("--type f32 ") + k_lively);
    ASSERT_TRUE(m.ok);
    constexpr int32_t T = 150;
    const std::vector<float> rows = pseudo_rows(T, 64, 21);
    for (const OpsForm& form : k_forms) {
        SCOPED_TRACE(form.name);
        mt::Qwen3Decoder whole, sliced;
        ASSERT_TRUE(whole.load(m.loader, T + 8));
        ASSERT_TRUE(sliced.load(m.loader, T + 8));
        EXPECT_GT(whole.ops.value_block_keys, T + 8);  // one product for the whole run
        sliced.ops = form.ops;
        std::vector<float> want, got;
        ASSERT_TRUE(whole.prefill(rows, T, &want));
        for (int32_t slice : {37, 16, 149}) {
            SCOPED_TRACE(slice);
            ASSERT_TRUE(mt::prefill_in_slices(sliced, rows, T, slice, &got));
            EXPECT_EQ(sliced.n_past, T);
            ASSERT_EQ(got.size(), want.size());
            // Same arithmetic but for the order of single-precision sums.
            EXPECT_LE(decoder_models::max_diff(got, want), 1e-5f * decoder_models::max_abs(want));
        }
        std::vector<float> a, b;
        for (int32_t id : {3, 17, 5}) {
            ASSERT_EQ(whole.step(id, &a), mt::Qwen3Decoder::StepResult::ok);
            ASSERT_EQ(sliced.step(id, &b), mt::Qwen3Decoder::StepResult::ok);
            EXPECT_LE(decoder_models::max_diff(b, a), 1e-5f * decoder_models::max_abs(a));
        }
    }
}

// Rows fed in pieces (a prefill, a run of three at n_past 2, single steps)
// give what one run over all of them gives.
TEST(Qwen3Decoder, PrefillThenStepsEqualsOneRun) {
    OpenModel m("dec_pieces", std::string("--type f32 ") + k_lively);
    ASSERT_TRUE(m.ok);
    const Prompt p = fused_prompt(m.loader);
    const auto seq = static_cast<int32_t>(p.ids.size());
    mt::Qwen3Decoder whole, pieces;
    ASSERT_TRUE(whole.load(m.loader, seq));
    ASSERT_TRUE(pieces.load(m.loader, seq));
    std::vector<float> all;
    ASSERT_TRUE(whole.prefill(p.rows, seq, &all));

    auto rows = [&](int32_t from, int32_t count) {
        return std::vector<float>(p.rows.begin() + from * 64, p.rows.begin() + (from + count) * 64);
    };
    std::vector<float> joined, part;
    ASSERT_TRUE(pieces.prefill(rows(0, 2), 2, &part));
    joined.insert(joined.end(), part.begin(), part.end());
    ASSERT_TRUE(pieces.run(rows(2, 3), 3, &part));
    joined.insert(joined.end(), part.begin(), part.end());
    for (int32_t t = 5; t < seq; ++t) {
        part = pieces.decode_one(rows(t, 1));
        ASSERT_EQ(part.size(), 64u);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces.n_past, seq);
    // Same arithmetic but for the order of single-precision sums in products
    // of another batch size.
    EXPECT_LE(decoder_models::max_diff(joined, all), 1e-5f * decoder_models::max_abs(all));

    // reset then run is prefill.
    pieces.reset();
    ASSERT_TRUE(pieces.run(p.rows, seq, &part));
    EXPECT_EQ(part, all);
}

// Layer 0 without a cache: B batches of T rows at positions P ... P+T-1,
// after the P earlier keys and values given (none when P is 0).
struct NoCacheRun {
    bool ok = false;
    std::vector<float> out, k, v;
};

NoCacheRun layer0_without_cache(const mt::Qwen3Decoder& dec, const std::vector<float>& x, int64_t T, int64_t B,
                                int64_t P, const std::vector<float>& k_prev, const std::vector<float>& v_prev) {
    const mt::Qwen3Hparams& hp = dec.hparams;
    std::vector<uint8_t> arena(256 * ggml_tensor_overhead() + ggml_graph_overhead() + 65536);
    ggml_init_params params = {arena.size(), arena.data(), true};
    mt::GgmlCtxPtr ctx(ggml_init(params));
    ggml_context* c = ctx.get();
    ggml_tensor* xt = ggml_new_tensor_3d(c, GGML_TYPE_F32, hp.hidden, T, B);
    ggml_tensor* pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, T);
    ggml_tensor* mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, P + T, T);
    ggml_tensor* kp = P > 0 ? ggml_new_tensor_4d(c, GGML_TYPE_F32, hp.head_dim, hp.n_kv_heads, P, B) : nullptr;
    ggml_tensor* vp = P > 0 ? ggml_new_tensor_4d(c, GGML_TYPE_F32, hp.head_dim, hp.n_kv_heads, P, B) : nullptr;
    for (ggml_tensor* t : {xt, pos, mask, kp, vp}) {
        if (t != nullptr) {
            ggml_set_input(t);
        }
    }
    ggml_cgraph* graph = ggml_new_graph(c);
    const mt::Qwen3LayerOut r = mt::qwen3_layer_forward(c, xt, pos, mask, kp, vp, dec.layers[0], hp, graph, nullptr,
                                                        nullptr, 0);
    NoCacheRun run;
    if (r.out == nullptr || r.k_full == nullptr || r.v_full == nullptr || r.k_write != nullptr) {
        return run;
    }
    for (ggml_tensor* t : {r.out, r.k_full, r.v_full}) {
        ggml_set_output(t);
        ggml_build_forward_expand(graph, t);
    }
    run.ok = mt::compute_graph_with_inputs(graph, [&] {
        ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
        std::vector<int32_t> p(static_cast<size_t>(T));
        for (int64_t i = 0; i < T; ++i) {
            p[static_cast<size_t>(i)] = static_cast<int32_t>(P + i);
        }
        ggml_backend_tensor_set(pos, p.data(), 0, ggml_nbytes(pos));
        const std::vector<float> m = mt::detail::causal_mask(static_cast<int32_t>(P), static_cast<int32_t>(T));
        ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));
        if (kp != nullptr) {
            ggml_backend_tensor_set(kp, k_prev.data(), 0, ggml_nbytes(kp));
            ggml_backend_tensor_set(vp, v_prev.data(), 0, ggml_nbytes(vp));
        }
    });
    run.ok = run.ok && mt::read_tensor_f32(r.out, &run.out) && mt::read_tensor_f32(r.k_full, &run.k) &&
             mt::read_tensor_f32(r.v_full, &run.v);
    return run;
}

// The no-cache mode: earlier keys and values joined in front of a call's own
// give the rows of one call over everything, and batches are independent.
TEST(Qwen3Decoder, LayerWithoutCacheJoinsEarlierKeysAndBatches) {
    OpenModel m("dec_nocache", std::string("--type f32 ") + k_lively);
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 8));
    const std::vector<float> x = pseudo_rows(8, 64, 11);
    const NoCacheRun whole = layer0_without_cache(dec, x, 8, 1, 0, {}, {});
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.k.size(), 8u * 2u * 16u);

    const std::vector<float> head(x.begin(), x.begin() + 5 * 64), tail(x.begin() + 5 * 64, x.end());
    const NoCacheRun first = layer0_without_cache(dec, head, 5, 1, 0, {}, {});
    ASSERT_TRUE(first.ok);
    const NoCacheRun second = layer0_without_cache(dec, tail, 3, 1, 5, first.k, first.v);
    ASSERT_TRUE(second.ok);
    const float bound = 1e-5f * decoder_models::max_abs(whole.out);
    EXPECT_LE(decoder_models::max_diff(second.out, std::vector<float>(whole.out.begin() + 5 * 64, whole.out.end())),
              bound);
    EXPECT_LE(decoder_models::max_diff(second.k, whole.k), 1e-5f * decoder_models::max_abs(whole.k));
    EXPECT_EQ(second.v.size(), whole.v.size());

    std::vector<float> twice = x;
    twice.insert(twice.end(), x.begin(), x.end());
    const NoCacheRun batched = layer0_without_cache(dec, twice, 8, 2, 0, {}, {});
    ASSERT_TRUE(batched.ok);
    ASSERT_EQ(batched.out.size(), 2 * whole.out.size());
    EXPECT_LE(decoder_models::max_diff(std::vector<float>(batched.out.begin(), batched.out.begin() + 8 * 64), whole.out),
              bound);
    EXPECT_LE(decoder_models::max_diff(std::vector<float>(batched.out.begin() + 8 * 64, batched.out.end()), whole.out),
              bound);
}

TEST(Qwen3Decoder, CausalMaskSeesEachRowsOwnPositionAndEarlier) {
    const float X = -std::numeric_limits<float>::infinity();
    struct Case {
        int32_t n_past;
        int32_t T;
        std::vector<float> mask;  // row-major, key position fastest
    };
    const Case cases[] = {
        {2, 3, {0, 0, 0, X, X, /**/ 0, 0, 0, 0, X, /**/ 0, 0, 0, 0, 0}},
        {0, 2, {0, X, /**/ 0, 0}},
        {1, 2, {0, 0, X, /**/ 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt::detail::causal_mask(c.n_past, c.T), c.mask) << c.n_past << " " << c.T;
    }
}

// Each step's rows, embeds length and the outcome, on one decoder of 10 positions.
TEST(Qwen3Decoder, CacheCapacityAndArgumentsAreCheckedBeforeAnyGraph) {
    OpenModel m("dec_bounds", "--type f32");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 10));
    const std::string too_small = "E Qwen3Decoder: embeds too small";
    const std::string exceeds = "E Qwen3Decoder: sequence exceeds max_seq";
    struct Step {
        const char* name;
        bool prefill;
        int32_t T;
        int32_t embed_rows_floats;  // floats in embeds
        bool ok;
        int32_t n_past;  // afterwards
        std::string log;
    };
    const Step steps[] = {
        {"seven rows", false, 7, 7 * 64, true, 7, ""},
        {"three rows fill the cache exactly", false, 3, 3 * 64, true, 10, ""},
        {"one more row does not fit", false, 1, 64, false, 10, exceeds},
        {"no rows", false, 0, 0, true, 10, ""},
        {"prefill starts again at 0", true, 2, 2 * 64, true, 2, ""},
        {"negative row count", false, -1, 64, false, 2, too_small},
        {"one float short", false, 2, 2 * 64 - 1, false, 2, too_small},
        {"longer embeds: only the first row counts", false, 1, 3 * 64, true, 3, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const std::vector<float> embeds = pseudo_rows(1, s.embed_rows_floats, 3);
        std::vector<float> out = {7.0f};
        fixture::LogCapture log;
        const bool ok = s.prefill ? dec.prefill(embeds, s.T, &out) : dec.run(embeds, s.T, &out);
        EXPECT_EQ(ok, s.ok);
        EXPECT_EQ(dec.n_past, s.n_past);
        if (ok) {
            EXPECT_EQ(out.size(), static_cast<size_t>(std::max(s.T, 0)) * 64u);
        } else {
            EXPECT_EQ(out, std::vector<float>{7.0f});
        }
        EXPECT_EQ(log.lines(), s.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.log});
    }
    fixture::LogCapture log;
    EXPECT_TRUE(dec.decode_one(std::vector<float>(63, 0.0f)).empty());
    EXPECT_EQ(dec.n_past, 3);
    EXPECT_EQ(log.lines(), std::vector<std::string>{too_small});
}

TEST(Qwen3Decoder, NeverLoadedDecoderRefusesQuietly) {
    mt::Qwen3Decoder dec;
    EXPECT_EQ(dec.hparams.rope_theta, 1000000.0f);
    EXPECT_EQ(dec.hparams.rms_eps, 1e-6f);
    fixture::LogCapture log;
    std::vector<float> out;
    EXPECT_FALSE(dec.run(std::vector<float>(64, 1.0f), 1, &out));
    EXPECT_TRUE(dec.logits_from_hidden(std::vector<float>(64, 1.0f)).empty());
    EXPECT_TRUE(dec.decode_one(std::vector<float>(64, 1.0f)).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E Qwen3Decoder: sequence exceeds max_seq",
                                                       "E Qwen3Decoder: sequence exceeds max_seq"}));
}

TEST(Qwen3Decoder, LogitsTakeTheFirstHiddenValuesAndTheTablesRowCount) {
    // The vocabulary key says 7; the table decides.
    OpenModel m("dec_logits", "--type f32 --extra-key mtd.text.vocab_size:u32:7");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 4));
    const std::vector<float> row = pseudo_rows(1, 64, 9);
    std::vector<float> longer = row;
    longer.insert(longer.end(), {100.0f, -100.0f});
    fixture::LogCapture log;
    const std::vector<float> logits = dec.logits_from_hidden(row);
    EXPECT_EQ(static_cast<int64_t>(logits.size()), dec.token_embd->ne[1]);
    EXPECT_GT(logits.size(), 7u);
    EXPECT_EQ(dec.logits_from_hidden(longer), logits);
    EXPECT_TRUE(dec.logits_from_hidden(std::vector<float>(row.begin(), row.end() - 1)).empty());
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(dec.n_past, 0);
}

TEST(Qwen3Decoder, LoadIsRepeatableAndRefusesNoCapacity) {
    OpenModel m("dec_reload", "--type f32");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 8));
    std::vector<float> first, second;
    ASSERT_TRUE(dec.prefill(pseudo_rows(5, 64, 4), 5, &first));
    // A second load gives a fresh cache of the new size; the first is released.
    ASSERT_TRUE(dec.load(m.loader, 20));
    EXPECT_EQ(dec.n_past, 0);
    EXPECT_EQ(dec.k_cache[0]->ne[2], 20);
    ASSERT_TRUE(dec.prefill(pseudo_rows(5, 64, 4), 5, &second));
    EXPECT_EQ(first, second);

    fixture::LogCapture log;
    mt::Qwen3Decoder none;
    EXPECT_FALSE(none.load(m.loader, 0));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E Qwen3Decoder: bad hparams"});
}

// Runs of rows attend over keys padded to whole blocks; the padding must read
// as nothing even when the cache's memory holds NaN from an earlier use.
TEST(Qwen3Decoder, PaddedKeysIgnoreWhatTheCacheHeldBefore) {
    OpenModel m("dec_padding", "--type f32");
    ASSERT_TRUE(m.ok);
    mt::Qwen3Decoder fresh, poisoned;
    ASSERT_TRUE(fresh.load(m.loader, 40));
    ASSERT_TRUE(poisoned.load(m.loader, 40));
    ggml_backend_buffer_clear(poisoned.kv_buffer, 0xFF);  // every float a NaN
    for (int32_t T : {5, 3, 16, 2}) {
        SCOPED_TRACE(T);
        std::vector<float> want, got;
        ASSERT_TRUE(fresh.run(pseudo_rows(T, 64, 7 + T), T, &want));
        ASSERT_TRUE(poisoned.run(pseudo_rows(T, 64, 7 + T), T, &got));
        EXPECT_EQ(got, want);
        for (float v : got) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    std::vector<float> a, b;
    ASSERT_EQ(fresh.step(9, &a), mt::Qwen3Decoder::StepResult::ok);
    ASSERT_EQ(poisoned.step(9, &b), mt::Qwen3Decoder::StepResult::ok);
    EXPECT_EQ(a, b);
}

TEST(Qwen3Decoder, LoadLayerFillsWhatItFinds) {
    OpenModel m("dec_layer", "--drop-tensor qwen3.blk.1.attn_v.weight");
    ASSERT_TRUE(m.ok);
    EXPECT_FALSE(mt::qwen3_load_layer(m.loader, 0, nullptr));
    mt::Qwen3Layer whole, holed;
    EXPECT_TRUE(mt::qwen3_load_layer(m.loader, 0, &whole));
    EXPECT_EQ(whole.ffn_up, m.loader.tensor("qwen3.blk.0.ffn_up.weight"));
    EXPECT_FALSE(mt::qwen3_load_layer(m.loader, "qwen3", 1, &holed));
    EXPECT_EQ(holed.attn_v, nullptr);
    EXPECT_EQ(holed.attn_k, m.loader.tensor("qwen3.blk.1.attn_k.weight"));
    EXPECT_EQ(holed.ffn_down, m.loader.tensor("qwen3.blk.1.ffn_down.weight"));
    EXPECT_NE(holed.attn_norm, nullptr);
}

// Files whose decoder would make a graph builder abort: each runs in a child
// process, which must refuse with its message, never crash. The tiny preset's
// F16 tensors are small enough to reach the decoder as the loader's F32 copies.
TEST(Qwen3Decoder, ModelsThatDoNotFitAreRefusedWithoutAborting) {
    auto bad = [](const std::string& name, const std::string& found, const std::string& want) {
        return "error Qwen3Decoder: tensor '" + name + "' is " + found + ", expected " + want;
    };
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> errors;  // empty: the decoder generates
    };
    const Case cases[] = {
        {"the preset", "", {}},
        {"a model deeper than the smallest graph", "--text-layers 120 --text-ffn 64", {}},
        {"missing layer tensor", "--text-layers 4 --drop-tensor qwen3.blk.3.ffn_up.weight",
         {"error Qwen3Decoder: failed to load layer 3"}},
        {"missing output norm", "--drop-tensor qwen3.output_norm.weight",
         {"error Qwen3Decoder: missing qwen3.output_norm.weight"}},
        {"missing embedding table", "--drop-tensor token_embd.weight",
         {"error Qwen3Decoder: missing token_embd.weight"}},
        {"no key/value heads", "--extra-key mtd.text.n_kv_heads:u32:0", {"error Qwen3Decoder: bad hparams"}},
        {"key/value heads that do not divide the query heads", "--text-kv-heads 3 --any-head-ratio",
         {"error Qwen3Decoder: bad hparams: n_heads 4 is not a multiple of n_kv_heads 3"}},
        {"odd head width", "--text-head-dim 15", {"error Qwen3Decoder: bad hparams: head_dim 15 is odd"}},
        {"negative norm epsilon", "--extra-key mtd.text.rms_eps:f32:-1e-6",
         {"error Qwen3Decoder: bad hparams: mtd.text.rms_eps = -1e-06, expected a finite number above 0"}},
        {"NaN norm epsilon", "--extra-key mtd.text.rms_eps:f64:nan",
         {"error Qwen3Decoder: bad hparams: mtd.text.rms_eps = nan, expected a finite number above 0"}},
        {"zero norm epsilon", "--extra-key mtd.text.rms_eps:f32:0",
         {"error Qwen3Decoder: bad hparams: mtd.text.rms_eps = 0, expected a finite number above 0"}},
        {"infinite norm epsilon", "--extra-key mtd.text.rms_eps:f64:inf",
         {"error Qwen3Decoder: bad hparams: mtd.text.rms_eps = inf, expected a finite number above 0"}},
        {"zero rotary base", "--extra-key mtd.text.rope_theta:f32:0",
         {"error Qwen3Decoder: bad hparams: mtd.text.rope_theta = 0, expected a finite number of at least 1"}},
        {"negative rotary base", "--extra-key mtd.text.rope_theta:f32:-10000",
         {"error Qwen3Decoder: bad hparams: mtd.text.rope_theta = -10000, expected a finite number of at least 1"}},
        {"rotary base below 1", "--extra-key mtd.text.rope_theta:f32:1e-30",
         {"error Qwen3Decoder: bad hparams: mtd.text.rope_theta = 1e-30, expected a finite number of at least 1"}},
        {"NaN rotary base", "--extra-key mtd.text.rope_theta:f64:nan",
         {"error Qwen3Decoder: bad hparams: mtd.text.rope_theta = nan, expected a finite number of at least 1"}},
        {"infinite rotary base", "--extra-key mtd.text.rope_theta:f32:inf",
         {"error Qwen3Decoder: bad hparams: mtd.text.rope_theta = inf, expected a finite number of at least 1"}},
        {"rotary base of 1", "--extra-key mtd.text.rope_theta:f32:1", {}},
        {"a layer count the file does not hold", "--extra-key mtd.text.n_layers:u32:2000000000",
         {"error Qwen3Decoder: failed to load layer 2"}},
        {"width key not the tensors'", "--extra-key mtd.text.hidden:u32:32",
         {bad("qwen3.blk.0.attn_norm.weight", "f32 [64]", "f32 [32]")}},
        {"head width key not the tensors'", "--extra-key mtd.text.head_dim:u32:8",
         {bad("qwen3.blk.0.attn_q.weight", "f32 [64, 64]", "matrix [64, 32]")}},
        {"key/value head key not the tensors'", "--extra-key mtd.text.n_kv_heads:u32:4",
         {bad("qwen3.blk.0.attn_k.weight", "f32 [64, 32]", "matrix [64, 64]")}},
        {"output projection of another width", "--reshape-tensor qwen3.blk.1.attn_o.weight:64x48",
         {bad("qwen3.blk.1.attn_o.weight", "f32 [64, 48]", "matrix [64, 64]")}},
        {"short key norm", "--reshape-tensor qwen3.blk.0.attn_k_norm.weight:8",
         {bad("qwen3.blk.0.attn_k_norm.weight", "f32 [8]", "f32 [16]")}},
        {"up projection wider than the gate", "--reshape-tensor qwen3.blk.0.ffn_up.weight:64x96",
         {bad("qwen3.blk.0.ffn_up.weight", "f32 [64, 96]", "matrix [64, 128]")}},
        {"down projection of another width", "--reshape-tensor qwen3.blk.1.ffn_down.weight:96x64",
         {bad("qwen3.blk.1.ffn_down.weight", "f32 [96, 64]", "matrix [128, 64]")}},
        {"three-dimensional query projection", "--reshape-tensor qwen3.blk.0.attn_q.weight:64x32x2",
         {bad("qwen3.blk.0.attn_q.weight", "f32 [64, 32, 2]", "matrix [64, 64]")}},
        {"integer norm", "--drop-tensor qwen3.blk.0.ffn_norm.weight --extra-tensor qwen3.blk.0.ffn_norm.weight:i32:64",
         {bad("qwen3.blk.0.ffn_norm.weight", "i32 [64]", "f32 [64]")}},
        {"integer projection",
         "--drop-tensor qwen3.blk.1.attn_v.weight --extra-tensor qwen3.blk.1.attn_v.weight:i32:64x32",
         {bad("qwen3.blk.1.attn_v.weight", "i32 [64, 32]", "matrix [64, 32]")}},
        {"narrow embedding table", "--drop-tensor token_embd.weight --extra-tensor token_embd.weight:f16:32x500",
         {bad("token_embd.weight", "f32 [32, 500]", "matrix [64, 500]")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_models::ScopedModel model("dec_probe", c.args);
        std::string out;
        // One compute thread: a graph of 120 layers has some 5000 nodes, and
        // on a loaded machine each node's thread barrier can wait a time slice.
        const bool exited =
            test_shell::run("MTD_THREADS=1 " + std::string(DECODER_PROBE) + " " + test_shell::quote(model.path()), &out);
        ASSERT_TRUE(exited) << out;
        std::vector<std::string> errors;
        std::istringstream lines(out);
        std::string line, last;
        while (std::getline(lines, line)) {
            if (line.rfind("error ", 0) == 0) {
                errors.push_back(line);
            }
            last = line;
        }
        EXPECT_EQ(errors, c.errors) << out;
        EXPECT_EQ(last, c.errors.empty() ? "end generated" : "end refused") << out;
        if (c.errors.empty()) {
            // Three prompt rows, four new ids.
            const size_t at = out.find("ids ");
            ASSERT_NE(at, std::string::npos) << out;
            std::istringstream ids(out.substr(at + 4, out.find('\n', at) - at - 4));
            int n = 0;
            for (int id; ids >> id;) {
                ++n;
            }
            EXPECT_EQ(n, 4) << out;
        }
    }
}

}  // namespace
