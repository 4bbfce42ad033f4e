// The opened MOSS model file: metadata, configuration and every tensor on the
// engine's compute backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace mt {

class ModelLoader {
public:
    ModelLoader() = default;
    ~ModelLoader();
    ModelLoader(const ModelLoader&) = delete;
    ModelLoader& operator=(const ModelLoader&) = delete;

    // Loads once; a second call is refused, as is any call after a failure
    // past the point where the file was parsed.
    bool load(const std::string& path);
    void read_config();

    ggml_tensor* tensor(const std::string& name) const;
    bool has(const std::string& name) const;

    // Gives F16 tensors of at most max_elems elements an F32 copy; their names
    // then lead to the copy. Runs once per container.
    void promote_small_f16_to_f32(size_t max_elems);

    uint32_t get_u32(const std::string& key, uint32_t def) const;
    int32_t get_i32(const std::string& key, int32_t def) const;
    int64_t get_i64(const std::string& key, int64_t def) const;
    float get_f32(const std::string& key, float def) const;
    bool get_bool(const std::string& key, bool def) const;
    std::string get_str(const std::string& key, const std::string& def) const;
    std::vector<int32_t> get_i32_array(const std::string& key) const;
    std::vector<float> get_f32_array(const std::string& key) const;
    std::vector<std::string> get_str_array(const std::string& key) const;

    gguf_context* gguf_ctx = nullptr;
    ggml_context* meta_ctx = nullptr;
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::vector<std::string> tensor_names;
    std::unordered_map<std::string, ggml_tensor*> tensors;
    Config config;

private:
    // Index of the key when present with one of the accepted value types, else -1.
    int64_t find_typed(const std::string& key, std::initializer_list<gguf_type> types) const;
    int64_t find_array_of(const std::string& key, std::initializer_list<gguf_type> elem_types) const;
    // Arrays of 4-byte elements, copied as stored.
    template <typename T>
    std::vector<T> numeric_array(const std::string& key, std::initializer_list<gguf_type> elem_types) const;
};

}  // namespace mt
