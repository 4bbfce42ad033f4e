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
// write_moss_model with `args` into this process's scratch directory as `name`;
// throws when the writer fails.
std::string write_moss(const std::string& name, const std::vector<std::string>& args);
// The tiny MOSS speech model.
std::string moss_model();
// A MOSS speech model of the production widths and vocabulary with two layers
// on each side: slow enough per recording that a request can be caught mid-way.
std::string full_width_moss_model();
// The scripted MOSS speech model: every recording transcribes to kScript.
std::string scripted_moss_model();
extern const char* const kScript;

// Runs the runtime on the tiny MOSS model and the given chat model.
ProcResult run_runtime(const std::string& chat_model_path, const std::string& input);
// The same on the given MOSS model.
ProcResult run_runtime(const std::string& moss_model_path, const std::string& chat_model_path,
                       const std::string& input);

// The runtime (or any program) as a child on real pipes, driven step by step:
// the host side of the protocol, including a host that misbehaves.
class Conversation {
public:
    // Standard error goes to `err_path` ("" for /dev/null).
    explicit Conversation(const std::vector<std::string>& argv, const std::string& err_path = "");
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Writes all of `bytes` (blocks while the child does not read); false when
    // the child's input is closed.
    bool send(const std::string& bytes);
    // The next output line with its line feed, or "" when none came within
    // `timeout_ms` (a generous bound: only a runtime that waits for more input
    // misses it) or the output ended.
    std::string next_line(int timeout_ms = 60000);
    void close_input();
    // The host stops listening: our end of the child's standard output closes.
    void close_output();
    pid_t pid() const { return pid_; }
    // The child's peak resident memory so far in KiB (VmHWM), counted from its
    // exec: unlike the rusage of wait4, it leaves out the pages the child
    // shared with this process before it became the program. -1 when unknown.
    long peak_rss_kib() const;
    // Waits up to `timeout_ms` for the child to end; false if it is still
    // running (it is then killed). Sets the raw wait status.
    bool wait_exit(int timeout_ms, int* wait_status);
    // Everything left on standard output after closing the input, then the
    // exit status (-1 when the child did not exit normally).
    int finish(std::string* rest);
    // Everything not yet taken from standard output, half lines included, once
    // the child has ended (reads to the end of the output).
    std::string drain_output();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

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
// The whole file ("" when it cannot be read).
std::string read_file(const std::string& path);

std::string b64(const std::string& bytes);
std::string judge_line(const std::string& id, const std::string& transcript, const std::string& org);

// The "[runtime] ...incomplete after N tokens..." line for count N.
std::string fallback_line(int count);

extern const char* const kPositiveVerdict;
extern const char* const kNegativeVerdict;

}  // namespace tovak_test
