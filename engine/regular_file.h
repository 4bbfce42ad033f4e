/* Opening a file that must be a regular one without ever waiting: a FIFO that
   no one writes, or a device, named where a recording or a model belongs would
   hold the caller for good. The check is made on the descriptor actually
   opened, so a link to a regular file is taken and nothing can be swapped in
   between the check and the reads. */
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file open for reading in binary mode, or null. On null, *not_regular is
   1 when the path names something other than a regular file (a FIFO, socket,
   device or directory), from which nothing was read, and 0 for any other
   failure, errno then saying why. *size gets the file's size in bytes. */
FILE* tovak_open_regular(const char* path, int* not_regular, unsigned long long* size);

#ifdef __cplusplus
}
#endif
