#include "runtime.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base64.h"
#include "judge.h"
#include "llama.h"
#include "regular_file.h"

namespace tovak {

namespace {

constexpr const char kUsage[] = "usage: tovak-meeting-runtime <moss.gguf> <minicpm.gguf>\n";
constexpr const char kInvalidCommand[] = "invalid runtime command";
constexpr int kTranscribeMaxNewTokens = 2048;
// A line buffer grown past this by one huge request is given back afterwards,
// so that one such request does not hold its memory for the rest of the day.
constexpr size_t kKeepLineCapacity = size_t{16} << 20;

bool g_output_lost = false;
// Lock-free, so both the handler and the watcher thread may store it.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop signal is stored from a signal handler");
// Stop signals are blocked in every thread and let through only while the
// main thread waits for input, with this mask, and to the stop watcher.
bool g_signals_installed = false;
sigset_t g_wait_mask;
pthread_t g_main_thread;

// After a stop signal the request in hand normally ends by itself within
// moments (the engine and llama.cpp are both asked to stop). One blocked
// outside them (a read that never returns) does not, so the process is ended
// anyway once this much time has passed.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// How long the end waits for an answer that is being written to standard output.
constexpr auto kWriteGrace = std::chrono::milliseconds(500);

// Held while a line goes to standard output, and taken for good by a forced
// end, so that the host never reads half an answer.
std::timed_mutex g_output_mutex;
std::atomic<bool> g_stop_deadline_set{false};

void on_stop_signal(int sig) { g_stop_signal = sig; }

// Ends the process by `sig` at once, from any thread but the signal handler,
// after the answer being written (if any) is out.
[[noreturn]] void end_now(int sig) {
    (void)g_output_mutex.try_lock_for(kWriteGrace);
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);  // to this thread, which now takes it: the default action ends the process
    _exit(128 + sig);
}

// The first stop starts the deadline after which the process ends whatever
// the request in hand is doing. Called wherever a stop is first seen.
void set_stop_deadline(int sig) {
    if (g_stop_deadline_set.exchange(true)) {
        return;
    }
    try {
        std::thread([sig] {
            std::this_thread::sleep_for(kStopGrace);
            end_now(sig);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the request in hand still ends the process by
        // the signal once it ends, and a second signal ends it at once.
    }
}

// While a request is served the main thread keeps the stop signals blocked, so
// this thread takes them: it asks the engine to stop the transcription at
// hand (which then ends with an ERROR answer; a JUDGE's decoding checks the
// same flag), sets the deadline, and passes the signal on to the main thread,
// where it ends a wait for input at once or stays pending until the request
// is answered. A signal that the main thread takes itself, inside pselect,
// needs no watcher. A second stop signal ends the process at once.
void* watch_stop_signals(void* stops) {
    const sigset_t* set = static_cast<const sigset_t*>(stops);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) {
            continue;
        }
        int none = 0;
        if (!g_stop_signal.compare_exchange_strong(none, sig)) {
            end_now(sig);
        }
        moss_transcribe_capi_request_stop();
        set_stop_deadline(sig);
        pthread_kill(g_main_thread, sig);
    }
    return nullptr;
}

// A stop signal that came while a request was served waits, blocked, as
// pending; take it before the next line, which may already be buffered.
void take_pending_stop() {
    if (!g_signals_installed || g_stop_signal != 0) {
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return;
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        if (sigismember(&pending, sig) == 1) {
            sigset_t just_this;
            sigemptyset(&just_this);
            sigaddset(&just_this, sig);
            int got = 0;
            if (sigwait(&just_this, &got) == 0) {
                g_stop_signal = got;
            }
            return;
        }
    }
}

// Once resources are released: a process that was asked to stop ends by the
// signal itself, so the host sees how we ended. Returns when none came.
void end_by_stop_signal() {
    if (const int sig = g_stop_signal; sig != 0) {
        end_now(sig);
    }
}

// Whether `path` names something that exists but is no regular file (a FIFO,
// socket, device or directory), judged the way the engine judges its model:
// llama.cpp's own open of a FIFO that no one writes would hold the start-up for
// good. A path that cannot be opened at all is left to llama.cpp to report.
bool names_no_regular_file(const char* path) {
    int not_regular = 0;
    unsigned long long size = 0;
    if (FILE* f = tovak_open_regular(path, &not_regular, &size)) {
        std::fclose(f);
    }
    return not_regular != 0;
}

void write_stderr_line(const char* prefix, const std::string& text) {
    // One write per line so that lines from llama.cpp's threads cannot split it.
    std::string line = prefix;
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Writes and flushes one line of standard output; false once the output is
// lost (the host closed it), which ends the process as soon as it is seen.
bool write_stdout_line(const std::string& line) {
    const std::lock_guard<std::timed_mutex> whole_lines(g_output_mutex);
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    if ((std::fflush(stdout) != 0 || !written) && !g_output_lost) {
        g_output_lost = true;
        write_stderr_line("[runtime] ", std::string("standard output closed: ") + std::strerror(errno));
    }
    return !g_output_lost;
}

}  // namespace

Runtime::~Runtime() { release(); }

void Runtime::set_error(const std::string& message) {
    last_error = message;
    write_stderr_line("[runtime] ", message);
}

void Runtime::release() {
    if (engine != nullptr) {
        moss_transcribe_capi_free(engine);
        engine = nullptr;
    }
    if (chat_model != nullptr) {
        llama_model_free(chat_model);
        chat_model = nullptr;
    }
    if (backend_initialised) {
        llama_backend_free();
        backend_initialised = false;
    }
}

void respond(const char* status, const std::string& id, const std::string& payload) {
    const size_t status_len = std::strlen(status);
    std::string line;
    line.reserve(status_len + id.size() + (payload.size() + 2) / 3 * 4 + 3);
    line.append(status, status_len);
    line += '\t';
    line += id;
    line += '\t';
    line += base64_encode(payload);
    line += '\n';
    write_stdout_line(line);
}

bool output_lost() { return g_output_lost; }

size_t split_fields(const std::string& line, Fields* fields) {
    fields->clear();
    size_t count = 1;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        const size_t end = tab == std::string::npos ? line.size() : tab;
        if (fields->size() < kMaxRequestFields) {
            fields->emplace_back(line, start, end - start);
        }
        if (tab == std::string::npos) {
            return count;
        }
        ++count;
        start = tab + 1;
    }
}

