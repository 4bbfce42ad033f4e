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
#include "regular_file.h"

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

struct tovak_wav {
    FILE* file;
    ma_dr_wav wav;
};

/* The data bytes the header really announces. For AIFF and AIFC dr_wav counts
   the SSND chunk's 8-byte offset and block-size header in the data size, while
   its data position lies after that header. */
static ma_uint64 tovak_announced_data_bytes(const ma_dr_wav* wav) {
    if (wav->container == ma_dr_wav_container_aiff) {
        return wav->dataChunkDataSize > 8 ? wav->dataChunkDataSize - 8 : 0;
    }
    return wav->dataChunkDataSize;
}

/* Whether the file holds what its header announces, judged before anything is
   allocated for it. */
static int tovak_holds_what_it_announces(ma_dr_wav* wav, ma_uint64 file_size) {
    const ma_uint64 held = file_size > wav->dataChunkDataPos ? file_size - wav->dataChunkDataPos : 0;
    const ma_uint64 n = wav->totalPCMFrameCount;
    if (wav->channels == 0 || tovak_announced_data_bytes(wav) > held ||
        n > SIZE_MAX / sizeof(float) / wav->channels) {
        return 0;
    }
    if (ma_dr_wav__is_compressed_format_tag(wav->translatedFormatTag)) {
        /* Every compressed format dr_wav decodes spends at least 4 bits on a
           sample, so a frame count (from a fact chunk) beyond that cannot be
           given by this file. */
        return n <= held * 2 / wav->channels;
    }
    /* Whole frames: the frame count (from a fact or COMM chunk, or the data
       size) times the frame's bytes. */
    const ma_uint64 frame_bytes = ma_dr_wav_get_bytes_per_pcm_frame(wav);
    return frame_bytes > 0 && n <= held / frame_bytes;
}

tovak_wav* tovak_wav_open(const char* path, unsigned int* channels, unsigned int* sample_rate,
                          unsigned long long* frames, int* not_regular) {
    unsigned long long size = 0;
    FILE* f = tovak_open_regular(path, not_regular, &size);
    if (f == NULL) {
        return NULL;
    }
    tovak_wav* w = (tovak_wav*)malloc(sizeof(tovak_wav));
    if (w == NULL) {
        fclose(f);
        return NULL;
    }
    w->file = f;
    if (!ma_dr_wav_init(&w->wav, tovak_on_read, tovak_on_seek, tovak_on_tell, f, NULL)) {
        fclose(f);
        free(w);
        return NULL;
    }
    if (!tovak_holds_what_it_announces(&w->wav, (ma_uint64)size)) {
        tovak_wav_close(w);
        return NULL;
    }
    *channels = w->wav.channels;
    *sample_rate = w->wav.sampleRate;
    *frames = w->wav.totalPCMFrameCount;
    return w;
}

float* tovak_wav_read_f32(tovak_wav* w) {
    if (w == NULL) {
        return NULL;
    }
    const ma_uint64 n = w->wav.totalPCMFrameCount;
    const size_t bytes = (size_t)(n * w->wav.channels * sizeof(float));
    float* data = (float*)malloc(bytes > 0 ? bytes : 1);
    if (data != NULL && ma_dr_wav_read_pcm_frames_f32(&w->wav, n, data) != n) {
        free(data);
        data = NULL;
    }
    return data;
}

void tovak_wav_close(tovak_wav* w) {
    if (w != NULL) {
        ma_dr_wav_uninit(&w->wav);
        fclose(w->file);
        free(w);
    }
}

void tovak_wav_free(float* data) { free(data); }
