// Writes tiny GGUF chat models that the pinned llama.cpp loads and whose greedy
// output is chosen here, so runtime tests and the demo can decide what the model
// "says".
//
// How the output is fixed: one "llama" block whose attention and feed-forward
// weights are all zero, so the residual stream at each position is just the
// token's embedding. Embeddings are one-hot (exactly orthogonal), and the output
// matrix maps each token's dimension to the logit of its chosen successor. The
// greedy next token is therefore a fixed function of the current token. The
// rendered ChatML prompt always ends with the byte token for "\n", so the chain
// starts there: "\n" -> piece 1 -> piece 2 -> ... -> end (end-of-generation or
// a self-loop on the last piece).
//
// The vocabulary is byte-level BPE (GPT-2 byte alphabet, no merges) with the
// "minicpm5" pre-tokenizer, so any prompt text tokenizes into byte tokens.
//
//   write_chat_model OUT.gguf [--preset NAME] [--template chatml|none|unrecognised]
//                    [--say TEXT]... [--say-special TEXT]... [--end eog|loop]
//                    [--layers N] [--ffn N]
//
// --say appends a normal piece, --say-special a control token that is not an
// end-of-generation token; both in command-line order. They replace the preset.
//
// --layers and --ffn (1 and 32 by default) make the model slow without changing
// what it says: every block's weights are zero, so more blocks and a wider
// feed-forward layer only add work, for tests that need a decode in progress.
//
// --arch eagle3 writes a speculative-decoding draft model instead: llama.cpp
// loads it, but refuses to create a context for it on its own, which is how
// tests reach the "no context" road.
#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "moss_vocab.h"

namespace {

struct Piece {
    std::string text;  // raw bytes the model emits for this token
    bool special = false;
};

struct Script {
    std::vector<Piece> pieces;
    bool loop = false;  // last piece repeats itself forever instead of ending
};

constexpr const char* kChatmlTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
// Matches none of llama.cpp's built-in chat formats.
constexpr const char* kUnrecognisedTemplate = "{{ tovak_unknown_format(messages) }}";

bool preset_script(const std::string& name, Script* out) {
    Script s;
    auto say = [&s](const std::string& t) { s.pieces.push_back({t, false}); };
    if (name == "verdict") {
        say("{\"valuable\":true,");
        say("\"valueLabel\":\"decision\",");
        say("\"confidence\":0.9,");
        say("\"channels\":[\"cloud_db\",\"cloud_agent\"]");
        say("}");
    } else if (name == "prose") {
        // Prose, an object with a brace inside a string, then trailing bytes in
        // the same last piece as the closing brace.
        say("Sure, here ");
        say("it is: ");
        say("{\"valuable\":false,");
        say("\"note\":\"a } inside\"");
        say("} -- done");
        say(" never reached");
    } else if (name == "eog-first") {
        // no pieces: "\n" goes straight to end of generation
    } else if (name == "eog-after-prose") {
        say("I think ");
        say("not sure");
    } else if (name == "endless") {
        say("{\"valuable\":");
        say(" maybe");
        s.loop = true;
    } else if (name == "special") {
        say("{\"valuable\":true,");
        s.pieces.push_back({"<|tool_marker|>", true});
        say("\"channels\":[]}");
    } else if (name == "long-piece") {
        say("{\"valuable\":");
        say(std::string(300, 'x'));
        say("}");
    } else {
        return false;
    }
    *out = s;
    return true;
}

// GPT-2 byte-level alphabet: every byte gets one printable code point.
std::vector<std::string> byte_alphabet() {
    std::vector<std::string> out(256);
    for (int b = 0; b < 256; ++b) {
        out[static_cast<size_t>(b)] = tools::byte_to_symbol(static_cast<uint8_t>(b));
    }
    return out;
}

struct Vocab {
    std::vector<std::string> texts;
    std::vector<int32_t> types;  // 1 normal, 3 control
    std::map<std::string, int32_t> ids;

