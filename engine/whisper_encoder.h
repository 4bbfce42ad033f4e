// Whisper-style audio encoder: the log-mel features of one chunk to one vector
// of d_model values per encoder frame. One ggml graph per call, built from the
// model's own tensors and computed on the engine's backend.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace mt {

class ModelLoader;

struct WhisperLayer {
    ggml_tensor* attn_ln_w = nullptr;
    ggml_tensor* attn_ln_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* ffn_ln_w = nullptr;
    ggml_tensor* ffn_ln_b = nullptr;
    ggml_tensor* ffn_1_w = nullptr;
    ggml_tensor* ffn_1_b = nullptr;
    ggml_tensor* ffn_2_w = nullptr;
    ggml_tensor* ffn_2_b = nullptr;
};

class WhisperEncoder {
public:
    // Borrows the container's tensors; the container must outlive the encoder.
    // Never fails: every missing tensor is logged, and encode refuses later.
    explicit WhisperEncoder(const ModelLoader& container);

    // `mel`: n_mels × n_frames values, band-major. On success `out` holds T × D
    // values, frame-major; on any failure it is empty and T = D = 0.
    void encode(const std::vector<float>& mel, int n_mels, int n_frames, std::vector<float>& out, int& T,
                int& D) const;

    // Whether features of n_mels bands × n_frames frames would be encoded: every
    // size and tensor the graph relies on, checked before any features exist;
    // logs the first one broken.
    bool accepts(int n_mels, int n_frames) const;

    // Frames after the stem for `n_frames` input frames, or -1 when the kernels
    // are missing or leave no frame.
    int64_t stem_frames(int64_t n_frames) const;

    int32_t d_model = 0;
    int32_t n_layers = 0;
    int32_t n_heads = 0;
    int32_t ffn = 0;
    int32_t max_src_pos = 0;

    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* pos_embd = nullptr;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;

    std::vector<WhisperLayer> layers;

private:
    // Every limit the graph relies on; logs the first one broken.
    bool fits(int n_mels, int n_frames, size_t mel_size, int64_t T) const;
};

}  // namespace mt
