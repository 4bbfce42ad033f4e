/*
 * Builds and runs the audio adaptor's graph. It groups encoder frames merge at a time into wider
 * rows, passes them through two linear layers with SiLU between, and layer-normalises them with a
 * learned scale and shift. The constructor copies the sizes from the configuration and borrows six
 * tensors by name. merge_fits, eps_fits and fits check the settings and tensor shapes, and both
 * accepts and apply run them before any graph exists. apply computes one graph per call through
 * compute_graph_with_inputs and reads the result back to the host.
 */
#include "audio_adaptor.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend.h"
#include "config.h"
#include "logging.h"
#include "model_loader.h"
#include "tensor_check.h"

namespace mt {

namespace {

constexpr const char* k_who = "audio_adaptor";
// Node capacity of the single graph; it also sizes the metadata buffer in apply.
constexpr int k_graph_size = 256;

}  // namespace

AudioAdaptor::AudioAdaptor(const ModelLoader& container) {
    const Config& cfg = container.config;
    merge = cfg.audio_merge_size;
    input_dim = cfg.adaptor_input_dim;
    hidden = cfg.text_hidden;
    norm_eps = cfg.adaptor_norm_eps;

    // Each name fills the member pointer beside it. Which tensors are required, and their shapes,
    // are checked later in fits.
    look_up_tensors(k_who, container,
                    {{"adaptor.fc1.w", &fc1_w},
                     {"adaptor.fc1.b", &fc1_b},
                     {"adaptor.fc2.w", &fc2_w},
                     {"adaptor.fc2.b", &fc2_b},
                     {"adaptor.ln.w", &ln_w},
                     {"adaptor.ln.b", &ln_b}});
}

bool AudioAdaptor::merge_fits() const {
    if (merge < 1) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: merge=%d, expected at least 1", merge);
        return false;
    }
    return true;
}

bool AudioAdaptor::eps_fits() const {
    // ggml's norm stops the process on a negative (or NaN) epsilon, and 0 or
    // infinity give NaN or all-zero rows.
    if (const std::string why = epsilon_refusal("mtd.adaptor_norm_eps", norm_eps); !why.empty()) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: bad setting: %s", why.c_str());
        return false;
    }
    return true;
}

bool AudioAdaptor::accepts(int D) const {
    if (!merge_fits() || !eps_fits()) {
        return false;
    }
    // The merged row width is computed in 64 bits. Because merge_fits already passed, a
    // non-positive result means D < 1. A result that is non-positive or beyond int32 is passed on
    // as 0 values, which cannot equal merge * D, so fits logs the mismatch and refuses.
    const int64_t values = static_cast<int64_t>(D) * merge;
    return values > 0 && values <= INT32_MAX ? fits(static_cast<size_t>(values), merge, D) : fits(0, merge, D);
}

bool AudioAdaptor::fits(size_t enc_size, int T, int D) const {
    // enc must hold exactly T frames of D values; the product is taken in 64 bits so large T and D
    // cannot wrap.
    if (D < 1 || static_cast<int64_t>(enc_size) != static_cast<int64_t>(T) * D) {
        log(MT_LOG_LEVEL_ERROR, "audio_adaptor: input holds %zu values, expected %d frames x %d", enc_size, T, D);
        return false;
    }
    // Inner and output widths come from the matrices; the rest must agree.
    const int64_t I = fc1_w != nullptr ? fc1_w->ne[1] : 0;
    const int64_t W = fc2_w != nullptr ? fc2_w->ne[1] : 0;
    const auto M = TensorUse::matrix;
    const auto V = TensorUse::f32;
    return check_tensors(k_who, "apply",
                         {
                             {"adaptor.fc1.w", fc1_w, M, {static_cast<int64_t>(D) * merge, I}, true},
                             {"adaptor.fc1.b", fc1_b, V, {I}, false},
                             {"adaptor.fc2.w", fc2_w, M, {I, W}, true},
                             {"adaptor.fc2.b", fc2_b, V, {W}, false},
                             {"adaptor.ln.w", ln_w, V, {W}, true},
                             {"adaptor.ln.b", ln_b, V, {W}, true},
                         });
}

void AudioAdaptor::apply(const std::vector<float>& enc, int T, int D, std::vector<float>& out, int& N,
                         int& H) const {
    out.clear();
    // Checked before the division that sizes the result.
    if (!merge_fits()) {
        N = 0;
        H = 0;
        return;
    }
    // Integer division drops the trailing frames: T = 10 with merge = 4 gives N = 2 rows, and the
    // last 2 frames go unused.
    N = T / merge;
    H = hidden;
    if (N <= 0) {
        return;
    }
    if (!eps_fits() || !fits(enc.size(), T, D)) {
        N = 0;
        H = 0;
        return;
    }

    // The context holds only tensor and graph metadata (no_alloc is true). The tensors get memory
    // from the backend's allocator inside compute_graph_with_inputs.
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
        // ggml_cont makes the view contiguous, so the reshape can regroup merge consecutive frames
        // of D values into one row of D * merge.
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
        // Each row is normalised with norm_eps, then scaled by ln_w and shifted by ln_b.
        y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, h, norm_eps), ln_w), ln_b);
        ggml_set_output(y);
        ggml_build_forward_expand(gf, y);

        const size_t bytes = static_cast<size_t>(static_cast<int64_t>(D) * T) * sizeof(float);
        // The input is copied through the callback because e has no memory until the graph is
        // allocated. Both the compute and the read-back must succeed.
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
    // The sizes come from the result tensor, so H is fc2's output width rather than the configured
    // hidden.
    H = static_cast<int>(y->ne[0]);
    N = static_cast<int>(y->ne[1]);
}

}  // namespace mt
