/* C interface of the speech transcription engine. ABI version 1.
   Texts are NUL-terminated UTF-8; nothing else of the engine crosses this line. */
#ifndef MOSS_TRANSCRIBE_CAPI_H
#define MOSS_TRANSCRIBE_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct moss_transcribe_capi_context moss_transcribe_capi_context;

int32_t moss_transcribe_capi_abi_version(void);

/* A new context holding the loaded model, or null: the file cannot be read (or
   is no regular file: a FIFO, socket, device or directory is refused without
   waiting or reading), or the model can never transcribe (a component's
   tensors, settings or vocabulary do not fit). The reason goes to the engine
   log and to moss_transcribe_capi_last_error(NULL) on this thread. */
moss_transcribe_capi_context* moss_transcribe_capi_load(const char* model_path);

/* Null does nothing. */
void moss_transcribe_capi_free(moss_transcribe_capi_context* ctx);

/* Transcribes a WAV file (any rate and channel count) with at most max_new_tokens
   generated tokens; 0 or below takes the model's mtd.default_max_new_tokens, or
   5120. A text cut by that limit ends at its last whole character. Returns a
   malloc'd text for moss_transcribe_capi_free_string, or null with the reason
   in moss_transcribe_capi_last_error (emptied on success). */
char* moss_transcribe_capi_transcribe_path(moss_transcribe_capi_context* ctx, const char* wav_path,
                                           int max_new_tokens);

/* The same for n_samples mono float samples at sample_rate per second; the
   buffer is only read. */
char* moss_transcribe_capi_transcribe_pcm(moss_transcribe_capi_context* ctx, const float* samples, int n_samples,
                                          int sample_rate, int max_new_tokens);

/* Asks the transcription running now to end soon: it returns null with the
   last error "transcription stopped". With none running, the next one to start
   ends so at once. The request is process-wide (every context) and is used up
   by the transcription call it ends. It only stores a lock-free atomic flag, so
   it may be called from a signal handler or another thread. Added within ABI
   version 1: hosts built before it need not call it. */
void moss_transcribe_capi_request_stop(void);

/* Releases a text returned by a transcription entry; null does nothing. */
void moss_transcribe_capi_free_string(char* s);

/* The context's last error text, owned by the context. For null: why this
   thread's last load gave no context ("" when it gave one, or its path was
   null), valid until that thread's next load. */
const char* moss_transcribe_capi_last_error(const moss_transcribe_capi_context* ctx);

#ifdef __cplusplus
}
#endif

#endif
