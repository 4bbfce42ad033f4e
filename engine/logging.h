// Engine logging: one printf-style entry point, redirectable to a host callback.
#pragma once

#include <cstdint>
#include <string>

namespace mt {

enum mt_log_level : int {
    MT_LOG_LEVEL_ERROR = 0,
    MT_LOG_LEVEL_WARN = 1,
    MT_LOG_LEVEL_INFO = 2,
    MT_LOG_LEVEL_DEBUG = 3,
};

// Called with the mutex of the logger held: it must not log itself.
using mt_log_callback = void (*)(mt_log_level level, const char* text, void* user);

void set_log_callback(mt_log_callback fn, void* user);

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void log(mt_log_level level, const char* fmt, ...);

// While one lives on a thread, the engine messages of that thread are held
// back instead of logged, and the last error among them is kept: a check that
// runs the components' own checks, which stop at the first thing broken, can
// then report that one reason rather than every line the components give (a
// missing optional tensor is an error line too). Holds nest; the innermost one
// takes the messages.
class LogHold {
public:
    // `pass_on`: the messages are still logged; only the last error is kept.
    explicit LogHold(bool pass_on = false);
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    const std::string& last_error() const { return last_error_; }

private:
    friend void log(mt_log_level level, const char* fmt, ...);
    LogHold* outer_;
    bool pass_on_;
    std::string last_error_;
};

const char* version();

bool file_exists(const std::string& path);
uint64_t file_size(const std::string& path);
bool read_file(const std::string& path, std::string* out);

}  // namespace mt
