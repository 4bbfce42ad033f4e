#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi_context.h"
#include "model_fixture.h"
#include "moss_transcribe_capi.h"

namespace {

using fixture::LogCapture;
using fixture::Model;

struct ContextDeleter {
    void operator()(moss_transcribe_capi_context* c) const { moss_transcribe_capi_free(c); }
};
using ContextPtr = std::unique_ptr<moss_transcribe_capi_context, ContextDeleter>;

TEST(CapiLoad, NullArgumentsAreHarmless) {
    EXPECT_EQ(moss_transcribe_capi_abi_version(), 1);
    LogCapture log;
    EXPECT_EQ(moss_transcribe_capi_load(nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_STREQ(moss_transcribe_capi_last_error(nullptr), "");
    moss_transcribe_capi_free(nullptr);
    moss_transcribe_capi_free_string(nullptr);
}

// The tiny model end to end: every tensor on the backend, small F16 tensors promoted,
// configuration as written, an empty last error.
TEST(CapiLoad, TinyModelLoadsCompletely) {
    const Model m = fixture::write_model("capi_tiny", "--type f16");
    ASSERT_TRUE(m.ok) << m.output;
    LogCapture log;
    ContextPtr ctx(moss_transcribe_capi_load(m.path.c_str()));
    ASSERT_NE(ctx, nullptr) << log.joined();
    EXPECT_STREQ(moss_transcribe_capi_last_error(ctx.get()), "");
    const mt::ModelLoader& loader = *ctx->loader;

    size_t promoted = 0;
    for (const fixture::TensorEntry& e : m.tensors) {
        const ggml_tensor* t = loader.tensor(e.name);
        ASSERT_NE(t, nullptr) << e.name;
        ASSERT_NE(t->buffer, nullptr) << e.name;
        const bool small_f16 = e.type == "f16" && ggml_nelements(t) <= 65536;
        if (small_f16) {
            ++promoted;
            EXPECT_EQ(t->type, GGML_TYPE_F32) << e.name;
            EXPECT_EQ(t->buffer, loader.promoted_buffer) << e.name;
        } else {
            EXPECT_STREQ(ggml_type_name(t->type), e.type.c_str()) << e.name;
            EXPECT_EQ(t->buffer, loader.weights_buffer) << e.name;
        }
    }
    EXPECT_GT(promoted, 0u);
    bool saw_promotion_line = false;
    for (const std::string& l : log.lines()) {
        saw_promotion_line |= l.rfind("I promoted " + std::to_string(promoted) + " small f16 tensors to f32", 0) == 0;
    }
    EXPECT_TRUE(saw_promotion_line) << log.joined();

    const mt::Config& c = loader.config;
    EXPECT_EQ(std::to_string(c.text_vocab_size), m.keys.at("mtd.text.vocab_size").value);
    EXPECT_EQ(std::to_string(c.audio_token_id), m.keys.at("mtd.audio_token_id").value);
    EXPECT_EQ(std::to_string(c.eos_token_id), m.keys.at("mtd.eos_token_id").value);
    EXPECT_EQ(c.text_hidden, 64);
    EXPECT_EQ(c.audio_d_model, 64);
    EXPECT_EQ(c.feat_nb_max_frames, 200);
    EXPECT_EQ(c.audio_max_src_pos, 100);
    EXPECT_EQ(c.digit_token_ids.size(), 10u);

    // The tokenizer keys are there for the tokenizer: the vocabulary matches the decoder's table.
    const std::vector<std::string> tokens = loader.get_str_array("tokenizer.tokens");
    EXPECT_EQ(static_cast<int64_t>(tokens.size()), loader.tensor("token_embd.weight")->ne[1]);
    EXPECT_EQ(static_cast<int32_t>(tokens.size()), c.text_vocab_size);
    fixture::remove_model(m);
}

// Corrupt and truncated files give a null context and the container's error line.
TEST(CapiLoad, BrokenFilesGiveNullAndTheErrorLine) {
    struct Case {
        const char* name;
        const char* args;
        const char* line_prefix;
    };
    const Case cases[] = {
        {"capi_magic", "--bad-magic", "E ModelLoader: gguf_init_from_file failed for "},
        {"capi_cut_header", "--truncate 64", "E ModelLoader: gguf_init_from_file failed for "},
        {"capi_cut_data", "--truncate-at-data 0.3", "E ModelLoader: read failed for tensor "},
        {"capi_unbacked", "--unbacked-tensor tail:f16:4096", "E ModelLoader: read failed for tensor tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = fixture::write_model(c.name, c.args);
        ASSERT_TRUE(m.ok) << m.output;
        LogCapture log;
        EXPECT_EQ(moss_transcribe_capi_load(m.path.c_str()), nullptr);
        bool found = false;
        for (const std::string& l : log.lines()) {
            found |= l.rfind(c.line_prefix, 0) == 0;
        }
        EXPECT_TRUE(found) << log.joined();
        fixture::remove_model(m);
    }
    LogCapture log;
    const std::string missing = fixture::temp_path("capi_missing");
    EXPECT_EQ(moss_transcribe_capi_load(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("E ModelLoader: gguf_init_from_file failed for " + missing)) << log.joined();
}

// Keys of the wrong type are no reason to refuse a model: they read as defaults.
TEST(CapiLoad, WrongTypedKeysStillLoad) {
    const Model m = fixture::write_model("capi_wrong_type", "--wrong-type mtd.audio_merge_size");
    ASSERT_TRUE(m.ok) << m.output;
    ContextPtr ctx(moss_transcribe_capi_load(m.path.c_str()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->loader->config.audio_merge_size, 4);
    fixture::remove_model(m);
}

// Freeing a context keeps the process's backend: a later load does not set it up again.
TEST(CapiLoad, BackendOutlivesContexts) {
    const Model m = fixture::write_model("capi_twice");
    ASSERT_TRUE(m.ok) << m.output;
    ContextPtr first(moss_transcribe_capi_load(m.path.c_str()));
    ASSERT_NE(first, nullptr);
    ContextPtr second(moss_transcribe_capi_load(m.path.c_str()));
    ASSERT_NE(second, nullptr);  // two contexts at once share the backend
    first.reset();
    second.reset();
    LogCapture log;
    ContextPtr third(moss_transcribe_capi_load(m.path.c_str()));
    ASSERT_NE(third, nullptr);
    for (const std::string& l : log.lines()) {
        EXPECT_EQ(l.find("backend:"), std::string::npos) << l;
    }
    fixture::remove_model(m);
}

}  // namespace
