/*
 * Builds and runs the audio encoder's ggml graph. The constructor copies sizes from the config and
 * looks up tensors by name without checking them. fits validates everything the graph relies on
 * against one request: mel size, head split, layer cap, stem kernels, stem length, positions and
 * each block. encode builds a two-convolution GELU stem (the second with stride 2), adds positions
 * and stacks pre-norm attention and feed-forward blocks. A final layer norm closes the graph,
 * which is then computed with the mel and optional key mask as inputs. accepts runs the same
 * checks before any features exist.
 */
#include "whisper_encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "backend.h"
#include "logging.h"
#include "model_loader.h"
#include "tensor_check.h"

namespace mt {

namespace {

constexpr const char* k_who = "whisper_encoder";
// Tensor descriptions and graph nodes per call: 23 outside the blocks (27 with
// kernels and positions converted to F32 and the key mask) and at most 34 per
// block.
constexpr int k_graph_size = 9216;
// Keeps the graph within k_graph_size: 27 + 255 × 34 = 8697 nodes, under 9216.
constexpr int k_max_layers = 255;
constexpr float k_ln_eps = 1e-5f;

// Row-major [n_t rows][n_t + key_pad], 0 for real keys, -inf for padding.
std::vector<float> padded_key_mask(int64_t n_t, int key_pad) {
    // Example: n_t = 3 and key_pad = 1 give width 4, twelve floats, each row 0, 0, 0, -inf.
    const int64_t width = n_t + key_pad;
    std::vector<float> mask(static_cast<size_t>(width * n_t), 0.0f);
    for (int64_t r = 0; r < n_t; ++r) {
        std::fill_n(mask.begin() + r * width + n_t, key_pad, -INFINITY);
    }
    return mask;
}

// Layer 3 with "attn_q.w" gives "enc.blk.3.attn_q.w", the same names the constructor looks up.
std::string layer_name(size_t i, const char* suffix) { return "enc.blk." + std::to_string(i) + "." + suffix; }

// Output length of a stem convolution padded by kernel/2 on each side, computed
// as ggml's im2col computes it.
int64_t conv_len(int64_t len, int64_t kernel, int64_t stride) {
    // Example: 3000 frames, kernel 3, stride 2: pad 1, (3000 + 2 - 2 - 1) / 2 + 1 = 1500; with
    // stride 1 the length stays 3000.
    const int64_t pad = kernel / 2;
    return (len + 2 * pad - (kernel - 1) - 1) / stride + 1;
}

// The matrix product only takes F32 as its second operand, and the binary ops
// only F32 on the added side: kernels and positions stored in another type are
// converted inside the graph.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// ggml's conv_1d with F32 columns: im2col, then columns × kernel.
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride) {
    const int pad = static_cast<int>(w->ne[0] / 2);
    ggml_tensor* c = ggml_im2col(ctx, w, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);
    // Columns come out as [kernel × channels, frames, batch]; the product yields frames along
    // ne[0] and output channels along ne[1], which is why the biases are reshaped to [1, d_model]
    // and the stem output is transposed later.
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1] * c->ne[2]),
                                  ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));
    return ggml_reshape_3d(ctx, r, c->ne[1], w->ne[2], c->ne[2]);
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // Normalizes each frame's ne[0] values, then scales and shifts them per element.
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, k_ln_eps), w), b);
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    // Only the biases listed with false below may be absent; a null one is skipped rather than
    // added.
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

constexpr const char* k_doing = "encode";

bool layer_fits(const WhisperLayer& l, size_t i, int64_t D) {
    auto n = [i](const char* suffix) { return layer_name(i, suffix); };
    const auto M = TensorUse::matrix;
    const auto V = TensorUse::f32;
    // The feed-forward width comes from the first matrix; the rest must agree.
    const int64_t F = l.ffn_1_w != nullptr ? l.ffn_1_w->ne[1] : 0;
    // The key projection has no bias at all; the q, v, out and feed-forward biases carry false
    // where every other entry carries true.
    return check_tensors(k_who, k_doing,
                         {
                             {n("attn_ln.w"), l.attn_ln_w, V, {D}, true},
                             {n("attn_ln.b"), l.attn_ln_b, V, {D}, true},
                             {n("attn_q.w"), l.attn_q_w, M, {D, D}, true},
                             {n("attn_q.b"), l.attn_q_b, V, {D}, false},
                             {n("attn_k.w"), l.attn_k_w, M, {D, D}, true},
                             {n("attn_v.w"), l.attn_v_w, M, {D, D}, true},
                             {n("attn_v.b"), l.attn_v_b, V, {D}, false},
                             {n("attn_out.w"), l.attn_out_w, M, {D, D}, true},
                             {n("attn_out.b"), l.attn_out_b, V, {D}, false},
                             {n("ffn_ln.w"), l.ffn_ln_w, V, {D}, true},
                             {n("ffn_ln.b"), l.ffn_ln_b, V, {D}, true},
                             {n("ffn_1.w"), l.ffn_1_w, M, {D, F}, true},
                             {n("ffn_1.b"), l.ffn_1_b, V, {F}, false},
                             {n("ffn_2.w"), l.ffn_2_w, M, {F, D}, true},
                             {n("ffn_2.b"), l.ffn_2_b, V, {D}, false},
                         });
}

}  // namespace