    int32_t add(const std::string& text, int32_t type) {
        auto it = ids.find(text);
        if (it != ids.end()) {
            return it->second;
        }
        const auto id = static_cast<int32_t>(texts.size());
        texts.push_back(text);
        types.push_back(type);
        ids.emplace(text, id);
        return id;
    }
};

void usage() {
    std::fputs(
        "usage: write_chat_model OUT.gguf [--preset verdict|prose|eog-first|eog-after-prose|endless|special|long-piece]\n"
        "                        [--template chatml|none|unrecognised] [--say TEXT]... [--say-special TEXT]...\n"
        "                        [--end eog|loop] [--arch llama|eagle3] [--layers N] [--ffn N]\n",
        stderr);
}

// A tensor of zeros (F32 unless said otherwise), added to the file.
ggml_tensor* new_zeroed(ggml_context* ctx, gguf_context* gguf, const char* name, int64_t ne0, int64_t ne1,
                        ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    std::memset(t->data, 0, ggml_nbytes(t));
    gguf_add_tensor(gguf, t);
    return t;
}

void fill(ggml_tensor* t, float v) {
    auto* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        d[i] = v;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        usage();
        return 1;
    }
    const std::string out_path = argv[1];
    std::string preset = "verdict";
    std::string tmpl = "chatml";
    std::string end;
    std::string arch = "llama";
    long n_layers = 1;
    long n_ff = 32;
    Script custom;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 1;
        }
        const std::string v = argv[++i];
        if (a == "--preset") {
            preset = v;
        } else if (a == "--template") {
            tmpl = v;
        } else if (a == "--say") {
            custom.pieces.push_back({v, false});
        } else if (a == "--say-special") {
            custom.pieces.push_back({v, true});
        } else if (a == "--end") {
            end = v;
        } else if (a == "--arch") {
            arch = v;
        } else if (a == "--layers" || a == "--ffn") {
            char* end_of_number = nullptr;
            const long n = std::strtol(v.c_str(), &end_of_number, 10);
            if (*end_of_number != '\0' || n < 1 || n > 65536) {
                usage();
                return 1;
            }
            (a == "--layers" ? n_layers : n_ff) = n;
        } else {
            usage();
            return 1;
        }
    }
    Script script;
    if (!custom.pieces.empty()) {
        script = custom;
    } else if (!preset_script(preset, &script)) {
        std::fprintf(stderr, "write_chat_model: unknown preset %s\n", preset.c_str());
        return 1;
    }
    if (!end.empty()) {
        if (end != "eog" && end != "loop") {
            usage();
            return 1;
        }
        script.loop = end == "loop";
    }
    if (script.loop && script.pieces.empty()) {
        std::fputs("write_chat_model: --end loop needs at least one piece\n", stderr);
        return 1;
    }
    if ((tmpl != "chatml" && tmpl != "none" && tmpl != "unrecognised") || (arch != "llama" && arch != "eagle3")) {
        usage();
        return 1;
    }

    // Vocabulary: the 256 byte tokens, the ChatML control tokens, then one token per piece.
    const std::vector<std::string> alphabet = byte_alphabet();
    Vocab vocab;
    for (const std::string& s : alphabet) {
        vocab.add(s, 1);
    }
    const int32_t im_start = vocab.add("<|im_start|>", 3);
    const int32_t im_end = vocab.add("<|im_end|>", 3);
    std::vector<int32_t> chain;
    for (const Piece& p : script.pieces) {
        if (p.text.empty()) {
            std::fputs("write_chat_model: empty piece\n", stderr);
            return 1;
        }
        std::string text;
        if (p.special) {
            text = p.text;
        } else {
            for (unsigned char c : p.text) {
                text += alphabet[c];
            }
        }
        chain.push_back(vocab.add(text, p.special ? 3 : 1));
    }

    // Successor of every token; unspecified ones end generation.
    const auto n_vocab = static_cast<int64_t>(vocab.texts.size());
    std::vector<int32_t> next(static_cast<size_t>(n_vocab), im_end);
    std::vector<bool> fixed(static_cast<size_t>(n_vocab), false);
    int32_t cur = vocab.ids.at(alphabet['\n']);
    auto link = [&](int32_t from, int32_t to) {
        if (fixed[static_cast<size_t>(from)] && next[static_cast<size_t>(from)] != to) {
            std::fprintf(stderr, "write_chat_model: piece %s would need two successors; use distinct pieces\n",
                         vocab.texts[static_cast<size_t>(from)].c_str());
            return false;
        }
        next[static_cast<size_t>(from)] = to;
        fixed[static_cast<size_t>(from)] = true;
        return true;
    };
    for (int32_t id : chain) {
        if (!link(cur, id)) {
            return 1;
        }
        cur = id;
    }
    if (!link(cur, script.loop ? cur : im_end)) {
        return 1;
    }

    const int64_t head_dim = 32;
    const int64_t n_embd = (n_vocab + head_dim - 1) / head_dim * head_dim;
    const int64_t n_head = n_embd / head_dim;

    const bool draft = arch == "eagle3";
    gguf_context* gguf = gguf_init_empty();
    auto key = [&arch](const char* name) { return arch + "." + name; };
    gguf_set_val_str(gguf, "general.architecture", arch.c_str());
    gguf_set_val_str(gguf, "general.name", "tovak scripted chat model");
    gguf_set_val_u32(gguf, key("context_length").c_str(), 4096);
    gguf_set_val_u32(gguf, key("embedding_length").c_str(), static_cast<uint32_t>(n_embd));
    gguf_set_val_u32(gguf, key("block_count").c_str(), static_cast<uint32_t>(n_layers));
    gguf_set_val_u32(gguf, key("feed_forward_length").c_str(), static_cast<uint32_t>(n_ff));
    gguf_set_val_u32(gguf, key("attention.head_count").c_str(), static_cast<uint32_t>(n_head));
    gguf_set_val_u32(gguf, key("attention.head_count_kv").c_str(), static_cast<uint32_t>(n_head));
    gguf_set_val_f32(gguf, key("attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
    gguf_set_val_u32(gguf, key("rope.dimension_count").c_str(), static_cast<uint32_t>(head_dim));
    gguf_set_val_u32(gguf, key("vocab_size").c_str(), static_cast<uint32_t>(n_vocab));
    if (draft) {
        const int32_t target_layers[3] = {0, 0, 0};
        gguf_set_arr_data(gguf, key("target_layers").c_str(), GGUF_TYPE_INT32, target_layers, 3);
        gguf_set_val_u32(gguf, key("target_hidden_size").c_str(), static_cast<uint32_t>(n_embd));
    }
    gguf_set_val_str(gguf, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(gguf, "tokenizer.ggml.pre", "minicpm5");
    std::vector<const char*> token_ptrs;
    for (const std::string& t : vocab.texts) {
        token_ptrs.push_back(t.c_str());
    }
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
    gguf_set_arr_str(gguf, "tokenizer.ggml.merges", nullptr, 0);
    gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(im_start));
    gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(im_end));
    gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", false);
    if (tmpl == "chatml") {
        gguf_set_val_str(gguf, "tokenizer.chat_template", kChatmlTemplate);
    } else if (tmpl == "unrecognised") {
        gguf_set_val_str(gguf, "tokenizer.chat_template", kUnrecognisedTemplate);
    }

    const size_t floats = static_cast<size_t>(2 * n_embd * n_vocab + 4 * n_embd + 3 * n_embd * n_embd +
                                              n_layers * (7 * n_embd * n_embd + 3 * n_embd * n_ff + 2 * n_embd));
    const size_t tensors = 8 + 9 * static_cast<size_t>(n_layers);
    ggml_init_params params = {floats * sizeof(float) + tensors * ggml_tensor_overhead(), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        gguf_free(gguf);
        std::fputs("write_chat_model: out of memory\n", stderr);
        return 1;
    }
    // The draft model has no token embeddings of its own; it takes the
    // target's hidden states through "fc" and reads twice the width in attention.
    ggml_tensor* embd = draft ? nullptr : new_zeroed(ctx, gguf, "token_embd.weight", n_embd, n_vocab);
    const int64_t attn_in = draft ? 2 * n_embd : n_embd;
    if (draft) {
        new_zeroed(ctx, gguf, "fc.weight", 3 * n_embd, n_embd);
        fill(new_zeroed(ctx, gguf, "blk.0.attn_norm_2.weight", n_embd, 0), 1.0f);
    }
    fill(new_zeroed(ctx, gguf, "output_norm.weight", n_embd, 0), 1.0f);
    ggml_tensor* output = new_zeroed(ctx, gguf, "output.weight", n_embd, n_vocab);
    for (long b = 0; b < n_layers; ++b) {
        const std::string blk = "blk." + std::to_string(b) + ".";
        auto name = [&blk](const char* what) { return blk + what; };
        fill(new_zeroed(ctx, gguf, name("attn_norm.weight").c_str(), n_embd, 0), 1.0f);
        new_zeroed(ctx, gguf, name("attn_q.weight").c_str(), attn_in, n_embd);
        new_zeroed(ctx, gguf, name("attn_k.weight").c_str(), attn_in, n_embd);
        new_zeroed(ctx, gguf, name("attn_v.weight").c_str(), attn_in, n_embd);
        new_zeroed(ctx, gguf, name("attn_output.weight").c_str(), n_embd, n_embd);
        fill(new_zeroed(ctx, gguf, name("ffn_norm.weight").c_str(), n_embd, 0), 1.0f);
        new_zeroed(ctx, gguf, name("ffn_gate.weight").c_str(), n_embd, n_ff, GGML_TYPE_F16);
        new_zeroed(ctx, gguf, name("ffn_up.weight").c_str(), n_embd, n_ff, GGML_TYPE_F16);
        new_zeroed(ctx, gguf, name("ffn_down.weight").c_str(), n_ff, n_embd, GGML_TYPE_F16);
    }

    auto* o = static_cast<float*>(output->data);
    for (int64_t t = 0; t < n_vocab; ++t) {
        if (embd != nullptr) {
            static_cast<float*>(embd->data)[t * n_embd + t] = 1.0f;  // token t -> dimension t
        }
        o[static_cast<int64_t>(next[static_cast<size_t>(t)]) * n_embd + t] = 1.0f;  // dimension t -> logit of next(t)
    }

    const bool ok = gguf_write_to_file(gguf, out_path.c_str(), false);
    gguf_free(gguf);
    ggml_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "write_chat_model: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
