// Chunked audio encoding: token counts for recordings of every length, which
// encoder frames each chunk keeps, and the failures the caller sees. Models
// that do not fit are refused in child processes (encoder_fuzz_test).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_adaptor.h"
#include "audio_encoder.h"
#include "loaded_model.h"
#include "mel.h"
#include "whisper_encoder.h"

namespace {

using loaded_model::load;

struct Result {
    std::vector<float> rows;
    int n_tokens = -1;
};

Result run(const mt::ModelLoader& loader, const std::vector<float>& samples, int hidden = 64) {
    Result r;
    r.rows = mt::AudioEncoder(loader).encode(samples, r.n_tokens, hidden);
    return r;
}

// The token count is the sum over chunks of ceil(valid / 1280); every chunk,
// the last included, is encoded as a full window.
TEST(AudioEncoder, TokenCountsFollowTheChunks) {
    // The chunk arithmetic does not depend on the blocks: without them each
    // chunk costs little more than its front end.
    auto tiny = load("tiny", "--audio-layers 0");                      // 2 s chunks: 25 tokens, 100 frames
    auto thirty = load("thirty", "--audio-layers 0 --n-samples 480000");  // 30 s: 375 tokens, 1500 frames
    ASSERT_NE(tiny, nullptr);
    ASSERT_NE(thirty, nullptr);
    struct Case {
        const mt::ModelLoader* model;
        size_t samples;
        int tokens;
    };
    const Case cases[] = {
        {tiny.get(), 1, 1},         {tiny.get(), 1280, 1},      {tiny.get(), 1281, 2},
        {tiny.get(), 32000, 25},    {tiny.get(), 32001, 26},    {tiny.get(), 480000, 375},
        {tiny.get(), 480001, 376},  {tiny.get(), 960000, 750},  {thirty.get(), 1, 1},
        {thirty.get(), 1281, 2},    {thirty.get(), 480000, 375}, {thirty.get(), 480001, 376},
        {thirty.get(), 960000, 750},
    };
    fixture::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, chunk " +
                     std::to_string(c.model->config.feat_n_samples));
        const Result r = run(*c.model, std::vector<float>(c.samples, 0.01f));
        EXPECT_EQ(r.n_tokens, c.tokens);
        EXPECT_EQ(r.rows.size(), static_cast<size_t>(c.tokens) * 64);
    }
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Each chunk keeps its first frames; a token never straddles two chunks.
TEST(AudioEncoder, KeepsTheFramesOfRealAudioChunkByChunk) {
    auto loader = load("tiny", "");
    ASSERT_NE(loader, nullptr);
    const mt::WhisperMel mel(*loader);
    const mt::WhisperEncoder encoder(*loader);
    const mt::AudioAdaptor adaptor(*loader);
    // Rows of the adaptor over the first `keep` frames of one zero-filled chunk.
    auto chunk_rows = [&](std::vector<float> chunk, int keep) {
        chunk.resize(32000, 0.0f);
        std::vector<float> features, frames, rows;
        int n_mels = 0, n_frames = 0, T = 0, D = 0, N = 0, H = 0;
        mel.compute(chunk, features, n_mels, n_frames);
        encoder.encode(features, n_mels, n_frames, frames, T, D);
        frames.resize(static_cast<size_t>(keep) * 64);
        adaptor.apply(frames, keep, 64, rows, N, H);
        return rows;
    };
    const std::vector<float> speech = loaded_model::speech(32001, 8000);

    const Result two = run(*loader, std::vector<float>(speech.begin(), speech.begin() + 1281));
    ASSERT_EQ(two.n_tokens, 2);
    const std::vector<float> want_two = chunk_rows(std::vector<float>(speech.begin(), speech.begin() + 1281), 8);
    const Result both = run(*loader, speech);
    ASSERT_EQ(both.n_tokens, 26);
    const std::vector<float> want_first = chunk_rows(std::vector<float>(speech.begin(), speech.end() - 1), 100);
    const std::vector<float> want_last = chunk_rows({speech.back()}, 4);
    for (size_t i = 0; i < want_two.size(); ++i) {
        ASSERT_NEAR(two.rows[i], want_two[i], 1e-5) << i;
    }
    for (size_t i = 0; i < want_first.size(); ++i) {
        ASSERT_NEAR(both.rows[i], want_first[i], 1e-5) << i;
    }
    for (size_t i = 0; i < want_last.size(); ++i) {
        ASSERT_NEAR(both.rows[want_first.size() + i], want_last[i], 1e-5) << i;
    }
}

TEST(AudioEncoder, FailuresGiveNoRows) {
    auto tiny = load("tiny", "");
    auto broken_adaptor = load("no_fc2", "--drop-tensor adaptor.fc2.w");
    auto broken_encoder = load("no_conv2", "--drop-tensor enc.conv2.w");
    ASSERT_NE(tiny, nullptr);
    ASSERT_NE(broken_adaptor, nullptr);
    ASSERT_NE(broken_encoder, nullptr);
    struct Case {
        const char* name;
        const mt::ModelLoader* model;
        size_t samples;
        int hidden;
        int tokens;
        std::vector<std::string> lines;  // in order, after the constructors' own lines
    };
    const Case cases[] = {
        {"no samples", tiny.get(), 0, 64, 0, {"E AudioEncoder: empty input samples"}},
        {"other width", tiny.get(), 2000, 32, 0, {"E AudioEncoder: adaptor H=64 != expected hidden=32"}},
        {"width unchecked", tiny.get(), 2000, 0, 2, {}},
        {"encoder fails", broken_encoder.get(), 2000, 64, 0,
         {"E whisper_encoder: cannot encode without tensor 'enc.conv2.w'", "E AudioEncoder: trim 8 > eT=0"}},
        {"adaptor fails", broken_adaptor.get(), 2000, 64, 0,
         {"E audio_adaptor: cannot apply without tensor 'adaptor.fc2.w'",
          "W AudioEncoder: adaptor N=0 != Sum(token_len)=2", "E AudioEncoder: adaptor H=0 != expected hidden=64"}},
        {"adaptor fails, width unchecked", broken_adaptor.get(), 2000, 0, 0,
         {"E audio_adaptor: cannot apply without tensor 'adaptor.fc2.w'",
          "W AudioEncoder: adaptor N=0 != Sum(token_len)=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::LogCapture log;
        const Result r = run(*c.model, std::vector<float>(c.samples, 0.01f), c.hidden);
        EXPECT_EQ(r.n_tokens, c.tokens);
        EXPECT_EQ(r.rows.size(), static_cast<size_t>(c.tokens) * 64);
        std::vector<std::string> got;
        for (const std::string& l : log.lines()) {
            if (l.find("missing tensor") == std::string::npos) {
                got.push_back(l);
            }
        }
        EXPECT_EQ(got, c.lines);
    }
}

}  // namespace
