// The encoder's frames and the adaptor's rows against an independent numpy
// reference in float64 (encoder_reference.py), which reads the same GGUF file
// through gguf-py. The reference takes the engine's mel features as the
// encoder's input and the engine's frames as the adaptor's, so each network is
// judged on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_adaptor.h"
#include "loaded_model.h"
#include "mel.h"
#include "whisper_encoder.h"

namespace {

using fixtures::quote;

struct Weights {
    const char* name;
    const char* args;
    bool promote;
    // Worst absolute difference allowed, as a fraction of the reference's
    // largest magnitude.
    double bound;
    // The model's chunk in samples, and the frames it encodes to.
    size_t chunk = 32000;
    int frames = 100;
};

// F32: only the order of float32 sums differs from the reference.
// F16 and Q8_0 matrices (not promoted, as in a full-size model): the reference
// uses the same dequantised weights, but ggml rounds each activation vector to
// the weight's type before the product: to F16 (11 significant bits, about
// 5e-4 relative per element) and to Q8_0 (8 bits per block of 32 with one F16
// scale: up to 1/254 of the block's largest value). Over 2 layers and the
// adaptor these roundings sum to the bounds below, with margin for the worst
// frame.
const Weights k_weights[] = {
    {"f32", "--type f32", true, 1e-4},
    {"f16", "--type f16 --vector-type f32", false, 2e-3},
    {"q8_0", "--type q8_0 --vector-type f32", false, 3e-2},
    // 96 frames: the keys need no padding to the matrix kernel's block.
    {"f32, 96 frames", "--type f32 --n-samples 30720", true, 1e-4, 30720, 96},
};

struct Input {
    const char* name;
    std::vector<float> samples;
};

struct Diff {
    double worst = 0.0;
    double largest = 0.0;
    size_t at = 0;
};

Diff compare(const std::vector<float>& got, const std::vector<float>& want) {
    Diff d;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        d.largest = std::max(d.largest, std::fabs(static_cast<double>(want[i])));
        const double e = std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i]));
        if (e > d.worst) {
            d.worst = e;
            d.at = i;
        }
    }
    return d;
}

TEST(EncoderReference, FramesAndRowsMatchNumpyForEveryWeightType) {
    const std::vector<Input> inputs = {
        {"speech", loaded_model::speech(32000, 16000)},
        {"silence", std::vector<float>(32000, 0.0f)},
        {"mostly zero fill", loaded_model::speech(2000, 16000)},
    };
    for (const Weights& w : k_weights) {
        const fixture::Model m = fixture::write_model(std::string("encref_") + w.name, w.args);
        ASSERT_TRUE(m.ok) << m.output;
        mt::ModelLoader loader;
        ASSERT_TRUE(loader.load(m.path));
        if (w.promote) {
            loader.promote_small_f16_to_f32(loaded_model::k_promote_max_elems);
        }
        const mt::WhisperMel mel(loader);
        const mt::WhisperEncoder encoder(loader);
        const mt::AudioAdaptor adaptor(loader);
        for (const Input& in : inputs) {
            SCOPED_TRACE(std::string(w.name) + ", " + in.name);
            std::vector<float> chunk = in.samples;
            chunk.resize(w.chunk, 0.0f);
            std::vector<float> features, frames, rows;
            int n_mels = 0, n_frames = 0, T = 0, D = 0, N = 0, H = 0;
            mel.compute(chunk, features, n_mels, n_frames);
            encoder.encode(features, n_mels, n_frames, frames, T, D);
            ASSERT_EQ(T, w.frames);
            ASSERT_EQ(D, 64);
            adaptor.apply(frames, T, D, rows, N, H);
            ASSERT_EQ(N, w.frames / 4);
            ASSERT_EQ(H, 64);

            const std::string tag = fixtures::fixture_dir("encoder") + "/ref" + std::to_string(::getpid());
            fixtures::write_f32(tag + "_mel.f32", features);
            fixtures::write_f32(tag + "_frames.f32", frames);
            const std::string cmd = std::string("/usr/bin/python3 ") + quote(ENCODER_REFERENCE_PY) + " " +
                                    quote(GGUF_PY_DIR) + " " + quote(m.path) + " " + quote(tag + "_mel.f32") + " " +
                                    std::to_string(n_mels) + " " + std::to_string(n_frames) + " " +
                                    quote(tag + "_frames.f32") + " " + std::to_string(T) + " " +
                                    std::to_string(D) + " " + quote(tag + "_ref_frames.f32") + " " +
                                    quote(tag + "_ref_rows.f32");
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            const std::vector<float> want_frames = fixtures::read_f32(tag + "_ref_frames.f32");
            const std::vector<float> want_rows = fixtures::read_f32(tag + "_ref_rows.f32");
            for (const char* suffix : {"_mel.f32", "_frames.f32", "_ref_frames.f32", "_ref_rows.f32"}) {
                std::remove((tag + suffix).c_str());
            }
            ASSERT_EQ(want_frames.size(), frames.size());
            ASSERT_EQ(want_rows.size(), rows.size());

            const Diff f = compare(frames, want_frames);
            const Diff r = compare(rows, want_rows);
            std::printf("[ reference ] %s, %s: frames worst %.3g of max %.3g (%.2e), rows worst %.3g of max %.3g "
                        "(%.2e)\n",
                        w.name, in.name, f.worst, f.largest, f.worst / f.largest, r.worst, r.largest,
                        r.worst / r.largest);
            EXPECT_LE(f.worst, w.bound * f.largest) << "frame " << f.at / 64 << " channel " << f.at % 64;
            EXPECT_LE(r.worst, w.bound * r.largest) << "row " << r.at / 64 << " value " << r.at % 64;
        }
        fixture::remove_model(m);
    }
}

}  // namespace
