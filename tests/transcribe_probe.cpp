// Runs one transcription through the C API in a child process, so that a model
// that would abort or crash some step is a failed case instead of the end of
// the test run.
//
//   transcribe_probe MODEL WAV LIMIT
//
// Prints every engine error line as "error TEXT", then "ok TEXT" with the
// transcript or "failed TEXT" with the last error; "refused TEXT" with the
// load's reason when the model does not load. Memory and time are capped.
#include <cstdio>
#include <cstdlib>

#include "moss_transcribe_capi.h"
#include "probe_log.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: transcribe_probe MODEL WAV LIMIT\n");
        return 2;
    }
    tovak_probe::cap_probe(2048, 120);
    tovak_probe::print_engine_errors();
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
