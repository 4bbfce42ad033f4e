// Embedding lookup and fusion on write_moss_model's tiny preset: the fusion
// table, refusals that would otherwise end the process inside ggml, and the
// host path row for row against the backend's gather.
#include "embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "decoder_models.h"
#include "model_fixture.h"

namespace {

using decoder_models::OpenModel;

// Every table row, audio row and expected message here assumes this width, e.g. "token_embd hidden
// 64 != 32" and "127 audio floats do not hold n_audio=2 rows of 64".
constexpr int32_t k_H = 64;

// All tests in the suite share one model, opened once and deleted after the last test. Each test
// reads it and none changes it, so the order of tests does not matter.
class EmbeddingTest : public ::testing::Test {
protected:
    // Stored as F32, so the rows that row() returns are the exact values that fuse_embeds and
    // embed_token must copy, and EXPECT_EQ on float vectors can demand equality.
    static void SetUpTestSuite() { model_ = new OpenModel("embed_f32", "--type f32"); }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    // A failed open stops each test here, before table() would hand a null tensor to the lookups
    // below.
    void SetUp() override { ASSERT_TRUE(model_->ok); }

    static const mt::ModelLoader& loader() { return model_->loader; }
    static ggml_tensor* table() { return model_->loader.tensor("token_embd.weight"); }
    // ne[1] is the table's row count, one row per id, so valid ids are 0..vocab()-1 and vocab()
    // itself is the first out-of-range id.
    static int64_t vocab() { return table()->ne[1]; }
    // On a refused lookup, EXPECT records the failure and the empty result then mismatches
    // whatever row it is compared with, so a broken reference cannot pass silently.
    static std::vector<float> row(int32_t id) {
        std::vector<float> out;
        EXPECT_TRUE(mt::embed_rows_f32(table(), &id, 1, k_H, &out));
        return out;
    }

    static inline OpenModel* model_ = nullptr;
};

// The values count up from 100 across all rows, so each audio float is distinct. For example, row
// 1 starts at 100 + 64 = 164, and a swapped or shifted audio row would show.
std::vector<float> audio_rows(int n) {
    std::vector<float> v(static_cast<size_t>(n * k_H));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = 100.0f + static_cast<float>(i);
    }
    return v;
}

// Returns row `row` of a buffer of k_H-wide rows. The caller keeps (row + 1) * k_H within
// v.size(), because the iterators are not checked.
std::vector<float> slice(const std::vector<float>& v, size_t row) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(row * k_H),
                              v.begin() + static_cast<std::ptrdiff_t>((row + 1) * k_H));
}

TEST_F(EmbeddingTest, FusionPutsAudioRowsInPlaceOfTheAudioToken) {
    const int32_t A = loader().config.audio_token_id;
    struct Case {
        const char* name;
        std::vector<int32_t> ids;
        int n_audio;
        // Expected source of each output row: >= 0 a table id, -1 - b audio row b.
        std::vector<int> rows;
        std::string log;
    };
    // A shortfall of audio rows refuses the whole call, so rows is empty. A surplus uses the first
    // rows and logs a warning but still fills every position.
    const Case cases[] = {
        {"two audio rows for two positions", {5, A, A, 7}, 2, {5, -1, -2, 7}, ""},
        {"three audio rows for two positions", {5, A, A, 7}, 3, {5, -1, -2, 7},
         "W fuse_embeds: consumed 2 of 3 audio rows"},
        {"one audio row for two positions", {5, A, A, 7}, 1, {},
         "E fuse_embeds: more audio positions than audio rows (n_audio=1)"},
        {"no audio", {5, 6, 7}, 0, {5, 6, 7}, ""},
        {"no ids", {}, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::LogCapture log;
        const std::vector<float> audio = audio_rows(c.n_audio);
        const std::vector<float> got = mt::fuse_embeds(loader(), c.ids, audio, c.n_audio, k_H, A);
        // An empty rows list means the call must return no floats at all, not a partial prompt.
        ASSERT_EQ(got.size(), c.rows.size() * k_H);
        for (size_t k = 0; k < c.rows.size(); ++k) {
            const std::vector<float> want =
                c.rows[k] >= 0 ? row(c.rows[k]) : slice(audio, static_cast<size_t>(-1 - c.rows[k]));
            EXPECT_EQ(slice(got, k), want) << "row " << k;
        }
        // An empty expected log means nothing may be logged, warnings included.
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        }
    }
}

