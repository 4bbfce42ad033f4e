// The writer's generated content is what other suites build on: a consistent BPE
// vocabulary, special and digit ids that point at the right tokens, a real mel bank.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "model_fixture.h"
#include "model_loader.h"

namespace {

using fixture::Model;

TEST(WriteMossModel, VocabularyIsConsistent) {
    const Model m = fixture::write_model("vocab", "--drop-tensor 'enc.*' --drop-tensor 'qwen3.*'");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    const std::vector<std::string> tokens = loader.get_str_array("tokenizer.tokens");
    const std::vector<int32_t> types = loader.get_i32_array("tokenizer.token_type");
    const std::vector<std::string> merges = loader.get_str_array("tokenizer.merges");
    ASSERT_EQ(types.size(), tokens.size());
    const std::set<std::string> texts(tokens.begin(), tokens.end());
    EXPECT_EQ(texts.size(), tokens.size()) << "token texts are unique";

    // Byte tokens first: 256 distinct alphabet characters ('A' is itself, space is U+0120).
    EXPECT_EQ(tokens[65], "A");
    EXPECT_EQ(tokens[32], "\xC4\xA0");
    EXPECT_EQ(tokens[10], "\xC4\x8A");
    EXPECT_EQ(tokens[255], "\xC3\xBF");
    EXPECT_EQ(tokens[173], "\xC5\x83");

    // Every merge joins two known symbols into a known token; English and Chinese both learned.
    ASSERT_GT(merges.size(), 200u);
    for (const std::string& line : merges) {
        const size_t sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        EXPECT_TRUE(texts.count(line.substr(0, sp))) << line;
        EXPECT_TRUE(texts.count(line.substr(sp + 1))) << line;
        EXPECT_TRUE(texts.count(line.substr(0, sp) + line.substr(sp + 1))) << line;
    }
    EXPECT_TRUE(texts.count("\xC4\xA0the"));                   // " the"
    EXPECT_TRUE(texts.count("\xC3\xA6\xC4\xAA\xC4\xB3"));       // "我" in the byte alphabet

    const std::vector<int32_t> special_ids = loader.get_i32_array("tokenizer.special_tokens_ids");
    const std::vector<std::string> special_texts = loader.get_str_array("tokenizer.special_tokens_text");
    ASSERT_EQ(special_ids.size(), special_texts.size());
    for (size_t i = 0; i < special_ids.size(); ++i) {
        EXPECT_EQ(tokens.at(static_cast<size_t>(special_ids[i])), special_texts[i]);
        EXPECT_EQ(types.at(static_cast<size_t>(special_ids[i])), 3) << special_texts[i];
    }
    const std::set<std::string> specials(special_texts.begin(), special_texts.end());
    for (const char* marker : {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio_start|>", "<|audio_end|>",
                               "<|audio_pad|>"}) {
        EXPECT_TRUE(specials.count(marker)) << marker;
    }
    const mt::Config& c = loader.config;
    EXPECT_EQ(tokens.at(static_cast<size_t>(c.audio_token_id)), "<|audio_pad|>");
    EXPECT_EQ(tokens.at(static_cast<size_t>(c.eos_token_id)), "<|im_end|>");
    EXPECT_EQ(tokens.at(static_cast<size_t>(c.pad_token_id)), "<|endoftext|>");
    EXPECT_EQ(loader.get_i32("tokenizer.eos_id", -1), c.eos_token_id);
    ASSERT_EQ(c.digit_token_ids.size(), 10u);
    for (size_t d = 0; d < 10; ++d) {
        EXPECT_EQ(tokens.at(static_cast<size_t>(c.digit_token_ids[d])), std::string(1, static_cast<char>('0' + d)));
    }
    EXPECT_EQ(c.text_vocab_size, static_cast<int32_t>(tokens.size()));
    fixture::remove_model(m);
}

// Slaney-style filters: triangles with area normalisation, centres rising with the band.
TEST(WriteMossModel, MelFilterBankIsSlaneyStyle) {
    const Model m = fixture::write_model("mel", "--drop-tensor 'enc.*' --drop-tensor 'qwen3.*'");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    const ggml_tensor* t = loader.tensor("mel_filters");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->ne[0], 201);
    ASSERT_EQ(t->ne[1], 80);
    std::vector<float> w;
    ASSERT_TRUE(mt::read_tensor_f32(t, &w));
    int prev_peak = -1;
    for (int b = 0; b < 80; ++b) {
        const float* row = w.data() + b * 201;
        int peak = 0;
        int nonzero = 0;
        for (int k = 0; k < 201; ++k) {
            ASSERT_GE(row[k], 0.0f);
            nonzero += row[k] > 0.0f ? 1 : 0;
            peak = row[k] > row[peak] ? k : peak;
        }
        EXPECT_GT(nonzero, 0) << "band " << b;
        EXPECT_GE(peak, prev_peak) << "band " << b;
        prev_peak = peak;
    }
    // The first band's one bin at 40 Hz: height 2 / (upper edge - lower edge) scaled by the triangle.
    EXPECT_NEAR(w[1], 0.0248626f, 1e-6f);
    EXPECT_EQ(w[0], 0.0f);  // no weight at 0 Hz
    fixture::remove_model(m);
}

