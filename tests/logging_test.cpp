/*
 * Checks the engine's logger and file helpers. Each line goes either to standard error with a
 * level tag or, once set_log_callback registers one, to a callback with the user pointer. Debug
 * lines are dropped, and messages are cut to 2047 bytes. The tests expect one lock around every
 * emission. The file tests build a scratch directory, so they can check a missing path, an empty
 * file, a directory and binary bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logging.h"

namespace {

// One callback call; the user pointer is kept to check it comes back exactly as registered.
struct Captured {
    int level;
    std::string text;
    void* user;
};

// user must point to a std::vector<Captured>; text is copied into a std::string so each record
// keeps its own bytes.
void capture(mt::mt_log_level level, const char* text, void* user) {
    static_cast<std::vector<Captured>*>(user)->push_back({level, text, user});
}

class LoggingTest : public ::testing::Test {
protected:
    // Resets logging to standard error after each test, so no callback is left pointing at a
    // vector that lived on a finished test's stack.
    void TearDown() override { mt::set_log_callback(nullptr, nullptr); }
};

TEST_F(LoggingTest, StandardErrorLineFormatPerLevel) {
    struct Case {
        int level;
        const char* expected;
    };
    // Level -1 is outside the enum and gets the '?' tag; level 3 (debug) prints nothing at all.
    const Case cases[] = {
        {0, "[mt E] err 7\n"},
        {1, "[mt W] err 7\n"},
        {2, "[mt I] err 7\n"},
        {3, ""},  // debug is never emitted
        {-1, "[mt ?] err 7\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        mt::log(static_cast<mt::mt_log_level>(c.level), "err %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << "level " << c.level;
    }
}

TEST_F(LoggingTest, CallbackReceivesLevelTextAndUserPointer) {
    std::vector<Captured> got;
    mt::set_log_callback(capture, &got);
    // The callback replaces standard error rather than adding to it, and the debug line is
    // dropped, so two records are expected.
    testing::internal::CaptureStderr();
    mt::log(mt::MT_LOG_LEVEL_WARN, "hello %s", "world");
    mt::log(mt::MT_LOG_LEVEL_DEBUG, "dropped");
    mt::log(mt::MT_LOG_LEVEL_ERROR, "%d%%", 50);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, mt::MT_LOG_LEVEL_WARN);
    EXPECT_EQ(got[0].text, "hello world");
    EXPECT_EQ(got[0].user, &got);
    EXPECT_EQ(got[1].level, mt::MT_LOG_LEVEL_ERROR);
    EXPECT_EQ(got[1].text, "50%");

    // A null callback sends lines back to standard error.
    mt::set_log_callback(nullptr, &got);
    testing::internal::CaptureStderr();
    mt::log(mt::MT_LOG_LEVEL_INFO, "back");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mt I] back\n");
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(LoggingTest, LongMessagesAreCutAt2047Bytes) {
    std::string long_text(3000, 'x');
    // Keeping 2047 bytes means indices 0 to 2046 survive: 'A' must be the last byte kept and 'B'
    // the first byte cut.
    long_text[2046] = 'A';
    long_text[2047] = 'B';
    std::vector<Captured> got;
    mt::set_log_callback(capture, &got);
    mt::log(mt::MT_LOG_LEVEL_INFO, "%s", long_text.c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.size(), 2047u);
    EXPECT_EQ(got[0].text.back(), 'A');

    mt::set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    mt::log(mt::MT_LOG_LEVEL_INFO, "%s", long_text.c_str());
    // Standard error gets the same cut text, framed by the "[mt I] " tag and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mt I] " + long_text.substr(0, 2047) + "\n");
}

// One lock serialises every emission: the callback never runs on two threads at
// once, and every line arrives whole.
TEST_F(LoggingTest, ConcurrentLoggersNeverOverlapInTheCallback) {
    struct Shared {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::vector<std::string> lines;
    } shared;
    auto on_log = [](mt::mt_log_level, const char* text, void* user) {
        auto* s = static_cast<Shared*>(user);
        // fetch_add returns the count before this entry, so a nonzero value means another thread
        // is still inside.
        if (s->inside.fetch_add(1) != 0) {
            s->overlapped = true;
        }
        s->lines.emplace_back(text);  // unguarded on purpose: the logger's lock guards it
        // Yielding while counted inside widens the window, so any missing lock would likely show
        // as an overlap.
        std::this_thread::yield();
        s->inside.fetch_sub(1);
    };
    mt::set_log_callback(on_log, &shared);
    constexpr int k_threads = 8;
    constexpr int k_per_thread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_per_thread; ++i) {
                mt::log(mt::MT_LOG_LEVEL_INFO, "thread %d line %d", t, i);
                // These debug calls must never reach the callback, so exactly 8 × 500 = 4000 lines
                // are expected.
                mt::log(mt::MT_LOG_LEVEL_DEBUG, "dropped");
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    mt::set_log_callback(nullptr, nullptr);
    EXPECT_FALSE(shared.overlapped);
    ASSERT_EQ(shared.lines.size(), static_cast<size_t>(k_threads * k_per_thread));
    for (const std::string& l : shared.lines) {
        ASSERT_EQ(l.rfind("thread ", 0), 0u) << l;
    }
}

TEST(EngineFiles, ExistsSizeAndRead) {
    char dir_template[] = "/tmp/mt_files_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable char array.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string empty = dir + "/empty.bin";
    const std::string data = dir + "/data.bin";
    std::ofstream(empty, std::ios::binary).close();
    // The length is needed because of the embedded NUL: without it only the 4 bytes before it
    // would be kept. The \r\n shows that no line-end conversion happens.
    const std::string bytes("a\r\nb\0c", 6);
    std::ofstream(data, std::ios::binary) << bytes;

    EXPECT_TRUE(mt::file_exists(dir));  // a directory counts
    EXPECT_TRUE(mt::file_exists(data));
    EXPECT_FALSE(mt::file_exists(dir + "/missing"));
    EXPECT_EQ(mt::file_size(dir + "/missing"), 0u);
    EXPECT_EQ(mt::file_size(data), 6u);

    std::string out = "old";
    EXPECT_FALSE(mt::read_file(dir + "/missing", &out));
    // A directory opens but holds no bytes to read; refused, never thrown.
    EXPECT_FALSE(mt::read_file(dir, &out));
    // Both failed reads must leave out unchanged.
    EXPECT_EQ(out, "old");
    EXPECT_TRUE(mt::read_file(empty, &out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(mt::read_file(data, &out));
    EXPECT_EQ(out, bytes);  // raw bytes, no line-end conversion

    std::remove(empty.c_str());
    std::remove(data.c_str());
    // rmdir fails on a directory that is not empty, so both files are removed first.
    rmdir(dir.c_str());
}

TEST(EngineVersion, IsFixedText) { EXPECT_STREQ(mt::version(), "0.0.1"); }

}  // namespace
