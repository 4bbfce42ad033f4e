// The meeting runtime process: start-up, the TAB-separated line protocol on
// standard input/output, and shutdown.
#pragma once

#include <string>
#include <vector>

#include "logging.h"
#include "moss_transcribe_capi.h"

struct llama_model;

namespace tovak {

// The process's resources, held from start-up to shutdown.
struct Runtime {
    bool backend_initialised = false;
    moss_transcribe_capi_context* engine = nullptr;
    llama_model* chat_model = nullptr;
    // Most recent recorded error; the payload of an "ERROR" answer.
    std::string last_error;

    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Records the message and writes "[runtime] <message>" to standard error.
    void set_error(const std::string& message);
    // Frees the engine context, then the chat model, then llama.cpp's backend.
    void release();
};

using Fields = std::vector<std::string>;

// One response line on standard output, flushed: status TAB id TAB base64(payload) LF.
// A failed write (the host closed our standard output) is remembered, and the
// request loop ends after the request that met it.
void respond(const char* status, const std::string& id, const std::string& payload);

// True once a response could not be written.
bool output_lost();

// Reads request lines from a file descriptor. Our own reader rather than an
// iostream: a stop signal must end a read that waits for the host, and the
// library's reads retry after a signal.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its line feed; a last line without one counts.
    // False at the end of input, on a read error, or once a stop signal came.
    bool next(std::string* line);

private:
    int fd_;
    std::string buf_;
    size_t begin_ = 0;  // unread bytes are buf_[begin_, buf_.size())
    bool eof_ = false;
};

// SIGTERM and SIGINT end the process by that signal, after the usual
// releases: at once when it waits for input; during a TRANSCRIBE the engine is
// asked to stop, so the request ends promptly with an ERROR answer
// ("transcription stopped"); a JUDGE's decoding is left part-way and answered
// with the fallback verdict; a PING is answered first. Whatever has not ended
// a second after the signal (a read or write held by the system) is cut short:
// the process then ends by the signal anyway, never in the middle of writing
// an answer, and a second signal ends it at once. SIGPIPE is ignored so that a
// closed standard output shows up as a failed write. Call before any thread is
// started.
void install_signal_handlers();
// The stop signal received, or 0. Lock-free: llama.cpp's abort callback reads it.
int stop_signal();

// No request has more than this many fields.
constexpr size_t kMaxRequestFields = 4;

// Splits at every TAB and returns the field count: k TABs give exactly k + 1
// fields (empty ones included). Only the first kMaxRequestFields fields are
// stored, so a line of a million TABs costs one pass and no million strings.
size_t split_fields(const std::string& line, Fields* fields);

// Engine log lines go to standard error behind "[moss] "; empty texts are dropped.
void moss_log_callback(mt::mt_log_level level, const char* text, void* user);

// Answers one request line with exactly one response line.
void serve_line(Runtime& rt, const std::string& line, Fields* scratch);

// Serves request lines from a file descriptor until the end of input, a stop
// signal, or a lost standard output.
void serve_fd(Runtime& rt, int fd);

// TRANSCRIBE: fields are command, id, base64 WAV path.
void handle_transcribe(Runtime& rt, const std::string& id, const Fields& fields);

// The whole process: argument check, start-up, serving, shutdown. Returns the exit status.
int run_runtime(int argc, char** argv);

}  // namespace tovak
