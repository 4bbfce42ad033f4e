#include "qwen3_decoder.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "logging.h"
#include "tensor_check.h"

namespace mt {

namespace {

constexpr const char* k_who = "Qwen3Decoder";

// The smallest graph capacity; a deeper model gets more (each layer adds some
// forty nodes and as many tensor objects, the budget below leaves room).
constexpr size_t k_min_graph_nodes = 4096;
constexpr size_t k_nodes_per_layer = 64;
constexpr size_t k_graph_slack_bytes = 1048576;
// The tiled matrix kernel multiplies only inner lengths that are whole SIMD
// blocks (16 floats at most); runs of rows attend over keys padded to that.
constexpr int64_t k_key_block = 16;

struct LayerTensor {
    const char* suffix;
    ggml_tensor* Qwen3Layer::*field;
};

// Look-up order of a layer's tensors.
constexpr LayerTensor k_layer_tensors[] = {
    {"attn_norm.weight", &Qwen3Layer::attn_norm},     {"attn_q.weight", &Qwen3Layer::attn_q},
    {"attn_k.weight", &Qwen3Layer::attn_k},           {"attn_v.weight", &Qwen3Layer::attn_v},
    {"attn_o.weight", &Qwen3Layer::attn_o},           {"attn_q_norm.weight", &Qwen3Layer::attn_q_norm},
    {"attn_k_norm.weight", &Qwen3Layer::attn_k_norm}, {"ffn_norm.weight", &Qwen3Layer::ffn_norm},
    {"ffn_gate.weight", &Qwen3Layer::ffn_gate},       {"ffn_up.weight", &Qwen3Layer::ffn_up},
    {"ffn_down.weight", &Qwen3Layer::ffn_down},
};

std::string layer_tensor_name(const std::string& prefix, int32_t il, const char* suffix) {
    return prefix + ".blk." + std::to_string(il) + "." + suffix;
}

// Whether a cache tensor, or the tensor it views, reaches n positions.
bool holds_positions(const ggml_tensor* cache, int64_t n) {
    const size_t need = static_cast<size_t>(n) * cache->nb[2];
    if (cache->view_src == nullptr) {
        return need <= ggml_nbytes(cache);
    }
    return cache->view_offs + need <= ggml_nbytes(cache->view_src);
}

}  // namespace

bool qwen3_load_layer(const ModelLoader& loader, const std::string& prefix, int32_t il, Qwen3Layer* layer) {
    if (layer == nullptr) {
        return false;
    }
    bool all = true;
    for (const LayerTensor& lt : k_layer_tensors) {
        ggml_tensor* t = loader.tensor(layer_tensor_name(prefix, il, lt.suffix));
        if (t != nullptr) {
            layer->*lt.field = t;
        } else {
            all = false;
        }
    }
    return all;
}

bool qwen3_load_layer(const ModelLoader& loader, int32_t il, Qwen3Layer* layer) {
    return qwen3_load_layer(loader, "qwen3", il, layer);
}

Qwen3LayerOut qwen3_layer_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* mask,
                                  ggml_tensor* k_prev, ggml_tensor* v_prev, const Qwen3Layer& layer,
                                  const Qwen3Hparams& hparams, ggml_cgraph* graph, ggml_tensor* k_cache,
                                  ggml_tensor* v_cache, int32_t n_past) {
    Qwen3LayerOut r;
    const bool cache_mode = k_cache != nullptr;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2] >= 2 ? x->ne[2] : 1;
    if (cache_mode && (v_cache == nullptr || B != 1)) {
        return r;
    }
    const float eps = hparams.rms_eps;
    const int64_t Dh = hparams.head_dim;
    const int64_t n_heads = hparams.n_heads;
    const int64_t n_kv = hparams.n_kv_heads;

    ggml_tensor* hn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), layer.attn_norm);
    ggml_tensor* q = ggml_mul_mat(ctx, layer.attn_q, hn);
    ggml_tensor* k = ggml_mul_mat(ctx, layer.attn_k, hn);
    ggml_tensor* v = ggml_mul_mat(ctx, layer.attn_v, hn);
    q = ggml_reshape_4d(ctx, q, Dh, n_heads, T, B);
    k = ggml_reshape_4d(ctx, k, Dh, n_kv, T, B);
    v = ggml_reshape_4d(ctx, v, Dh, n_kv, T, B);
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, eps), layer.attn_q_norm);
    k = ggml_mul(ctx, ggml_rms_norm(ctx, k, eps), layer.attn_k_norm);
    if (hparams.use_rope) {
        const int n_dims = hparams.head_dim;
        q = ggml_rope_ext(ctx, q, pos, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, pos, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
    }

    if (cache_mode) {
        const size_t off = static_cast<size_t>(n_past) * k_cache->nb[2];
        ggml_tensor* kw = ggml_view_4d(ctx, k_cache, Dh, n_kv, T, 1, k_cache->nb[1], k_cache->nb[2], k_cache->nb[3],
                                       off);
        ggml_tensor* vw = ggml_view_4d(ctx, v_cache, Dh, n_kv, T, 1, v_cache->nb[1], v_cache->nb[2], v_cache->nb[3],
                                       static_cast<size_t>(n_past) * v_cache->nb[2]);
        r.k_write = ggml_cpy(ctx, k, kw);
        r.v_write = ggml_cpy(ctx, v, vw);
        // Added now, before anything reads the cache, so the backend writes
        // this call's positions before the attention reads them.
        ggml_build_forward_expand(graph, r.k_write);
        ggml_build_forward_expand(graph, r.v_write);
        // A mask wider than the rows asks for padded keys: positions past the
        // rows are masked out and hold zeros or earlier finite values, so
        // they add exactly nothing.
        int64_t n_keys = n_past + T;
        if (mask != nullptr && mask->ne[0] > n_keys) {
            if (!holds_positions(k_cache, mask->ne[0]) || !holds_positions(v_cache, mask->ne[0])) {
                return Qwen3LayerOut{};
            }
            n_keys = mask->ne[0];
        }
        k = ggml_view_4d(ctx, k_cache, Dh, n_kv, n_keys, 1, k_cache->nb[1], k_cache->nb[2], k_cache->nb[3], 0);
        v = ggml_view_4d(ctx, v_cache, Dh, n_kv, n_keys, 1, v_cache->nb[1], v_cache->nb[2], v_cache->nb[3], 0);
    } else {
        if (k_prev != nullptr) {
            k = ggml_concat(ctx, k_prev, k, 2);
        }
        if (v_prev != nullptr) {
            v = ggml_concat(ctx, v_prev, v, 2);
        }
        r.k_full = ggml_cont(ctx, k);
        r.v_full = ggml_cont(ctx, v);
    }

    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    if (T * B >= 2) {
        // Contiguous queries let the score product take ggml's tiled kernel.
        qp = ggml_cont(ctx, qp);
    }
    ggml_tensor* kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    ggml_tensor* vp = ggml_permute(ctx, v, 0, 2, 1, 3);

    // Query head j meets key/value head j / (n_heads / n_kv_heads) through
    // ggml_mul_mat's broadcast of the third dimension: no copies of K or V.
    ggml_tensor* kq = ggml_mul_mat(ctx, kp, qp);
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hparams.head_dim));
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);

    ggml_tensor* o = nullptr;
    if (T == 1 && B == 1) {
        // One query row: its attention weights times the values is an outer
        // product over positions, which reads the position-major cache in
        // place. The transposed copy below would move the whole value cache
        // every step, one float at a time, which cost more than the weights.
        o = ggml_out_prod(ctx, vp, ggml_reshape_3d(ctx, kq, 1, kq->ne[0], kq->ne[2]));
    } else {
        ggml_tensor* vt = ggml_transpose(ctx, vp);
        if (!ggml_is_contiguous(vt) || ggml_is_transposed(vt)) {
            vt = ggml_cont(ctx, vt);
        }
        o = ggml_mul_mat(ctx, vt, kq);
    }
    o = ggml_permute(ctx, o, 0, 2, 1, 3);
    o = ggml_cont_2d(ctx, o, Dh * n_heads, T * B);
    if (B >= 2) {
        o = ggml_reshape_3d(ctx, o, Dh * n_heads, T, B);
    }

    ggml_tensor* h = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.attn_o, o));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, h, eps), layer.ffn_norm);
    ggml_tensor* gate = ggml_silu(ctx, ggml_mul_mat(ctx, layer.ffn_gate, f));
    ggml_tensor* up = ggml_mul_mat(ctx, layer.ffn_up, f);
    r.out = ggml_add(ctx, h, ggml_mul_mat(ctx, layer.ffn_down, ggml_mul(ctx, gate, up)));
    return r;
}

