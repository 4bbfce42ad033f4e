#include "qwen3_decoder.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>

#include "embedding.h"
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
// Graph nodes each block of keys adds to a layer: two views, two copies, the
// product and the sum.
constexpr size_t k_nodes_per_value_block = 6;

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

namespace {

// What the attention reads for each query head's key/value head: the keys
// [Dh, n_keys, n_kv, B] and the values transposed, [n_keys, Dh, n_kv, B], so
// that both products of the attention take their operand's rows as stored.
struct AttentionOperands {
    ggml_tensor* keys = nullptr;
    ggml_tensor* values_t = nullptr;
    // Copy the values (or each block of them) dense before the product: for a
    // backend without strided matrix operands.
    bool dense_values = false;
    int64_t block_keys = 0;  // keys per block of the weighted sum; 0: one product
};

// The tensor a cache views: its positions past max_seq are the padding's.
ggml_tensor* stored(ggml_tensor* cache) { return cache->view_src != nullptr ? cache->view_src : cache; }

// Cache mode: this call's keys k [Dh, n_kv, T] and values v go to positions
// n_past ... n_past+T-1 of the caches, and the operands view the caches'
// first n_keys positions in place. The writes are added to the graph first so
// the backend makes them before the attention reads those positions.
AttentionOperands cached_operands(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* k_cache,
                                  ggml_tensor* v_cache, int32_t n_past, int64_t n_keys, const Qwen3Ops& ops,
                                  ggml_cgraph* graph, Qwen3LayerOut* r) {
    const int64_t Dh = k->ne[0];
    const int64_t n_kv = k->ne[1];
    const int64_t T = k->ne[2];
    ggml_tensor* kc = stored(k_cache);
    ggml_tensor* vc = stored(v_cache);
    if (n_keys > kc->ne[2] || n_keys > vc->ne[0]) {
        return {};
    }
    ggml_tensor* k_dst =
        ggml_view_3d(ctx, kc, Dh, n_kv, T, kc->nb[1], kc->nb[2], static_cast<size_t>(n_past) * kc->nb[2]);
    // The value cache is position-minor: this call's values land as a column
    // block of every (channel, head) row.
    ggml_tensor* v_dst =
        ggml_view_3d(ctx, vc, T, Dh, n_kv, vc->nb[1], vc->nb[2], static_cast<size_t>(n_past) * vc->nb[0]);
    r->k_write = ggml_cpy(ctx, k, k_dst);
    r->v_write = ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), v_dst);
    ggml_build_forward_expand(graph, r->k_write);
    ggml_build_forward_expand(graph, r->v_write);

    AttentionOperands kv;
    kv.keys = ggml_permute(ctx, ggml_view_3d(ctx, kc, Dh, n_kv, n_keys, kc->nb[1], kc->nb[2], 0), 0, 2, 1, 3);
    ggml_set_name(kv.keys, "cached_keys");
    kv.values_t = ggml_view_3d(ctx, vc, n_keys, Dh, n_kv, vc->nb[1], vc->nb[2], 0);
    ggml_set_name(kv.values_t, "cached_values_t");
    kv.dense_values = !ops.strided_values;
    kv.block_keys = ops.value_block_keys;
    return kv;
}

// No-cache mode: the call's own keys and values after the earlier ones given;
// the record keeps every one of them, position-major.
AttentionOperands own_operands(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* k_prev,
                               ggml_tensor* v_prev, Qwen3LayerOut* r) {
    if (k_prev != nullptr) {
        k = ggml_concat(ctx, k_prev, k, 2);
    }
    if (v_prev != nullptr) {
        v = ggml_concat(ctx, v_prev, v, 2);
    }
    r->k_full = ggml_cont(ctx, k);
    r->v_full = ggml_cont(ctx, v);
    AttentionOperands kv;
    kv.keys = ggml_permute(ctx, r->k_full, 0, 2, 1, 3);
    kv.values_t = ggml_cont(ctx, ggml_permute(ctx, r->v_full, 1, 2, 0, 3));
    return kv;
}

