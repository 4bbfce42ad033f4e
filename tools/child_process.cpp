/*
 * Starts a program in a forked child with its stdin and stdout on pipes, and its stderr on a pipe,
 * a named file or /dev/null. The parent gets the pid and its own ends of the pipes.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace tovak {

namespace {

// Negative descriptors are skipped, so arrays still holding -1 for pipes never opened can be
// passed whole.
void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace

bool spawn_child(const std::vector<std::string>& argv, const ChildOptions& options, ChildProcess* child) {
    // A null err_path pipes stderr back; an empty one discards it; any other names a file that is
    // truncated.
    const bool err_pipe_wanted = options.err_path == nullptr;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || (err_pipe_wanted && pipe(err_pipe) != 0)) {
        close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
        return false;
    }
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int err_fd = err_pipe[1];
        if (!err_pipe_wanted) {
            err_fd = options.err_path[0] == '\0' ? open("/dev/null", O_WRONLY)
                                                 : open(options.err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        dup2(err_fd, 2);
        // Spare copies of the write ends would keep the parent's reads from ever seeing end of
        // file.
        close_all({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_fd});
        if (options.default_sigpipe) signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // execv returns only on failure, so exit status 127 reports a program that could not be
        // started.
        _exit(127);
    }
    // child->err stays -1 when stderr goes to a file or /dev/null.
    close_all({in_pipe[0], out_pipe[1], err_pipe[1]});
    child->pid = pid;
    child->in = in_pipe[1];
    child->out = out_pipe[0];
    child->err = err_pipe[0];
    return true;
}

}  // namespace tovak
