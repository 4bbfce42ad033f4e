// Starting a program as a child on pipes: the host's side of the runtime,
// shared by the tests' utilities and tools/soak_runtime.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovak {

struct ChildProcess {
    pid_t pid = -1;
    int in = -1;   // our end of its standard input
    int out = -1;  // our end of its standard output
    int err = -1;  // our end of its standard error; -1 when it went to a file
};

struct ChildOptions {
    // Null: standard error comes back on a pipe. Otherwise it goes to this
    // file, created or emptied ("" for /dev/null).
    const char* err_path = nullptr;
    // The child starts with SIGPIPE's default action even when this process
    // ignores it, as under a real host that closes its end.
    bool default_sigpipe = false;
};

// Runs argv[0] with argv (no search of PATH; 127 when it cannot be run).
// False when the pipes or the fork cannot be had; nothing is left open then.
bool spawn_child(const std::vector<std::string>& argv, const ChildOptions& options, ChildProcess* child);

}  // namespace tovak