namespace detail {

int64_t padded_keys(int32_t n_past, int32_t T) {
    const int64_t n = static_cast<int64_t>(n_past) + T;
    return (n + k_key_block - 1) / k_key_block * k_key_block;
}

std::vector<float> causal_mask(int32_t n_past, int32_t T, int64_t width) {
    const int64_t n_keys = std::max(static_cast<int64_t>(n_past) + T, width);
    std::vector<float> m(static_cast<size_t>(n_keys * T), 0.0f);
    for (int64_t r = 0; r < T; ++r) {
        for (int64_t col = n_past + r + 1; col < n_keys; ++col) {
            m[static_cast<size_t>(r * n_keys + col)] = -std::numeric_limits<float>::infinity();
        }
    }
    return m;
}

}  // namespace detail

Qwen3Decoder::~Qwen3Decoder() { release_cache(); }

void Qwen3Decoder::release_cache() {
    if (kv_buffer != nullptr) {
        ggml_backend_buffer_free(kv_buffer);
        kv_buffer = nullptr;
    }
    v_cache.clear();
    k_cache.clear();
    kv_ctx.reset();
}

size_t Qwen3Decoder::graph_nodes() const {
    const size_t n_layers = hparams.n_layers > 0 ? static_cast<size_t>(hparams.n_layers) : 0;
    return std::max(k_min_graph_nodes, k_nodes_per_layer * (n_layers + 1));
}

