#include <cstdlib>
#include <new>

#include "capi_context.h"

namespace {
constexpr size_t k_promote_max_elems = 65536;
}

extern "C" {

int32_t moss_transcribe_capi_abi_version(void) { return 1; }

moss_transcribe_capi_context* moss_transcribe_capi_load(const char* model_path) {
    if (model_path == nullptr) {
        return nullptr;
    }
    try {
        auto loader = std::make_unique<mt::ModelLoader>();
        if (!loader->load(std::string(model_path))) {
            return nullptr;
        }
        loader->promote_small_f16_to_f32(k_promote_max_elems);
        auto* ctx = new (std::nothrow) moss_transcribe_capi_context();
        if (ctx == nullptr) {
            return nullptr;
        }
        ctx->loader = std::move(loader);
        return ctx;
    } catch (...) {
        return nullptr;
    }
}

void moss_transcribe_capi_free(moss_transcribe_capi_context* ctx) { delete ctx; }

void moss_transcribe_capi_free_string(char* s) { std::free(s); }

const char* moss_transcribe_capi_last_error(const moss_transcribe_capi_context* ctx) {
    return ctx == nullptr ? "" : ctx->last_error.c_str();
}

}  // extern "C"
