// Fuzz target: request lines through the runtime's dispatch (field split,
// base64, every command) with the tiny MOSS model and a scripted chat model
// loaded, in process. The input is one or more lines; each must get exactly
// one response line on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "llama.h"
#include "runtime.h"

namespace {

tovak::Runtime* g_rt = nullptr;
int g_out_read = -1;  // standard output goes into this pipe, drained after each input

void quiet_llama_log() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

std::string drain_output() {
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(g_out_read, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quiet_engine_log();
    quiet_llama_log();
    static tovak::Runtime rt;
    llama_backend_init();
    rt.backend_initialised = true;
    rt.engine = moss_transcribe_capi_load(fuzz::required_path("TOVAK_FUZZ_MOSS").c_str());
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    rt.chat_model = llama_model_load_from_file(fuzz::required_path("TOVAK_FUZZ_CHAT").c_str(), params);
    if (rt.engine == nullptr || rt.chat_model == nullptr) {
        std::fprintf(stderr, "fuzz_request_line: models did not load\n");
        std::exit(2);
    }
    g_rt = &rt;
    // Answers go to a non-blocking pipe with room for the largest input's
    // answers (base64 of at most a few times -max_len bytes).
    int p[2];
    if (pipe(p) != 0) std::exit(2);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    std::fflush(stdout);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    g_out_read = p[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (64 << 10)) return -1;  // keeps every answer within the pipe
    const std::string input(reinterpret_cast<const char*>(data), size);
    tovak::Fields fields;
    size_t lines = 0;
    size_t start = 0;
    while (start < input.size()) {
        size_t lf = input.find('\n', start);
        if (lf == std::string::npos) lf = input.size();
        tovak::serve_line(*g_rt, input.substr(start, lf - start), &fields);
        ++lines;
        start = lf + 1;
    }
    const std::string out = drain_output();
    size_t answers = 0;
    for (const char c : out) answers += c == '\n';
    if (answers != lines) {
        std::fprintf(stderr, "fuzz_request_line: %zu request lines gave %zu response lines\n", lines, answers);
        std::abort();
    }
    return 0;
}
