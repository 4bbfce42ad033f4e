/*
 * Checks model tensors against what a graph needs before it is built, logging a line with what was
 * found when one does not fit. fits_use decides whether the type and layout suit the use,
 * check_dims compares exact dimensions, and check_tensor_count compares only the element count;
 * found and dims build the logged text. look_up_tensors fills caller slots from the ModelLoader.
 * check_tensors walks a TensorNeed table, picks one of the two checks for each entry and stops at
 * the first failure. A null tensor fails every check silently, except a required one in
 * check_tensors.
 */
#include "tensor_check.h"

#include <string>

#include "ggml-cpu.h"
#include "logging.h"
#include "model_loader.h"

namespace mt {

namespace {

bool fits_use(const ggml_tensor* t, TensorUse use) {
    if (use == TensorUse::f32) {
        return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
    }
    // The type is range-checked first because it indexes ggml's CPU trait table on the next line.
    if (t->type < 0 || t->type >= GGML_TYPE_COUNT || !ggml_is_contiguous(t)) {
        return false;
    }
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(t->type);
    // A quantized row must hold whole blocks: with a block of 32 elements, ne[0] = 4096 passes and
    // 4000 fails.
    return traits != nullptr && traits->vec_dot != nullptr && ggml_blck_size(t->type) > 0 &&
           t->ne[0] % ggml_blck_size(t->type) == 0;
}

std::string dims(const int64_t* ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string(ne[i]);
    }
    return s + "]";
}

std::string found(const ggml_tensor* t) {
    // Trailing dimensions of 1 are left out of the text, but at least one stays: ne {1024, 1, 1,
    // 1} prints as [1024].
    int n = GGML_MAX_DIMS;
    while (n > 1 && t->ne[n - 1] == 1) {
        --n;
    }
    const char* type = (t->type >= 0 && t->type < GGML_TYPE_COUNT) ? ggml_type_name(t->type) : "?";
    return std::string(type) + (ggml_is_contiguous(t) ? " " : " non-contiguous ") + dims(t->ne, n);
}

const char* use_name(TensorUse use) { return use == TensorUse::f32 ? "f32" : "matrix"; }

bool check_dims(const char* who, const char* name, const ggml_tensor* t, TensorUse use, const int64_t* ne,
                size_t count) {
    if (t == nullptr) {
        return false;
    }
    int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
    // More than GGML_MAX_DIMS requested dimensions become GGML_MAX_DIMS + 1, which fails the check
    // below; only the first GGML_MAX_DIMS are copied into want.
    const int n = count > GGML_MAX_DIMS ? GGML_MAX_DIMS + 1 : static_cast<int>(count);
    for (int i = 0; i < n && i < GGML_MAX_DIMS; ++i) {
        want[i] = ne[i];
    }
    bool ok = fits_use(t, use) && n <= GGML_MAX_DIMS;
    for (int i = 0; ok && i < GGML_MAX_DIMS; ++i) {
        ok = t->ne[i] == want[i];
    }
    if (!ok) {
        log(MT_LOG_LEVEL_ERROR, "%s: tensor '%s' is %s, expected %s %s", who, name, found(t).c_str(), use_name(use),
            dims(want, n < 1 ? 1 : (n > GGML_MAX_DIMS ? GGML_MAX_DIMS : n)).c_str());
    }
    return ok;
}

}  // namespace

bool check_tensor(const char* who, const char* name, const ggml_tensor* t, TensorUse use,
                  std::initializer_list<int64_t> ne) {
    return check_dims(who, name, t, use, ne.begin(), ne.size());
}

bool check_tensor_count(const char* who, const char* name, const ggml_tensor* t, TensorUse use, int64_t n) {
    if (t == nullptr) {
        return false;
    }
    // The shape is ignored: [64, 2] and [128] both pass for n = 128.
    const bool ok = fits_use(t, use) && ggml_nelements(t) == n;
    if (!ok) {
        log(MT_LOG_LEVEL_ERROR, "%s: tensor '%s' is %s, expected %s of %lld elements", who, name, found(t).c_str(),
            use_name(use), static_cast<long long>(n));
    }
    return ok;
}

void look_up_tensors(const char* who, const ModelLoader& container,
                     std::initializer_list<std::pair<std::string, ggml_tensor**>> slots) {
    for (const auto& [name, slot] : slots) {
        *slot = container.tensor(name);
        if (*slot == nullptr) {
            log(MT_LOG_LEVEL_ERROR, "%s: missing tensor '%s'", who, name.c_str());
        }
    }
}

bool check_tensors(const char* who, const char* doing, const std::vector<TensorNeed>& needs) {
    for (const TensorNeed& n : needs) {
        if (n.t == nullptr) {
            if (n.required) {
                log(MT_LOG_LEVEL_ERROR, "%s: cannot %s without tensor '%s'", who, doing, n.name.c_str());
                return false;
            }
            continue;
        }
        // A count of 0 or more selects the element-count check; the default of -1 selects the
        // exact-dimension check on ne.
        const bool ok = n.count >= 0 ? check_tensor_count(who, n.name.c_str(), n.t, n.use, n.count)
                                     : check_dims(who, n.name.c_str(), n.t, n.use, n.ne.data(), n.ne.size());
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace mt
