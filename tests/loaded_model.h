// Models written by write_moss_model and loaded into a container, as the
// engine loads them or with their stored types, and real speech cut to chunk
// length.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_fixtures.h"
#include "model_fixture.h"
#include "model_loader.h"

namespace loaded_model {

// Tensors up to this size get F32 copies, as the C API loads models.
constexpr size_t k_promote_max_elems = 65536;

// The container keeps every tensor in backend memory, so the file can go once
// it is loaded. With `promote`, small F16 tensors get F32 copies as the C API
// loads models; without, they keep their stored type, as the large matrices of
// a full-size model do.
inline std::unique_ptr<mt::ModelLoader> load(const std::string& name, const std::string& args, bool promote = true) {
    const fixture::Model m = fixture::write_model(name, args);
    auto loader = std::make_unique<mt::ModelLoader>();
    const bool loaded = m.ok && loader->load(m.path);
    fixture::remove_model(m);
    if (!loaded) {
        ADD_FAILURE() << "could not write or load model " << name << " (" << args << ")\n" << m.output;
        return nullptr;
    }
    if (promote) {
        loader->promote_small_f16_to_f32(k_promote_max_elems);
    }
    return loader;
}

// Real speech at 16 kHz starting `skip` samples in, cut or zero-filled to `n`.
inline std::vector<float> speech(size_t n, size_t skip = 0) {
    mt::Audio audio;
    const std::string wav = fixtures::speech_wav();
    if (wav.empty() || !mt::load_audio_16k_mono(wav, audio)) {
        ADD_FAILURE() << "no speech recording";
        return std::vector<float>(n, 0.0f);
    }
    std::vector<float> out(n, 0.0f);
    for (size_t i = 0; i < n && skip + i < audio.samples.size(); ++i) {
        out[i] = audio.samples[skip + i];
    }
    return out;
}

}  // namespace loaded_model
