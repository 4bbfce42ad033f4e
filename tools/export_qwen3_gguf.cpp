// Exports the text decoder of a MOSS model file as a llama.cpp "qwen3" model, so
// that llama.cpp runs exactly our weights (the decoder benchmark and its
// cross-check against our engine).
//
//   export_qwen3_gguf IN.gguf OUT.gguf
//
// Matrices are copied byte for byte, whatever their type. One-dimensional F16
// tensors (the norm scales) are widened to F32: llama.cpp multiplies them into
// F32 activations, which ggml's CPU backend only does with an F32 operand, and
// our engine makes the same exact F32 copy when it loads them. Sizes come from
// the tensors themselves (the decoder's graph takes them from there too); the
// "mtd.text.*" keys, where present, must agree with them. The vocabulary keys
// are carried over under llama.cpp's names as a byte-level "gpt2" model.
#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Prints the message with the tool's prefix on standard error and returns false, so every check
// can end in "return fail(...)" and propagate up to main's exit code 1.
bool fail(const std::string& msg) {
    std::fprintf(stderr, "export_qwen3_gguf: %s\n", msg.c_str());
    return false;
}

// Owns the parsed input: the GGUF key/value and tensor-info context, and the ggml context that
// holds only tensor descriptions, since export_decoder loads with no_alloc set. The destructor
// frees whichever of the two was set, so every early return from export_decoder releases them.
struct Source {
    gguf_context* gguf = nullptr;
    ggml_context* meta = nullptr;
    ~Source() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (meta != nullptr) {
            ggml_free(meta);
        }
    }
};

// Decoder sizes taken from tensor shapes by derive_sizes. All start at 0, and n_layers is counted
// up from that 0 there.
struct Sizes {
    int64_t hidden = 0;
    int64_t ffn = 0;
    int64_t n_layers = 0;
    int64_t n_heads = 0;
    int64_t n_kv_heads = 0;
    int64_t head_dim = 0;
    int64_t vocab = 0;
};

// One tensor of the export: where its bytes come from and what it becomes.
struct Item {
    std::string src_name;
    std::string dst_name;
    std::vector<int64_t> ne;  // expected shape, ggml order
    // Position of this tensor in the input's tensor table, set by resolve. write_data reads the
    // tensor's byte size and data offset through it.
    int64_t src_index = -1;
    // GGML_TYPE_COUNT until resolve sets both types. They differ only for an F16 vector that is
    // widened to F32.
    ggml_type src_type = GGML_TYPE_COUNT;
    ggml_type dst_type = GGML_TYPE_COUNT;
};

// Returns null when the input has no tensor of that name; the descriptions carry shape and type
// but no data.
const ggml_tensor* find(const Source& s, const std::string& name) { return ggml_get_tensor(s.meta, name.c_str()); }

// Key value as a number, of any integer or float type; false when absent.
bool key_number(const gguf_context* g, const char* key, double* out) {
    const int64_t i = gguf_find_key(g, key);
    if (i < 0) {
        return false;
    }
    switch (gguf_get_kv_type(g, i)) {
        case GGUF_TYPE_UINT32: *out = gguf_get_val_u32(g, i); return true;
        case GGUF_TYPE_INT32: *out = gguf_get_val_i32(g, i); return true;
        // A 64-bit value above 2^53 loses precision in the double. The callers truncate it back to
        // an integer before comparing it.
        case GGUF_TYPE_UINT64: *out = static_cast<double>(gguf_get_val_u64(g, i)); return true;
        case GGUF_TYPE_INT64: *out = static_cast<double>(gguf_get_val_i64(g, i)); return true;
        case GGUF_TYPE_FLOAT32: *out = gguf_get_val_f32(g, i); return true;
        case GGUF_TYPE_FLOAT64: *out = gguf_get_val_f64(g, i); return true;
        default: return false;
    }
}

