// Runs one transcription through the C API in a child process, so that a model
// that would abort or crash some step is a failed case instead of the end of
// the test run.
//
//   transcribe_probe MODEL WAV LIMIT
//
// Prints every engine error line as "error TEXT", then "ok TEXT" with the
// transcript or "failed TEXT" with the last error; "refused TEXT" with the
// load's reason when the model does not load. Memory and time are capped.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logging.h"
#include "moss_transcribe_capi.h"
#include "sanitizer.h"

namespace {

void on_engine_log(mt::mt_log_level level, const char* text, void*) {
    if (level == mt::MT_LOG_LEVEL_ERROR) {
        std::printf("error %s\n", text);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: transcribe_probe MODEL WAV LIMIT\n");
        return 2;
    }
    if (!TOVAK_UNDER_ASAN) {
        const rlim_t cap = static_cast<rlim_t>(2048) << 20;
        rlimit lim{cap, cap};
        setrlimit(RLIMIT_AS, &lim);
    }
    alarm(120);
    mt::set_log_callback(on_engine_log, nullptr);
    moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(argv[1]);
    if (ctx == nullptr) {
        std::printf("refused %s\n", moss_transcribe_capi_last_error(nullptr));
        return 0;
    }
    char* text = moss_transcribe_capi_transcribe_path(ctx, argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 10)));
    if (text != nullptr) {
        std::printf("ok %s\n", text);
    } else {
        std::printf("failed %s\n", moss_transcribe_capi_last_error(ctx));
    }
    moss_transcribe_capi_free_string(text);
    moss_transcribe_capi_free(ctx);
    return 0;
}