// Σ over keys of weights [n_keys, T, n_heads, B] times values_t: [Dh, T,
// n_heads, B]. One product for one row, or for keys that fit one block; else
// one per block of keys, each on a dense copy of its weights, summed.
ggml_tensor* weighted_values(ggml_context* ctx, const AttentionOperands& kv, ggml_tensor* weights) {
    ggml_tensor* values = kv.values_t;
    const int64_t n_keys = values->ne[0];
    const int64_t block = kv.block_keys;
    if (weights->ne[1] * weights->ne[3] < 2 || block < 1 || n_keys <= block) {
        return ggml_mul_mat(ctx, kv.dense_values ? ggml_cont(ctx, values) : values, weights);
    }
    ggml_tensor* sum = nullptr;
    for (int64_t k0 = 0; k0 < n_keys; k0 += block) {
        const int64_t n = std::min(block, n_keys - k0);
        ggml_tensor* w = ggml_view_4d(ctx, weights, n, weights->ne[1], weights->ne[2], weights->ne[3], weights->nb[1],
                                      weights->nb[2], weights->nb[3], static_cast<size_t>(k0) * weights->nb[0]);
        ggml_tensor* v = ggml_view_4d(ctx, values, n, values->ne[1], values->ne[2], values->ne[3], values->nb[1],
                                      values->nb[2], values->nb[3], static_cast<size_t>(k0) * values->nb[0]);
        ggml_tensor* part = ggml_mul_mat(ctx, kv.dense_values ? ggml_cont(ctx, v) : v, ggml_cont(ctx, w));
        sum = sum == nullptr ? part : ggml_add(ctx, sum, part);
    }
    return sum;
}

// softmax(q·kᵀ · scale + mask) · v for queries q [Dh, n_heads, T, B]; rows
// [Dh · n_heads, T(, B)]. Query head j meets key/value head j / (n_heads /
// n_kv) through ggml_mul_mat's broadcast of the third dimension, so keys and
// values are never repeated. Keys past the rows' own positions (the causal
// future, and the padding of a run's keys to whole kernel blocks) get -inf
// from the mask and so a weight of exactly 0; they must hold finite values,
// since 0 times a NaN is still NaN.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, const AttentionOperands& kv, ggml_tensor* mask, float scale) {
    const int64_t Dh = q->ne[0];
    const int64_t n_heads = q->ne[1];
    const int64_t T = q->ne[2];
    const int64_t B = q->ne[3];
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    if (T * B >= 2) {
        // Contiguous queries let the score product take ggml's tiled kernel.
        qp = ggml_cont(ctx, qp);
    }
    ggml_tensor* scores = ggml_mul_mat(ctx, kv.keys, qp);  // [n_keys, T, n_heads, B]
    ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
    ggml_set_name(scores, "scores");
    ggml_tensor* weights = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_set_name(weights, "weights");
    ggml_tensor* o = weighted_values(ctx, kv, weights);  // [Dh, T, n_heads, B]
    ggml_set_name(o, "attended");
    o = ggml_cont_2d(ctx, ggml_permute(ctx, o, 0, 2, 1, 3), Dh * n_heads, T * B);
    if (B >= 2) {
        o = ggml_reshape_3d(ctx, o, Dh * n_heads, T, B);
    }
    return o;
}

}  // namespace

Qwen3LayerOut qwen3_layer_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* mask,
                                  ggml_tensor* k_prev, ggml_tensor* v_prev, const Qwen3Layer& layer,
                                  const Qwen3Hparams& hparams, ggml_cgraph* graph, ggml_tensor* k_cache,
                                  ggml_tensor* v_cache, int32_t n_past, const Qwen3Ops& ops) {
    Qwen3LayerOut r;
    const bool cache_mode = k_cache != nullptr;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2] >= 2 ? x->ne[2] : 1;
    if (cache_mode && (v_cache == nullptr || B != 1)) {
        return r;
    }
    const float eps = hparams.rms_eps;
    const int64_t Dh = hparams.head_dim;

    ggml_tensor* hn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), layer.attn_norm);
    ggml_tensor* q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_q, hn), Dh, hparams.n_heads, T, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_k, hn), Dh, hparams.n_kv_heads, T, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_v, hn), Dh, hparams.n_kv_heads, T, B);
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, eps), layer.attn_q_norm);
    k = ggml_mul(ctx, ggml_rms_norm(ctx, k, eps), layer.attn_k_norm);
    if (hparams.use_rope) {
        const int n_dims = hparams.head_dim;
        q = ggml_rope_ext(ctx, q, pos, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, pos, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
    }
    ggml_set_name(q, "queries");
    ggml_set_name(k, "keys");
    ggml_set_name(v, "values");

    AttentionOperands kv;
    if (cache_mode) {
        // A mask wider than the rows asks for keys padded to whole blocks.
        const int64_t n_keys = std::max<int64_t>(n_past + T, mask != nullptr ? mask->ne[0] : 0);
        kv = cached_operands(ctx, k, v, k_cache, v_cache, n_past, n_keys, ops, graph, &r);
        if (kv.keys == nullptr) {
            return Qwen3LayerOut{};
        }
    } else {
        kv = own_operands(ctx, k, v, k_prev, v_prev, &r);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hparams.head_dim));
    ggml_tensor* o = attend(ctx, q, kv, mask, scale);

    ggml_tensor* h = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.attn_o, o));
    ggml_set_name(h, "after_attention");
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, h, eps), layer.ffn_norm);
    ggml_tensor* gate = ggml_silu(ctx, ggml_mul_mat(ctx, layer.ffn_gate, f));
    ggml_set_name(gate, "ffn_gate");
    ggml_tensor* up = ggml_mul_mat(ctx, layer.ffn_up, f);
    ggml_set_name(up, "ffn_up");
    r.out = ggml_add(ctx, h, ggml_mul_mat(ctx, layer.ffn_down, ggml_mul(ctx, gate, up)));
    ggml_set_name(r.out, "layer_out");
    return r;
}