bool LineReader::next(std::string* line) {
    line->clear();
    for (;;) {
        take_pending_stop();
        if (const int sig = g_stop_signal; sig != 0) {
            set_stop_deadline(sig);  // the releases that follow are bounded too
            return false;
        }
        const size_t lf = buf_.find('\n', begin_);
        if (lf != std::string::npos) {
            line->append(buf_, begin_, lf - begin_);
            begin_ = lf + 1;
            return true;
        }
        // No line feed yet: everything buffered belongs to this line.
        line->append(buf_, begin_, std::string::npos);
        buf_.clear();
        begin_ = 0;
        if (eof_) {
            return !line->empty();
        }
        if (g_signals_installed) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd_, &readable);
            if (pselect(fd_ + 1, &readable, nullptr, nullptr, nullptr, &g_wait_mask) < 0) {
                if (errno == EINTR) {
                    continue;  // the stop flag is checked at the top
                }
                eof_ = true;
                return !line->empty();
            }
        }
        buf_.resize(size_t{64} << 10);
        const ssize_t n = ::read(fd_, &buf_[0], buf_.size());
        if (n < 0) {
            buf_.clear();
            if (errno == EINTR) {
                continue;  // the stop flag is checked at the top
            }
            eof_ = true;
            return !line->empty();
        }
        buf_.resize(static_cast<size_t>(n));
        eof_ = n == 0;
    }
}