// Every weight must have the shape and type the graph needs: ggml's own
// checks end the process, so a file that does not fit is refused here.
bool Qwen3Decoder::check_weights() const {
    const int64_t H = hparams.hidden;
    const int64_t Dh = hparams.head_dim;
    const int64_t q_width = static_cast<int64_t>(hparams.n_heads) * Dh;
    const int64_t kv_width = static_cast<int64_t>(hparams.n_kv_heads) * Dh;
    for (size_t i = 0; i < layers.size(); ++i) {
        const Qwen3Layer& l = layers[i];
        const int il = static_cast<int>(i);
        auto fits = [&](const char* suffix, const ggml_tensor* t, TensorUse use, std::initializer_list<int64_t> ne) {
            return check_tensor(k_who, layer_tensor_name("qwen3", il, suffix).c_str(), t, use, ne);
        };
        const auto M = TensorUse::matrix;
        const auto V = TensorUse::f32;
        // The feed-forward width comes from the gate; up and down must agree.
        const int64_t F = l.ffn_gate->ne[1];
        const bool ok = fits("attn_norm.weight", l.attn_norm, V, {H}) &&
                        fits("attn_q.weight", l.attn_q, M, {H, q_width}) &&
                        fits("attn_k.weight", l.attn_k, M, {H, kv_width}) &&
                        fits("attn_v.weight", l.attn_v, M, {H, kv_width}) &&
                        fits("attn_o.weight", l.attn_o, M, {q_width, H}) &&
                        fits("attn_q_norm.weight", l.attn_q_norm, V, {Dh}) &&
                        fits("attn_k_norm.weight", l.attn_k_norm, V, {Dh}) &&
                        fits("ffn_norm.weight", l.ffn_norm, V, {H}) && fits("ffn_gate.weight", l.ffn_gate, M, {H, F}) &&
                        fits("ffn_up.weight", l.ffn_up, M, {H, F}) && fits("ffn_down.weight", l.ffn_down, M, {F, H});
        if (!ok) {
            return false;
        }
    }
    return check_tensor(k_who, "qwen3.output_norm.weight", output_norm, TensorUse::f32, {H}) &&
           check_tensor(k_who, "token_embd.weight", token_embd, TensorUse::matrix, {H, token_embd->ne[1]});
}

