// export_qwen3_gguf: the decoder of a tiny MOSS model, exported for llama.cpp,
// carries the same weights under llama.cpp's names and keys, and the real
// llama.cpp (in a child process) loads and runs it; broken inputs are refused
// with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_models.h"
#include "embedding.h"
#include "ggml.h"
#include "gguf.h"
#include "greedy.h"
#include "model_fixture.h"
#include "qwen3_decoder.h"
#include "shell_util.h"

namespace {

struct Gguf {
    gguf_context* gguf = nullptr;
    ggml_context* data = nullptr;
    explicit Gguf(const std::string& path) { gguf = gguf_init_from_file(path.c_str(), {false, &data}); }
    ~Gguf() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    Gguf(const Gguf&) = delete;
    Gguf& operator=(const Gguf&) = delete;
    const ggml_tensor* tensor(const std::string& name) const { return ggml_get_tensor(data, name.c_str()); }
    uint32_t u32(const std::string& key) const {
        const int64_t i = gguf_find_key(gguf, key.c_str());
        return i >= 0 && gguf_get_kv_type(gguf, i) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(gguf, i) : 0xffffffffu;
    }
    float f32(const std::string& key) const {
        const int64_t i = gguf_find_key(gguf, key.c_str());
        return i >= 0 && gguf_get_kv_type(gguf, i) == GGUF_TYPE_FLOAT32 ? gguf_get_val_f32(gguf, i) : NAN;
    }
    std::string str(const std::string& key) const {
        const int64_t i = gguf_find_key(gguf, key.c_str());
        return i >= 0 && gguf_get_kv_type(gguf, i) == GGUF_TYPE_STRING ? gguf_get_val_str(gguf, i) : "";
    }
};

struct Export {
    bool ok = false;
    std::string path;
    std::string output;
};

Export export_model(const fixture::Model& m) {
    Export e;
    e.path = m.path + ".qwen3.gguf";
    e.ok = test_shell::run(std::string(EXPORT_QWEN3_GGUF) + " " + test_shell::quote(m.path) + " " +
                               test_shell::quote(e.path) + " 2>&1",
                           &e.output);
    return e;
}

// The tiny model's decoder, as the writer makes it for each matrix type.
class ExportTypes : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportTypes, SameWeightsUnderLlamaNamesAndKeys) {
    const std::string type = GetParam();
    const fixture::Model m = fixture::write_model(std::string("export_") + type, "--type " + type);
    ASSERT_TRUE(m.ok) << m.output;
    const Export e = export_model(m);
    ASSERT_TRUE(e.ok) << e.output;

    const Gguf src(m.path);
    const Gguf dst(e.path);
    ASSERT_NE(src.gguf, nullptr);
    ASSERT_NE(dst.gguf, nullptr);
    EXPECT_EQ(dst.str("general.architecture"), "qwen3");
    const std::pair<const char*, const char*> same_keys[] = {
        {"qwen3.block_count", "mtd.text.n_layers"},
        {"qwen3.embedding_length", "mtd.text.hidden"},
        {"qwen3.feed_forward_length", "mtd.text.ffn"},
        {"qwen3.attention.head_count", "mtd.text.n_heads"},
        {"qwen3.attention.head_count_kv", "mtd.text.n_kv_heads"},
        {"qwen3.attention.key_length", "mtd.text.head_dim"},
        {"qwen3.attention.value_length", "mtd.text.head_dim"},
        {"qwen3.context_length", "mtd.text.max_pos"},
    };
    for (const auto& k : same_keys) {
        EXPECT_EQ(dst.u32(k.first), src.u32(k.second)) << k.first;
    }
    EXPECT_EQ(dst.f32("qwen3.rope.freq_base"), src.f32("mtd.text.rope_theta"));
    EXPECT_EQ(dst.f32("qwen3.attention.layer_norm_rms_epsilon"), src.f32("mtd.text.rms_eps"));
    EXPECT_EQ(dst.str("tokenizer.ggml.model"), "gpt2");
    EXPECT_EQ(dst.u32("tokenizer.ggml.eos_token_id"), src.u32("tokenizer.eos_id"));

