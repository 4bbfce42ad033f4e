// A host that misbehaves, over real pipes against the real executable: it
// closes our standard output, signals us mid-request, stops reading, or sends
// lines of a hundred megabytes. The runtime ends cleanly or keeps serving;
// nothing hangs, nothing crashes, and one line costs a small multiple of its
// size in memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.h"
#include "runtime_test_util.h"
#include "sanitizer.h"

using namespace tovak_test;

namespace {

std::string verdict_model() { return chat_model({"--preset", "verdict"}); }

std::vector<std::string> runtime_argv() { return {RUNTIME_EXE, moss_model(), verdict_model()}; }

const std::string kPong = "OK\tp\tcG9uZw==\n";

// Whether the child ends by `sig` (without a core) within two seconds.
::testing::AssertionResult ends_by_signal_promptly(Conversation& c, int sig) {
    int status = 0;
    if (!c.wait_exit(2000, &status)) {
        return ::testing::AssertionFailure() << "still running 2 s after the signal";
    }
    if (!WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    }
    if (WTERMSIG(status) != sig || WCOREDUMP(status)) {
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status) << " instead of " << sig
                                             << (WCOREDUMP(status) ? ", core dumped" : "");
    }
    return ::testing::AssertionSuccess();
}

// The host closes its end of our standard output and goes on sending: the
// first answer that cannot be written ends the process with status 1 and one
// line on standard error, instead of a death by SIGPIPE or a loop of failed
// writes.
TEST(RuntimeHost, ClosedStandardOutputEndsTheProcess) {
    const std::string err = scratch_dir() + "/closed_stdout.err";
    Conversation c(runtime_argv(), err);
    ASSERT_EQ(c.next_line(), "READY\n");
    c.close_output();
    for (int i = 0; i < 100 && c.send("PING\tp\n"); ++i) {
    }
    int status = 0;
    ASSERT_TRUE(c.wait_exit(60000, &status)) << "still running with its output closed";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = read_file(err);
    EXPECT_NE(log.find("[runtime] standard output closed: Broken pipe\n"), std::string::npos) << log;
}

// SIGTERM and SIGINT: the process ends by that signal, promptly, whether it
// waits for a line, holds half of one, or has requests queued; every answer it
// wrote is a whole line, and the answers are in order.
TEST(RuntimeHost, StopSignalsEndTheProcessCleanly) {
    struct Case {
        const char* what;
        int sig;
        std::string before;  // sent before the signal
    };
    std::string queued;
    for (int i = 0; i < 200; ++i) queued += judge_line("j", "我们决定了", "acme") + "PING\tp\n";
    const std::vector<Case> cases = {
        {"idle, SIGTERM", SIGTERM, ""},
        {"idle, SIGINT", SIGINT, ""},
        {"half a line, SIGTERM", SIGTERM, "PING\tp"},
        {"half a line, SIGINT", SIGINT, "JUDGE\tj\t"},
        {"requests queued, SIGTERM", SIGTERM, queued},
        {"requests queued, SIGINT", SIGINT, queued},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Conversation c(runtime_argv());
        ASSERT_EQ(c.next_line(), "READY\n");
        ASSERT_TRUE(c.send(k.before));
        if (!k.before.empty() && k.before.back() == '\n') {
            ASSERT_NE(c.next_line(), "");  // the signal lands while requests are being served
        }
        ASSERT_EQ(kill(c.pid(), k.sig), 0);
        std::vector<std::string> lines;
        for (std::string l; !(l = c.next_line(30000)).empty();) lines.push_back(l);
        int status = 0;
        ASSERT_TRUE(c.wait_exit(30000, &status)) << "did not end after the signal";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), k.sig);
        EXPECT_FALSE(WCOREDUMP(status));
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            ASSERT_EQ(l.back(), '\n') << "cut answer " << l.substr(0, 40);
            // Answers alternate JUDGE, PING as the requests did (the first was read above).
            EXPECT_EQ(l.rfind(i % 2 == 0 ? "OK\tp\t" : "OK\tj\t", 0), 0u) << i << ": " << l.substr(0, 40);
        }
    }
}