// ggml's ne[0] is the row length, so token_embd is [hidden, vocab] and ffn_gate is [hidden, ffn].
// For example, a q_norm of 128, attn_q with ne[1] = 2048 and attn_k with ne[1] = 1024 give 16
// query heads and 8 key/value heads, and 16 % 8 == 0 passes.
bool derive_sizes(const Source& src, Sizes* z) {
    const ggml_tensor* embd = find(src, "token_embd.weight");
    const ggml_tensor* qn = find(src, "qwen3.blk.0.attn_q_norm.weight");
    const ggml_tensor* q = find(src, "qwen3.blk.0.attn_q.weight");
    const ggml_tensor* k = find(src, "qwen3.blk.0.attn_k.weight");
    const ggml_tensor* gate = find(src, "qwen3.blk.0.ffn_gate.weight");
    if (embd == nullptr || qn == nullptr || q == nullptr || k == nullptr || gate == nullptr) {
        return fail("no Qwen3 decoder in this file (token_embd.weight or layer 0 missing)");
    }
    z->hidden = embd->ne[0];
    z->vocab = embd->ne[1];
    z->head_dim = qn->ne[0];
    z->ffn = gate->ne[1];
    // head_dim < 1 is tested first, so the modulo never divides by zero.
    if (z->head_dim < 1 || q->ne[1] % z->head_dim != 0 || k->ne[1] % z->head_dim != 0) {
        return fail("query/key widths are not whole heads of " + std::to_string(z->head_dim));
    }
    z->n_heads = q->ne[1] / z->head_dim;
    z->n_kv_heads = k->ne[1] / z->head_dim;
    // The n_kv_heads < 1 test likewise comes before the modulo it guards.
    if (z->n_kv_heads < 1 || z->n_heads % z->n_kv_heads != 0) {
        return fail("query heads are not a multiple of key/value heads");
    }
    // Layers are the unbroken run of attn_norm tensors from block 0. A missing index ends the
    // count, and no block after that gap is exported.
    while (find(src, "qwen3.blk." + std::to_string(z->n_layers) + ".attn_norm.weight") != nullptr) {
        ++z->n_layers;
    }
    // The configuration must describe the same decoder, or the two engines would not.
    const std::pair<const char*, int64_t> keyed[] = {
        {"mtd.text.hidden", z->hidden},     {"mtd.text.ffn", z->ffn},
        {"mtd.text.n_layers", z->n_layers}, {"mtd.text.n_heads", z->n_heads},
        {"mtd.text.n_kv_heads", z->n_kv_heads}, {"mtd.text.head_dim", z->head_dim},
    };
    // A key that is absent or not numeric is skipped. Only a present key whose value, truncated
    // toward zero, differs from the tensor-derived size fails.
    for (const auto& kv : keyed) {
        double v = 0.0;
        if (key_number(src.gguf, kv.first, &v) && static_cast<int64_t>(v) != kv.second) {
            return fail(std::string(kv.first) + " is " + std::to_string(static_cast<int64_t>(v)) +
                        " but the tensors give " + std::to_string(kv.second));
        }
    }
    return true;
}

// Lists every output tensor in output order: the embedding, the final norm, then each layer's
// eleven tensors. Expected shapes come from the sizes, so resolve can check, for example, that
// attn_o is [n_heads * head_dim, hidden]. Output names drop the "qwen3." prefix and attn_o becomes
// attn_output. No separate output head is listed.
std::vector<Item> plan(const Sizes& z) {
    const int64_t H = z.hidden;
    const int64_t Dh = z.head_dim;
    std::vector<Item> items;
    auto add = [&items](const std::string& from, const std::string& to, std::vector<int64_t> ne) {
        Item it;
        it.src_name = from;
        it.dst_name = to;
        it.ne = std::move(ne);
        items.push_back(std::move(it));
    };
    add("token_embd.weight", "token_embd.weight", {H, z.vocab});
    add("qwen3.output_norm.weight", "output_norm.weight", {H});
    struct Rename {
        const char* ours;
        const char* theirs;
        int64_t ne0;
        int64_t ne1;  // 0: a vector
    };
    const Rename layer[] = {
        {"attn_norm", "attn_norm", H, 0},
        {"attn_q", "attn_q", H, z.n_heads * Dh},
        {"attn_k", "attn_k", H, z.n_kv_heads * Dh},
        {"attn_v", "attn_v", H, z.n_kv_heads * Dh},
        {"attn_o", "attn_output", z.n_heads * Dh, H},
        {"attn_q_norm", "attn_q_norm", Dh, 0},
        {"attn_k_norm", "attn_k_norm", Dh, 0},
        {"ffn_norm", "ffn_norm", H, 0},
        {"ffn_gate", "ffn_gate", H, z.ffn},
        {"ffn_up", "ffn_up", H, z.ffn},
        {"ffn_down", "ffn_down", z.ffn, H},
    };
    for (int64_t i = 0; i < z.n_layers; ++i) {
        const std::string n = std::to_string(i);
        for (const Rename& r : layer) {
            // ne1 of 0 marks a one-dimensional scale, whose shape becomes {ne0}.
            std::vector<int64_t> ne = {r.ne0};
            if (r.ne1 > 0) {
                ne.push_back(r.ne1);
            }
            add("qwen3.blk." + n + "." + r.ours + ".weight", "blk." + n + "." + r.theirs + ".weight", ne);
        }
    }
    return items;
}

