/* Reading a whole WAV file through the pinned dr_wav, with the checks dr_wav
   leaves out: a data chunk that announces more bytes than the file holds, or a
   frame count its data cannot give, is refused instead of being read short.
   Opening parses the header and runs those checks; the frames are read later,
   so that a caller can refuse a recording by its announced size before any
   sample is decoded. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tovak_wav tovak_wav;

/* The header parsed and checked against the file; null on any failure, the
   outputs then untouched but *not_regular, which is set to 1 when the path
   names no regular file (a FIFO, socket, device or directory: refused before
   anything is read from it) and to 0 otherwise. Never waits for a writer or a
   device. Released with tovak_wav_close. */
tovak_wav* tovak_wav_open(const char* path, unsigned int* channels, unsigned int* sample_rate,
                          unsigned long long* frames, int* not_regular);
/* Every frame as frames × channels interleaved floats, released with
   tovak_wav_free; null on any failure. Called at most once per open file. */
float* tovak_wav_read_f32(tovak_wav* wav);
void tovak_wav_close(tovak_wav* wav);

void tovak_wav_free(float* data);

#ifdef __cplusplus
}
#endif
