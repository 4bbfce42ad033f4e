// Model files for tests, written at test time by our own write_moss_model tool
// into a private temporary directory that is removed again.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer.h"

#ifndef WRITE_MOSS_MODEL
#error "WRITE_MOSS_MODEL must name the write_moss_model executable"
#endif

namespace test_models {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tovak_test_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0) {
                ADD_FAILURE() << "cannot remove " << path_;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs the writer (no shell, so arguments may hold any bytes) with the tiny
// preset and extra arguments; the model lands in <dir>/model.gguf and the
// writer's output in <dir>/writer.log.
class WrittenModel {
public:
    explicit WrittenModel(const std::vector<std::string>& extra_args = {}) {
        path_ = dir_.path() + "/model.gguf";
        std::vector<std::string> args = {WRITE_MOSS_MODEL, "--preset", "tiny", "--out", path_};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        ok_ = !dir_.path().empty() && run(args, dir_.path() + "/writer.log");
        EXPECT_TRUE(ok_) << "write_moss_model failed, see " << dir_.path() << "/writer.log";
    }
    const std::string& path() const { return path_; }
    bool ok() const { return ok_; }

private:
    static bool run(const std::vector<std::string>& args, const std::string& log_path) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TempDir dir_;
    std::string path_;
    bool ok_ = false;
};

// A vocabulary written in place of the writer's own "tokenizer." keys; a key
// left unset is absent from the file.
struct Vocab {
    std::optional<std::vector<std::string>> tokens;
    std::optional<std::vector<int32_t>> token_type;
    std::optional<std::vector<std::string>> merges;
    std::optional<std::vector<int32_t>> special_tokens_ids;
    std::optional<std::vector<std::string>> special_tokens_text;
    std::optional<int32_t> bos_id, eos_id, pad_id;

    // Writer arguments: --extra-key replaces a key (array elements separated by
    // commas, so no element may hold one), --drop-key removes one.
    std::vector<std::string> writer_args() const {
        std::vector<std::string> args;
        auto strings = [&](const char* key, const std::optional<std::vector<std::string>>& v) {
            if (!v) {
                args.insert(args.end(), {"--drop-key", key});
                return;
            }
            std::string joined;
            for (size_t i = 0; i < v->size(); ++i) {
                EXPECT_EQ((*v)[i].find(','), std::string::npos) << key << " element " << i;
                joined += (i ? "," : "") + (*v)[i];
            }
            args.insert(args.end(), {"--extra-key", std::string(key) + ":arr_str:" + joined});
        };
        auto ints = [&](const char* key, const std::optional<std::vector<int32_t>>& v) {
            if (!v) {
                args.insert(args.end(), {"--drop-key", key});
                return;
            }
            std::string joined;
            for (size_t i = 0; i < v->size(); ++i) {
                joined += (i ? "," : "") + std::to_string((*v)[i]);
            }
            args.insert(args.end(), {"--extra-key", std::string(key) + ":arr_i32:" + joined});
        };
        auto scalar = [&](const char* key, const std::optional<int32_t>& v) {
            if (!v) {
                args.insert(args.end(), {"--drop-key", key});
            } else {
                args.insert(args.end(),
                            {"--extra-key", std::string(key) + ":i32:" + std::to_string(*v)});
            }
        };
        strings("tokenizer.tokens", tokens);
        ints("tokenizer.token_type", token_type);
        strings("tokenizer.merges", merges);
        ints("tokenizer.special_tokens_ids", special_tokens_ids);
        strings("tokenizer.special_tokens_text", special_tokens_text);
        scalar("tokenizer.bos_id", bos_id);
        scalar("tokenizer.eos_id", eos_id);
        scalar("tokenizer.pad_id", pad_id);
        return args;
    }
};

// The writer's own vocabulary.
struct WriterDefaults {
    static std::vector<std::string> writer_args() { return {}; }
};

// Fixture: one model per test suite, written with Args::writer_args(), and its
// vocabulary loaded into tok_.
template <class Args>
class TokenizerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = new WrittenModel(Args::writer_args());
        loaded_ = tok_.load_from_file(model_->path());
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(loaded_); }

    static inline WrittenModel* model_ = nullptr;
    static inline mt::Tokenizer tok_;
    static inline bool loaded_ = false;
};

}  // namespace test_models
