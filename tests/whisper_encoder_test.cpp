// The audio encoder on real models from our writer: frame counts through the
// stem, the missing-tensor lines and the failure result. Refusals of models
// that do not fit run in child processes (encoder_fuzz_test); the values are
// checked against numpy in encoder_reference_test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loaded_model.h"
#include "mel.h"
#include "whisper_encoder.h"

namespace {

using loaded_model::load;

struct Encoded {
    std::vector<float> out;
    int T = -1;
    int D = -1;
};

Encoded encode(const mt::ModelLoader& loader, const std::vector<float>& samples) {
    const mt::WhisperMel mel(loader);
    std::vector<float> features;
    int n_mels = 0, n_frames = 0;
    mel.compute(samples, features, n_mels, n_frames);
    Encoded e;
    e.out.assign(5, 1.0f);  // a previous result, replaced
    mt::WhisperEncoder(loader).encode(features, n_mels, n_frames, e.out, e.T, e.D);
    return e;
}

TEST(WhisperEncoder, FramesFollowTheStem) {
    struct Case {
        const char* name;
        const char* args;
        size_t samples;
        int T;
    };
    const Case cases[] = {
        {"tiny", "", 32000, 100},                         // 200 mel frames, halved by the second conv
        {"thirty_seconds", "--n-samples 480000 --audio-layers 1", 480000, 1500},  // 3000 mel frames, the default chunk
        {"no_layers", "--audio-layers 0", 32000, 100},   // stem, positions and final norm only
        {"wide_kernel", "--tensor-shape enc.conv1.w:4x80x64 --tensor-shape enc.pos_embd:64x101", 32000, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loader = load(c.name, c.args);
        ASSERT_NE(loader, nullptr);
        const Encoded e = encode(*loader, loaded_model::speech(c.samples));
        EXPECT_EQ(e.T, c.T);
        EXPECT_EQ(e.D, 64);
        ASSERT_EQ(e.out.size(), static_cast<size_t>(c.T) * 64);
        // The final LayerNorm leaves each frame with about zero mean and unit spread.
        double mean = 0.0;
        for (int d = 0; d < 64; ++d) {
            ASSERT_TRUE(std::isfinite(e.out[static_cast<size_t>(d)]));
            mean += e.out[static_cast<size_t>(d)];
        }
        EXPECT_NEAR(mean / 64.0, 0.0, 0.1);
    }
}

TEST(WhisperEncoder, MissingOptionalBiasesAreLoggedEachConstructionAndLeftOut) {
    auto with = load("biases", "");
    auto without = load("no_biases", "--biases off");
    ASSERT_NE(with, nullptr);
    ASSERT_NE(without, nullptr);
    fixture::LogCapture log;
    const mt::WhisperEncoder first(*without);
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
        for (const char* s : {"attn_q.b", "attn_v.b", "attn_out.b", "ffn_1.b", "ffn_2.b"}) {
            want.push_back("E whisper_encoder: missing tensor 'enc.blk." + std::to_string(i) + "." + s + "'");
        }
    }
    EXPECT_EQ(log.lines(), want);
    log.clear();
    const mt::WhisperEncoder second(*without);
    EXPECT_EQ(log.lines(), want);
    log.clear();

    const std::vector<float> samples = loaded_model::speech(32000);
    const Encoded a = encode(*without, samples);
    const Encoded b = encode(*with, samples);
    EXPECT_EQ(a.T, 100);
    EXPECT_EQ(a.out.size(), 6400u);
    EXPECT_EQ(a.out.size(), b.out.size());
    EXPECT_NE(a.out, b.out);
}

TEST(WhisperEncoder, MissingRequiredTensorGivesTheFailureResult) {
    auto loader = load("no_ffn2", "--drop-tensor enc.blk.1.ffn_2.w");
    ASSERT_NE(loader, nullptr);
    fixture::LogCapture log;
    const Encoded e = encode(*loader, loaded_model::speech(32000));
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(e.T, 0);
    EXPECT_EQ(e.D, 0);
    EXPECT_TRUE(log.contains("E whisper_encoder: missing tensor 'enc.blk.1.ffn_2.w'")) << log.joined();
    EXPECT_TRUE(log.contains("E whisper_encoder: cannot encode without tensor 'enc.blk.1.ffn_2.w'")) << log.joined();
}

}  // namespace