bool Qwen3Decoder::load_weights(const ModelLoader& model, int32_t capacity) {
    // A second load must not leave the first cache behind.
    release_cache();
    layers.clear();
    output_norm = nullptr;
    token_embd = nullptr;

    loader = &model;
    max_seq = capacity;
    n_past = 0;
    const Config& c = model.config;
    hparams.hidden = c.text_hidden;
    hparams.n_heads = c.text_n_heads;
    hparams.n_kv_heads = c.text_n_kv_heads;
    hparams.head_dim = c.text_head_dim;
    hparams.ffn = c.text_ffn;
    hparams.n_layers = c.text_n_layers;
    hparams.vocab_size = c.text_vocab_size;
    hparams.rope_theta = c.text_rope_theta;
    hparams.rms_eps = c.text_rms_eps;
    hparams.use_rope = true;

    if (max_seq < 1 || hparams.hidden < 1 || hparams.n_layers < 1 || hparams.n_heads < 1 || hparams.n_kv_heads < 1 ||
        hparams.head_dim < 1) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: bad hparams");
        return false;
    }
    // Grouped-query attention pairs each key/value head with a whole run of
    // query heads; ggml's broadcast stops the process otherwise.
    if (hparams.n_heads % hparams.n_kv_heads != 0) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: bad hparams: n_heads %d is not a multiple of n_kv_heads %d",
            hparams.n_heads, hparams.n_kv_heads);
        return false;
    }
    // ggml's RMS norm stops the process on a negative (or NaN) epsilon, and a
    // rotary base or epsilon out of range turns every logit into NaN.
    if (const std::string why = decoder_settings_refusal(c); !why.empty()) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: bad hparams: %s", why.c_str());
        return false;
    }
    // The rotary embedding turns pairs of values within a head.
    if (hparams.head_dim % 2 != 0) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: bad hparams: head_dim %d is odd", hparams.head_dim);
        return false;
    }

    // Layers are appended as they are found, so a layer count the file cannot
    // hold costs no memory before the first missing layer is reported.
    for (int32_t i = 0; i < hparams.n_layers; ++i) {
        Qwen3Layer layer;
        const bool ok = qwen3_load_layer(model, "qwen3", i, &layer);
        layers.push_back(layer);
        if (!ok) {
            log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: failed to load layer %d", i);
            return false;
        }
    }
    output_norm = model.tensor("qwen3.output_norm.weight");
    if (output_norm == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: missing qwen3.output_norm.weight");
        return false;
    }
    token_embd = model.tensor("token_embd.weight");
    if (token_embd == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: missing token_embd.weight");
        return false;
    }
    return check_weights();
}

