// What every probe child does first: print the engine's error lines (and, when
// asked, its warnings) on standard output where the test reads them, flushed
// at once so that a crash right after a line still leaves it; cap the probe's
// address space and its run time, so that a model asking for a huge block or
// looping forever is a failed case rather than a stalled test run.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "logging.h"
#include "sanitizer.h"

namespace tovak_probe {

// The user pointer is non-null when warnings are printed too ("warn TEXT").
inline void print_engine_log(mt::mt_log_level level, const char* text, void* with_warnings) {
    if (level == mt::MT_LOG_LEVEL_ERROR) {
        std::printf("error %s\n", text);
    } else if (level == mt::MT_LOG_LEVEL_WARN && with_warnings != nullptr) {
        std::printf("warn %s\n", text);
    } else {
        return;
    }
    std::fflush(stdout);
}

inline void print_engine_errors() { mt::set_log_callback(print_engine_log, nullptr); }

inline void print_engine_errors_and_warnings() {
    static int with_warnings = 1;
    mt::set_log_callback(print_engine_log, &with_warnings);
}

// Caps the address space at `cap_mib` (left alone under AddressSanitizer, whose
// shadow memory alone exceeds any such cap) and ends the probe after `seconds`.
inline void cap_probe(unsigned long cap_mib, unsigned seconds) {
    if (!TOVAK_UNDER_ASAN) {
        const rlim_t cap = static_cast<rlim_t>(cap_mib) << 20;
        rlimit lim{cap, cap};
        setrlimit(RLIMIT_AS, &lim);
    }
    alarm(seconds);
}

}  // namespace tovak_probe