    // Every decoder tensor and nothing else; matrices byte for byte, scales as
    // their exact F32 values.
    std::vector<std::pair<std::string, std::string>> names = {{"token_embd.weight", "token_embd.weight"},
                                                              {"qwen3.output_norm.weight", "output_norm.weight"}};
    const char* const suffixes[] = {"attn_norm", "attn_q",   "attn_k",   "attn_v",  "attn_o",  "attn_q_norm",
                                    "attn_k_norm", "ffn_norm", "ffn_gate", "ffn_up", "ffn_down"};
    const uint32_t n_layers = src.u32("mtd.text.n_layers");
    for (uint32_t il = 0; il < n_layers; ++il) {
        for (const std::string s : suffixes) {
            const std::string theirs = s == "attn_o" ? "attn_output" : s;
            names.emplace_back("qwen3.blk." + std::to_string(il) + "." + s + ".weight",
                               "blk." + std::to_string(il) + "." + theirs + ".weight");
        }
    }
    EXPECT_EQ(gguf_get_n_tensors(dst.gguf), static_cast<int64_t>(names.size()));
    for (const auto& [ours, theirs] : names) {
        const ggml_tensor* a = src.tensor(ours);
        const ggml_tensor* b = dst.tensor(theirs);
        ASSERT_NE(a, nullptr) << ours;
        ASSERT_NE(b, nullptr) << theirs;
        ASSERT_TRUE(ggml_are_same_shape(a, b)) << theirs;
        if (ggml_n_dims(a) == 2) {
            ASSERT_EQ(a->type, b->type) << theirs;
            EXPECT_EQ(std::memcmp(a->data, b->data, ggml_nbytes(a)), 0) << theirs;
            continue;
        }
        ASSERT_EQ(b->type, GGML_TYPE_F32) << theirs;
        for (int64_t i = 0; i < ggml_nelements(a); ++i) {
            const float want = a->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(a->data)[i])
                                                        : static_cast<const float*>(a->data)[i];
            ASSERT_EQ(static_cast<const float*>(b->data)[i], want) << theirs << " element " << i;
        }
    }

    // llama.cpp loads the export and computes finite logits over the whole vocabulary.
    std::string out;
    ASSERT_TRUE(test_shell::run(std::string(QWEN3_LLAMA_PROBE) + " " + test_shell::quote(e.path) + " 1,2,3,4 4", &out))
        << out;
    std::istringstream lines(out);
    std::string tag;
    int64_t n_vocab = 0;
    lines >> tag >> n_vocab;
    EXPECT_EQ(n_vocab, src.tensor("token_embd.weight")->ne[1]);
    lines >> tag;
    ASSERT_EQ(tag, "logits");
    for (int64_t i = 0; i < n_vocab; ++i) {
        double v = NAN;
        lines >> v;
        ASSERT_TRUE(std::isfinite(v)) << "logit " << i;
    }
    fixture::remove_model(m);
    std::remove(e.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Types, ExportTypes, ::testing::Values("f32", "f16", "q8_0"));

struct EngineRun {
    std::vector<double> logits;  // the prompt's last position
    std::vector<int32_t> ids;    // greedy choices, the first from those logits
};

EngineRun llama_run(const std::string& path, const std::vector<int32_t>& prompt, int steps) {
    std::string list;
    for (const int32_t id : prompt) {
        list += (list.empty() ? "" : ",") + std::to_string(id);
    }
    std::string out;
    EngineRun r;
    EXPECT_TRUE(test_shell::run(std::string(QWEN3_LLAMA_PROBE) + " " + test_shell::quote(path) + " " + list + " " +
                                    std::to_string(steps),
                                &out))
        << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "logits") {
            for (double v = 0; in >> v;) {
                r.logits.push_back(v);
            }
        } else if (tag == "ids") {
            for (int32_t v = 0; in >> v;) {
                r.ids.push_back(v);
            }
        }
    }
    return r;
}

EngineRun our_run(const mt::ModelLoader& loader, const std::vector<int32_t>& prompt, int steps) {
    EngineRun r;
    const auto n = static_cast<int32_t>(prompt.size());
    mt::Qwen3Decoder dec;
    std::vector<float> rows;
    std::vector<float> hidden;
    if (!dec.load(loader, n + steps + 16) ||
        !mt::embed_rows_f32(dec.token_embd, prompt.data(), n, dec.hparams.hidden, &rows) ||
        !dec.prefill(rows, n, &hidden)) {
        return r;
    }
    const std::vector<float> last(hidden.end() - dec.hparams.hidden, hidden.end());
    for (const float v : dec.logits_from_hidden(last)) {
        r.logits.push_back(v);
    }
    r.ids = mt::greedy_generate(dec, loader, rows, n, steps, -1);
    return r;
}

