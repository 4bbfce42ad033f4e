// Paths that name no regular file, for the tests that they are refused.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace non_regular_files {

// A Unix socket listening at `path`: its descriptor, for the caller to close,
// or -1 when the path does not fit a socket address (a long temporary folder).
// Failing to make one where it fits fails the test.
inline int listening_socket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0) << "socket";
    if (fd < 0) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const bool listening =
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 1) == 0;
    EXPECT_TRUE(listening) << path;
    if (!listening) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace non_regular_files
