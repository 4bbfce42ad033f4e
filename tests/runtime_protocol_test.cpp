// The runtime executable driven over real pipes: start-up failures, the line
// protocol's edge cases and robustness against malformed input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "runtime.h"
#include "runtime_test_util.h"

using namespace tovak_test;

namespace {

const std::string kUsage = "usage: tovak-meeting-runtime <moss.gguf> <minicpm.gguf>\n";

std::string verdict_model() { return chat_model({"--preset", "verdict"}); }

std::string response_line(const std::string& status, const std::string& id, const std::string& payload) {
    return status + "\t" + id + "\t" + b64(payload) + "\n";
}

// Fixed vectors, so that a fault shared by the encoder and the decoder (which
// the other tests use to build their expectations) cannot hide.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"pong", "cG9uZw=="},
        {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
        {"invalid runtime command", "aW52YWxpZCBydW50aW1lIGNvbW1hbmQ="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tovak::base64_encode(c.bytes), c.text) << c.text;
        EXPECT_EQ(tovak::base64_decode(c.text), c.bytes) << c.text;
    }
    struct Decode {
        std::string text;
        std::string bytes;
    };
    const std::vector<Decode> decodes = {
        {"QQ", "A"},                // unpadded
        {"QQ=", "A"},
        {"Q", ""},                  // fewer than eight bits are dropped
        {"Zm9vY", "foo"},
        {"Zm9v YmFy", "foo"},       // a space ends the value
        {"Zm9v\rYmFy", "foo"},      // so does a carriage return
        {"Zm8=Zm9v", "fo"},         // and the first pad
        {"Zm9v-_", "foo"},          // URL-safe characters are outside the alphabet
        {"-Zm9v", ""},
        {std::string("Zm9v\0YmFy", 9), "foo"},
        {"\xffZm9v", ""},
    };
    for (const Decode& d : decodes) {
        EXPECT_EQ(tovak::base64_decode(d.text), d.bytes) << d.text;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (size_t n = 0; n <= all.size(); n += 37) {
        const std::string bytes = all.substr(0, n);
        const std::string text = tovak::base64_encode(bytes);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(tovak::base64_decode(text), bytes) << n;
    }
}

// The engine's log callback, called in process with standard error captured.
TEST(EngineLogCallback, PrefixesEachMessageAndSkipsEmptyOnes) {
    const std::string err = capture_output(2, [] {
        tovak::moss_log_callback(mt::MT_LOG_LEVEL_ERROR, "ModelLoader: fopen x failed", nullptr);
        tovak::moss_log_callback(mt::MT_LOG_LEVEL_INFO, "", nullptr);
        tovak::moss_log_callback(mt::MT_LOG_LEVEL_WARN, nullptr, nullptr);
        tovak::moss_log_callback(mt::MT_LOG_LEVEL_INFO, "ends with a line feed\n", nullptr);
        tovak::moss_log_callback(mt::MT_LOG_LEVEL_DEBUG, "\n", nullptr);
    });
    EXPECT_EQ(err, "[moss] ModelLoader: fopen x failed\n[moss] ends with a line feed\n\n[moss] \n\n");
}

TEST(RuntimeStartup, FailuresExitWithStatusOneAndNoReady) {
    const std::string missing = scratch_dir() + "/missing.gguf";
    const std::string garbage = scratch_dir() + "/garbage.gguf";
    {
        FILE* f = std::fopen(garbage.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a gguf file at all", f);
        std::fclose(f);
    }
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string stderr_line;  // exact, when the usage line; else a contained line
        bool exact;
    };
    const std::vector<Case> cases = {
        {"no arguments", {}, kUsage, true},
        {"one argument", {moss_model()}, kUsage, true},
        {"three arguments", {moss_model(), verdict_model(), verdict_model()}, kUsage, true},
        {"missing MOSS model", {missing, verdict_model()}, "[runtime] MOSS GGUF could not be loaded\n", false},
        {"garbage MOSS model", {garbage, verdict_model()}, "[runtime] MOSS GGUF could not be loaded\n", false},
        {"missing chat model", {moss_model(), missing}, "[runtime] MiniCPM5 GGUF could not be loaded\n", false},
        {"garbage chat model", {moss_model(), garbage}, "[runtime] MiniCPM5 GGUF could not be loaded\n", false},
        // Parses, but could never transcribe: refused at start-up with the reason.
        {"chat model as the MOSS model", {verdict_model(), verdict_model()},
         "[moss] whisper_encoder: cannot encode without tensor 'enc.conv1.w'\n", false},
        {"chat model as the MOSS model, the runtime's line", {verdict_model(), verdict_model()},
         "[runtime] MOSS GGUF could not be loaded\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {RUNTIME_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcResult r = run_process(argv, "PING\t1\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        if (c.exact) {
            EXPECT_EQ(r.err, c.stderr_line);
        } else {
            EXPECT_NE(r.err.find(c.stderr_line), std::string::npos) << r.err;
        }
    }
}

// A model argument that names no regular file is refused before anything is
// read from it: a FIFO that no one writes once held the start-up for good.
// The process exits with status 1 within a second, without READY, and standard
// error names the path and the model; a link to each model loads as before.
TEST(RuntimeStartup, ModelPathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string fifo = scratch_dir() + "/no-writer.gguf";
    const std::string folder = scratch_dir() + "/folder.gguf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
        for (const bool moss : {true, false}) {
            SCOPED_TRACE(std::string(moss ? "MOSS model " : "chat model ") + path);
            const std::string err = scratch_dir() + "/not_regular_model.err";
            Conversation c({RUNTIME_EXE, moss ? path : moss_model(), moss ? verdict_model() : path}, err);
            int status = 0;
            ASSERT_TRUE(c.wait_exit(1000, &status)) << "still running a second after its start";
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(c.drain_output(), "");
            const std::string log = read_file(err);
            const std::string lines =
                moss ? "[moss] ModelLoader: gguf_init_from_file failed for " + path +
                           ": not a regular file\n[runtime] MOSS GGUF could not be loaded\n"
                     : "[runtime] " + path + ": not a regular file\n[runtime] MiniCPM5 GGUF could not be loaded\n";
            EXPECT_NE(log.find(lines), std::string::npos) << log;
        }
    }
    const std::string moss_link = scratch_dir() + "/moss-link.gguf";
    const std::string chat_link = scratch_dir() + "/chat-link.gguf";
    ASSERT_EQ(symlink(moss_model().c_str(), moss_link.c_str()), 0);
    ASSERT_EQ(symlink(verdict_model().c_str(), chat_link.c_str()), 0);
    const ProcResult r = run_process({RUNTIME_EXE, moss_link, chat_link}, "PING\tp\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "READY\n" + response_line("OK", "p", "pong"));
}

// The host closed our standard output before READY: that write fails like
// any answer's and ends the process with status 1 at once, instead of serving
// an input it can never answer. The shell waits for the host's word before it
// becomes the runtime, so the output is surely closed when READY is written.
TEST(RuntimeStartup, ReadyThatCannotBeWrittenEndsTheProcess) {
    const std::string err = scratch_dir() + "/ready_closed.err";
    const std::string cmd = "read go; exec '" + std::string(RUNTIME_EXE) + "' '" + moss_model() + "' '" +
                            verdict_model() + "'";
    Conversation c({"/bin/sh", "-c", cmd}, err);
    c.close_output();
    ASSERT_TRUE(c.send("go\n"));
    int status = 0;
    ASSERT_TRUE(c.wait_exit(60000, &status)) << "still running although READY could not be written";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string log;
    if (FILE* f = std::fopen(err.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) log.append(buf, n);
        std::fclose(f);
    }
    EXPECT_NE(log.find("[runtime] standard output closed: Broken pipe\n"), std::string::npos) << log;
}

TEST(RuntimeStartup, FailedMossLoadNeverTouchesTheChatModel) {
    const ProcResult r = run_process({RUNTIME_EXE, scratch_dir() + "/missing.gguf", verdict_model()}, "");
    EXPECT_EQ(r.exit_code, 1);
    // llama.cpp names the file it loads; the chat model must not have been opened.
    EXPECT_EQ(r.err.find(verdict_model()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MiniCPM5"), std::string::npos);
    // The engine's own reason comes first, through the installed callback.
    const size_t moss = r.err.find("[moss] ModelLoader:");
    const size_t runtime = r.err.find("[runtime] MOSS GGUF could not be loaded");
    ASSERT_NE(moss, std::string::npos) << r.err;
    EXPECT_LT(moss, runtime);
}

TEST(RuntimeProtocol, EdgeCasesAnswerExactlyAsSpecified) {
    struct Case {
        const char* what;
        std::string request;  // one line, without its line feed
        std::string response;
    };
    const std::string inv = "invalid runtime command";
    const std::vector<Case> cases = {
        {"ping", "PING\t7", "OK\t7\tcG9uZw==\n"},
        {"invalid command, bytes exact", "PONG\t8", "ERROR\t8\taW52YWxpZCBydW50aW1lIGNvbW1hbmQ=\n"},
        {"empty line", "", response_line("ERROR", "unknown", inv)},
        {"one field", "PING", response_line("ERROR", "unknown", inv)},
        {"ping with a third field", "PING\tx\t", response_line("ERROR", "x", inv)},
        {"lower-case command", "ping\t1", response_line("ERROR", "1", inv)},
        {"empty id", "PING\t", "OK\t\t" + b64("pong") + "\n"},
        {"carriage return stays in the id", "PING\tid\r", response_line("OK", "id\r", "pong")},
        {"transcribe with two fields", "TRANSCRIBE\tt", response_line("ERROR", "t", inv)},
        {"judge with three fields", "JUDGE\tj\tQQ==", response_line("ERROR", "j", inv)},
        {"judge with five fields", "JUDGE\tj\tQQ==\tQQ==\t", response_line("ERROR", "j", inv)},
        {"unknown command", "HELLO\th", response_line("ERROR", "h", inv)},
        {"command with a space", "PING \tp", response_line("ERROR", "p", inv)},
        {"NUL bytes in the id", std::string("PING\ta\0b", 8), response_line("OK", std::string("a\0b", 3), "pong")},
        {"binary id", "PING\t\xff\xfe\x01", response_line("OK", "\xff\xfe\x01", "pong")},
        {"many tabs", "PING" + std::string(5000, '\t'), response_line("ERROR", "", inv)},
    };
    std::string input;
    std::string expected = "READY\n";
    for (const Case& c : cases) {
        input += c.request + "\n";
        expected += c.response;
    }
    const ProcResult r = run_runtime(verdict_model(), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out, expected);
    // The invalid-command answer writes nothing of the runtime's own to standard error.
    EXPECT_EQ(r.err.find("[runtime]"), std::string::npos) << r.err;
}

// A host that waits for each answer before it sends the next request: every
// line must be flushed at once, and the runtime must not wait for more input.
TEST(RuntimeProtocol, EachAnswerArrivesBeforeTheNextRequest) {
    Conversation c({RUNTIME_EXE, moss_model(), verdict_model()});
    ASSERT_EQ(c.next_line(), "READY\n");
    c.send("PING\tp1\n");
    EXPECT_EQ(c.next_line(), "OK\tp1\tcG9uZw==\n");
    c.send("nonsense\n");
    EXPECT_EQ(c.next_line(), "ERROR\tunknown\t" + b64("invalid runtime command") + "\n");
    c.send(judge_line("j1", "我们决定了", "acme"));
    EXPECT_EQ(c.next_line(),
              "OK\tj1\t" +
                  b64("{\"valuable\":true,\"valueLabel\":\"decision\",\"confidence\":0.9,\"channels\":[\"cloud_db\","
                      "\"cloud_agent\"]}") +
                  "\n");
    // A request split across writes is answered once its line feed arrives.
    c.send("PI");
    c.send("NG\tp2");
    c.send("\n");
    EXPECT_EQ(c.next_line(), "OK\tp2\tcG9uZw==\n");
    std::string rest;
    EXPECT_EQ(c.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

TEST(RuntimeProtocol, EndOfInputHandling) {
    struct Case {
        const char* what;
        std::string input;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"empty input", "", "READY\n"},
        {"last line without a line feed", "PING\ta\nPING\tb", "READY\n" + response_line("OK", "a", "pong") +
                                                                   response_line("OK", "b", "pong")},
        {"input ending right after a line feed", "PING\ta\n", "READY\n" + response_line("OK", "a", "pong")},
        {"a lone line feed is one empty request", "\n", "READY\n" + response_line("ERROR", "unknown",
                                                                                  "invalid runtime command")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcResult r = run_runtime(verdict_model(), c.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(RuntimeProtocol, Base64ArgumentFields) {
    // This model always falls back, so the keyword verdict shows whether "决定"
    // survived decoding.
    const std::string model = chat_model({"--preset", "eog-first"});
    const std::string keyword = "决定";
    const std::string enc = b64(keyword);
    std::string unpadded = enc;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    struct Case {
        const char* what;
        std::string field;
        const char* verdict;
    };
    const std::vector<Case> cases = {
        {"padded", enc, kPositiveVerdict},
        {"unpadded", unpadded, kPositiveVerdict},
        {"cut by a space before the keyword", b64("abc") + " " + enc, kNegativeVerdict},
        {"URL-safe character ends the value", "-" + enc, kNegativeVerdict},
        {"carriage return after the value", enc + "\r", kPositiveVerdict},
        {"empty field", "", kNegativeVerdict},
        {"text after the first pad is ignored", b64("a") + enc, kNegativeVerdict},
    };
    std::string input;
    for (size_t i = 0; i < cases.size(); ++i) {
        input += "JUDGE\t" + std::to_string(i) + "\t" + cases[i].field + "\t\n";
    }
    const ProcResult r = run_runtime(model, input);
    bool ok = false;
    const std::vector<Response> res = parse_responses(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    ASSERT_EQ(res.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(res[i].status, "OK");
        EXPECT_EQ(res[i].id, std::to_string(i));
        EXPECT_EQ(res[i].payload, cases[i].verdict);
    }
}

TEST(RuntimeProtocol, TranscribeOfAMissingFileAnswersWithTheEngineError) {
    const ProcResult r = run_runtime(verdict_model(), "TRANSCRIBE\tt1\t" + b64("/nonexistent.wav") + "\nPING\tp\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string msg = "transcription failed";
    EXPECT_EQ(r.out, "READY\n" + response_line("ERROR", "t1", msg) + response_line("OK", "p", "pong"));
    EXPECT_NE(r.err.find("[runtime] " + msg + "\n"), std::string::npos);
}

// Thousands of valid and malformed lines, a few of them huge: every one gets
// exactly one answer, in order, and the process ends cleanly.
TEST(RuntimeRobustness, MixedMalformedStreamGetsOneAnswerPerLineInOrder) {
    std::mt19937 rng(1234);
    std::string input;
    std::vector<Response> expected;
    const std::string inv = "invalid runtime command";
    auto add = [&](const std::string& line, const std::string& status, const std::string& id,
                   const std::string& payload) {
        input += line + "\n";
        expected.push_back({status, id, payload, ""});
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "r" + std::to_string(i);
        switch (rng() % 10) {
            case 0:
            case 1:
                add("PING\t" + id, "OK", id, "pong");
                break;
            case 2: {  // random binary bytes without TAB or LF
                std::string junk;
                const size_t n = rng() % 64;
                for (size_t k = 0; k < n; ++k) {
                    char c = static_cast<char>(rng() % 256);
                    if (c == '\t' || c == '\n') c = 'x';
                    junk.push_back(c);
                }
                add(junk, "ERROR", "unknown", inv);
                break;
            }
            case 3:  // binary second field with NUL bytes: an id all the same
                add(std::string("PONG\t", 5) + id + std::string("\0\x80\xff", 3), "ERROR",
                    id + std::string("\0\x80\xff", 3), inv);
                break;
            case 4:
                add("PING\t" + id + std::string(1 + rng() % 300, '\t'), "ERROR", id, inv);
                break;
            case 5:
                add("JUDGE\t" + id + "\t\xff\xfe\x00garbage", "ERROR", id, inv);
                break;
            case 6:
                add("TRANSCRIBE\t" + id, "ERROR", id, inv);
                break;
            case 7:
                add("", "ERROR", "unknown", inv);
                break;
            case 8:
                add("PING\t" + id + "\r", "OK", id + "\r", "pong");
                break;
            default:
                add(std::string("\0\0\0", 3), "ERROR", "unknown", inv);
                break;
        }
        if (i % 500 == 0) {  // a few real judgements in between, some with undecodable fields
            add("JUDGE\tj" + id + "\t" + b64("我们决定了") + "\t" + b64("org"), "OK", "j" + id, "");
            add("JUDGE\tk" + id + "\t\x01\x02\x03\t%%%", "OK", "k" + id, "");
        }
    }
    // Lines of several megabytes: a huge id, a huge transcript, a sea of TABs.
    const std::string big_id(3 * 1024 * 1024, 'i');
    add("PING\t" + big_id, "OK", big_id, "pong");
    add("JUDGE\tbig\t" + b64(std::string(2 * 1024 * 1024, 'a') + "风险") + "\t", "OK", "big", kPositiveVerdict);
    add("X" + std::string(1024 * 1024, '\t'), "ERROR", "", inv);
    add("PING\tlast", "OK", "last", "pong");

    const ProcResult r = run_runtime(verdict_model(), input);
    EXPECT_EQ(r.exit_code, 0);
    bool ok = false;
    const std::vector<Response> got = parse_responses(r.out, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), expected.size());
    const std::string model_verdict =
        "{\"valuable\":true,\"valueLabel\":\"decision\",\"confidence\":0.9,\"channels\":[\"cloud_db\",\"cloud_agent\"]}";
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].status, expected[i].status);
        ASSERT_EQ(got[i].id, expected[i].id);
        ASSERT_EQ(got[i].payload, expected[i].payload.empty() ? model_verdict : expected[i].payload);
    }
}

}  // namespace