// Stops at the first tensor that is missing or misshapen. Dimensions past the planned rank must be
// 1: for a planned {H}, a source [H, 1, 1, 1] passes and [H, 2] fails.
bool resolve(const Source& src, std::vector<Item>* items) {
    for (Item& it : *items) {
        const ggml_tensor* t = find(src, it.src_name);
        if (t == nullptr) {
            return fail("missing tensor " + it.src_name);
        }
        bool same = ggml_n_dims(t) <= static_cast<int>(it.ne.size());
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            const int64_t want = d < static_cast<int>(it.ne.size()) ? it.ne[static_cast<size_t>(d)] : 1;
            same = same && t->ne[d] == want;
        }
        if (!same) {
            return fail("tensor " + it.src_name + " has shape [" + std::to_string(t->ne[0]) + ", " +
                        std::to_string(t->ne[1]) + ", " + std::to_string(t->ne[2]) + "], not the decoder's");
        }
        // Index into the input's tensor table. write_data uses it for the tensor's byte size and
        // data offset.
        it.src_index = gguf_find_tensor(src.gguf, it.src_name.c_str());
        it.src_type = t->type;
        // Only vectors can change type, F16 becoming F32. Any other vector type is kept, so the
        // next check rejects it. Matrices keep their type, quantized or not.
        it.dst_type = it.ne.size() == 1 && t->type == GGML_TYPE_F16 ? GGML_TYPE_F32 : t->type;
        if (it.ne.size() == 1 && it.dst_type != GGML_TYPE_F32) {
            return fail("tensor " + it.src_name + " has type " + ggml_type_name(t->type) + "; a scale must be f32 or f16");
        }
    }
    return true;
}

// The vocabulary under llama.cpp's key names. Our token types 0 (ordinary), 3
// (control) and 5 (unused slot) become llama.cpp's 1, 3 and 5; unused slots have
// no text in our files, and llama.cpp names empty tokens itself (with a warning
// for each), so they get that same name here.
bool copy_vocab(const gguf_context* in, gguf_context* out, int64_t n_vocab) {
    const int64_t tok_i = gguf_find_key(in, "tokenizer.tokens");
    const int64_t type_i = gguf_find_key(in, "tokenizer.token_type");
    // The token list is required and must have exactly as many entries as token_embd's ne[1].
    if (tok_i < 0 || gguf_get_kv_type(in, tok_i) != GGUF_TYPE_ARRAY || gguf_get_arr_type(in, tok_i) != GGUF_TYPE_STRING ||
        static_cast<int64_t>(gguf_get_arr_n(in, tok_i)) != n_vocab) {
        return fail("tokenizer.tokens must be a string array of " + std::to_string(n_vocab) + " tokens");
    }
    // A type array of the wrong element type or length is ignored. Every token is then written as
    // ordinary (1).
    const bool has_types = type_i >= 0 && gguf_get_kv_type(in, type_i) == GGUF_TYPE_ARRAY &&
                           gguf_get_arr_type(in, type_i) == GGUF_TYPE_INT32 &&
                           static_cast<int64_t>(gguf_get_arr_n(in, type_i)) == n_vocab;
    const auto* types = has_types ? static_cast<const int32_t*>(gguf_get_arr_data(in, type_i)) : nullptr;
    std::vector<std::string> texts(static_cast<size_t>(n_vocab));
    std::vector<int32_t> out_types(static_cast<size_t>(n_vocab), 1);
    for (int64_t i = 0; i < n_vocab; ++i) {
        const size_t u = static_cast<size_t>(i);
        texts[u] = gguf_get_arr_str(in, tok_i, static_cast<size_t>(i));
        // An empty text becomes "[EMPTY_<id>]"; token 7, for example, becomes "[EMPTY_7]".
        if (texts[u].empty()) {
            texts[u] = "[EMPTY_" + std::to_string(i) + "]";
        }
        const int32_t t = types != nullptr ? types[i] : 0;
        // Any source type other than 3 or 5, such as 1 or 4, is written as 1.
        out_types[u] = t == 3 ? 3 : t == 5 ? 5 : 1;
    }
    // These pointers borrow from texts, which must stay alive and unchanged until gguf_set_arr_str
    // has copied them.
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) {
        ptrs.push_back(t.c_str());
    }
    gguf_set_val_str(out, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(out, "tokenizer.ggml.pre", "qwen2");
    gguf_set_arr_str(out, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, out_types.data(), out_types.size());

    // Merges are optional. Without them, an empty merges array is still written.
    std::vector<std::string> merges;
    const int64_t m_i = gguf_find_key(in, "tokenizer.merges");
    if (m_i >= 0 && gguf_get_kv_type(in, m_i) == GGUF_TYPE_ARRAY && gguf_get_arr_type(in, m_i) == GGUF_TYPE_STRING) {
        for (size_t j = 0; j < gguf_get_arr_n(in, m_i); ++j) {
            merges.emplace_back(gguf_get_arr_str(in, m_i, j));
        }
    }
    std::vector<const char*> mptrs;
    for (const std::string& m : merges) {
        mptrs.push_back(m.c_str());
    }
    gguf_set_arr_str(out, "tokenizer.ggml.merges", mptrs.data(), mptrs.size());

    const std::pair<const char*, const char*> ids[] = {
        {"tokenizer.bos_id", "tokenizer.ggml.bos_token_id"},
        {"tokenizer.eos_id", "tokenizer.ggml.eos_token_id"},
        {"tokenizer.pad_id", "tokenizer.ggml.padding_token_id"},
    };
    for (const auto& p : ids) {
        double v = 0.0;
        // An absent key, or an id outside [0, vocab), leaves that llama.cpp key unset.
        if (key_number(in, p.first, &v) && v >= 0.0 && v < static_cast<double>(n_vocab)) {
            gguf_set_val_u32(out, p.second, static_cast<uint32_t>(v));
        }
    }
    gguf_set_val_bool(out, "tokenizer.ggml.add_bos_token", false);
    return true;
}

