// Greedy generation on write_moss_model's tiny preset: the choice rule, where
// generation stops, and what a failure part-way returns.
#include "greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backend.h"
#include "decoder_models.h"
#include "embedding.h"
#include "model_fixture.h"
#include "qwen3_decoder.h"

namespace {

using decoder_models::OpenModel;

// Expects first index 0 as the running best, replaced only when a later logit is strictly greater.
// A NaN at index 0 therefore beats everything, and a NaN elsewhere never wins. An empty vector
// gives 0. A non-empty vector with no finite value gives -1, and an infinity does not count as
// finite.
TEST(GreedyArgmax, FirstOfTheLargestByStrictComparison) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> logits;
        int32_t best;
    };
    const Case cases[] = {
        {"plain maximum", {0.5f, -1.0f, 2.0f, 1.0f}, 2},
        {"tied maxima keep the lower id", {1.0f, 3.0f, 3.0f, 2.0f}, 1},
        {"NaN at index 0 wins", {nan, 5.0f, 6.0f}, 0},
        {"NaN elsewhere is never chosen", {0.1f, nan, 9.0f, nan}, 2},
        {"NaN after the maximum", {4.0f, nan, 1.0f}, 0},
        {"infinity", {1.0f, inf, inf}, 1},
        {"one logit", {-3.0f}, 0},
        {"no logits", {}, 0},
        {"no finite value: all NaN", {nan, nan, nan}, -1},
        {"no finite value: infinities and NaN", {inf, nan, -inf}, -1},
        {"no finite value: one NaN logit", {nan}, -1},
        {"one finite value among NaN", {nan, nan, -7.0f}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mt::detail::greedy_argmax(c.logits), c.best) << c.name;
    }
}

// Opens one model per suite and records a single free run with no end token. Every test checks its
// result as a prefix of that run.
class GreedyTest : public ::testing::Test {
protected:
    // The six prompt rows built in SetUpTestSuite.
    static constexpr int32_t k_seq = 6;
    static constexpr int32_t k_max_new = 12;