TEST_F(EmbeddingTest, RefusalsNameTheirCause) {
    const int32_t V = static_cast<int32_t>(vocab());
    const std::string v = std::to_string(V);
    struct Case {
        const char* name;
        std::vector<int32_t> ids;
        int n_audio;
        size_t audio_floats;
        int32_t hidden;
        int32_t audio_token;
        std::string log;
    };
    // In the audio-token case the token id equals V, so it is still range-checked against the
    // table rather than being taken as an audio slot. The last case gives 2 * 64 - 1 = 127 floats
    // for two 64-wide rows.
    const Case cases[] = {
        {"id past the table", {3, V, -1}, 0, 0, k_H, -1,
         "E fuse_embeds: input_ids[1]=" + v + " out of range [0," + v + ")"},
        {"negative id", {-1}, 0, 0, k_H, -1, "E fuse_embeds: input_ids[0]=-1 out of range [0," + v + ")"},
        {"audio token outside the table", {1, V}, 1, k_H, k_H, V,
         "E fuse_embeds: input_ids[1]=" + v + " out of range [0," + v + ")"},
        {"hidden 0", {1}, 0, 0, 0, -1, "E fuse_embeds: invalid hidden=0"},
        {"hidden not the table's", {1}, 0, 0, 32, -1, "E fuse_embeds: token_embd hidden 64 != 32"},
        {"audio rows shorter than n_audio rows", {1, 2}, 2, 2 * k_H - 1, k_H, 2,
         "E fuse_embeds: 127 audio floats do not hold n_audio=2 rows of 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::LogCapture log;
        // Every case is a refusal, so the audio contents never matter. Only their count does.
        const std::vector<float> audio(c.audio_floats, 1.0f);
        EXPECT_TRUE(mt::fuse_embeds(loader(), c.ids, audio, c.n_audio, c.hidden, c.audio_token).empty());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
    }
}

TEST_F(EmbeddingTest, EmbedTokenGivesOneRowOrRefuses) {
    const int32_t V = static_cast<int32_t>(vocab());
    // V - 1 is the last valid id, the upper edge of the range check.
    EXPECT_EQ(mt::embed_token(loader(), 9, k_H), row(9));
    EXPECT_EQ(mt::embed_token(loader(), V - 1, k_H), row(V - 1));
    struct Case {
        int32_t id;
        int32_t hidden;
        std::string log;  // empty: no line at all
    };
    const std::string v = std::to_string(V);
    // hidden 0 is refused without any log line, unlike the other refusals.
    const Case cases[] = {
        {1, 0, ""},
        {V, k_H, "E embed_token: id " + v + " out of range [0," + v + ")"},
        {-1, k_H, "E embed_token: id -1 out of range [0," + v + ")"},
        {1, 63, "E embed_token: token_embd hidden 64 != 63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        fixture::LogCapture log;
        EXPECT_TRUE(mt::embed_token(loader(), c.id, c.hidden).empty());
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        }
    }
}

TEST_F(EmbeddingTest, MissingTableIsNamed) {
    // The writer leaves the table out and the container still loads, so the refusal comes from the
    // lookups themselves. Each function logs its own line, in call order.
    OpenModel m("embed_no_table", "--drop-tensor token_embd.weight");
    ASSERT_TRUE(m.ok);
    fixture::LogCapture log;
    EXPECT_TRUE(mt::embed_token(m.loader, 1, k_H).empty());
    EXPECT_TRUE(mt::fuse_embeds(m.loader, {1}, {}, 0, k_H, -1).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E embed_token: missing token_embd.weight",
                                                       "E fuse_embeds: missing token_embd.weight"}));
}

// ggml stops the process on an id outside the table; the lookup refuses first.
TEST_F(EmbeddingTest, RowLookupRefusesWhatGgmlWouldAbortOn) {
    const int32_t V = static_cast<int32_t>(vocab());
    // The sentinel shows that a refused call leaves the output vector exactly as it was.
    std::vector<float> out = {42.0f};
    struct Case {
        std::vector<int32_t> ids;
        int32_t H;
        std::string log;
    };
    const std::string v = std::to_string(V);
    // Width k_H + 1 does not match the table's 64-value rows. The empty id list and H 0 are
    // refused with no line.
    const Case cases[] = {
        {{0, V}, k_H, "E embed_rows_f32: ids[1]=" + v + " out of range [0," + v + ")"},
        {{-5}, k_H, "E embed_rows_f32: ids[0]=-5 out of range [0," + v + ")"},
        {{0}, k_H + 1, "E embed_rows_f32: table rows hold 64 values in 1 x 1 blocks, expected 65 in one"},
        {{0}, 0, ""},
        {{}, k_H, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        fixture::LogCapture log;
        EXPECT_FALSE(mt::embed_rows_f32(table(), c.ids.data(), static_cast<int32_t>(c.ids.size()), c.H, &out));
        EXPECT_EQ(out, std::vector<float>{42.0f});
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        }
    }
    const int32_t zero = 0;
    // A null table, a null id pointer or a null output each give false.
    EXPECT_FALSE(mt::embed_rows_f32(nullptr, &zero, 1, k_H, &out));
    EXPECT_FALSE(mt::embed_rows_f32(table(), nullptr, 1, k_H, &out));
    EXPECT_FALSE(mt::embed_rows_f32(table(), &zero, 1, k_H, nullptr));
}

