// The meeting runtime process: start-up, the TAB-separated line protocol on
// standard input/output, and shutdown.
#pragma once

#include <istream>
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
void respond(const char* status, const std::string& id, const std::string& payload);

// Splits at every TAB; k TABs give exactly k + 1 fields (empty ones included).
void split_fields(const std::string& line, Fields* fields);

// Engine log lines go to standard error behind "[moss] "; empty texts are dropped.
void moss_log_callback(mt::mt_log_level level, const char* text, void* user);

// Answers one request line with exactly one response line.
void serve_line(Runtime& rt, const std::string& line, Fields* scratch);

// Serves request lines until the end of input.
void serve(Runtime& rt, std::istream& in);

// TRANSCRIBE: fields are command, id, base64 WAV path.
void handle_transcribe(Runtime& rt, const std::string& id, const Fields& fields);

// The whole process: argument check, start-up, serving, shutdown. Returns the exit status.
int run_runtime(int argc, char** argv);

}  // namespace tovak