// Sizes come from Sizes. Context length, rope base and RMS epsilon come from mtd.text.* keys,
// defaulting to 40960, 1e6 and 1e-6. Key length, value length and rope dimension count are all
// head_dim. The u32 helper prefixes "qwen3." and truncates each value to 32 bits.
void set_arch_keys(const gguf_context* in, gguf_context* out, const Sizes& z) {
    auto u32 = [out](const char* key, int64_t v) {
        gguf_set_val_u32(out, (std::string("qwen3.") + key).c_str(), static_cast<uint32_t>(v));
    };
    // key_number leaves v untouched when the key is absent or not numeric, so def is then
    // returned.
    auto num = [in](const char* key, double def) {
        double v = def;
        key_number(in, key, &v);
        return v;
    };
    gguf_set_val_str(out, "general.architecture", "qwen3");
    gguf_set_val_str(out, "general.name", "MOSS text decoder");
    u32("block_count", z.n_layers);
    u32("context_length", static_cast<int64_t>(num("mtd.text.max_pos", 40960)));
    u32("embedding_length", z.hidden);
    u32("feed_forward_length", z.ffn);
    u32("attention.head_count", z.n_heads);
    u32("attention.head_count_kv", z.n_kv_heads);
    u32("attention.key_length", z.head_dim);
    u32("attention.value_length", z.head_dim);
    u32("rope.dimension_count", z.head_dim);
    u32("vocab_size", z.vocab);
    gguf_set_val_f32(out, "qwen3.rope.freq_base", static_cast<float>(num("mtd.text.rope_theta", 1000000.0)));
    gguf_set_val_f32(out, "qwen3.attention.layer_norm_rms_epsilon", static_cast<float>(num("mtd.text.rms_eps", 1e-6)));
}

// A position above INT64_MAX is refused before the cast to off_t. A short read also returns false.
bool read_at(FILE* f, uint64_t pos, void* dst, size_t n) {
    return pos <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0 &&
           std::fread(dst, 1, n, f) == n;
}

