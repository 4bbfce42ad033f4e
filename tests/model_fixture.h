// Test models written at test time by write_moss_model, with the manifest it prints,
// and a collector for engine log lines.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging.h"
#include "shell_util.h"

namespace fixture {

struct TensorEntry {
    std::string name;
    std::string type;
    std::string shape;
    uint64_t offset = 0;  // absolute, in the file
    uint64_t nbytes = 0;
};

struct KeyEntry {
    std::string type;   // "u32", "f32", "str", "arr_i32", ...
    std::string value;  // scalars: the value; short numeric arrays: "n v0,v1,..."; other arrays: "n"
};

struct Model {
    bool ok = false;
    std::string path;
    std::string output;  // everything the writer printed
    uint64_t size = 0;
    uint64_t data_offset = 0;
    std::map<std::string, KeyEntry> keys;
    std::vector<TensorEntry> tensors;
    std::string cut_tensor;
};

inline std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "moss_" + std::to_string(::getpid()) + "_" + name + ".gguf";
}

// Runs the writer with `args` (shell words) into a fresh file named after `name`.
inline Model write_model(const std::string& name, const std::string& args = "") {
    Model m;
    m.path = temp_path(name);
    const std::string cmd =
        std::string(WRITE_MOSS_MODEL) + " --out " + test_shell::quote(m.path) + " " + args + " 2>&1";
    m.ok = test_shell::run(cmd, &m.output);
    std::istringstream lines(m.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "size") {
            in >> m.size;
        } else if (tag == "data_offset") {
            in >> m.data_offset;
        } else if (tag == "cut_tensor") {
            in >> m.cut_tensor;
        } else if (tag == "tensor") {
            TensorEntry t;
            in >> t.name >> t.type >> t.shape >> t.offset >> t.nbytes;
            m.tensors.push_back(t);
        } else if (tag == "kv") {
            std::string key;
            KeyEntry k;
            in >> key >> k.type;
            in.get();  // the one space before the value
            std::getline(in, k.value);
            m.keys[key] = k;
        }
    }
    return m;
}

inline void remove_model(const Model& m) { std::remove(m.path.c_str()); }

// Collects engine log lines while alive ("E text", "W text", ...).
class LogCapture {
public:
    LogCapture() { mt::set_log_callback(&LogCapture::on_log, this); }
    ~LogCapture() { mt::set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        for (const std::string& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    std::string joined() const {
        std::string out;
        for (const std::string& l : lines()) {
            out += l + "\n";
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void on_log(mt::mt_log_level level, const char* text, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        static const char k_letters[] = {'E', 'W', 'I', 'D'};
        const char letter = level >= 0 && level <= 3 ? k_letters[level] : '?';
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::string(1, letter) + " " + text);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace fixture