bool Qwen3Decoder::load(const ModelLoader& model, int32_t capacity) {
    if (!load_weights(model, capacity)) {
        return false;
    }

    // Each cache is a view of max_seq positions into a tensor rounded up to
    // whole key blocks, so the last run of rows can always pad its keys.
    const size_t n_layers = layers.size();
    const int64_t stored = detail::padded_keys(max_seq, 0);
    ggml_init_params params = {4 * n_layers * ggml_tensor_overhead() + 1024, nullptr, true};
    kv_ctx.reset(ggml_init(params));
    if (!kv_ctx) {
        return false;
    }
    k_cache.assign(n_layers, nullptr);
    v_cache.assign(n_layers, nullptr);
    for (size_t i = 0; i < n_layers; ++i) {
        for (ggml_tensor** cache : {&k_cache[i], &v_cache[i]}) {
            ggml_tensor* whole =
                ggml_new_tensor_4d(kv_ctx.get(), GGML_TYPE_F32, hparams.head_dim, hparams.n_kv_heads, stored, 1);
            *cache = ggml_view_4d(kv_ctx.get(), whole, hparams.head_dim, hparams.n_kv_heads, max_seq, 1, whole->nb[1],
                                  whole->nb[2], whole->nb[3], 0);
        }
    }
    kv_buffer = allocate_ctx_tensors(kv_ctx.get());
    if (kv_buffer == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: KV cache alloc failed");
        return false;
    }
    const size_t nodes = graph_nodes();
    graph_buf.assign(2 * nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) +
                         k_graph_slack_bytes,
                     0);
    return true;
}

bool Qwen3Decoder::run(const std::vector<float>& embeds, int32_t T, std::vector<float>* out) {
    const int64_t need = static_cast<int64_t>(hparams.hidden) * static_cast<int64_t>(T);
    if (static_cast<uint64_t>(embeds.size()) < static_cast<uint64_t>(need)) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: embeds too small");
        return false;
    }
    return forward(embeds.data(), nullptr, T, out);
}

void Qwen3Decoder::zero_positions(int64_t from, int64_t to) {
    if (to <= from) {
        return;
    }
    for (size_t i = 0; i < k_cache.size(); ++i) {
        for (ggml_tensor* cache : {k_cache[i], v_cache[i]}) {
            const size_t bytes = static_cast<size_t>(to - from) * cache->nb[2];
            if (zeros.size() < bytes) {
                zeros.assign(bytes, 0);
            }
            // Written through the tensor the cache views: the positions lie
            // past the view's own max_seq only when rounding reaches there.
            ggml_tensor* whole = cache->view_src != nullptr ? cache->view_src : cache;
            ggml_backend_tensor_set(whole, zeros.data(), cache->view_offs + static_cast<size_t>(from) * cache->nb[2],
                                    bytes);
        }
    }
}

Qwen3Decoder::StepResult Qwen3Decoder::step(int32_t token, std::vector<float>* logits) {
    logits->clear();
    if (token_embd == nullptr) {
        return StepResult::failed;
    }
    if (token < 0 || token >= token_embd->ne[1]) {
        log(MT_LOG_LEVEL_ERROR, "embed_token: id %d out of range [0,%lld)", token,
            static_cast<long long>(token_embd->ne[1]));
        return StepResult::bad_token;
    }
    if (!forward(nullptr, &token, 1, logits)) {
        logits->clear();
        return StepResult::failed;
    }
    return StepResult::ok;
}

