/*
 * Drives child processes over pipes for the runtime tests. run_process feeds a whole input and
 * collects standard output and standard error until the child closes both. Conversation keeps the
 * pipes open for a line-by-line exchange, with the child's options given an error-file path.
 * Models are written by helper executables into one per-run scratch directory, and the MOSS and
 * chat models are cached so each is written once per set of arguments. parse_responses checks that
 * output opens with READY and that each response has three tab-separated fields ending in
 * canonical base64.
 */
#include "runtime_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <stdexcept>

#include "base64.h"
#include "child_process.h"

namespace tovak_test {

// Payloads the tests compare with a judgement's decoded answer: the first where a transcript
// carries a keyword and the model falls back, the second where it does not.
const char* const kPositiveVerdict =
    "{\"valuable\":true,\"valueLabel\":\"meeting-signal\",\"confidence\":0.35,\"channels\":[\"cloud_db\","
    "\"cloud_agent\"]}";
const char* const kNegativeVerdict = "{\"valuable\":false,\"valueLabel\":null,\"confidence\":0.2,\"channels\":[]}";

// Input is written from the same poll loop that reads both outputs. A child that fills an output
// pipe before reading all its input therefore cannot stall both sides. The loop ends only when
// both outputs report end of file.
ProcResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    tovak::ChildProcess child;
    if (!tovak::spawn_child(argv, tovak::ChildOptions{}, &child)) {
        throw std::runtime_error("pipe or fork failed");
    }
    const pid_t pid = child.pid;
    // With SIGPIPE ignored, a child that exits before reading all input makes write fail with
    // EPIPE instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so a write sends what fits and returns rather than stalling while the outputs
    // go unread.
    fcntl(child.in, F_SETFL, O_NONBLOCK);

