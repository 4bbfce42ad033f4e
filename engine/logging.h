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

const char* version();

bool file_exists(const std::string& path);
uint64_t file_size(const std::string& path);
bool read_file(const std::string& path, std::string* out);

}  // namespace mt