void install_signal_handlers() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Blocked before any thread exists, so every thread llama.cpp or ggml
    // starts inherits the block: a signal handled on one of them would leave
    // the main thread waiting for input. The main thread takes them only
    // inside pselect, between requests.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    g_wait_mask = before;
    sigdelset(&g_wait_mask, SIGTERM);
    sigdelset(&g_wait_mask, SIGINT);
    g_main_thread = pthread_self();
    static sigset_t watched;
    watched = stops;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_stop_signals, &watched) == 0) {
        pthread_detach(watcher);
    }
    g_signals_installed = true;
}

int stop_signal() { return g_stop_signal; }

void moss_log_callback(mt::mt_log_level /*level*/, const char* text, void* /*user*/) {
    // Called under the engine's log lock: write directly, never log through the engine.
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    write_stderr_line("[moss] ", text);
}

void handle_transcribe(Runtime& rt, const std::string& id, const Fields& fields) {
    // A zero byte in the decoded path ends it, as it would for any C string.
    const std::string path = base64_decode(fields[2]);
    std::string text;
    char* result = moss_transcribe_capi_transcribe_path(rt.engine, path.c_str(), kTranscribeMaxNewTokens);
    if (result != nullptr) {
        text = result;
        moss_transcribe_capi_free_string(result);
        rt.last_error.clear();
    } else {
        rt.set_error(moss_transcribe_capi_last_error(rt.engine));
    }
    if (!text.empty()) {
        respond("OK", id, text);
    } else {
        respond("ERROR", id, rt.last_error);
    }
}

void serve_line(Runtime& rt, const std::string& line, Fields* fields) {
    const size_t count = split_fields(line, fields);
    static const std::string kUnknownId = "unknown";
    const std::string& id = count >= 2 ? (*fields)[1] : kUnknownId;
    const std::string& command = (*fields)[0];
    if (count == 4 && command == "JUDGE") {
        handle_judge(rt, id, *fields);
    } else if (count == 3 && command == "TRANSCRIBE") {
        handle_transcribe(rt, id, *fields);
    } else if (count == 2 && command == "PING") {
        respond("OK", id, "pong");
    } else {
        respond("ERROR", id, kInvalidCommand);
    }
}

void serve_fd(Runtime& rt, int fd) {
    LineReader reader(fd);
    std::string line;
    Fields fields;
    while (!g_output_lost && reader.next(&line)) {
        serve_line(rt, line, &fields);
        if (line.capacity() > kKeepLineCapacity) {
            std::string().swap(line);
            Fields().swap(fields);
        }
        if (g_stop_signal != 0) {
            break;
        }
    }
}

int run_runtime(int argc, char** argv) {
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    install_signal_handlers();
    Runtime rt;
    mt::set_log_callback(moss_log_callback, nullptr);
    llama_backend_init();
    rt.backend_initialised = true;

    rt.engine = moss_transcribe_capi_load(argv[1]);
    if (rt.engine == nullptr) {
        rt.set_error("MOSS GGUF could not be loaded");
        rt.release();
        end_by_stop_signal();  // a stop during loading may be why it failed
        return 1;
    }
    if (names_no_regular_file(argv[2])) {
        write_stderr_line("[runtime] ", std::string(argv[2]) + ": not a regular file");
        rt.set_error("MiniCPM5 GGUF could not be loaded");
        rt.release();
        end_by_stop_signal();
        return 1;
    }
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    rt.chat_model = llama_model_load_from_file(argv[2], params);
    if (rt.chat_model == nullptr) {
        rt.set_error("MiniCPM5 GGUF could not be loaded");
        rt.release();
        end_by_stop_signal();
        return 1;
    }
    if (!write_stdout_line("READY\n")) {
        rt.release();
        return 1;
    }

    serve_fd(rt, STDIN_FILENO);
    rt.release();
    end_by_stop_signal();
    return output_lost() ? 1 : 0;
}

}  // namespace tovak
