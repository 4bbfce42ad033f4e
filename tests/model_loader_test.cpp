/*
 * Tests mt::ModelLoader against small model files written by fixture::write_model from option
 * strings, each test loading a file and checking its tensors, metadata and log lines through
 * LogCapture before removing the file with fixture::remove_model. Tensor contents are checked byte
 * for byte by reading each tensor back from the backend and comparing it with the raw file bytes
 * at the offset the fixture reports. Broken files must give false with an exact error line. After
 * a load that parsed a header, a later load on the same loader is refused.
 * promote_small_f16_to_f32 runs only after load and moves qualifying f16 tensors into
 * promoted_buffer while the f16 originals stay reachable through meta_ctx. The getter tests fix
 * which stored value types each getter accepts and what it returns for every other type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "backend.h"
#include "model_fixture.h"
#include "model_loader.h"

namespace {

using fixture::LogCapture;
using fixture::Model;

// Reads up to n bytes from offset, then shrinks the vector to what was actually read (gcount), so
// a file shorter than the tensor's claimed range gives a shorter vector and the byte comparison
// fails instead of matching trailing zeros; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, uint64_t n) {
    std::vector<uint8_t> out(n);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// Copies ggml_nbytes(t) bytes out through ggml_backend_tensor_get, so the comparison sees what the
// backend holds whichever backend owns the buffer.
std::vector<uint8_t> backend_bytes(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Every variant the writer offers loads whole: each tensor in the weights buffer with
// exactly the bytes the file holds at its offset. The last variant carries a tensor of
// 160 MB, an odd multiple of nothing, so that the read is split into many pieces
// shared among threads, the last piece a partial one.
TEST(ModelLoader, TinyModelsPutEveryTensorOnTheBackendByteForByte) {
    // The last extra tensor is 1000 × 40007 f32 elements, 40,007,000 × 4 = 160,028,000 bytes.
    const char* const variants[] = {"--type f16", "--type f32 --biases off", "--type q8_0 --mel-transposed",
                                    "--type f16 --vector-type f32 --seed 7",
                                    "--type f16 --extra-tensor wide:f32:1000x40007"};
    int i = 0;
    for (const char* args : variants) {
        SCOPED_TRACE(args);
        // The counter gives each variant its own file name.
        const Model m = fixture::write_model("tiny_variant_" + std::to_string(i++), args);
        ASSERT_TRUE(m.ok) << m.output;
        LogCapture log;
        mt::ModelLoader loader;
        ASSERT_TRUE(loader.load(m.path)) << log.joined();
        // The expected line is built from the fixture's own tensor and key counts plus
        // mt::backend_name(), so any change to the load summary format breaks every variant.
        EXPECT_TRUE(log.contains("I loaded " + m.path + ": " + std::to_string(m.tensors.size()) + " tensors, " +
                                 std::to_string(m.keys.size()) + " kv (backend=" + mt::backend_name() + ")"))
            << log.joined();

        // tensor_names must list the tensors in the same order as the fixture's list, which is why
        // entry k is compared by index.
        ASSERT_EQ(loader.tensor_names.size(), m.tensors.size());
        for (size_t k = 0; k < m.tensors.size(); ++k) {
            const fixture::TensorEntry& e = m.tensors[k];
            EXPECT_EQ(loader.tensor_names[k], e.name);
            const ggml_tensor* t = loader.tensor(e.name);
            ASSERT_NE(t, nullptr) << e.name;
            EXPECT_TRUE(loader.has(e.name));
            EXPECT_STREQ(ggml_type_name(t->type), e.type.c_str()) << e.name;
            // Before promotion every loaded tensor must sit in the single weights_buffer.
            ASSERT_EQ(t->buffer, loader.weights_buffer) << e.name;
            ASSERT_EQ(ggml_nbytes(t), e.nbytes) << e.name;
            EXPECT_EQ(backend_bytes(t), file_bytes(m.path, e.offset, e.nbytes)) << e.name;
        }
        // A name absent from the file gives nullptr, not a failure.
        EXPECT_EQ(loader.tensor("enc.blk.99.attn_q.w"), nullptr);
        // Tensor lookups never fall through to metadata keys.
        EXPECT_FALSE(loader.has("mtd.text.hidden"));
        // mtd.text.hidden is a metadata key in these files, so a non-null result here would mean
        // tensor lookup also searches keys.
        EXPECT_EQ(loader.tensor("mtd.text.hidden"), nullptr);
        fixture::remove_model(m);
    }
}

TEST(ModelLoader, FileWithoutTensorsLoadsMetadataOnly) {
    // --drop-tensor '*' removes every tensor while keeping all keys, and --text-hidden 96 gives a
    // value that config can only have taken from this file.
    const Model m = fixture::write_model("no_tensors", "--drop-tensor '*' --text-hidden 96");
    ASSERT_TRUE(m.ok) << m.output;
    ASSERT_TRUE(m.tensors.empty());
    LogCapture log;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    EXPECT_TRUE(log.contains("I loaded " + m.path + ": 0 tensors, " + std::to_string(m.keys.size()) +
                             " kv (no tensor data)"))
        << log.joined();
    // With no tensor data no backend buffer is allocated, so weights_buffer stays null.
    EXPECT_EQ(loader.weights_buffer, nullptr);
    EXPECT_TRUE(loader.tensors.empty());
    EXPECT_EQ(loader.tensor("mel_filters"), nullptr);
    EXPECT_EQ(loader.config.text_hidden, 96);
    // Nothing to promote: no context, no buffer, no message.
    log.clear();
    // A threshold this large would qualify any small f16 tensor, so an empty result shows the
    // no-tensor path is a no-op.
    loader.promote_small_f16_to_f32(65536);
    EXPECT_EQ(loader.promoted_ctx, nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    fixture::remove_model(m);
}

TEST(ModelLoader, SecondLoadIsRefusedAndChangesNothing) {
    const Model a = fixture::write_model("second_a");
    const Model b = fixture::write_model("second_b", "--text-hidden 96");
    ASSERT_TRUE(a.ok && b.ok) << a.output << b.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(a.path));
    // The parsed context pointer is kept to show the refused second load neither replaces nor
    // frees it.
    const gguf_context* gguf_before = loader.gguf_ctx;
    const size_t n_before = loader.tensors.size();
    LogCapture log;
    EXPECT_FALSE(loader.load(b.path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E ModelLoader::load called twice"});
    EXPECT_EQ(loader.gguf_ctx, gguf_before);
    EXPECT_EQ(loader.tensors.size(), n_before);
    // File a gives 64 and file b was written with 96, so 64 shows none of b's metadata was read.
    EXPECT_EQ(loader.config.text_hidden, 64);
    fixture::remove_model(a);
    fixture::remove_model(b);
}

TEST(ModelLoader, MissingPathThenValidFileOnTheSameContainer) {
    const Model m = fixture::write_model("after_missing");
    ASSERT_TRUE(m.ok) << m.output;
    // A path inside the temporary folder that is never created.
    const std::string missing = fixture::temp_path("does_not_exist");
    LogCapture log;
    mt::ModelLoader loader;
    EXPECT_FALSE(loader.load(missing));
    EXPECT_TRUE(log.contains("E ModelLoader: gguf_init_from_file failed for " + missing)) << log.joined();
    EXPECT_EQ(loader.gguf_ctx, nullptr);
    EXPECT_EQ(loader.meta_ctx, nullptr);
    EXPECT_EQ(loader.config.text_hidden, 0);  // defaults come only with a parsed file
    // The failed parse left gguf_ctx null, so the twice-called guard does not trip and the same
    // loader accepts a real file.
    EXPECT_TRUE(loader.load(m.path)) << log.joined();
    EXPECT_EQ(loader.tensors.size(), m.tensors.size());
    EXPECT_EQ(loader.config.text_hidden, 64);
    fixture::remove_model(m);
}

// Files broken on purpose: each must be refused with its error line, never abort.
TEST(ModelLoader, BrokenFilesAreRefusedWithTheirErrorLine) {
    struct Case {
        const char* name;
        const char* args;
        // Only the first "%s" and the first "%t" are replaced, by the two finds below.
        const char* expected;  // error line; "%s" is the path, "%t" the tensor the cut lands in
    };
    const Case cases[] = {
        {"bad_magic", "--bad-magic", "E ModelLoader: gguf_init_from_file failed for %s"},
        {"cut_in_header", "--truncate 100", "E ModelLoader: gguf_init_from_file failed for %s"},
        {"cut_at_data_start", "--truncate-at-data 0", "E ModelLoader: read failed for tensor %t"},
        {"cut_mid_data", "--truncate-at-data 0.5", "E ModelLoader: read failed for tensor %t"},
        {"cut_near_end", "--truncate-at-data 0.999", "E ModelLoader: read failed for tensor %t"},
        {"unbacked_tail", "--unbacked-tensor ghost:f32:64x64", "E ModelLoader: read failed for tensor ghost"},
        // Claims of 4 GiB and 4 TiB in a file of under 1 MiB: refused before the
        // backend buffer is sized for them.
        {"claim_past_end", "--unbacked-tensor claimed:f32:1024x1048576", "E ModelLoader: read failed for tensor claimed"},
        {"huge_claim_past_end", "--unbacked-tensor huge:f32:1048576x1048576",
         "E ModelLoader: read failed for tensor huge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = fixture::write_model(c.name, c.args);
        ASSERT_TRUE(m.ok) << m.output;
        std::string expected = c.expected;
        if (const size_t p = expected.find("%s"); p != std::string::npos) {
            expected.replace(p, 2, m.path);
        }
        if (const size_t p = expected.find("%t"); p != std::string::npos) {
            // If the fixture reported no cut tensor, the expected line would shrink to "read
            // failed for tensor " and could match any tensor, so the empty name is rejected first.
            ASSERT_FALSE(m.cut_tensor.empty()) << m.output;
            expected.replace(p, 2, m.cut_tensor);
        }
        LogCapture log;
        mt::ModelLoader loader;
        EXPECT_FALSE(loader.load(m.path));
        EXPECT_TRUE(log.contains(expected)) << log.joined();
        // Whatever failed, a further load on this container is refused or starts clean.
        log.clear();
        // Recorded before the second attempt. If the header was parsed, the retry must be refused
        // by the twice-called guard. Otherwise the retry parses the same broken file again, so
        // only its false result is checked.
        const bool parsed = loader.gguf_ctx != nullptr;
        EXPECT_FALSE(loader.load(m.path));
        if (parsed) {
            EXPECT_TRUE(log.contains("E ModelLoader::load called twice")) << log.joined();
        }
        fixture::remove_model(m);
    }
}

TEST(ModelLoader, PromotionThresholdIsInclusiveAndCopiesConvertedValues) {
    // at_limit is 256 × 256 = 65536 elements, exactly the threshold, so it is promoted. over_limit
    // at 65537 is not. The f32, q8_0 and i32 extras are never candidates. The two promoted tensors
    // hold 65536 + 15 = 65551 values, which as f32 is 262,204 bytes, the "0.3 MB" in the log line.
    const Model m = fixture::write_model(
        "promotion", "--type f32 --extra-tensor at_limit:f16:256x256 --extra-tensor over_limit:f16:65537 "
                     "--extra-tensor small_f32:f32:16 --extra-tensor small_q8:q8_0:64 --extra-tensor small_i32:i32:8 "
                     "--extra-tensor small_f16:f16:3x5");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    const ggml_tensor* at_limit_src = loader.tensor("at_limit");
    const ggml_tensor* small_src = loader.tensor("small_f16");
    ASSERT_NE(at_limit_src, nullptr);
    ASSERT_NE(small_src, nullptr);
    // The f16 bytes are taken before promotion, because afterwards tensor() hands out the f32
    // copies.
    const std::vector<uint8_t> at_limit_half = backend_bytes(at_limit_src);
    const std::vector<uint8_t> small_half = backend_bytes(small_src);

    LogCapture log;
    loader.promote_small_f16_to_f32(65536);
    EXPECT_TRUE(log.contains("I promoted 2 small f16 tensors to f32 (threshold 65536 elems, 0.3 MB)")) << log.joined();

    struct Expect {
        const char* name;
        ggml_type type;
        bool promoted;
    };
    const Expect expects[] = {
        {"at_limit", GGML_TYPE_F32, true},      {"small_f16", GGML_TYPE_F32, true},
        {"over_limit", GGML_TYPE_F16, false},   {"small_f32", GGML_TYPE_F32, false},
        {"small_q8", GGML_TYPE_Q8_0, false},    {"small_i32", GGML_TYPE_I32, false},
        {"enc.ln_post.w", GGML_TYPE_F32, false},
    };
    for (const Expect& e : expects) {
        const ggml_tensor* t = loader.tensor(e.name);
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->type, e.type) << e.name;
        // Promoted tensors must live in promoted_buffer and keep their names; all others stay in
        // weights_buffer.
        EXPECT_EQ(t->buffer, e.promoted ? loader.promoted_buffer : loader.weights_buffer) << e.name;
        EXPECT_STREQ(t->name, e.name);
    }

    // Same shape, values exactly the half-precision data widened.
    const std::pair<const char*, const std::vector<uint8_t>*> copies[] = {{"at_limit", &at_limit_half},
                                                                         {"small_f16", &small_half}};
    for (const auto& [name, half] : copies) {
        const ggml_tensor* t = loader.tensor(name);
        // meta_ctx still holds the f16 original under the same name, so it supplies the shape to
        // compare against.
        const ggml_tensor* src = ggml_get_tensor(loader.meta_ctx, name);
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src->type, GGML_TYPE_F16);  // the original stays in the weights buffer
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            EXPECT_EQ(t->ne[d], src->ne[d]) << name;
        }
        EXPECT_EQ(ggml_n_dims(t), ggml_n_dims(src)) << name;
        std::vector<float> got;
        ASSERT_TRUE(mt::read_tensor_f32(t, &got));
        // Each f16 element is two bytes, so the f32 copy must have exactly half as many elements
        // as the snapshot has bytes.
        ASSERT_EQ(got.size() * 2, half->size());
        for (size_t i = 0; i < got.size(); ++i) {
            ggml_fp16_t h;
            std::memcpy(&h, half->data() + 2 * i, 2);
            // Every f16 value is exactly representable as f32, so exact equality is required, not
            // a tolerance.
            ASSERT_EQ(got[i], ggml_fp16_to_fp32(h)) << name << "[" << i << "]";
        }
    }
    // The name list keeps the file's order and is not touched.
    EXPECT_EQ(loader.tensor_names.size(), m.tensors.size());

    // A second run leaves the copies that lookups already hand out where they are.
    const ggml_tensor* copy_before = loader.tensor("at_limit");
    // The second run must log nothing and keep both the copy that tensor() returns and
    // promoted_buffer unchanged, so pointers handed out earlier stay valid.
    const ggml_backend_buffer_t buffer_before = loader.promoted_buffer;
    log.clear();
    loader.promote_small_f16_to_f32(65536);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(loader.tensor("at_limit"), copy_before);
    EXPECT_EQ(loader.promoted_buffer, buffer_before);
    fixture::remove_model(m);
}

TEST(ModelLoader, NoSmallF16TensorsMeansNoPromotion) {
    // --type f32 leaves no f16 tensor, so promotion must create neither a context nor a buffer.
    const Model m = fixture::write_model("all_f32", "--type f32");
    ASSERT_TRUE(m.ok) << m.output;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    LogCapture log;
    loader.promote_small_f16_to_f32(65536);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(loader.promoted_ctx, nullptr);
    EXPECT_EQ(loader.promoted_buffer, nullptr);
    fixture::remove_model(m);
}

// The getters accept exactly the value types of their table and answer the default otherwise.
TEST(ModelLoader, GetterTypeRules) {
    // Every kind of key but no tensors. t.empty stores an empty string and t.arr_empty an empty
    // i32 array.
    const Model m = fixture::write_model(
        "getters",
        "--drop-tensor '*' --extra-key t.u32max:u32:4294967295 --extra-key t.i32neg:i32:-1 "
        "--extra-key t.i32:i32:-7 --extra-key t.u64:u64:18446744073709551615 --extra-key t.i64:i64:-5000000000 "
        "--extra-key t.u8:u8:7 --extra-key t.i16:i16:-3 --extra-key t.f32:f32:1.5 --extra-key t.f64:f64:0.1 "
        "--extra-key t.bool:bool:true --extra-key t.str:str:hello --extra-key t.empty:str: "
        "--extra-key t.arr_u32:arr_u32:4294967295,2 --extra-key t.arr_i32:arr_i32:-1,0,1 "
        "--extra-key t.arr_i64:arr_i64:1,2 --extra-key t.arr_f32:arr_f32:0.5,-2 --extra-key t.arr_f64:arr_f64:0.5 "
        "--extra-key t.arr_str:arr_str:a,,c --extra-key t.arr_empty:arr_i32:");
    ASSERT_TRUE(m.ok) << m.output;
    LogCapture log;
    mt::ModelLoader loader;
    ASSERT_TRUE(loader.load(m.path));
    log.clear();

    struct IntCase {
        const char* key;
        uint32_t u32;
        int32_t i32;
        int64_t i64;
    };
    // The defaults differ from every stored value, so a returned default cannot be mistaken for a
    // read.
    const uint32_t du = 11;
    const int32_t di = -11;
    const int64_t dl = -111;
    // An i32 or u32 key is accepted by all three integer getters as the same 32 bits: 4294967295
    // reads as i32 -1, and -7 through get_u32 is 4294967289. get_i64 widens u32 with zeros and i32
    // with its sign. u64 and i64 keys are read only by get_i64. u8, i16, float, bool, string,
    // array and absent keys all give the defaults.
    const IntCase ints[] = {
        {"t.u32max", 4294967295u, -1, 4294967295LL},
        {"t.i32neg", 4294967295u, -1, -1},
        {"t.i32", static_cast<uint32_t>(-7), -7, -7},
        {"t.u64", du, di, -1},  // UINT64 only through get_i64, bits as stored
        {"t.i64", du, di, -5000000000LL},
        {"t.u8", du, di, dl},
        {"t.i16", du, di, dl},
        {"t.f32", du, di, dl},
        {"t.bool", du, di, dl},
        {"t.str", du, di, dl},
        {"t.arr_i32", du, di, dl},
        {"t.absent", du, di, dl},
    };
    for (const IntCase& c : ints) {
        EXPECT_EQ(loader.get_u32(c.key, du), c.u32) << c.key;
        EXPECT_EQ(loader.get_i32(c.key, di), c.i32) << c.key;
        EXPECT_EQ(loader.get_i64(c.key, dl), c.i64) << c.key;
    }

    EXPECT_EQ(loader.get_f32("t.f32", 9.0f), 1.5f);
    // The stored double 0.1 must come back equal to the float literal 0.1f.
    EXPECT_EQ(loader.get_f32("t.f64", 9.0f), 0.1f);  // narrowed to the nearest float
    EXPECT_EQ(loader.get_f32("t.i32", 9.0f), 9.0f);
    EXPECT_EQ(loader.get_f32("t.absent", 9.0f), 9.0f);

    EXPECT_TRUE(loader.get_bool("t.bool", false));
    EXPECT_FALSE(loader.get_bool("t.u32max", false));  // an integer is not a flag
    // A u8 holding 7 also gives the default false.
    EXPECT_FALSE(loader.get_bool("t.u8", false));

    EXPECT_EQ(loader.get_str("t.str", "d"), "hello");
    EXPECT_EQ(loader.get_str("t.empty", "d"), "");
    // A string array is not a string, so the default comes back.
    EXPECT_EQ(loader.get_str("t.arr_str", "d"), "d");
    EXPECT_EQ(loader.get_str("t.absent", "d"), "d");

    // u32 array elements are reinterpreted as i32, so 4294967295 becomes -1.
    EXPECT_EQ(loader.get_i32_array("t.arr_u32"), (std::vector<int32_t>{-1, 2}));
    EXPECT_EQ(loader.get_i32_array("t.arr_i32"), (std::vector<int32_t>{-1, 0, 1}));
    // i64 and f32 arrays and a scalar i32 give an empty vector. So does an empty i32 array, which
    // leaves an empty result ambiguous between "wrong type" and "no elements".
    EXPECT_TRUE(loader.get_i32_array("t.arr_i64").empty());
    EXPECT_TRUE(loader.get_i32_array("t.arr_f32").empty());
    EXPECT_TRUE(loader.get_i32_array("t.i32").empty());
    EXPECT_TRUE(loader.get_i32_array("t.arr_empty").empty());

    EXPECT_EQ(loader.get_f32_array("t.arr_f32"), (std::vector<float>{0.5f, -2.0f}));
    // f64 arrays are not narrowed as the scalar getter narrows f64, so this result is empty.
    EXPECT_TRUE(loader.get_f32_array("t.arr_f64").empty());
    EXPECT_TRUE(loader.get_f32_array("t.arr_i32").empty());

    EXPECT_EQ(loader.get_str_array("t.arr_str"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_TRUE(loader.get_str_array("t.arr_i32").empty());
    EXPECT_TRUE(loader.get_str_array("t.str").empty());

    EXPECT_TRUE(log.lines().empty()) << "getters never log: " << log.joined();
    fixture::remove_model(m);
}

TEST(ModelLoader, GettersOfAnEmptyContainerGiveDefaults) {
    // A loader that never ran load answers every getter and lookup with its default, and its
    // config holds zero and false.
    const mt::ModelLoader loader;
    EXPECT_EQ(loader.get_i32("mtd.text.hidden", 5), 5);
    EXPECT_EQ(loader.get_str("general.architecture", "x"), "x");
    EXPECT_TRUE(loader.get_str_array("tokenizer.tokens").empty());
    EXPECT_EQ(loader.tensor("mel_filters"), nullptr);
    EXPECT_EQ(loader.config.text_hidden, 0);
    EXPECT_FALSE(loader.config.enable_time_marker);
}

}  // namespace