// A stop signal one second into a long TRANSCRIBE (five minutes of speech on a
// model of the production widths, which takes far longer than that): the
// engine leaves its graph part-way, the request is answered with a whole
// ERROR line, never OK, and the process ends by that signal within two
// seconds instead of after the transcription.
TEST(RuntimeHost, StopSignalEndsALongTranscriptionPromptly) {
    const std::string recording =
        fixtures::sox(fixtures::speech_wav(), "speech_16000_mono_s16_5min.wav", "-r 16000 -c 1 -b 16", "repeat 14");
    ASSERT_FALSE(recording.empty());
    const std::string model = full_width_moss_model();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::string err = scratch_dir() + "/stop_mid_transcription.err";
        Conversation c({RUNTIME_EXE, model, verdict_model()}, err);
        ASSERT_EQ(c.next_line(), "READY\n");
        ASSERT_TRUE(c.send("TRANSCRIBE\tt\t" + b64(recording) + "\n"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(kill(c.pid(), sig), 0);
        ASSERT_TRUE(ends_by_signal_promptly(c, sig));
        std::vector<std::string> lines;
        for (std::string l; !(l = c.next_line(1000)).empty();) lines.push_back(l);
        EXPECT_EQ(lines, std::vector<std::string>{"ERROR\tt\t" + b64("transcription stopped") + "\n"});
        const std::string log = read_file(err);
        // Inside a graph or between two (a slow machine may still be on the
        // front end of the first chunk), the engine says where it stopped.
        const bool engine_stopped = log.find("[moss] backend: stop requested") != std::string::npos ||
                                    log.find("[moss] AudioEncoder: stopped") != std::string::npos;
        EXPECT_TRUE(engine_stopped) << log;
        EXPECT_NE(log.find("[runtime] transcription stopped\n"), std::string::npos) << log;
    }
}

// A stop signal while the chat model decodes a long prompt (twelve slow blocks
// of zeros, which say what the verdict model says but take seconds over this
// prompt): llama.cpp leaves its graph part-way, the JUDGE is answered with the
// fallback verdict, never the model's own answer, and the process ends by that
// signal within two seconds instead of after the decode.
TEST(RuntimeHost, StopSignalEndsAJudgeInProgressPromptly) {
    const std::string slow_chat = chat_model({"--preset", "verdict", "--layers", "12", "--ffn", "8192"});
    const std::string transcript(3300, 'a');  // some 3,700 prompt tokens, no keyword
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::string err = scratch_dir() + "/stop_mid_judge.err";
        Conversation c({RUNTIME_EXE, moss_model(), slow_chat}, err);
        ASSERT_EQ(c.next_line(), "READY\n");
        ASSERT_TRUE(c.send(judge_line("j", transcript, "acme")));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(kill(c.pid(), sig), 0);
        ASSERT_TRUE(ends_by_signal_promptly(c, sig));
        EXPECT_EQ(c.drain_output(), "OK\tj\t" + b64(kNegativeVerdict) + "\n");
        const std::string log = read_file(err);
        EXPECT_NE(log.find(fallback_line(0)), std::string::npos) << log;
    }
}

