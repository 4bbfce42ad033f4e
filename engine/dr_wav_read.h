/* Reading a whole WAV file through the pinned dr_wav, with the checks dr_wav
   leaves out: a data chunk that announces more bytes than the file holds, or a
   frame count its data cannot give, is refused instead of being read short. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* frames × channels interleaved floats, released with tovak_wav_free; null on
   any failure, the outputs then untouched. */
float* tovak_wav_read_file_f32(const char* path, unsigned int* channels, unsigned int* sample_rate,
                               unsigned long long* frames);
void tovak_wav_free(float* data);

#ifdef __cplusplus
}
#endif
