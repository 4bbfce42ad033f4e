/*
 * Installs an engine log callback that discards every line.
 */
#include "fuzz_util.h"

#include "logging.h"

namespace fuzz {

void quiet_engine_log() {
    mt::set_log_callback([](mt::mt_log_level, const char*, void*) {}, nullptr);
}

}  // namespace fuzz
