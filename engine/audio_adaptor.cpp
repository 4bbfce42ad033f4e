#include "audio_adaptor.h"

#include <cstddef>

#include "backend.h"
#include "logging.h"
#include "model_loader.h"
#include "tensor_check.h"

namespace mt {

namespace {

constexpr const char* k_who = "audio_adaptor";
constexpr int k_graph_size = 256;

ggml_tensor* req(const ModelLoader& loader, const char* name) {
    ggml_tensor* t = loader.tensor(name);
    if (t == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: missing tensor '%s'", name);
    }
    return t;
}

bool required(const char* name, const ggml_tensor* t, TensorUse use, std::initializer_list<int64_t> ne) {
    if (t == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: cannot apply without tensor '%s'", name);
        return false;
    }
    return check_tensor(k_who, name, t, use, ne);
}

bool optional(const char* name, const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    return t == nullptr || check_tensor(k_who, name, t, TensorUse::f32, ne);
}

}  // namespace

AudioAdaptor::AudioAdaptor(const ModelLoader& container) {
    const Config& cfg = container.config;
    merge = cfg.audio_merge_size;
    input_dim = cfg.adaptor_input_dim;
    hidden = cfg.text_hidden;
    norm_eps = cfg.adaptor_norm_eps;

    fc1_w = req(container, "adaptor.fc1.w");
    fc1_b = req(container, "adaptor.fc1.b");
    fc2_w = req(container, "adaptor.fc2.w");
    fc2_b = req(container, "adaptor.fc2.b");
    ln_w = req(container, "adaptor.ln.w");
    ln_b = req(container, "adaptor.ln.b");
}

bool AudioAdaptor::fits(size_t enc_size, int T, int D) const {
    if (D < 1 || static_cast<int64_t>(enc_size) != static_cast<int64_t>(T) * D) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: input holds %zu values, expected %d frames x %d", enc_size, T, D);
        return false;
    }
    // Inner and output widths come from the matrices; the rest must agree.
    const int64_t I = fc1_w != nullptr ? fc1_w->ne[1] : 0;
    const int64_t W = fc2_w != nullptr ? fc2_w->ne[1] : 0;
    return required("adaptor.fc1.w", fc1_w, TensorUse::matrix, {static_cast<int64_t>(D) * merge, I}) &&
           optional("adaptor.fc1.b", fc1_b, {I}) &&
           required("adaptor.fc2.w", fc2_w, TensorUse::matrix, {I, W}) &&
           optional("adaptor.fc2.b", fc2_b, {W}) &&
           required("adaptor.ln.w", ln_w, TensorUse::f32, {W}) &&
           required("adaptor.ln.b", ln_b, TensorUse::f32, {W});
}

void AudioAdaptor::apply(const std::vector<float>& enc, int T, int D, std::vector<float>& out, int& N,
                         int& H) const {
    out.clear();
    // Checked before the division that sizes the result.
    if (merge < 1) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: merge=%d, expected at least 1", merge);
        N = 0;
        H = 0;
        return;
    }
    N = T / merge;
    H = hidden;
    if (N <= 0) {
        return;
    }
    // ggml's norm stops the process on a negative (or NaN) epsilon, and 0 or
    // infinity give NaN or all-zero rows.
    if (const std::string why = epsilon_refusal("mtd.adaptor_norm_eps", norm_eps); !why.empty()) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: bad setting: %s", why.c_str());
        N = 0;
        H = 0;
        return;
    }
    if (!fits(enc.size(), T, D)) {
        N = 0;
        H = 0;
        return;
    }

    std::vector<uint8_t> buf(ggml_tensor_overhead() * k_graph_size + ggml_graph_overhead_custom(k_graph_size, false));
    ggml_init_params params = {buf.size(), buf.data(), true};
    GgmlCtxPtr owner(ggml_init(params));
    ggml_context* ctx = owner.get();
    bool ok = ctx != nullptr;
    ggml_tensor* y = nullptr;
    if (ok) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, k_graph_size, false);
        ggml_tensor* e = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
        ggml_set_name(e, "enc");
        ggml_set_input(e);
        ggml_tensor* input = e;
        if (static_cast<int64_t>(N) * merge != T) {
            // The last T mod merge frames make no whole row.
            input = ggml_view_2d(ctx, e, D, static_cast<int64_t>(N) * merge, e->nb[1], 0);
        }
        ggml_tensor* x = ggml_reshape_2d(ctx, ggml_cont(ctx, input), static_cast<int64_t>(D) * merge, N);

        ggml_tensor* h = ggml_mul_mat(ctx, fc1_w, x);
        if (fc1_b != nullptr) {
            h = ggml_add(ctx, h, fc1_b);
        }
        h = ggml_silu(ctx, h);
        h = ggml_mul_mat(ctx, fc2_w, h);
        if (fc2_b != nullptr) {
            h = ggml_add(ctx, h, fc2_b);
        }
        y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, h, norm_eps), ln_w), ln_b);
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);

        const size_t bytes = static_cast<size_t>(static_cast<int64_t>(D) * T) * sizeof(float);
        ok = compute_graph_with_inputs(gf, [&] { ggml_backend_tensor_set(e, enc.data(), 0, bytes); }) &&
             read_tensor_f32(y, &out);
    }
    if (!ok) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: graph compute failed");
        out.clear();
        N = 0;
        H = 0;
        return;
    }
    H = static_cast<int>(y->ne[0]);
    N = static_cast<int>(y->ne[1]);
}

}  // namespace mt
