// Decoder test models: write_moss_model's tiny preset opened the way the
// engine opens it (small F16 vectors promoted to F32), plus the reference
// script's command line.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model_loader.h"
#include "shell_util.h"
#include "test_models.h"

namespace decoder_models {

// The engine's own promotion bound for small F16 tensors.
constexpr size_t k_promote_max_elems = 65536;

struct OpenModel {
    std::unique_ptr<test_models::ScopedModel> file;
    mt::ModelLoader loader;
    bool ok = false;

    // promote false: F16 matrices stay F16 however small, as the full model's do.
    OpenModel(const std::string& name, const std::string& args, bool promote = true)
        : file(std::make_unique<test_models::ScopedModel>(name, args)) {
        ok = loader.load(file->path());
        if (ok && promote) {
            loader.promote_small_f16_to_f32(k_promote_max_elems);
        }
    }
    const std::string& path() const { return file->path(); }
};

template <typename T>
inline std::string write_raw(const std::string& name, const std::vector<T>& v) {
    const std::string path = ::testing::TempDir() + "dec_" + std::to_string(::getpid()) + "_" + name + ".bin";
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return path;
}

inline std::vector<float> read_f32(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const auto n = static_cast<size_t>(f.tellg());
    std::vector<float> v(n / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// What the numpy reference gave: chosen ids, prompt hidden rows, one logits row per choice.
struct Reference {
    bool ok = false;
    std::string output;
    std::vector<int32_t> ids;
    std::vector<float> hidden;
    std::vector<float> logits;
};

// Runs tests/decoder_reference.py on `model` with the prompt `ids` (audio rows
// fused in place of the audio token when given).
inline Reference run_reference(const std::string& model, const std::vector<int32_t>& ids,
                               const std::vector<float>& audio, int max_new, int eos) {
    Reference r;
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(&r));
    const std::string ids_path = write_raw("ids" + tag, ids);
    const std::string hidden_path = ::testing::TempDir() + "dec_hidden_" + tag + ".bin";
    const std::string logits_path = ::testing::TempDir() + "dec_logits_" + tag + ".bin";
    // One BLAS thread: the reference's matrices are tiny, and spinning BLAS
    // threads on a loaded machine only wait for each other.
    std::string cmd = std::string("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 ") + test_shell::quote(DECODER_REFERENCE_PY) + " " +
                      test_shell::quote(GGUF_PY_DIR) + " " + test_shell::quote(model) + " --ids-file " +
                      test_shell::quote(ids_path) + " --max-new " + std::to_string(max_new) + " --eos " +
                      std::to_string(eos) + " --hidden-out " + test_shell::quote(hidden_path) + " --logits-out " +
                      test_shell::quote(logits_path);
    std::string audio_path;
    if (!audio.empty()) {
        audio_path = write_raw("audio" + tag, audio);
        cmd += " --audio " + test_shell::quote(audio_path);
    }
    r.ok = test_shell::run(cmd + " 2>&1", &r.output);
    std::istringstream in(r.output);
    std::string word;
    while (in >> word) {
        if (word == "ids") {
            int32_t id;
            while (in >> id) {
                r.ids.push_back(id);
            }
        }
    }
    r.hidden = read_f32(hidden_path);
    r.logits = read_f32(logits_path);
    for (const std::string& p : {ids_path, hidden_path, logits_path, audio_path}) {
        if (!p.empty()) {
            std::remove(p.c_str());
        }
    }
    return r;
}

inline float max_abs(const std::vector<float>& v) {
    float m = 0.0f;
    for (const float x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

inline float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

}  // namespace decoder_models
