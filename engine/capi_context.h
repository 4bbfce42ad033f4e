// The engine context behind the C API's opaque handle.
#pragma once

#include <memory>
#include <string>

#include "model_loader.h"
#include "moss_transcribe_capi.h"

struct moss_transcribe_capi_context {
    std::unique_ptr<mt::ModelLoader> loader;
    std::string last_error;
};
