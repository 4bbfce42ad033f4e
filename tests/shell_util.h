// Running helper programs from tests through the shell.
#pragma once

#include <cstdio>
#include <string>

namespace test_shell {

// One shell word, whatever bytes `s` holds.
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs `cmd` and collects its standard output; true when it exited with 0.
inline bool run(const std::string& cmd, std::string* output) {
    output->clear();
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        output->append(buf, n);
    }
    return pclose(p) == 0;
}

}  // namespace test_shell
