/* Transcribes one recording with the speech engine's C interface.
   usage: transcribe_file MODEL.gguf RECORDING.wav [MAX_NEW_TOKENS] */
#include <stdio.h>
#include <stdlib.h>

#include "moss_transcribe_capi.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s MODEL.gguf RECORDING.wav [MAX_NEW_TOKENS]\n", argv[0]);
        return 2;
    }
    /* 0 takes the model's own default limit. */
    const int max_new_tokens = argc == 4 ? atoi(argv[3]) : 0;

    /* Loading reads the whole model; on failure the reason is in the engine's
       log on standard error. */
    moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(argv[1]);
    if (ctx == NULL) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }

    char* text = moss_transcribe_capi_transcribe_path(ctx, argv[2], max_new_tokens);
    int status = 0;
    if (text != NULL) {
        printf("%s\n", text);
        moss_transcribe_capi_free_string(text);
    } else {
        /* The text stays owned by the context: do not free it. */
        fprintf(stderr, "transcription failed: %s\n", moss_transcribe_capi_last_error(ctx));
        status = 1;
    }
    moss_transcribe_capi_free(ctx);
    return status;
}
