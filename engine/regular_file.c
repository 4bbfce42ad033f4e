/* Sizes of files beyond 2 GiB on 32-bit systems too. */
#define _FILE_OFFSET_BITS 64

#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

FILE* tovak_open_regular(const char* path, int* not_regular, unsigned long long* size) {
    struct stat st;
    *not_regular = 0;
    /* O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. */
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        /* A socket cannot be opened at all; it is still no regular file. */
        const int open_errno = errno;
        *not_regular = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
        errno = open_errno;
        return NULL;
    }
    if (fstat(fd, &st) != 0) {
        const int fstat_errno = errno;
        close(fd);
        errno = fstat_errno;
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        *not_regular = 1;
        close(fd);
        return NULL;
    }
    *size = (unsigned long long)st.st_size;
    /* Reads of a regular file never wait anyway; the flag goes for tidiness. */
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    FILE* f = fdopen(fd, "rb");
    if (f == NULL) {
        const int fdopen_errno = errno;
        close(fd);
        errno = fdopen_errno;
    }
    return f;
}