// Tables of a type without a conversion to float are refused before the
// gather: ggml's stops the process on 8- and 16-bit integers and would copy a
// 32-bit integer's bits as a float.
TEST(EmbeddingLookup, RefusesTablesOfIntegerTypes) {
    // no_alloc is true, so the context holds only the headers for up to 8 tensors.
    // allocate_ctx_tensors then places the three tables' data in one backend buffer.
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
    mt::GgmlCtxPtr ctx(ggml_init(params));
    const ggml_type types[] = {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32};
    for (ggml_type type : types) {
        // The tensors are created in the order of types, and the second loop relies on walking
        // them back in that same order. ASSERT_EQ on t->type checks this.
        ggml_new_tensor_2d(ctx.get(), type, k_H, 4);
    }
    ggml_backend_buffer_t buf = mt::allocate_ctx_tensors(ctx.get());
    ASSERT_NE(buf, nullptr);
    ggml_tensor* t = ggml_get_first_tensor(ctx.get());
    for (ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->type, type);
        fixture::LogCapture log;
        const int32_t id = 1;
        std::vector<float> out;
        EXPECT_FALSE(mt::embed_rows_f32(t, &id, 1, k_H, &out));
        // A refusal must not even resize the output.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{std::string("E embed_rows_f32: no to_float for type ") + ggml_type_name(type)});
        t = ggml_get_next_tensor(ctx.get(), t);
    }
    // The buffer is freed by hand, while GgmlCtxPtr releases the context when the test ends.
    ggml_backend_buffer_free(buf);
}

// The CPU backend runs the gather itself, so the host path is reached through
// its seam and must give the same rows, bit for bit, for every table type.
TEST(EmbeddingHostPath, MatchesTheBackendGatherForEveryTableType) {
    for (const char* type : {"f32", "f16", "q8_0"}) {
        SCOPED_TRACE(type);
        // Each type writes its own model, so the table's bytes differ per type while the ids and
        // width stay the same.
        OpenModel m(std::string("embed_host_") + type, std::string("--type ") + type);
        ASSERT_TRUE(m.ok);
        ggml_tensor* table = m.loader.tensor("token_embd.weight");
        ASSERT_NE(table, nullptr);
        const auto V = static_cast<int32_t>(table->ne[1]);
        // The ids cover both ends of the table, its middle and one repeated id (7 at positions 2
        // and 3).
        const std::vector<int32_t> ids = {0, V - 1, 7, 7, V / 2, 1};
        std::vector<float> backend_rows, host_rows;
        ASSERT_TRUE(mt::embed_rows_f32(table, ids.data(), static_cast<int32_t>(ids.size()), k_H, &backend_rows));
        ASSERT_TRUE(mt::detail::embed_rows_f32_host(table, ids.data(), static_cast<int32_t>(ids.size()), k_H,
                                                    &host_rows));
        ASSERT_EQ(host_rows.size(), ids.size() * k_H);
        // memcmp demands identical bits, so even a NaN payload or a sign of zero that differs
        // fails, which float equality would not catch.
        EXPECT_EQ(std::memcmp(host_rows.data(), backend_rows.data(), host_rows.size() * sizeof(float)), 0);
        // Rows are distinct, so a lookup that ignored the ids would show.
        EXPECT_NE(slice(host_rows, 0), slice(host_rows, 1));
        EXPECT_EQ(slice(host_rows, 2), slice(host_rows, 3));
    }
}

TEST(EmbeddingHostPath, RefusesTablesItCannotRead) {
    ggml_init_params params = {8 * ggml_tensor_overhead(), nullptr, true};
    mt::GgmlCtxPtr ctx(ggml_init(params));
    ggml_tensor* ints = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, k_H, 4);
    // `wide` has 72 floats per row, so a 64-wide view of it has rows 288 bytes apart instead of
    // 256.
    ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k_H + 8, 4);
    ggml_backend_buffer_t buf = mt::allocate_ctx_tensors(ctx.get());
    ASSERT_NE(buf, nullptr);
    // Rows of k_H values spaced k_H + 8 apart: not densely packed.
    ggml_tensor* sparse = ggml_view_2d(ctx.get(), wide, k_H, 4, wide->nb[1], 0);
    // This second context is never allocated, so `unbacked` has shape and type but no buffer
    // behind it.
    mt::GgmlCtxPtr bare(ggml_init(params));  // never allocated
    ggml_tensor* unbacked = ggml_new_tensor_2d(bare.get(), GGML_TYPE_F32, k_H, 4);
    struct Case {
        const ggml_tensor* table;
        const char* log;
    };
    const Case cases[] = {
        {ints, "E embed_rows_f32_host: no to_float for type i32"},
        {unbacked, "E embed_rows_f32_host: token_embd has no buffer"},
        {sparse, "E embed_rows_f32_host: token_embd rows are not dense"},
    };
    const int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        fixture::LogCapture log;
        std::vector<float> out;
        // Each unreadable table gives false and exactly one line naming its cause.
        EXPECT_FALSE(mt::detail::embed_rows_f32_host(c.table, &id, 1, k_H, &out));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
    }
    ggml_backend_buffer_free(buf);
}

}  // namespace
