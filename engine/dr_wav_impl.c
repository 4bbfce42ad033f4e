/* The one translation unit that holds miniaudio's implementation; only its
   embedded WAV reader is used, everything else is compiled out. */
#define _FILE_OFFSET_BITS 64
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "dr_wav_read.h"

/* File callbacks for dr_wav. Seeking from the end is refused on purpose: dr_wav
   uses that seek only to clip the data size that the header announces to what
   the file holds, and without it the announced size survives for us to check. */
static size_t tovak_on_read(void* user, void* buf, size_t n) { return fread(buf, 1, n, (FILE*)user); }

static ma_bool32 tovak_on_seek(void* user, int offset, ma_dr_wav_seek_origin origin) {
    int whence;
    if (origin == MA_DR_WAV_SEEK_SET) {
        whence = SEEK_SET;
    } else if (origin == MA_DR_WAV_SEEK_CUR) {
        whence = SEEK_CUR;
    } else {
        return MA_FALSE;
    }
    return fseeko((FILE*)user, (off_t)offset, whence) == 0 ? MA_TRUE : MA_FALSE;
}

static ma_bool32 tovak_on_tell(void* user, ma_int64* cursor) {
    const off_t at = ftello((FILE*)user);
    if (at < 0) {
        return MA_FALSE;
    }
    *cursor = (ma_int64)at;
    return MA_TRUE;
}

float* tovak_wav_read_file_f32(const char* path, unsigned int* channels, unsigned int* sample_rate,
                               unsigned long long* frames) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) {
        size = ftello(f);
    }
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    ma_dr_wav wav;
    if (!ma_dr_wav_init(&wav, tovak_on_read, tovak_on_seek, tovak_on_tell, f, NULL)) {
        fclose(f);
        return NULL;
    }
    float* data = NULL;
    const ma_uint64 held =
        (ma_uint64)size > wav.dataChunkDataPos ? (ma_uint64)size - wav.dataChunkDataPos : 0;
    const ma_uint64 n = wav.totalPCMFrameCount;
    /* A data chunk announcing more bytes than the file holds is a cut file.
       Every format dr_wav decodes spends at least 4 bits on a sample, so a frame
       count (from a fact or COMM chunk) beyond that is refused before anything
       is allocated for it. */
    const int fits = wav.channels > 0 && wav.dataChunkDataSize <= held && n <= held * 2 / wav.channels &&
                     n <= SIZE_MAX / sizeof(float) / wav.channels;
    if (fits) {
        const size_t bytes = (size_t)(n * wav.channels * sizeof(float));
        data = (float*)malloc(bytes > 0 ? bytes : 1);
        if (data != NULL && ma_dr_wav_read_pcm_frames_f32(&wav, n, data) != n) {
            free(data);
            data = NULL;
        }
    }
    if (data != NULL) {
        *channels = wav.channels;
        *sample_rate = wav.sampleRate;
        *frames = n;
    }
    ma_dr_wav_uninit(&wav);
    fclose(f);
    return data;
}

void tovak_wav_free(float* data) { free(data); }