namespace detail {

int64_t padded_keys(int32_t n_past, int32_t T) { return round_to_key_block(static_cast<int64_t>(n_past) + T); }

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

size_t Qwen3Decoder::graph_nodes(int64_t n_keys) const {
    const size_t n_layers = hparams.n_layers > 0 ? static_cast<size_t>(hparams.n_layers) : 0;
    const int64_t block = ops.value_block_keys;
    const size_t blocks = block > 0 && n_keys > block ? static_cast<size_t>((n_keys + block - 1) / block) : 0;
    return std::max(k_min_graph_nodes, (k_nodes_per_layer + k_nodes_per_value_block * blocks) * (n_layers + 1));
}

bool Qwen3Decoder::reserve_graph(size_t nodes) {
    const size_t bytes =
        2 * nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + k_graph_slack_bytes;
    if (graph_buf.size() < bytes) {
        try {
            graph_buf.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            graph_buf.clear();
            return false;
        }
    }
    return true;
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
    // whole key blocks, so the last run of rows can always pad its keys. Keys
    // are position-major [Dh, n_kv, positions], so that a step writes one block
    // per layer; values position-minor [positions, Dh, n_kv], so that the
    // weighted sum over positions reads each (channel, head) row in place.
    const size_t n_layers = layers.size();
    const int64_t positions = detail::padded_keys(max_seq, 0);
    const int64_t Dh = hparams.head_dim;
    const int64_t n_kv = hparams.n_kv_heads;
    ggml_init_params params = {4 * n_layers * ggml_tensor_overhead() + 1024, nullptr, true};
    kv_ctx.reset(ggml_init(params));
    if (!kv_ctx) {
        return false;
    }
    k_cache.assign(n_layers, nullptr);
    v_cache.assign(n_layers, nullptr);
    for (size_t i = 0; i < n_layers; ++i) {
        ggml_tensor* keys = ggml_new_tensor_3d(kv_ctx.get(), GGML_TYPE_F32, Dh, n_kv, positions);
        k_cache[i] = ggml_view_3d(kv_ctx.get(), keys, Dh, n_kv, max_seq, keys->nb[1], keys->nb[2], 0);
        ggml_tensor* values = ggml_new_tensor_3d(kv_ctx.get(), GGML_TYPE_F32, positions, Dh, n_kv);
        v_cache[i] = ggml_view_3d(kv_ctx.get(), values, max_seq, Dh, n_kv, values->nb[1], values->nb[2], 0);
    }
    kv_buffer = allocate_ctx_tensors(kv_ctx.get());
    if (kv_buffer == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: KV cache alloc failed");
        return false;
    }
    choose_ops();
    graph_buf.clear();
    return reserve_graph(graph_nodes(0));
}

bool Qwen3Decoder::run(const std::vector<float>& embeds, int32_t T, std::vector<float>* out) {
    const int64_t need = static_cast<int64_t>(hparams.hidden) * static_cast<int64_t>(T);
    if (static_cast<uint64_t>(embeds.size()) < static_cast<uint64_t>(need)) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: embeds too small");
        return false;
    }
    return forward(embeds.data(), nullptr, T, false, out);
}

void Qwen3Decoder::zero_positions(int64_t from, int64_t to) {
    if (to <= from) {
        return;
    }
    const size_t span = static_cast<size_t>(to - from) * sizeof(float);
    const size_t key_bytes = k_cache.empty() ? 0 : static_cast<size_t>(to - from) * k_cache[0]->nb[2];
    if (zeros.size() < std::max(span, key_bytes)) {
        zeros.assign(std::max(span, key_bytes), 0);
    }
    // Written through the tensors the caches view: the positions lie past the
    // views' own max_seq when the rounding reaches there.
    for (size_t i = 0; i < k_cache.size(); ++i) {
        ggml_tensor* keys = stored(k_cache[i]);
        ggml_backend_tensor_set(keys, zeros.data(), static_cast<size_t>(from) * keys->nb[2], key_bytes);
        ggml_tensor* values = stored(v_cache[i]);
        const int64_t rows = values->ne[1] * values->ne[2];
        for (int64_t r = 0; r < rows; ++r) {
            ggml_backend_tensor_set(values, zeros.data(),
                                    static_cast<size_t>(r) * values->nb[1] + static_cast<size_t>(from) * sizeof(float),
                                    span);
        }
    }
}

