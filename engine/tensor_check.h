// One check that every model component runs on its tensors before building a
// graph: ggml's own shape and type assertions end the process, so a tensor that
// does not fit is refused here, with a log line naming what was found and what
// the graph needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"

namespace mt {

class ModelLoader;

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

// Looks each name up in the container and stores the tensor (or null) in its
// slot, in the order given; every name not found logs, at error level,
// "<who>: missing tensor '<name>'", optional ones too, so the log shows all
// that a model lacks.
void look_up_tensors(const char* who, const ModelLoader& container,
                     std::initializer_list<std::pair<std::string, ggml_tensor**>> slots);

// What a graph needs of one tensor it reads.
struct TensorNeed {
    std::string name;
    const ggml_tensor* t;
    TensorUse use;
    std::vector<int64_t> ne;  // exact dimensions; with `count` set, any shape of that many elements
    bool required;            // an optional tensor may be absent: its step is left out
    int64_t count = -1;
};

// Checks the table in order and stops at the first tensor that does not fit:
// a required one that is absent logs "<who>: cannot <doing> without tensor
// '<name>'", one present of the wrong type or shape check_tensor's line.
bool check_tensors(const char* who, const char* doing, const std::vector<TensorNeed>& needs);

}  // namespace mt
