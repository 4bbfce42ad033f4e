// TRANSCRIBE over the runtime's real pipes, on the scripted MOSS model (every
// recording transcribes to its script) and real espeak-ng/sox recordings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "runtime_test_util.h"

using namespace tovak_test;

namespace {

std::string transcribe_line(const std::string& id, const std::string& path_bytes, const std::string& tail = "") {
    return "TRANSCRIBE\t" + id + "\t" + b64(path_bytes) + tail + "\n";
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
        const ProcResult r = run_process(c.argv, transcribe_line("t", speech) + "PING\tp\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        bool ok = false;
        const std::vector<Response> res = parse_responses(r.out, &ok);
        ASSERT_TRUE(ok) << r.out;
        ASSERT_EQ(res.size(), 2u) << r.out << r.err;
        EXPECT_EQ(res[0].status, "ERROR");
        EXPECT_EQ(res[0].payload, c.reason);
        EXPECT_EQ(res[1].raw, "OK\tp\t" + b64("pong"));
        EXPECT_NE(r.err.find("[moss] " + c.moss_line + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[runtime] " + c.reason + "\n"), std::string::npos) << r.err;
    }
}

}  // namespace