// The operations a backend may lack, asked once per load on nodes that are
// never computed: the step's gather of the token's row from the table, and a
// matrix product whose operand rows lie apart (the value cache read in place).
void Qwen3Decoder::choose_ops() {
    ops = Qwen3Ops{};
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
    GgmlCtxPtr ctx(ggml_init(params));
    if (!ctx || k_cache.empty()) {
        return;
    }
    ggml_context* c = ctx.get();
    ggml_tensor* id = ggml_new_tensor_1d(c, GGML_TYPE_I32, 1);
    ops.gather = backend_supports_op(ggml_get_rows(c, token_embd, id));
    ggml_tensor* values = stored(v_cache[0]);
    ggml_tensor* view = ggml_view_3d(c, values, k_key_block, values->ne[1], values->ne[2], values->nb[1],
                                     values->nb[2], 0);
    ggml_tensor* weights = ggml_new_tensor_3d(c, GGML_TYPE_F32, k_key_block, 2, hparams.n_heads);
    ops.strided_values = backend_supports_op(ggml_mul_mat(c, view, weights));
    if (!ops.gather) {
        log(MT_LOG_LEVEL_INFO,
            "Qwen3Decoder: the %s backend cannot gather rows of %s; tokens are looked up on the host", backend_name(),
            ggml_type_name(token_embd->type));
    }
    if (!ops.strided_values) {
        log(MT_LOG_LEVEL_INFO, "Qwen3Decoder: the %s backend cannot read the value cache in place; it is copied",
            backend_name());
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
    bool ok = false;
    if (ops.gather) {
        ok = forward(nullptr, &token, 1, true, logits);
    } else {
        std::vector<float> row;
        ok = detail::embed_rows_f32_host(token_embd, &token, 1, hparams.hidden, &row) &&
             forward(row.data(), nullptr, 1, true, logits);
    }
    if (!ok) {
        logits->clear();
        return StepResult::failed;
    }
    return StepResult::ok;
}

// One graph over T rows at positions n_past ...: the rows come from `embeds`
// (H floats each), or are gathered for `token` (T = 1); with `logits` the
// graph goes on to the logits, so a greedy step is a single graph.
bool Qwen3Decoder::forward(const float* embeds, const int32_t* token, int32_t T, bool logits,
                           std::vector<float>* out, bool reserve_only) {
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
    // A run of rows attends over keys padded to whole kernel blocks, masked
    // past each row's own position; one row attends over exactly its past.
    const int64_t n_keys = T >= 2 ? detail::padded_keys(n_past, T) : static_cast<int64_t>(n_past) + 1;
    const size_t nodes = graph_nodes(T >= 2 ? n_keys : 0);
    if (!reserve_graph(nodes)) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: no memory for a graph of %zu nodes", nodes);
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
    ggml_tensor* mask = nullptr;
    if (T >= 2) {
        mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_keys, T);
        ggml_set_name(mask, "causal_mask");
        ggml_set_input(mask);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(c, nodes, false);

    for (size_t i = 0; i < layers.size(); ++i) {
        x = qwen3_layer_forward(c, x, pos, mask, nullptr, nullptr, layers[i], hparams, graph, k_cache[i], v_cache[i],
                                n_past, ops)
                .out;
        if (x == nullptr) {
            return false;
        }
    }
    ggml_tensor* y = ggml_mul(c, ggml_rms_norm(c, x, hparams.rms_eps), output_norm);
    ggml_set_name(y, "hidden");
    if (logits) {
        y = ggml_mul_mat(c, token_embd, y);
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        ggml_set_name(y, "logits");
    }
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);
    if (reserve_only) {
        return reserve_compute_memory(graph);
    }

    const int32_t past = n_past;
    // The padded keys' positions must hold finite values (zeros here): their
    // zero weights then add exactly nothing.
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

bool Qwen3Decoder::reserve_run(int32_t T, int32_t at) {
    if (T < 2 || at < 0 || static_cast<int64_t>(at) + T > max_seq) {
        return false;
    }
    const int32_t saved = n_past;
    n_past = at;
    std::vector<float> unused;
    const bool ok = forward(nullptr, nullptr, T, false, &unused, true);
    n_past = saved;
    return ok;
}

void Qwen3Decoder::reset() { n_past = 0; }

}  // namespace mt
