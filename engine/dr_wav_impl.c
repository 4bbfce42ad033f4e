/* The one translation unit that holds miniaudio's implementation; only its
   embedded WAV reader is used, everything else is compiled out. */
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"
