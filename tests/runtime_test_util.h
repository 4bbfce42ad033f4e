// Helpers for the runtime's tests: child processes over real pipes, generated
// model files and response parsing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tovak_test {

struct ProcResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments, feeds `input` to its standard input
// (then closes it) and collects both output streams.
ProcResult run_process(const std::vector<std::string>& argv, const std::string& input);

// A directory of this test process's generated files, removed at exit.
const std::string& scratch_dir();

// Writes a scripted chat model once per test process: write_chat_model with
// the given arguments. Returns its path.
std::string chat_model(const std::vector<std::string>& writer_args);
// The tiny MOSS speech model.
std::string moss_model();
// The scripted MOSS speech model: every recording transcribes to kScript.
std::string scripted_moss_model();
extern const char* const kScript;

// Runs the runtime on the tiny MOSS model and the given chat model.
ProcResult run_runtime(const std::string& chat_model_path, const std::string& input);
// The same on the given MOSS model.
ProcResult run_runtime(const std::string& moss_model_path, const std::string& chat_model_path,
                       const std::string& input);

struct Response {
    std::string status;
    std::string id;
    std::string payload;  // decoded
    std::string raw;      // the line without its line feed
};

// Splits the runtime's standard output after "READY\n" into responses. Sets
// *ok to false when the output is not READY followed by well-formed lines.
std::vector<Response> parse_responses(const std::string& out, bool* ok);

// Runs `body` in this process with file descriptor 1 or 2 sent to a file,
// and returns what was written there.
std::string capture_output(int fd, const std::function<void()>& body);

std::string b64(const std::string& bytes);
std::string judge_line(const std::string& id, const std::string& transcript, const std::string& org);

// The "[runtime] ...incomplete after N tokens..." line for count N.
std::string fallback_line(int count);

extern const char* const kPositiveVerdict;
extern const char* const kNegativeVerdict;

}  // namespace tovak_test
