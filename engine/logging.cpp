/*
 * Routes engine messages through one process-wide state: a mutex-guarded callback and user
 * pointer, plus a level threshold. Each thread also has its own chain of LogHold objects linked
 * through outer_. log formats into a fixed buffer and lets the innermost hold on the calling
 * thread keep the last error and possibly swallow the message. Otherwise it hands the message to
 * the callback or stderr under the mutex. Small stat and ifstream helpers for files sit alongside.
 */
#include "logging.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>

namespace mt {
namespace {

struct LogState {
    std::mutex mutex;
    mt_log_callback callback = nullptr;
    void* user_data = nullptr;
    int min_level = MT_LOG_LEVEL_INFO;
};

// Constant-initialised, so logging works from static initialisers too.
LogState& state() {
    static LogState s;
    return s;
}

// Innermost hold of this thread; constructors push and destructors pop, so holds must end in the
// reverse order of their creation.
thread_local LogHold* t_hold = nullptr;

const char* level_letter(int level) {
    switch (level) {
        case MT_LOG_LEVEL_ERROR: return "E";
        case MT_LOG_LEVEL_WARN: return "W";
        case MT_LOG_LEVEL_INFO: return "I";
        case MT_LOG_LEVEL_DEBUG: return "D";
        default: return "?";
    }
}

}  // namespace

void set_log_callback(mt_log_callback fn, void* user) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = fn;
    s.user_data = user;
}

void log(mt_log_level level, const char* fmt, ...) {
    LogState& s = state();
    // Lower numbers are more severe; at the INFO threshold, DEBUG messages are dropped before any
    // formatting.
    if (static_cast<int>(level) > s.min_level) {
        return;
    }
    // Longer messages are cut to 2047 characters; only a negative result from vsnprintf is treated
    // as a formatting failure.
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (n < 0) {
        buf[0] = '\0';
    }
    if (LogHold* hold = t_hold; hold != nullptr) {
        if (level == MT_LOG_LEVEL_ERROR) {
            try {
                hold->last_error_ = buf;
            } catch (...) {  // a reason that cannot be kept leaves the one before
            }
        }
        if (!hold->pass_on_) {
            return;
        }
    }

    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.callback != nullptr) {
        s.callback(level, buf, s.user_data);
    } else {
        std::fprintf(stderr, "[mt %s] %s\n", level_letter(level), buf);
    }
}

LogHold::LogHold(bool pass_on) : outer_(t_hold), pass_on_(pass_on) { t_hold = this; }

LogHold::~LogHold() { t_hold = outer_; }

const char* version() { return "0.0.1"; }

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Zero both for a path that cannot be stat'ed and for an empty file.
uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    // A directory on some file systems reports an end position near 2^63: a size
    // no string can take is a failed read, not an exception for the caller.
    try {
        out->assign(static_cast<size_t>(size), '\0');
    } catch (const std::exception&) {
        return false;
    }
    if (size > 0) {
        in.read(&(*out)[0], size);
    }
    // A read that hit end of file still counts as success.
    return !in.fail() || in.eof();
}

}  // namespace mt
