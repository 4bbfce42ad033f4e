#include "runtime.h"

#include <cstdio>
#include <iostream>

#include "base64.h"
#include "judge.h"
#include "llama.h"

namespace tovak {

namespace {

constexpr const char kUsage[] = "usage: tovak-meeting-runtime <moss.gguf> <minicpm.gguf>\n";
constexpr const char kInvalidCommand[] = "invalid runtime command";
constexpr int kTranscribeMaxNewTokens = 2048;

void write_stderr_line(const char* prefix, const std::string& text) {
    // One write per line so that lines from llama.cpp's threads cannot split it.
    std::string line = prefix;
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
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
    std::string line = status;
    line += '\t';
    line += id;
    line += '\t';
    line += base64_encode(payload);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void split_fields(const std::string& line, Fields* fields) {
    fields->clear();
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields->emplace_back(line, start, std::string::npos);
            return;
        }
        fields->emplace_back(line, start, tab - start);
        start = tab + 1;
    }
}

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
    split_fields(line, fields);
    const std::string id = fields->size() >= 2 ? (*fields)[1] : std::string("unknown");
    const std::string& command = (*fields)[0];
    if (fields->size() == 4 && command == "JUDGE") {
        handle_judge(rt, id, *fields);
    } else if (fields->size() == 3 && command == "TRANSCRIBE") {
        handle_transcribe(rt, id, *fields);
    } else if (fields->size() == 2 && command == "PING") {
        respond("OK", id, "pong");
    } else {
        respond("ERROR", id, kInvalidCommand);
    }
}

void serve(Runtime& rt, std::istream& in) {
    std::string line;
    Fields fields;
    while (std::getline(in, line)) {
        serve_line(rt, line, &fields);
    }
}

int run_runtime(int argc, char** argv) {
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    Runtime rt;
    mt::set_log_callback(moss_log_callback, nullptr);
    llama_backend_init();
    rt.backend_initialised = true;

    rt.engine = moss_transcribe_capi_load(argv[1]);
    if (rt.engine == nullptr) {
        rt.set_error("MOSS GGUF could not be loaded");
        rt.release();
        return 1;
    }
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    rt.chat_model = llama_model_load_from_file(argv[2], params);
    if (rt.chat_model == nullptr) {
        rt.set_error("MiniCPM5 GGUF could not be loaded");
        rt.release();
        return 1;
    }
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    std::ios::sync_with_stdio(false);
    serve(rt, std::cin);
    rt.release();
    return 0;
}

}  // namespace tovak