WhisperEncoder::WhisperEncoder(const ModelLoader& container) {
    const Config& cfg = container.config;
    d_model = cfg.audio_d_model;
    n_layers = cfg.audio_n_layers;
    n_heads = cfg.audio_n_heads;
    ffn = cfg.audio_ffn;
    max_src_pos = cfg.audio_max_src_pos;

    look_up_tensors(k_who, container,
                    {{"enc.conv1.w", &conv1_w},
                     {"enc.conv1.b", &conv1_b},
                     {"enc.conv2.w", &conv2_w},
                     {"enc.conv2.b", &conv2_b},
                     {"enc.pos_embd", &pos_embd},
                     {"enc.ln_post.w", &ln_post_w},
                     {"enc.ln_post.b", &ln_post_b}});

    // A layer count the graph cannot hold is refused by encode; sizing the
    // table from it (up to two billion entries) would fail here instead.
    if (n_layers < 0 || n_layers > k_max_layers) {
        // layers stays empty, but fits reads n_layers again and refuses every request.
        return;
    }
    layers.resize(static_cast<size_t>(n_layers));
    for (size_t i = 0; i < layers.size(); ++i) {
        WhisperLayer& l = layers[i];
        auto n = [i](const char* suffix) { return layer_name(i, suffix); };
        look_up_tensors(k_who, container,
                        {{n("attn_ln.w"), &l.attn_ln_w},
                         {n("attn_ln.b"), &l.attn_ln_b},
                         {n("attn_q.w"), &l.attn_q_w},
                         {n("attn_q.b"), &l.attn_q_b},
                         {n("attn_k.w"), &l.attn_k_w},
                         {n("attn_v.w"), &l.attn_v_w},
                         {n("attn_v.b"), &l.attn_v_b},
                         {n("attn_out.w"), &l.attn_out_w},
                         {n("attn_out.b"), &l.attn_out_b},
                         {n("ffn_ln.w"), &l.ffn_ln_w},
                         {n("ffn_ln.b"), &l.ffn_ln_b},
                         {n("ffn_1.w"), &l.ffn_1_w},
                         {n("ffn_1.b"), &l.ffn_1_b},
                         {n("ffn_2.w"), &l.ffn_2_w},
                         {n("ffn_2.b"), &l.ffn_2_b}});
    }
}

int64_t WhisperEncoder::stem_frames(int64_t n_frames) const {
    if (conv1_w == nullptr || conv2_w == nullptr || n_frames < 1) {
        return -1;
    }
    // Example: 3000 input frames with both kernels 3 give 3000 after the first convolution and
    // 1500 after the second.
    const int64_t t1 = conv_len(n_frames, conv1_w->ne[0], 1);
    const int64_t t2 = t1 < 1 ? 0 : conv_len(t1, conv2_w->ne[0], 2);
    return t2 < 1 ? -1 : t2;
}

bool WhisperEncoder::accepts(int n_mels, int n_frames) const {
    const int64_t values = static_cast<int64_t>(n_mels) * static_cast<int64_t>(n_frames);
    // A non-positive product passes 0, which never matches at least one band times one frame, so
    // fits refuses it; otherwise the size equals the product and only the model is checked.
    return fits(n_mels, n_frames, values > 0 ? static_cast<size_t>(values) : 0, stem_frames(n_frames));
}