TEST(WriteMossModel, RefusesImpossibleShapes) {
    const char* const bad[] = {
        "--audio-heads 5",            // does not divide d_model 64
        "--text-kv-heads 3",          // does not divide 4 heads
        "--type q8_0 --text-hidden 40",  // rows of 40 are no whole Q8_0 blocks
        "--vocab-size 10",            // smaller than the vocabulary
        "--preset huge",
        "--wrong-type no.such.key",
        "--tensor-type no.such.tensor:f16",
        "--tensor-shape enc.conv1.w:3x0x64",
        "--tensor-type enc.conv1.w:q8_0",  // rows of 3 are no whole Q8_0 blocks
        "--reshape-tensor no.such.tensor:4",
        "--reshape-tensor qwen3.blk.0.attn_k.weight",
        "--fill-scale 'no.such.*:2'",
        "--fill-scale token_embd.weight:x",
    };
    for (const char* args : bad) {
        const Model m = fixture::write_model("bad_shape", args);
        EXPECT_FALSE(m.ok) << args;
        EXPECT_NE(m.output.find("write_moss_model: "), std::string::npos) << m.output;
    }
}

// A preset tensor in another type or shape keeps its name and its place.
TEST(WriteMossModel, RetypesAndReshapesOneTensor) {
    const Model plain = fixture::write_model("plain", "");
    const Model m = fixture::write_model("retyped", "--tensor-type enc.blk.0.attn_q.w:f32 "
                                                    "--tensor-shape enc.pos_embd:64x99");
    ASSERT_TRUE(plain.ok) << plain.output;
    ASSERT_TRUE(m.ok) << m.output;
    ASSERT_EQ(m.tensors.size(), plain.tensors.size());
    for (size_t i = 0; i < m.tensors.size(); ++i) {
        const fixture::TensorEntry& t = m.tensors[i];
        EXPECT_EQ(t.name, plain.tensors[i].name);
        if (t.name == "enc.blk.0.attn_q.w") {
            EXPECT_EQ(t.type, "f32");
            EXPECT_EQ(t.shape, "64x64");
        } else if (t.name == "enc.pos_embd") {
            EXPECT_EQ(t.type, "f32");
            EXPECT_EQ(t.shape, "64x99");
        } else {
            EXPECT_EQ(t.type, plain.tensors[i].type) << t.name;
            EXPECT_EQ(t.shape, plain.tensors[i].shape) << t.name;
        }
    }
    fixture::remove_model(plain);
    fixture::remove_model(m);
}

