// Tokenizer test models: write_moss_model's tiny preset, either with its own
// vocabulary or with "tokenizer." keys given by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "shell_util.h"
#include "tokenizer.h"

namespace test_models {

// A vocabulary written in place of the writer's own "tokenizer." keys; a key
// left unset is absent from the file.
struct Vocab {
    std::optional<std::vector<std::string>> tokens;
    std::optional<std::vector<int32_t>> token_type;
    std::optional<std::vector<std::string>> merges;
    std::optional<std::vector<int32_t>> special_tokens_ids;
    std::optional<std::vector<std::string>> special_tokens_text;
    std::optional<int32_t> bos_id, eos_id, pad_id;

    // Writer arguments: every preset tokenizer key dropped, then each set one
    // added with --extra-key (array elements separated by commas, so no element
    // may hold one).
    std::string writer_args() const {
        std::string args = "--drop-key 'tokenizer.*'";
        auto add = [&](const char* key, const char* type, const std::vector<std::string>& v) {
            std::string joined;
            for (size_t i = 0; i < v.size(); ++i) {
                EXPECT_EQ(v[i].find(','), std::string::npos) << key << " element " << i;
                joined += (i ? "," : "") + v[i];
            }
            args += " --extra-key " + test_shell::quote(std::string(key) + ":" + type + ":" + joined);
        };
        auto numbers = [](const std::vector<int32_t>& v) {
            std::vector<std::string> out;
            for (const int32_t x : v) {
                out.push_back(std::to_string(x));
            }
            return out;
        };
        if (tokens) add("tokenizer.tokens", "arr_str", *tokens);
        if (token_type) add("tokenizer.token_type", "arr_i32", numbers(*token_type));
        if (merges) add("tokenizer.merges", "arr_str", *merges);
        if (special_tokens_ids) add("tokenizer.special_tokens_ids", "arr_i32", numbers(*special_tokens_ids));
        if (special_tokens_text) add("tokenizer.special_tokens_text", "arr_str", *special_tokens_text);
        if (bos_id) add("tokenizer.bos_id", "i32", {std::to_string(*bos_id)});
        if (eos_id) add("tokenizer.eos_id", "i32", {std::to_string(*eos_id)});
        if (pad_id) add("tokenizer.pad_id", "i32", {std::to_string(*pad_id)});
        return args;
    }
};

// Written for the length of one scope.
class ScopedModel {
public:
    ScopedModel(const std::string& name, const std::string& args)
        : model_(fixture::write_model(name, args)) {
        EXPECT_TRUE(model_.ok) << model_.output;
    }
    ~ScopedModel() { fixture::remove_model(model_); }
    ScopedModel(const ScopedModel&) = delete;
    ScopedModel& operator=(const ScopedModel&) = delete;
    const std::string& path() const { return model_.path; }

private:
    fixture::Model model_;
};

// The writer's own vocabulary.
struct WriterDefaults {
    static std::string name() { return "tok_writer_vocab"; }
    static std::string writer_args() { return ""; }
};

// Fixture: one model per test suite, written with Args::writer_args(), and its
// vocabulary loaded into tok_.
template <class Args>
class TokenizerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = new ScopedModel(Args::name(), Args::writer_args());
        loaded_ = tok_.load_from_file(model_->path());
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(loaded_); }

    static inline ScopedModel* model_ = nullptr;
    static inline mt::Tokenizer tok_;
    static inline bool loaded_ = false;
};

}  // namespace test_models