// The header, then each tensor's data padded to the file's alignment.
bool write_data(const Source& src, const std::vector<Item>& items, const gguf_context* out, FILE* fin, FILE* fout) {
    // The true flag writes only the header and tensor infos. Data must follow directly, and the
    // offsets in those infos assume each tensor is padded to the output's alignment, which the
    // loop below reproduces.
    if (!gguf_write_to_file_ptr(out, fout, true)) {
        return false;
    }
    const size_t align = gguf_get_alignment(out);
    // Tensor offsets in the input are relative to the start of its data section.
    const uint64_t base = gguf_get_data_offset(src.gguf);
    std::vector<uint8_t> bytes;
    std::vector<float> widened;
    const std::vector<uint8_t> zeros(align, 0);
    for (const Item& it : items) {
        const size_t n = gguf_get_tensor_size(src.gguf, it.src_index);
        bytes.resize(n);
        if (!read_at(fin, base + gguf_get_tensor_offset(src.gguf, it.src_index), bytes.data(), n)) {
            return fail("read failed for tensor " + it.src_name);
        }
        const void* data = bytes.data();
        size_t size = n;
        if (it.src_type != it.dst_type) {
            // Only F16 vectors reach this branch, so the byte count halves into elements. A
            // 256-byte F16 scale is 128 values, written as 512 bytes of F32.
            const size_t count = n / sizeof(ggml_fp16_t);
            widened.resize(count);
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), widened.data(),
                                  static_cast<int64_t>(count));
            data = widened.data();
            size = count * sizeof(float);
        }
        // The outer modulo makes an exact multiple pad by 0, not a full block. With align 32, a
        // size of 512 pads 0 and a size of 200 pads 24.
        const size_t pad = (align - size % align) % align;
        if (std::fwrite(data, 1, size, fout) != size || std::fwrite(zeros.data(), 1, pad, fout) != pad) {
            return false;
        }
    }
    return true;
}

// Runs in a fixed order: parse the metadata, derive and check sizes, plan and resolve tensors,
// build keys and tensor descriptions, then stream the data. Every check of the input happens
// before the output file is opened, so a bad input creates no file.
bool export_decoder(const std::string& in_path, const std::string& out_path) {
    Source src;
    // no_alloc is true: src.meta receives tensor descriptions only, and the data stays in the file
    // until write_data reads it.
    src.gguf = gguf_init_from_file(in_path.c_str(), {true, &src.meta});
    if (src.gguf == nullptr) {
        return fail("cannot read " + in_path + " as GGUF");
    }
    Sizes z;
    if (!derive_sizes(src, &z)) {
        return false;
    }
    std::vector<Item> items = plan(z);
    if (!resolve(src, &items)) {
        return false;
    }

    // The deleter frees the output context on every return path.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> out(gguf_init_empty(), &gguf_free);
    set_arch_keys(src.gguf, out.get(), z);
    if (!copy_vocab(src.gguf, out.get(), z.vocab)) {
        return false;
    }
    // Descriptions only: the data is streamed below, tensor by tensor.
    std::unique_ptr<ggml_context, void (*)(ggml_context*)> desc(
        ggml_init({items.size() * ggml_tensor_overhead() + 1024, nullptr, true}), &ggml_free);
    for (const Item& it : items) {
        // Planned shapes have one or two dimensions, so a 1D or 2D tensor covers every item.
        const int64_t ne1 = it.ne.size() > 1 ? it.ne[1] : 1;
        ggml_tensor* t = it.ne.size() > 1 ? ggml_new_tensor_2d(desc.get(), it.dst_type, it.ne[0], ne1)
                                          : ggml_new_tensor_1d(desc.get(), it.dst_type, it.ne[0]);
        ggml_set_name(t, it.dst_name.c_str());
        gguf_add_tensor(out.get(), t);
    }

    // The input is reopened as a plain stream for the byte copy, because the parsed context holds
    // no tensor data.
    std::unique_ptr<FILE, int (*)(FILE*)> fin(std::fopen(in_path.c_str(), "rb"), &std::fclose);
    if (fin == nullptr) {
        return fail("cannot open " + in_path);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> fout(std::fopen(out_path.c_str(), "wb"), &std::fclose);
    if (fout == nullptr) {
        return fail("cannot open " + out_path);
    }
    // No half-written model is left behind.
    if (!write_data(src, items, out.get(), fin.get(), fout.get()) || std::fclose(fout.release()) != 0) {
        // Reached when write_data fails or the final fclose fails. In the first case fout still
        // owns the stream and closes it on return.
        std::remove(out_path.c_str());
        return fail("write failed for " + out_path);
    }
    // items[0] is token_embd, so the type printed is the embedding's.
    std::printf("exported %lld layers, hidden %lld, heads %lld/%lld of %lld, ffn %lld, vocab %lld (%s) to %s\n",
                static_cast<long long>(z.n_layers), static_cast<long long>(z.hidden), static_cast<long long>(z.n_heads),
                static_cast<long long>(z.n_kv_heads), static_cast<long long>(z.head_dim),
                static_cast<long long>(z.ffn), static_cast<long long>(z.vocab), ggml_type_name(items[0].dst_type),
                out_path.c_str());
    return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 on any export failure and 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: export_qwen3_gguf IN.gguf OUT.gguf\n");
        return 2;
    }
    return export_decoder(argv[1], argv[2]) ? 0 : 1;
}