const fixture::TensorEntry* find_tensor(const Model& m, const std::string& name) {
    for (const fixture::TensorEntry& t : m.tensors) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

std::vector<float> tensor_floats(const Model& m, const fixture::TensorEntry& t) {
    std::vector<float> v(t.nbytes / sizeof(float));
    FILE* f = std::fopen(m.path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        std::fseek(f, static_cast<long>(t.offset), SEEK_SET);
        EXPECT_EQ(std::fread(v.data(), sizeof(float), v.size(), f), v.size());
        std::fclose(f);
    }
    return v;
}

// The switches that make decoder test models: another shape for one tensor,
// head counts the decoder cannot pair, values drawn larger.
TEST(WriteMossModel, DecoderSwitchesChangeOnlyWhatTheyName) {
    const Model plain = fixture::write_model("dec_plain", "--type f32");
    const Model changed = fixture::write_model(
        "dec_changed", "--type f32 --reshape-tensor qwen3.blk.1.attn_o.weight:64x48 --fill-scale token_embd.weight:2");
    const Model ratio = fixture::write_model("dec_ratio", "--text-kv-heads 3 --any-head-ratio");
    ASSERT_TRUE(plain.ok && changed.ok && ratio.ok) << plain.output << changed.output << ratio.output;

    EXPECT_EQ(find_tensor(changed, "qwen3.blk.1.attn_o.weight")->shape, "64x48");
    EXPECT_EQ(find_tensor(changed, "qwen3.blk.1.attn_o.weight")->type, "f32");
    EXPECT_EQ(find_tensor(changed, "qwen3.blk.0.attn_o.weight")->shape, "64x64");
    EXPECT_EQ(find_tensor(ratio, "qwen3.blk.0.attn_k.weight")->shape, "64x48");
    EXPECT_EQ(ratio.keys.at("mtd.text.n_kv_heads").value, "3");

    const std::vector<float> a = tensor_floats(plain, *find_tensor(plain, "token_embd.weight"));
    const std::vector<float> b = tensor_floats(changed, *find_tensor(changed, "token_embd.weight"));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(b[i], 2.0f * a[i]) << i;
    }
    EXPECT_EQ(tensor_floats(plain, *find_tensor(plain, "qwen3.output_norm.weight")),
              tensor_floats(changed, *find_tensor(changed, "qwen3.output_norm.weight")));
    for (const Model* m : {&plain, &changed, &ratio}) {
        fixture::remove_model(*m);
    }
}

// Scripted models: the text is cut into distinct tokens (it ends up in the
// manifest), the decoder widens when the script needs more slots than its
// sizes give, and a text that cannot be cut without repeating a token is
// refused by name. What such a model transcribes is checked end to end in
// transcribe_test.
TEST(WriteMossModel, ScriptedModelsWidenOrRefuse) {
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* hidden;  // mtd.text.hidden when written
        const char* ffn;
    };
    const Case cases[] = {
        {"script_default", "--preset scripted", true, "64", "128"},
        {"script_narrow", "--preset scripted --text-hidden 16 --text-ffn 16", true, "32", "32"},
        {"script_repeats", "--script aaaaaaa", false, "", ""},
    };
    for (const Case& c : cases) {
        const Model m = fixture::write_model(c.name, c.args);
        EXPECT_EQ(m.ok, c.ok) << c.name << "\n" << m.output;
        if (c.ok) {
            EXPECT_NE(m.output.find("script_text \xe6\x88\x91\xe4\xbb\xac"), std::string::npos) << m.output;
            EXPECT_NE(m.output.find("script_ids "), std::string::npos);
            EXPECT_EQ(m.keys.at("mtd.text.hidden").value, c.hidden) << c.name;
            EXPECT_EQ(m.keys.at("mtd.text.ffn").value, c.ffn) << c.name;
        } else {
            EXPECT_NE(m.output.find("\"aaaaaaa\" cannot be cut into vocabulary tokens without repeating one"),
                      std::string::npos)
                << m.output;
        }
        fixture::remove_model(m);
    }
}

}  // namespace