    static void SetUpTestSuite() {
        // Weights drawn large enough that the choice changes from step to step.
        model_ = new OpenModel("greedy_f32", "--type f32 --fill-scale 'qwen3.blk.*:3'");
        // On failure free_run_ stays empty, so SetUp's assertions fail every test instead of
        // crashing.
        if (!model_->ok) {
            return;
        }
        // 64 is the hidden width: the bad-argument logs below report H=64 for a loaded decoder.
        prompt_ = mt::fuse_embeds(model_->loader, {11, 12, 13, 14, 15, 16}, {}, 0, 64, -1);
        mt::Qwen3Decoder dec;
        // 6 + 12 + 16 = 34 cache positions, enough that the free run is never cut short by the
        // cache.
        if (dec.load(model_->loader, k_seq + k_max_new + 16)) {
            free_run_ = mt::greedy_generate(dec, model_->loader, prompt_, k_seq, k_max_new, -1);
        }
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    // Runs before each test, so a failed suite setup is reported on every test that depends on it.
    void SetUp() override {
        ASSERT_TRUE(model_->ok);
        ASSERT_EQ(free_run_.size(), static_cast<size_t>(k_max_new));
    }

    static inline OpenModel* model_ = nullptr;
    static inline std::vector<float> prompt_;
    static inline std::vector<int32_t> free_run_;  // eos -1: runs to the limit
};

TEST_F(GreedyTest, StopsAtTheEndTokenOrTheLimit) {
    const std::vector<int32_t>& r = free_run_;
    // The first position at which r[k] appears for the first time, past the first id.
    size_t k = 1;
    while (k < r.size() && std::find(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(k), r[k]) !=
                               r.begin() + static_cast<std::ptrdiff_t>(k)) {
        ++k;
    }
    ASSERT_LT(k, r.size()) << "the tiny model repeats one id";
    struct Case {
        const char* name;
        int32_t capacity;  // cache positions
        int32_t max_new;
        int32_t eos;
        size_t n_ids;         // a prefix of the free run
        int32_t n_past;       // positions the decoder holds afterwards
        std::vector<std::string> log;
        std::string failure;  // empty: a whole result
    };
    // 6 + 12 + 16 = 34, as in the suite setup.
    const int32_t roomy = k_seq + k_max_new + 16;
    // Prefill fills 6 positions and yields the first id; each later id costs one decode step, and
    // the final id is never decoded. So n ids leave n_past = 6 + n - 1. The last-step failure
    // cases follow from this: capacity 9 allows 3 steps, giving 4 ids before the fourth step
    // fails. Capacity 7 allows 1 step, giving 2 ids. Capacity 8 with max_new 3 needs exactly 2
    // steps and succeeds.
    const Case cases[] = {
        {"one new id makes no decoding step", roomy, 1, -1, 1, k_seq, {}, ""},
        {"the first choice is the end token", roomy, k_max_new, r[0], 1, k_seq, {}, ""},
        {"the end token part-way", roomy, k_max_new, r[k], k + 1, k_seq + static_cast<int32_t>(k), {}, ""},
        {"an end token that is no id runs to the limit", roomy, k_max_new, -1, k_max_new, k_seq + k_max_new - 1, {}, ""},
        {"the end token on the last allowed id", roomy, static_cast<int32_t>(k) + 1, r[k], k + 1,
         k_seq + static_cast<int32_t>(k), {}, ""},
        {"a cache too small ends with the ids so far", k_seq + 3, k_max_new, -1, 4, k_seq + 3,
         {"E Qwen3Decoder: sequence exceeds max_seq", "E greedy_generate: decode_one failed"},
         "decoder step failed after 4 tokens"},
        {"a cache full before the last step", k_seq + 1, 3, -1, 2, k_seq + 1,
         {"E Qwen3Decoder: sequence exceeds max_seq", "E greedy_generate: decode_one failed"},
         "decoder step failed after 2 tokens"},
        {"a cache just large enough", k_seq + 2, 3, -1, 3, k_seq + 2, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mt::Qwen3Decoder dec;
        // A fresh decoder per case, so n_past starts from zero every time.
        ASSERT_TRUE(dec.load(model_->loader, c.capacity));
        fixture::LogCapture log;
        // Starts with a non-empty value to show that a whole result overwrites the failure text
        // with an empty string.
        std::string failure = "left from before";
        const std::vector<int32_t> ids =
            mt::greedy_generate(dec, model_->loader, prompt_, k_seq, c.max_new, c.eos, &failure);
        // Each result must be a prefix of the free run, since generation on the same model and
        // prompt is deterministic.
        EXPECT_EQ(ids, std::vector<int32_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(c.n_ids)));
        EXPECT_EQ(dec.n_past, c.n_past);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(failure, c.failure);
    }
}

// Early ends that are not the decoder's own: the test hook's step budget, a
// stop request, and logits with nothing finite to choose from.
TEST_F(GreedyTest, EarlyEndsNameTheirReason) {
    const std::vector<int32_t>& r = free_run_;
    struct Case {
        const char* name;
        int32_t budget;  // -1: none
        bool stop;
        size_t n_ids;
        std::string failure;
    };
    // With a budget of b steps, the prefill id plus b steps give b + 1 ids before the failure. A
    // budget of 0 yields 1 id and the singular word "token". A budget of 12 never runs out,
    // because the run needs only 11 steps.
    const Case cases[] = {
        {"no budget", -1, false, k_max_new, ""},
        {"a budget of two steps", 2, false, 3, "decoder step failed after 3 tokens"},
        {"a budget of no step", 0, false, 1, "decoder step failed after 1 token"},
        {"a budget past the limit", k_max_new, false, k_max_new, ""},
        {"a stop before the prompt", -1, true, 0, "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mt::Qwen3Decoder dec;
        ASSERT_TRUE(dec.load(model_->loader, k_seq + k_max_new + 16));
        // The budget and the stop request are process-wide. They are reset right after the call so
        // later cases and tests start clean.
        mt::detail::set_step_budget_for_testing(c.budget);
        if (c.stop) {
            mt::request_stop();
        }
        std::string failure;
        const std::vector<int32_t> ids =
            mt::greedy_generate(dec, model_->loader, prompt_, k_seq, k_max_new, -1, &failure);
        mt::detail::set_step_budget_for_testing(-1);
        mt::clear_stop_request();
        EXPECT_EQ(ids, std::vector<int32_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(c.n_ids)));
        EXPECT_EQ(failure, c.failure);
    }
}

// A model whose every logit is NaN (its final norm scales by NaN) gives no id
// and says so, rather than id 0 at every step.
TEST(GreedyNaN, LogitsWithNoFiniteValueAreAFailure) {
    // Scaling the final norm by NaN makes every logit NaN, so the first choice already has nothing
    // finite to pick from.
    OpenModel m("greedy_nan", "--type f32 --fill-scale 'qwen3.output_norm.weight:nan'");
    ASSERT_TRUE(m.ok);
    const std::vector<float> prompt = mt::fuse_embeds(m.loader, {11, 12, 13}, {}, 0, 64, -1);
    mt::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(m.loader, 32));
    fixture::LogCapture log;
    std::string failure;
    // The first choice comes straight after prefill, so nothing is returned and the message counts
    // 0 tokens.
    EXPECT_TRUE(mt::greedy_generate(dec, m.loader, prompt, 3, 8, -1, &failure).empty());
    EXPECT_EQ(failure, "logits hold no finite value after 0 tokens");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E greedy_generate: logits hold no finite value after 0 tokens"});
}