// Work that reaches no stop check ends all the same: the process ends by the
// signal within two seconds when what it is doing has not ended a moment
// after it, without writing anything more; a second signal ends it at once.
// Held here in a system call: writing an answer (a PING with an id of a
// megabyte) to a host that has stopped reading, which keeps the part of it
// already in the pipe.
TEST(RuntimeHost, StopSignalEndsAProcessHeldOutsideTheEngine) {
    const std::string long_id(size_t{1} << 20, 'i');
    const std::string unread_answer = "OK\t" + long_id + "\t" + b64("pong") + "\n";
    struct Case {
        const char* what;
        int sig;
        int second_sig;  // 0: none
    };
    const std::vector<Case> cases = {
        {"SIGTERM", SIGTERM, 0},
        {"SIGINT", SIGINT, 0},
        {"SIGTERM then SIGINT", SIGTERM, SIGINT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Conversation c(runtime_argv());
        ASSERT_EQ(c.next_line(), "READY\n");
        ASSERT_TRUE(c.send("PING\t" + long_id + "\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(kill(c.pid(), k.sig), 0);
        if (k.second_sig != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(kill(c.pid(), k.second_sig), 0);
        }
        // A second signal ends the process before the first one's deadline.
        ASSERT_TRUE(ends_by_signal_promptly(c, k.second_sig != 0 ? k.second_sig : k.sig));
        const std::string out = c.drain_output();
        EXPECT_LT(out.size(), unread_answer.size());
        EXPECT_EQ(unread_answer.compare(0, out.size(), out), 0) << "not a part of the answer";
    }
}

// The host stops reading while it goes on sending: the runtime blocks on its
// full output pipe (no crash, no lost answer) and, once the host reads again,
// every answer arrives in order.
TEST(RuntimeHost, HostThatStopsReadingIsWaitedFor) {
    Conversation c(runtime_argv());
    ASSERT_EQ(c.next_line(), "READY\n");
    const int n = 3000;
    const std::string pad(1000, 'x');  // 3 MB of answers: far beyond any pipe buffer
    std::string input;
    for (int i = 0; i < n; ++i) input += "PING\t" + std::to_string(i) + pad + "\n";
    std::thread writer([&] { c.send(input); });
    sleep(2);
    int status = 0;
    EXPECT_EQ(waitpid(c.pid(), &status, WNOHANG), 0) << "the runtime ended while its host was not reading";
    for (int i = 0; i < n; ++i) {
        const std::string want = "OK\t" + std::to_string(i) + pad + "\tcG9uZw==\n";
        const std::string got = c.next_line();
        ASSERT_EQ(got, want) << i;
    }
    writer.join();
    std::string rest;
    EXPECT_EQ(c.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

struct LineRun {
    std::vector<std::string> answers;
    int exit_code = -1;
    long peak_kib = 0;
};

// Sends one line, then a PING, and collects the two answers and the child's
// peak memory once both are in.
LineRun run_line(const std::string& line) {
    Conversation c(runtime_argv());
    LineRun r;
    if (c.next_line() != "READY\n") return r;
    std::thread writer([&] { c.send(line + "\nPING\tp\n"); });
    // A 100 MB line takes a while under a sanitizer on a busy machine; only a
    // hang runs into this bound.
    for (int i = 0; i < 2; ++i) r.answers.push_back(c.next_line(600000));
    writer.join();
    r.peak_kib = c.peak_rss_kib();
    std::string rest;
    r.exit_code = c.finish(&rest);
    if (!rest.empty()) r.answers.push_back(rest);
    return r;
}

// Lines of 50 and 100 MB are answered as the protocol says, and the process's
// peak memory grows by a small multiple of the line: a line of nothing but TABs
// once made a string of every empty field (2.2 GB for 50 MB).
TEST(RuntimeHost, HugeLinesAreAnsweredInBoundedMemory) {
    const size_t mb = size_t{1} << 20;
    const std::string inv = b64("invalid runtime command");
    const LineRun base = run_line("PING\tp");
    ASSERT_EQ(base.answers, (std::vector<std::string>{kPong, kPong}));

    struct Case {
        const char* what;
        std::string line;
        std::string answer;
        size_t size_mb;
        double bound;  // allowed growth of peak memory, in multiples of the line
    };
    const std::string transcript = std::string(75 * mb, 'a') + "风险";
    std::vector<Case> cases;
    cases.push_back({"50 MB of TABs", std::string(50 * mb, '\t'), "ERROR\t\t" + inv + "\n", 50, 3.0});
    cases.push_back({"PING with 50 MB of TABs after the id", "PING\tp" + std::string(50 * mb, '\t'),
                     "ERROR\tp\t" + inv + "\n", 50, 3.0});
    cases.push_back({"100 MB JUDGE", "JUDGE\tbig\t" + b64(transcript) + "\t", "OK\tbig\t" + b64(kPositiveVerdict) + "\n",
                     100, 8.0});
    cases.push_back({"100 MB unknown command", std::string(100 * mb, 'Z'), "ERROR\tunknown\t" + inv + "\n", 100, 3.0});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto t0 = std::chrono::steady_clock::now();
        const LineRun r = run_line(k.line);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.answers.size(), 2u);
        EXPECT_EQ(r.answers[0], k.answer);
        EXPECT_EQ(r.answers[1], kPong);
        const double grown_mb = static_cast<double>(r.peak_kib - base.peak_kib) / 1024.0;
        std::printf("[ figures  ] %s: peak RSS %.1f MiB, %.1f MiB over an idle runtime (%.1f MiB), %.2f x the line; %.1f s\n",
                    k.what, static_cast<double>(r.peak_kib) / 1024.0, grown_mb,
                    static_cast<double>(base.peak_kib) / 1024.0, grown_mb / static_cast<double>(k.size_mb), secs);
#if !TOVAK_UNDER_ASAN
        // The line buffer grows by doubling (up to 2x) and the first fields are
        // copied (up to 1x); a JUDGE adds its decoded transcript, the user
        // message and the chat template's rendering (0.75x each, and llama.cpp
        // copies while it renders). A string per empty field was 44x.
        EXPECT_LT(grown_mb, k.bound * static_cast<double>(k.size_mb));
#endif
    }
}

}  // namespace
