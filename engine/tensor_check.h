// One check that every model component runs on its tensors before building a
// graph: ggml's own shape and type assertions end the process, so a tensor that
// does not fit is refused here, with a log line naming what was found and what
// the graph needs.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ggml.h"

namespace mt {

enum class TensorUse {
    // First operand of ggml_mul_mat: any type the CPU backend has a dot product
    // for, stored contiguously (components reshape their matrices).
    matrix,
    // Multiplied or added into F32 activations: ggml's binary ops take only
    // F32 on that side (small F16 vectors arrive as the loader's F32 copies).
    f32,
};

// True when `t` is non-null, fits `use` and has exactly the dimensions `ne`
// (missing trailing dimensions count as 1). Otherwise logs, at error level,
// "<who>: tensor '<name>' is <type> [a, b, ...], expected <use> [c, d, ...]"
// and returns false. A null `t` returns false without a line: the components
// report missing tensors at look-up.
bool check_tensor(const char* who, const char* name, const ggml_tensor* t, TensorUse use,
                  std::initializer_list<int64_t> ne);

// The same for a tensor of any shape holding exactly `n` elements.
bool check_tensor_count(const char* who, const char* name, const ggml_tensor* t, TensorUse use, int64_t n);

}  // namespace mt