TEST_F(GreedyTest, BadArgumentsAndAFailedPrefillGiveNothing) {
    struct Case {
        const char* name;
        bool load;
        int32_t seq;
        int32_t max_new;
        size_t embed_floats;
        std::vector<std::string> log;
    };
    // H=0 in the log shows an unloaded decoder reports no hidden width. The last row holds 64 rows
    // of 64 floats, which exceeds the 32-position cache.
    const Case cases[] = {
        {"no prompt rows", true, 0, 4, prompt_.size(), {"E greedy_generate: bad args (H=64 seq=0 max_new=4)"}},
        {"no new ids", true, k_seq, 0, prompt_.size(), {"E greedy_generate: bad args (H=64 seq=6 max_new=0)"}},
        {"decoder never loaded", false, k_seq, 4, prompt_.size(),
         {"E greedy_generate: bad args (H=0 seq=6 max_new=4)"}},
        {"fewer floats than the prompt rows", true, k_seq, 4, prompt_.size() - 1,
         {"E Qwen3Decoder: embeds too small", "E greedy_generate: prefill failed"}},
        {"more rows than the cache holds", true, 64, 4, 64 * 64,
         {"E Qwen3Decoder: sequence exceeds max_seq", "E greedy_generate: prefill failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mt::Qwen3Decoder dec;
        if (c.load) {
            ASSERT_TRUE(dec.load(model_->loader, 32));
        }
        // Copies the prompt, then truncates it or pads it with 0.25 to the case's float count.
        std::vector<float> embeds(prompt_.begin(), prompt_.end());
        embeds.resize(c.embed_floats, 0.25f);
        fixture::LogCapture log;
        EXPECT_TRUE(mt::greedy_generate(dec, model_->loader, embeds, c.seq, c.max_new, -1).empty());
        EXPECT_EQ(log.lines(), c.log);
    }
}

}  // namespace

namespace {

// A greedy step runs the lookup, the layers and the logits as one graph; it
// must give exactly what the three pieces give one after another.
TEST(GreedyStep, OneGraphEqualsLookupDecodeAndLogitsBitForBit) {
    // Repeats the check for each weight type the model writer can produce.
    for (const char* args : {"--type f32", "--type f16", "--type q8_0"}) {
        SCOPED_TRACE(args);
        // Skipping 7 characters drops "--type ", so the models are named greedy_step_f32,
        // greedy_step_f16 and greedy_step_q8_0.
        OpenModel m(std::string("greedy_step_") + (args + 7), args);
        ASSERT_TRUE(m.ok);
        const std::vector<float> prompt = mt::fuse_embeds(m.loader, {3, 1, 4, 1, 5}, {}, 0, 64, -1);
        // Two decoders on the same model: one runs the fused step, the other runs the three calls
        // one after another.
        mt::Qwen3Decoder one, pieces;
        ASSERT_TRUE(one.load(m.loader, 32));
        ASSERT_TRUE(pieces.load(m.loader, 32));
        std::vector<float> h1, h2;
        ASSERT_TRUE(one.prefill(prompt, 5, &h1));
        ASSERT_TRUE(pieces.prefill(prompt, 5, &h2));
        // Includes a repeated id (7) and id 0, so repeats and the lowest id go through both paths.
        for (int32_t token : {7, 0, 250, 7, 99}) {
            std::vector<float> fused;
            ASSERT_EQ(one.step(token, &fused), mt::Qwen3Decoder::StepResult::ok);
            const std::vector<float> logits =
                pieces.logits_from_hidden(pieces.decode_one(mt::embed_token(m.loader, token, 64)));
            ASSERT_FALSE(logits.empty());
            // Exact equality of the float vectors: the fused graph must match to the last bit.
            EXPECT_EQ(fused, logits) << "token " << token;
        }
        EXPECT_EQ(one.n_past, pieces.n_past);

        fixture::LogCapture log;
        // Starts non-empty so the test can show that a rejected token clears the output.
        std::vector<float> none{1.0f};
        // The vocabulary size is the embedding table's second dimension, so this id is one past
        // the last valid one.
        const int32_t vocab = static_cast<int32_t>(one.token_embd->ne[1]);
        EXPECT_EQ(one.step(vocab, &none), mt::Qwen3Decoder::StepResult::bad_token);
        EXPECT_EQ(one.step(-1, &none), mt::Qwen3Decoder::StepResult::bad_token);
        EXPECT_TRUE(none.empty());
        // Rejected tokens must not advance the cache position.
        EXPECT_EQ(one.n_past, pieces.n_past);
        const std::string range = "[0," + std::to_string(vocab) + ")";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"E embed_token: id " + std::to_string(vocab) +
                                                             " out of range " + range,
                                                         "E embed_token: id -1 out of range " + range}));
    }
}

}  // namespace
