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
    for (const ggml_tensor* t : {dec.k_cache[1], dec.v_cache[1]}) {
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        EXPECT_EQ(t->ne[0], 16);
        EXPECT_EQ(t->ne[1], 2);
        EXPECT_EQ(t->ne[2], 40);
        EXPECT_EQ(t->ne[3], 1);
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
        {"integer projection", "--drop-tensor qwen3.blk.1.attn_v.weight --extra-tensor qwen3.blk.1.attn_v.weight:i32:64x32",
         {bad("qwen3.blk.1.attn_v.weight", "i32 [64, 32]", "matrix [64, 32]")}},
        {"narrow embedding table", "--drop-tensor token_embd.weight --extra-tensor token_embd.weight:f16:32x500",
         {bad("token_embd.weight", "f32 [32, 500]", "matrix [64, 500]")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_models::ScopedModel model("dec_probe", c.args);
        std::string out;
        const bool exited = test_shell::run(std::string(DECODER_PROBE) + " " + test_shell::quote(model.path()), &out);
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