// One graph over T rows at positions n_past ...: the rows come from `embeds`
// (H floats each), or are looked up for `token` (T = 1), in which case the
// graph goes on to the logits, so a greedy step is a single graph.
bool Qwen3Decoder::forward(const float* embeds, const int32_t* token, int32_t T, std::vector<float>* out) {
    const int64_t H = hparams.hidden;
    if (static_cast<int64_t>(n_past) + T > max_seq) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: sequence exceeds max_seq");
        return false;
    }
    if (T == 0) {
        // No rows in, no rows out; ggml would be handed zero-sized tensors.
        out->clear();
        return true;
    }
    if (graph_buf.empty() || layers.size() != k_cache.size()) {
        return false;
    }

    ggml_init_params params = {graph_buf.size(), graph_buf.data(), true};
    GgmlCtxPtr ctx(ggml_init(params));
    if (!ctx) {
        return false;
    }
    ggml_context* c = ctx.get();
    ggml_tensor* inp = nullptr;
    ggml_tensor* x = nullptr;
    if (token != nullptr) {
        inp = ggml_new_tensor_1d(c, GGML_TYPE_I32, T);
        x = ggml_get_rows(c, token_embd, inp);
    } else {
        inp = ggml_new_tensor_2d(c, GGML_TYPE_F32, H, T);
        x = inp;
    }
    ggml_set_input(inp);
    ggml_tensor* pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, T);
    ggml_set_input(pos);
    const int64_t n_keys = detail::padded_keys(n_past, T);
    ggml_tensor* mask = nullptr;
    if (T >= 2) {
        mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_keys, T);
        ggml_set_input(mask);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(c, graph_nodes(), false);

    for (size_t i = 0; i < layers.size(); ++i) {
        x = qwen3_layer_forward(c, x, pos, mask, nullptr, nullptr, layers[i], hparams, graph, k_cache[i], v_cache[i],
                                n_past)
                .out;
    }
    ggml_tensor* y = ggml_mul(c, ggml_rms_norm(c, x, hparams.rms_eps), output_norm);
    if (token != nullptr) {
        y = ggml_mul_mat(c, token_embd, y);
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);

    const int32_t past = n_past;
    // Padded keys read positions past the rows: they must hold finite values
    // (zeros here) so their zero weights add exactly nothing.
    zero_positions(static_cast<int64_t>(n_past) + T, n_keys);
    const bool ok = compute_graph_with_inputs(graph, [&] {
        if (token != nullptr) {
            ggml_backend_tensor_set(inp, token, 0, static_cast<size_t>(T) * sizeof(int32_t));
        } else {
            ggml_backend_tensor_set(inp, embeds, 0, static_cast<size_t>(H * T) * sizeof(float));
        }
        std::vector<int32_t> positions(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) {
            positions[static_cast<size_t>(i)] = past + i;
        }
        ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
        if (mask != nullptr) {
            const std::vector<float> m = detail::causal_mask(past, T, n_keys);
            ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
        }
    });
    if (!ok) {
        return false;
    }
    out->resize(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out->data(), 0, out->size() * sizeof(float));
    n_past += T;
    return true;
}

bool Qwen3Decoder::prefill(const std::vector<float>& embeds, int32_t T, std::vector<float>* out) {
    n_past = 0;
    return run(embeds, T, out);
}

std::vector<float> Qwen3Decoder::decode_one(const std::vector<float>& embed) {
    std::vector<float> out;
    if (!run(embed, 1, &out)) {
        return {};
    }
    return out;
}

std::vector<float> Qwen3Decoder::logits_from_hidden(const std::vector<float>& hidden_row) {
    const int64_t H = hparams.hidden;
    std::vector<float> result;
    if (token_embd == nullptr || H < 1 || static_cast<int64_t>(hidden_row.size()) < H) {
        return result;
    }
    std::vector<uint8_t> arena(8 * ggml_tensor_overhead() + ggml_graph_overhead() + 65536, 0);
    ggml_init_params params = {arena.size(), arena.data(), true};
    GgmlCtxPtr ctx(ggml_init(params));
    if (!ctx) {
        return result;
    }
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, H, 1);
    ggml_set_input(x);
    ggml_tensor* logits = ggml_mul_mat(ctx.get(), token_embd, x);
    ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    ggml_set_output(logits);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, logits);
    const bool ok = compute_graph_with_inputs(
        graph, [&] { ggml_backend_tensor_set(x, hidden_row.data(), 0, static_cast<size_t>(H) * sizeof(float)); });
    if (ok) {
        read_tensor_f32(logits, &result);
    }
    return result;
}

void Qwen3Decoder::reset() { n_past = 0; }

}  // namespace mt
