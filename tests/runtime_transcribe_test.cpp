// TRANSCRIBE over the runtime's real pipes, on the scripted MOSS model (every
// recording transcribes to its script) and real espeak-ng/sox recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "runtime_test_util.h"
#include "non_regular_files.h"

using namespace tovak_test;

namespace {

std::string transcribe_line(const std::string& id, const std::string& path_bytes, const std::string& tail = "") {
    return "TRANSCRIBE\t" + id + "\t" + b64(path_bytes) + tail + "\n";
}

// What one TRANSCRIBE of a recording followed by a PING gives.
struct TranscribeThenPing {
    Response answer;  // the TRANSCRIBE's; empty when the two answers did not come
    std::string err;  // the process's standard error
};

// Runs `argv` (the runtime, or a probe in its place) on one TRANSCRIBE of
// `wav` and a PING, and checks that the process served both, answering the
// PING "pong", and ended with status 0: a failed transcription leaves it serving.
TranscribeThenPing transcribe_then_ping(const std::vector<std::string>& argv, const std::string& wav) {
    const ProcResult r = run_process(argv, transcribe_line("t", wav) + "PING\tp\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    bool ok = false;
    const std::vector<Response> res = parse_responses(r.out, &ok);
    if (!ok || res.size() != 2) {
        ADD_FAILURE() << "not READY and two answers:\n" << r.out << r.err;
        return {{}, r.err};
    }
    EXPECT_EQ(res[1].raw, "OK\tp\t" + b64("pong"));
    return {res[0], r.err};
}

// One session: successes and failures in turn, each answered on its own, the
// engine's message carried by every "ERROR" and written to standard error.
TEST(RuntimeTranscribe, OneSessionOfSuccessesAndFailures) {
    const std::string speech = fixtures::speech_wav();
    const std::string stereo = fixtures::sox(speech, "runtime_44100_stereo_s16.wav", "-r 44100 -c 2 -b 16");
    ASSERT_FALSE(stereo.empty()) << "espeak-ng and sox make the recordings";
    const std::string garbage = fixtures::fixture_dir("transcribe") + "/runtime_garbage.wav";
    fixtures::write_bytes(garbage, std::string(512, '\x5a'));
    const std::string missing = fixtures::fixture_dir("transcribe") + "/runtime_missing.wav";
    const std::string failed = "transcription failed";

    struct Case {
        const char* name;
        std::string request;
        std::string status, payload;
        std::string moss_line;  // an engine line expected on standard error ("" for none)
    };
    const std::vector<Case> cases = {
        {"mono recording", transcribe_line("a", speech), "OK", kScript, ""},
        {"missing file", transcribe_line("b", missing), "ERROR", failed, "failed to open wav: " + missing},
        {"success after a failure", transcribe_line("c", stereo), "OK", kScript, ""},
        {"garbage file", transcribe_line("d", garbage), "ERROR", failed, "transcribe_wav: failed to load " + garbage},
        {"empty path", transcribe_line("e", ""), "ERROR", failed, "transcribe_wav: failed to load "},
        // The engine sees the path up to the zero byte, which names the recording.
        {"zero byte in the path", transcribe_line("f", speech + std::string("\0.missing", 9)), "OK", kScript, ""},
        // A CR before the LF ends the base64 field and is not part of the path.
        {"trailing CR", transcribe_line("g", speech, "\r"), "OK", kScript, ""},
        {"failure after successes", transcribe_line("h", missing + ".2"), "ERROR", failed, ""},
    };
    std::string input;
    for (const Case& c : cases) {
        input += c.request;
    }
    const ProcResult r = run_runtime(scripted_moss_model(), chat_model({"--preset", "verdict"}), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    bool ok = false;
    const std::vector<Response> res = parse_responses(r.out, &ok);
    ASSERT_TRUE(ok) << r.out;
    ASSERT_EQ(res.size(), cases.size()) << r.out << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(res[i].status, c.status) << c.name;
        EXPECT_EQ(res[i].id, std::string(1, static_cast<char>('a' + i))) << c.name;
        EXPECT_EQ(res[i].payload, c.payload) << c.name;
        if (!c.moss_line.empty()) {
            EXPECT_NE(r.err.find("[moss] " + c.moss_line + "\n"), std::string::npos) << c.name << "\n" << r.err;
        }
    }
    // One runtime line per failed request, and none for the successes.
    size_t runtime_lines = 0;
    for (size_t at = r.err.find("[runtime] "); at != std::string::npos; at = r.err.find("[runtime] ", at + 1)) {
        EXPECT_EQ(r.err.compare(at, 10 + failed.size() + 1, "[runtime] " + failed + "\n"), 0) << r.err;
        ++runtime_lines;
    }
    EXPECT_EQ(runtime_lines, 4u) << r.err;
}

// A generation that ends on a failure is answered "ERROR" with the reason,
// never "OK" with the text cut where it failed; the process keeps serving.
// The failures: a decoder step part-way (the runtime with the engine's test
// hook: a cache three positions past the prompt), and a model whose logits
// hold no finite value (its final norm scaled by NaN).
TEST(RuntimeTranscribe, GenerationFailuresAreErrorsNotCutTranscripts) {
    const std::string speech = fixtures::speech_wav();
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string reason;
        std::string moss_line;
    };
    const std::string chat = chat_model({"--preset", "verdict"});
    const std::string nan_model =
        write_moss("moss-nan-logits.gguf", {"--preset", "tiny", "--fill-scale", "qwen3.output_norm.weight:nan"});
    const std::vector<Case> cases = {
        {"a step fails after four tokens", {RUNTIME_FAULT_PROBE, "3", scripted_moss_model(), chat},
         "generation failed: decoder step failed after 4 tokens",
         "transcribe_pcm16k: generation failed: decoder step failed after 4 tokens"},
        {"the first step fails", {RUNTIME_FAULT_PROBE, "0", scripted_moss_model(), chat},
         "generation failed: decoder step failed after 1 token",
         "transcribe_pcm16k: generation failed: decoder step failed after 1 token"},
        {"logits with no finite value", {RUNTIME_EXE, nan_model, chat},
         "generation failed: logits hold no finite value after 0 tokens",
         "greedy_generate: logits hold no finite value after 0 tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscribeThenPing r = transcribe_then_ping(c.argv, speech);
        EXPECT_EQ(r.answer.status, "ERROR");
        EXPECT_EQ(r.answer.payload, c.reason);
        EXPECT_NE(r.err.find("[moss] " + c.moss_line + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[runtime] " + c.reason + "\n"), std::string::npos) << r.err;
    }
}

// The runtime's own limit of 2048 new tokens: the random-weight model never
// chooses its end token, so its transcript stops at the limit and is answered
// OK as ever, with the engine's warning once on standard error; the scripted
// model's transcript ends at its end token and gets none.
TEST(RuntimeTranscribe, ATranscriptCutAtTheLimitIsWarnedOnStandardError) {
    const std::string speech = fixtures::speech_wav();
    const std::string chat = chat_model({"--preset", "verdict"});
    const std::string warning = "[moss] transcribe_pcm16k: transcript cut at the limit of 2048 new tokens before the "
                                "end token; the recording is ";
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "random weights" : "scripted");
        const TranscribeThenPing r =
            transcribe_then_ping({RUNTIME_EXE, cut ? moss_model() : scripted_moss_model(), chat}, speech);
        EXPECT_EQ(r.answer.status, "OK");
        EXPECT_FALSE(r.answer.payload.empty());
        size_t warnings = 0;
        for (size_t at = r.err.find(warning); at != std::string::npos; at = r.err.find(warning, at + 1)) {
            ++warnings;
            const size_t end = r.err.find('\n', at);
            EXPECT_EQ(r.err.compare(end - 7, 7, " s long"), 0) << r.err.substr(at, end - at);
        }
        EXPECT_EQ(warnings, cut ? 1u : 0u) << r.err;
    }
}

// A path that names no regular file is refused as soon as it is opened, never
// read or waited on: a FIFO that no one writes once held the runtime for good.
// Each is answered within a second with the usual payload, and the engine's
// line says why; a link to a recording still transcribes, and the runtime
// keeps serving.
TEST(RuntimeTranscribe, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    const std::string dir = scratch_dir();
    const std::string idle_fifo = dir + "/no-writer.wav";
    const std::string fed_fifo = dir + "/endless-writer.wav";
    ASSERT_EQ(mkfifo(idle_fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fed_fifo.c_str(), 0600), 0);
    // A writer that has begun a recording and never ends it (this process keeps
    // both ends open, so the runtime's open cannot fail for want of one).
    const int writer = open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string header = "RIFF\xff\xff\xff\x7fWAVEfmt ";
    ASSERT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    const std::string folder = dir + "/folder.wav";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string link = dir + "/link.wav";
    ASSERT_EQ(symlink(fixtures::speech_wav().c_str(), link.c_str()), 0);

    std::vector<std::string> refused = {idle_fifo, fed_fifo, "/dev/zero", folder};
    const std::string socket_path = dir + "/listening.wav";
    const int listener = non_regular_files::listening_socket(socket_path);
    if (listener >= 0) {
        refused.push_back(socket_path);
    }

    const std::string err = dir + "/not_regular.err";
    {
        Conversation c({RUNTIME_EXE, scripted_moss_model(), chat_model({"--preset", "verdict"})}, err);
        ASSERT_EQ(c.next_line(), "READY\n");
        for (const std::string& path : refused) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(c.send(transcribe_line("t", path)));
            EXPECT_EQ(c.next_line(1000), "ERROR\tt\t" + b64("transcription failed") + "\n");
        }
        ASSERT_TRUE(c.send(transcribe_line("l", link) + "PING\tp\n"));
        EXPECT_EQ(c.next_line(), "OK\tl\t" + b64(kScript) + "\n");
        EXPECT_EQ(c.next_line(), "OK\tp\t" + b64("pong") + "\n");
        std::string rest;
        EXPECT_EQ(c.finish(&rest), 0);
        EXPECT_EQ(rest, "");
    }
    close(writer);
    if (listener >= 0) {
        close(listener);
    }
    const std::string log = read_file(err);
    for (const std::string& path : refused) {
        EXPECT_NE(log.find("[moss] failed to open wav: " + path + ": not a regular file\n"), std::string::npos)
            << path << "\n" << log;
    }
}

}  // namespace
