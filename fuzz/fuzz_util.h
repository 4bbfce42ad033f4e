// Shared set-up of the fuzz targets: the model files they load, named by
// environment variables that the test registration (or the person running a
// target by hand) sets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The path in environment variable `name`; ends the process with a message
// when it is not set, since no run means anything without its model.
inline std::string required_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') {
        std::fprintf(stderr, "fuzz: set %s to a model file (see fuzz/make_fuzz_inputs.sh)\n", name);
        std::exit(2);
    }
    return v;
}

// Engine log lines would drown the fuzzer's own output.
void quiet_engine_log();

}  // namespace fuzz