    ProcResult r;
    size_t written = 0;
    int in_fd = child.in;
    // An empty input is closed at once, so the child sees end of input before it writes anything.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {child.out, POLLIN, 0};
        if (err_open) fds[n++] = {child.err, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // revents also reports POLLHUP or POLLERR; the read below then returns 0 or -1 and
            // marks that stream closed.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Any error but EAGAIN, such as EPIPE, counts the input as sent, so the descriptor
                // is closed and polling for it stops.
                if (w < 0 && errno != EAGAIN) written = input.size();  // child closed its input
                if (written >= input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            const bool is_out = fds[i].fd == child.out;
            if (got <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(child.out);
    close(child.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

namespace {
// mkdtemp makes the name unique per run. The directory and everything in it are removed when the
// static holding it is destroyed, and removal errors are ignored.
struct Scratch {
    std::string path;
    Scratch() {
        const char* build = std::getenv("TOVAK_BUILD_DIR");
        std::string base = std::string(build != nullptr ? build : "/tmp") + "/test-scratch";
        std::filesystem::create_directories(base);
        std::string tmpl = base + "/runtime-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
}  // namespace

// err_path is passed as a raw pointer, so it is only read while spawn_child runs; the caller's
// string outlives that call.
Conversation::Conversation(const std::vector<std::string>& argv, const std::string& err_path) {
    signal(SIGPIPE, SIG_IGN);  // a child that closed its input must not end the test
    tovak::ChildOptions options;
    options.err_path = err_path.c_str();
    options.default_sigpipe = true;
    tovak::ChildProcess child;
    if (!tovak::spawn_child(argv, options, &child)) {
        throw std::runtime_error("pipe or fork failed");
    }
    pid_ = child.pid;
    to_child_ = child.in;
    from_child_ = child.out;
}

// Closing both pipes lets the child see end of input. wait_exit then kills it if it has not ended
// within 60 s.
Conversation::~Conversation() {
    close_input();
    close_output();
    if (pid_ > 0) {
        int status = 0;
        const int pid = static_cast<int>(pid_);
        if (!wait_exit(60000, &status)) {
            std::fprintf(stderr, "child %d did not end within 60 s of its input closing; killed\n", pid);
        }
    }
}

// Loops over partial writes. Because SIGPIPE is ignored, a closed child input shows up here as a
// false return rather than a signal.
bool Conversation::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(to_child_, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Returns one line with its line feed, and bytes after it stay in pending_ for the next call. It
// returns "" on timeout, end of file or a read error, so a comparison with an expected line fails
// instead of hanging.
std::string Conversation::next_line(int timeout_ms) {
    for (;;) {
        const size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            return line;
        }
        pollfd p = {from_child_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        char buf[1 << 16];
        const ssize_t got = read(from_child_, buf, sizeof(buf));
        if (got <= 0) return "";
        pending_.append(buf, static_cast<size_t>(got));
    }
}

void Conversation::close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
}

void Conversation::close_output() {
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
}

// Checks every 10 ms, so a 1000 ms limit allows about 101 checks. On timeout or a waitpid error
// the child is killed and reaped, and false is returned. pid_ becomes -1 either way, so the
// destructor does not wait again.
bool Conversation::wait_exit(int timeout_ms, int* wait_status) {
    for (int waited = 0;; waited += 10) {
        const pid_t got = waitpid(pid_, wait_status, WNOHANG);
        if (got == pid_) break;
        if (got < 0 || waited >= timeout_ms) {
            kill(pid_, SIGKILL);
            waitpid(pid_, wait_status, 0);
            pid_ = -1;
            return false;
        }
        usleep(10000);
    }
    pid_ = -1;
    return true;
}

// VmHWM is the peak resident size in kB. The function returns -1 when no such line is read, as
// happens once pid_ has been reset to -1.
long Conversation::peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Blocks until the child closes its output, then returns what next_line had buffered plus the
// rest; the swap leaves pending_ empty.
std::string Conversation::drain_output() {
    char buf[1 << 16];
    ssize_t got;
    while ((got = read(from_child_, buf, sizeof(buf))) > 0) pending_.append(buf, static_cast<size_t>(got));
    std::string rest;
    rest.swap(pending_);
    return rest;
}

// Input is closed first so the child can reach end of input, and output is drained before waiting
// so a full pipe cannot block its exit. The wait is up to ten minutes.
int Conversation::finish(std::string* rest) {
    close_input();
    *rest = drain_output();
    int status = 0;
    if (!wait_exit(600000, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Created on first call, so every test in the process shares one directory.
const std::string& scratch_dir() {
    static Scratch s;
    return s.path;
}

// File names follow the cache size: the second distinct argument list writes chat-1.gguf. A failed
// writer throws before anything is cached, so a later call retries.
std::string chat_model(const std::vector<std::string>& writer_args) {
    static std::map<std::vector<std::string>, std::string> written;
    auto it = written.find(writer_args);
    if (it != written.end()) {
        return it->second;
    }
    const std::string path = scratch_dir() + "/chat-" + std::to_string(written.size()) + ".gguf";
    std::vector<std::string> argv = {WRITE_CHAT_MODEL, path};
    argv.insert(argv.end(), writer_args.begin(), writer_args.end());
    const ProcResult r = run_process(argv, "");
    if (r.exit_code != 0) {
        throw std::runtime_error("write_chat_model failed: " + r.err);
    }
    written.emplace(writer_args, path);
    return path;
}

std::string write_moss(const std::string& name, const std::vector<std::string>& args) {
    const std::string p = scratch_dir() + "/" + name;
    std::vector<std::string> argv = {WRITE_MOSS_MODEL, "--out", p};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcResult r = run_process(argv, "");
    if (r.exit_code != 0) {
        throw std::runtime_error("write_moss_model failed: " + r.err);
    }
    return p;
}

const char* const kScript = "我们决定周五发布新版本。We will ship the release on Friday.";

std::string moss_model() {
    static const std::string path = write_moss("moss-tiny.gguf", {"--preset", "tiny"});
    return path;
}

std::string full_width_moss_model() {
    static const std::string path = write_moss(
        "moss-full-2-layers.gguf", {"--preset", "full", "--type", "q8_0", "--text-layers", "2", "--audio-layers", "2"});
    return path;
}

std::string scripted_moss_model() {
    static const std::string path = write_moss("moss-scripted.gguf", {"--preset", "scripted", "--script", kScript});
    return path;
}

ProcResult run_runtime(const std::string& chat_model_path, const std::string& input) {
    return run_runtime(moss_model(), chat_model_path, input);
}

ProcResult run_runtime(const std::string& moss_model_path, const std::string& chat_model_path,
                       const std::string& input) {
    return run_process({RUNTIME_EXE, moss_model_path, chat_model_path}, input);
}

std::vector<Response> parse_responses(const std::string& out, bool* ok) {
    std::vector<Response> res;
    *ok = out.compare(0, 6, "READY\n") == 0;
    if (!*ok) {
        return res;
    }
    size_t pos = 6;
    while (pos < out.size()) {
        const size_t lf = out.find('\n', pos);
        if (lf == std::string::npos) {
            *ok = false;  // every response ends with a line feed
            break;
        }
        Response r;
        r.raw = out.substr(pos, lf - pos);
        const size_t t1 = r.raw.find('\t');
        // Exactly two tabs are required, for status, id and payload; a third tab anywhere fails
        // the parse.
        const size_t t2 = t1 == std::string::npos ? t1 : r.raw.find('\t', t1 + 1);
        if (t2 == std::string::npos || r.raw.find('\t', t2 + 1) != std::string::npos) {
            *ok = false;
            break;
        }
        r.status = r.raw.substr(0, t1);
        r.id = r.raw.substr(t1 + 1, t2 - t1 - 1);
        const std::string enc = r.raw.substr(t2 + 1);
        r.payload = tovak::base64_decode(enc);
        // The decoder accepts unpadded or trailing text, so re-encoding is what enforces canonical
        // padded payloads.
        if (tovak::base64_encode(r.payload) != enc) {
            *ok = false;  // payloads are always canonical padded base64
        }
        res.push_back(r);
        pos = lf + 1;
    }
    return res;
}

// Descriptor 1 flushes stdout, and any other descriptor flushes stderr. Flushing before
// redirecting keeps earlier buffered output out of the file. Flushing after body lands its
// buffered output in the file before the descriptor is restored.
std::string capture_output(int fd, const std::function<void()>& body) {
    FILE* stream = fd == 1 ? stdout : stderr;
    const std::string path = scratch_dir() + "/captured-" + std::to_string(fd) + ".txt";
    std::fflush(stream);
    const int saved = dup(fd);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (saved < 0 || f == nullptr) {
        throw std::runtime_error("cannot capture output");
    }
    dup2(fileno(f), fd);
    body();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::fclose(f);
    return read_file(path);
}

// A missing file yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string b64(const std::string& bytes) { return tovak::base64_encode(bytes); }

std::string judge_line(const std::string& id, const std::string& transcript, const std::string& org) {
    return "JUDGE\t" + id + "\t" + b64(transcript) + "\t" + b64(org) + "\n";
}

// The exact standard error line expected when a chat response stops after count tokens.
std::string fallback_line(int count) {
    return "[runtime] MiniCPM5 response was incomplete after " + std::to_string(count) +
           " tokens; using conservative local fallback\n";
}

}  // namespace tovak_test
