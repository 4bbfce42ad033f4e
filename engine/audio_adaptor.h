// Audio adaptor: merges every `merge` encoder frames into one row and maps it
// into the text decoder's embedding space (two-layer perceptron with SiLU, then
// LayerNorm). One ggml graph per call on the engine's backend.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace mt {

class ModelLoader;

class AudioAdaptor {
public:
    // Borrows the container's tensors; the container must outlive the adaptor.
    explicit AudioAdaptor(const ModelLoader& container);

    // `enc`: T frames of D values, frame-major. On success `out` holds N × H
    // values, N = T / merge. Fewer frames than one row give an empty result with
    // H = hidden; a failure gives an empty result with N = H = 0.
    void apply(const std::vector<float>& enc, int T, int D, std::vector<float>& out, int& N, int& H) const;

    // Whether frames of width D would be taken: the settings and every tensor
    // apply relies on, checked without frames; logs the first one broken.
    bool accepts(int D) const;

    int32_t merge = 0;
    int32_t input_dim = 0;
    int32_t hidden = 0;
    float norm_eps = 0.0f;

    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    ggml_tensor* ln_w = nullptr;
    ggml_tensor* ln_b = nullptr;

private:
    bool merge_fits() const;
    bool eps_fits() const;
    bool fits(size_t enc_size, int T, int D) const;
};

}  // namespace mt