bool WhisperEncoder::fits(int n_mels, int n_frames, size_t mel_size, int64_t T) const {
    if (n_mels < 1 || n_frames < 1 ||
        static_cast<int64_t>(mel_size) != static_cast<int64_t>(n_mels) * static_cast<int64_t>(n_frames)) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: mel holds %zu values, expected %d bands x %d frames", mel_size,
            n_mels, n_frames);
        return false;
    }
    // The head width d_model / n_heads must be exact because q, k and v are reshaped into hd ×
    // n_heads.
    if (d_model < 1 || n_heads < 1 || d_model % n_heads != 0) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: n_heads=%d does not divide d_model=%d", n_heads, d_model);
        return false;
    }
    if (n_layers < 0 || n_layers > k_max_layers) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: n_layers=%d outside 0..%d", n_layers, k_max_layers);
        return false;
    }
    const int64_t D = d_model;
    // Kernel widths go to im2col as ints, padded by half on each side.
    const int64_t k_max = INT_MAX / 2;
    // A missing or oversized kernel gets -1, a width no tensor dimension has.
    const int64_t K1 = conv1_w != nullptr && conv1_w->ne[0] <= k_max ? conv1_w->ne[0] : -1;
    const int64_t K2 = conv2_w != nullptr && conv2_w->ne[0] <= k_max ? conv2_w->ne[0] : -1;
    const auto M = TensorUse::matrix;
    const auto V = TensorUse::f32;
    if (!check_tensors(k_who, k_doing,
                       {
                           {"enc.conv1.w", conv1_w, M, {K1, n_mels, D}, true},
                           {"enc.conv1.b", conv1_b, V, {}, true, D},
                           {"enc.conv2.w", conv2_w, M, {K2, D, D}, true},
                           {"enc.conv2.b", conv2_b, V, {}, true, D},
                       })) {
        return false;
    }
    // T is handed back through int& T and used as an int in the graph, so it must fit one.
    if (T < 1 || T > INT_MAX) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: %d frames leave no frame after the stem", n_frames);
        return false;
    }
    if (!check_tensors(k_who, k_doing,
                       {
                           {"enc.pos_embd", pos_embd, M, {D, T}, true},
                           {"enc.ln_post.w", ln_post_w, V, {D}, true},
                           {"enc.ln_post.b", ln_post_b, V, {D}, true},
                       })) {
        return false;
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        if (!layer_fits(layers[i], i, D)) {
            return false;
        }
    }
    return true;
}