// Our decoder and llama.cpp on the same weights and prompt ids. The probe runs
// llama.cpp with an F32 cache and unfused attention, as ours runs, so both
// compute with the same weight types and the same ggml kernels; what may differ
// is how a product's sums are split (the graphs differ in shape here and there:
// llama.cpp gathers the last row before the last layer's feed-forward block).
// That moves a logit by units in the last place of F32 sums (5e-7 of the largest
// logit with F32 weights when this was written, 1e-8 with F16 and Q8_0): 1e-4
// of the largest logit bounds it with room and lies far below the gap a
// different token choice needs, so the greedy ids must match throughout.
// With F16 weights one more thing may differ: built for a processor with
// AVX512-FP16, ggml's one-row F16 kernel adds its products in half precision,
// and llama.cpp's last feed-forward block runs on the one gathered row while
// ours runs all rows through the tiled kernel (F32 sums). There the engines
// part by 4.3e-4 of the largest logit; 1e-3 bounds that.
TEST(ExportQwen3Agrees, LlamaCppAndOurDecoderOnTheSameWeights) {
    const std::vector<int32_t> prompt = {11, 12, 13, 14, 15, 16, 300, 301, 302, 600};
    constexpr int k_steps = 64;
    for (const char* type : {"f32", "f16", "q8_0"}) {
        SCOPED_TRACE(type);
        // Matrices keep their type in both engines (no small-tensor promotion);
        // scales are F32 in the file, so both read the same values.
        const decoder_models::OpenModel m(std::string("agree_") + type,
                                          std::string("--type ") + type +
                                              " --vector-type f32 --fill-scale 'qwen3.blk.*:3'",
                                          false);
        ASSERT_TRUE(m.ok);
        fixture::Model as_fixture;
        as_fixture.path = m.path();
        const Export e = export_model(as_fixture);
        ASSERT_TRUE(e.ok) << e.output;
        const EngineRun theirs = llama_run(e.path, prompt, k_steps);
        const EngineRun ours = our_run(m.loader, prompt, k_steps);
        std::remove(e.path.c_str());
        ASSERT_EQ(ours.logits.size(), theirs.logits.size());
        ASSERT_FALSE(ours.logits.empty());
        double largest = 0.0;
        double worst = 0.0;
        for (size_t i = 0; i < ours.logits.size(); ++i) {
            largest = std::max(largest, std::fabs(theirs.logits[i]));
            worst = std::max(worst, std::fabs(ours.logits[i] - theirs.logits[i]));
        }
        const double bound = std::string(type) == "f16" ? 1e-3 : 1e-4;
        EXPECT_LE(worst, bound * largest) << "largest logit " << largest;
        std::printf("%s: worst logit difference %.3g, largest logit %.3g\n", type, worst, largest);
        EXPECT_EQ(ours.ids, theirs.ids);
        // The model's choice moves, so equal ids say something.
        EXPECT_GT(std::set<int32_t>(ours.ids.begin(), ours.ids.end()).size(), 8u);
    }
}

// Inputs the tool must refuse with a message, whatever they are missing.
TEST(ExportQwen3Refuses, BrokenDecoders) {
    struct Case {
        const char* name;
        const char* writer_args;
        const char* message;
    };
    const Case cases[] = {
        {"missing_layer_tensor", "--drop-tensor qwen3.blk.1.ffn_up.weight", "missing tensor qwen3.blk.1.ffn_up.weight"},
        {"missing_output_norm", "--drop-tensor qwen3.output_norm.weight", "missing tensor qwen3.output_norm.weight"},
        {"no_decoder", "--drop-tensor 'qwen3.*'", "no Qwen3 decoder"},
        {"kv_heads_not_dividing", "--text-heads 3 --text-kv-heads 2 --any-head-ratio", "not a multiple"},
        {"key_disagrees", "--extra-key mtd.text.ffn:u32:99", "mtd.text.ffn is 99"},
        {"vocab_short", "--drop-key tokenizer.tokens", "tokenizer.tokens"},
        {"not_gguf", "--bad-magic", "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::Model m = fixture::write_model(std::string("export_bad_") + c.name, c.writer_args);
        ASSERT_TRUE(m.ok) << m.output;
        const Export e = export_model(m);
        EXPECT_FALSE(e.ok);
        EXPECT_NE(e.output.find(c.message), std::string::npos) << e.output;
        fixture::remove_model(m);
        std::remove(e.path.c_str());
    }
}

}  // namespace
