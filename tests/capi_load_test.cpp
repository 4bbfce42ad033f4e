#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capi_context.h"
#include "model_fixture.h"
#include "shell_util.h"
#include "non_regular_files.h"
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
        // The container's reason is the load's last error too.
        const std::string reason = moss_transcribe_capi_last_error(nullptr);
        EXPECT_EQ(reason.rfind(std::string(c.line_prefix).substr(2), 0), 0u) << reason;
        fixture::remove_model(m);
    }
    LogCapture log;
    const std::string missing = fixture::temp_path("capi_missing");
    EXPECT_EQ(moss_transcribe_capi_load(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("E ModelLoader: cannot open " + missing + ": " + std::strerror(ENOENT))) << log.joined();
    EXPECT_TRUE(log.contains("E ModelLoader: gguf_init_from_file failed for " + missing)) << log.joined();
}

// A path that names no regular file is refused before anything is read from
// it, never waited on (a FIFO that no one writes would hold the load for
// good): null, the container's line naming the path, and that line as the
// load's last error. A link to a model loads as the model does.
TEST(CapiLoad, PathsThatAreNotRegularFilesAreRefused) {
    const std::string fifo = fixture::temp_path("capi_fifo");
    const std::string folder = fixture::temp_path("capi_folder");
    const std::string socket_path = fixture::temp_path("capi_socket");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> refused = {fifo, folder, "/dev/zero"};
    const int listener = non_regular_files::listening_socket(socket_path);
    if (listener >= 0) {
        refused.push_back(socket_path);
    }
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_EQ(moss_transcribe_capi_load(path.c_str()), nullptr);
        const std::string reason = "ModelLoader: gguf_init_from_file failed for " + path + ": not a regular file";
        EXPECT_EQ(log.lines(), std::vector<std::string>{"E " + reason});
        EXPECT_EQ(moss_transcribe_capi_last_error(nullptr), reason);
    }
    if (listener >= 0) {
        close(listener);
    }

    const Model m = fixture::write_model("capi_link_target");
    ASSERT_TRUE(m.ok) << m.output;
    const std::string link = fixture::temp_path("capi_link");
    ASSERT_EQ(symlink(m.path.c_str(), link.c_str()), 0);
    ContextPtr ctx(moss_transcribe_capi_load(link.c_str()));
    EXPECT_NE(ctx, nullptr);
    EXPECT_STREQ(moss_transcribe_capi_last_error(nullptr), "");
    for (const std::string& path : {fifo, socket_path, link}) {
        unlink(path.c_str());
    }
    rmdir(folder.c_str());
    fixture::remove_model(m);
}

// A file that parses but that some step of every transcription refuses is
// refused at load: the step's own line, one line of the load's, and the step's
// reason as the last error of a null context; nothing else is logged (the
// steps' other lines, such as one per missing tensor, are held back). Models
// that transcribe still load, and their load clears that reason.
TEST(CapiLoad, ModelsThatCanNeverTranscribeAreRefusedWithTheReason) {
    const std::string chat = fixture::temp_path("capi_chat");
    std::string written;
    ASSERT_TRUE(test_shell::run(std::string(WRITE_CHAT_MODEL) + " " + test_shell::quote(chat) + " 2>&1", &written))
        << written;
    struct Case {
        const char* name;
        std::string args;    // writer arguments; "chat": the chat model's file
        std::string reason;  // the step's line; empty: loads
    };
    const std::vector<Case> cases = {
        {"the chat model's file", "chat", "whisper_encoder: cannot encode without tensor 'enc.conv1.w'"},
        {"no decoder", "--drop-tensor 'qwen3.*'", "Qwen3Decoder: failed to load layer 0"},
        {"no embedding table", "--drop-tensor token_embd.weight", "Qwen3Decoder: missing token_embd.weight"},
        {"no adaptor", "--drop-tensor 'adaptor.*'", "audio_adaptor: cannot apply without tensor 'adaptor.fc1.w'"},
        {"no encoder block", "--drop-tensor 'enc.blk.0.*'",
         "whisper_encoder: cannot encode without tensor 'enc.blk.0.attn_ln.w'"},
        {"encoder matrix of another shape", "--tensor-shape enc.blk.0.attn_k.w:64x32",
         "whisper_encoder: tensor 'enc.blk.0.attn_k.w' is f32 [64, 32], expected matrix [64, 64]"},
        {"no vocabulary", "--drop-key tokenizer.tokens", "Tokenizer: tokenizer.tokens missing/empty"},
        {"merge of 0", "--extra-key mtd.audio_merge_size:i32:0", "AudioEncoder: bad config (chunk=32000 stride=0)"},
        {"window of 0", "--extra-key mtd.feat.n_fft:i32:0",
         "WhisperMel: bad config (n_fft=0 hop=160 n_mels=80 n_frames=200)"},
        {"more frames than positions", "--extra-key mtd.feat.nb_max_frames:i32:400",
         "whisper_encoder: tensor 'enc.pos_embd' is f32 [64, 100], expected matrix [64, 200]"},
        {"adaptor epsilon below 0", "--extra-key mtd.adaptor_norm_eps:f32:-1",
         "audio_adaptor: bad setting: mtd.adaptor_norm_eps = -1, expected a finite number above 0"},
        {"decoder epsilon below 0", "--extra-key mtd.text.rms_eps:f32:-1",
         "Qwen3Decoder: bad hparams: mtd.text.rms_eps = -1, expected a finite number above 0"},
        {"rotary base of 0", "--extra-key mtd.text.rope_theta:f32:0",
         "Qwen3Decoder: bad hparams: mtd.text.rope_theta = 0, expected a finite number of at least 1"},
        {"time markers every 0 seconds", "--extra-key mtd.time_marker_every_seconds:i32:0",
         "transcribe_pcm16k: mtd.time_marker_every_seconds = 0, expected at least 1"},
        {"audio id outside the table", "--extra-key mtd.audio_token_id:u32:999999",
         "moss_transcribe_capi_load: prompt token id 999999 is outside the embedding table's"},
        {"tiny", "", ""},
        {"scripted", "--preset scripted", ""},
        {"q8_0 weights", "--type q8_0", ""},
        {"no optional biases", "--drop-tensor 'enc.blk.*.attn_q.b' --drop-tensor 'adaptor.fc1.b'", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fixture::Model m;
        if (c.args == "chat") {
            m.path = chat;
        } else {
            m = fixture::write_model("capi_never" + std::to_string(i), c.args);
            ASSERT_TRUE(m.ok) << m.output;
        }
        LogCapture log;
        ContextPtr ctx(moss_transcribe_capi_load(m.path.c_str()));
        const std::string error = moss_transcribe_capi_last_error(nullptr);
        std::vector<std::string> errors;
        for (const std::string& l : log.lines()) {
            if (l.rfind("E ", 0) == 0) {
                errors.push_back(l.substr(2));
            }
        }
        std::remove(m.path.c_str());
        if (c.reason.empty()) {
            EXPECT_NE(ctx, nullptr) << log.joined();
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(error.rfind("model cannot transcribe: " + c.reason, 0), 0u) << error;
        ASSERT_EQ(errors.size(), 2u) << log.joined();
        EXPECT_EQ(errors[0].rfind(c.reason, 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], "moss_transcribe_capi_load: " + m.path + " can never transcribe, refused");
    }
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