void WhisperEncoder::encode(const std::vector<float>& mel, int n_mels, int n_frames, std::vector<float>& out,
                            int& T, int& D) const {
    // Cleared first so every early return leaves the promised empty output and zero sizes.
    out.clear();
    T = 0;
    D = 0;
    const int64_t t_stem = stem_frames(n_frames);
    if (!fits(n_mels, n_frames, mel.size(), t_stem)) {
        return;
    }

    const int hd = d_model / n_heads;
    // Example: d_model 512 with 8 heads gives hd 64 and a scale of 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    // The context is made with no_alloc set, so buf only holds tensor descriptions and the graph;
    // owner is declared after buf and so is destroyed before it.
    std::vector<uint8_t> buf(ggml_tensor_overhead() * k_graph_size + ggml_graph_overhead_custom(k_graph_size, false));
    ggml_init_params params = {buf.size(), buf.data(), true};
    GgmlCtxPtr owner(ggml_init(params));
    ggml_context* ctx = owner.get();
    if (ctx == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: graph compute failed");
        return;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, k_graph_size, false);

    // ne[0] is frames and ne[1] bands, matching the band-major mel where each band's frames are
    // contiguous.
    ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, n_mels);
    ggml_set_name(m, "mel");
    ggml_set_input(m);

    ggml_tensor* a1 = ggml_gelu_erf(
        ctx, ggml_add(ctx, conv_1d(ctx, as_f32(ctx, conv1_w), m, 1), ggml_reshape_2d(ctx, conv1_b, 1, d_model)));
    ggml_tensor* a2 = ggml_gelu_erf(
        ctx, ggml_add(ctx, conv_1d(ctx, as_f32(ctx, conv2_w), a1, 2), ggml_reshape_2d(ctx, conv2_b, 1, d_model)));
    const int64_t n_t = a2->ne[0];

    // Transposed to [D, n_t] so each frame's D values are contiguous, the layout the matrix
    // products and the frame-major output use.
    ggml_tensor* x = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, a2)), as_f32(ctx, pos_embd));

    const int key_pad = static_cast<int>(round_to_key_block(n_t) - n_t);
    ggml_tensor* key_mask = nullptr;
    std::vector<float> key_mask_data;
    if (key_pad > 0 && !layers.empty()) {  // an unused input gets no memory
        key_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_t + key_pad, n_t);
        ggml_set_input(key_mask);
        key_mask_data = padded_key_mask(n_t, key_pad);
    }

    for (const WhisperLayer& l : layers) {
        ggml_tensor* h = layer_norm(ctx, x, l.attn_ln_w, l.attn_ln_b);
        ggml_tensor* q = add_bias(ctx, ggml_mul_mat(ctx, l.attn_q_w, h), l.attn_q_b);
        ggml_tensor* k = ggml_mul_mat(ctx, l.attn_k_w, h);
        ggml_tensor* v = add_bias(ctx, ggml_mul_mat(ctx, l.attn_v_w, h), l.attn_v_b);

        // Q is made contiguous and the keys padded to whole SIMD blocks so both
        // products take ggml's tiled kernel instead of its one-dot-at-a-time
        // loop; padded keys score 0, are masked to -inf and carry zero values,
        // so they add exactly nothing.
        ggml_tensor* Q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, n_heads, n_t), 0, 2, 1, 3));
        // Q and K become [hd, n_t, heads]; V's permutation moves frames to ne[0], giving [n_t, hd,
        // heads], so the product with P sums over keys.
        ggml_tensor* K = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hd, n_heads, n_t), 0, 2, 1, 3);
        ggml_tensor* V = ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, n_heads, n_t), 1, 2, 0, 3);
        if (key_mask != nullptr) {
            // K is padded along its key axis ne[1] and V along its key axis ne[0], both by
            // key_pad, to match the mask's width n_t + key_pad.
            K = ggml_pad(ctx, K, 0, key_pad, 0, 0);
            V = ggml_pad(ctx, V, key_pad, 0, 0, 0);
        } else {
            // The permuted V is a view; it is copied out here, while in the padded branch ggml_pad
            // already produces a new tensor.
            V = ggml_cont(ctx, V);
        }
        // S is [keys, queries, heads]; the mask of [n_t + key_pad, n_t] matches one head and is
        // shared by all of them.
        ggml_tensor* S = ggml_mul_mat(ctx, K, Q);
        ggml_mul_mat_set_prec(S, GGML_PREC_F32);
        // Scores are multiplied by scale and the mask is added before normalizing each query's row
        // over the keys.
        ggml_tensor* P = ggml_soft_max_ext(ctx, S, key_mask, scale, 0.0f);
        // V × P gives [hd, n_t, heads]; the permutation brings it to [hd, heads, n_t] so the heads
        // of each frame sit side by side in d_model values.
        ggml_tensor* A = ggml_cont_2d(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, V, P), 0, 2, 1, 3), d_model, n_t);

        ggml_tensor* o = add_bias(ctx, ggml_mul_mat(ctx, l.attn_out_w, A), l.attn_out_b);
        // Residual around attention, then around the feed-forward part, each fed a normalized copy
        // of the running state.
        ggml_tensor* x1 = ggml_add(ctx, x, o);

        ggml_tensor* h2 = layer_norm(ctx, x1, l.ffn_ln_w, l.ffn_ln_b);
        ggml_tensor* f = ggml_gelu_erf(ctx, add_bias(ctx, ggml_mul_mat(ctx, l.ffn_1_w, h2), l.ffn_1_b));
        ggml_tensor* g = add_bias(ctx, ggml_mul_mat(ctx, l.ffn_2_w, f), l.ffn_2_b);
        x = ggml_add(ctx, x1, g);
    }

    ggml_tensor* y = layer_norm(ctx, x, ln_post_w, ln_post_b);
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);

    const bool ok = compute_graph_with_inputs(
        gf, [&] {
        // The inputs are written from the callback because the context has no storage of its own;
        // the key mask data is a local that outlives the call.
        ggml_backend_tensor_set(m, mel.data(), 0, mel.size() * sizeof(float));
        if (key_mask != nullptr) {
            ggml_backend_tensor_set(key_mask, key_mask_data.data(), 0, key_mask_data.size() * sizeof(float));
        }
    });
    if (!ok || !read_tensor_f32(y, &out)) {
        log(MT_LOG_LEVEL_ERROR, "whisper_encoder: graph compute failed");
        // Cleared again so a failure leaves the promised empty output whatever the read left in
        // it.
        out.clear();
        return;
    }
    // y is [D, n_t]; fits has already bounded both values to an int.
    D = static_cast<int>(y->ne[0]);
    T = static_cast<int>(y->ne[1]);
}

}  // namespace mt
