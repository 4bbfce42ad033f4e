// Real recordings made at test time: speech from espeak-ng, converted by sox.
// Files are cached in the build directory; each is written under a temporary
// name and renamed, so test processes running in parallel never see half a file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "shell_util.h"

namespace fixtures {

inline std::string build_dir() {
    const char* env = std::getenv("TOVAK_BUILD_DIR");
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(".");
}

inline std::string fixture_dir(const std::string& kind = "audio") {
    const std::string base = build_dir() + "/test_fixtures";
    const std::string dir = base + "/" + kind;
    ::mkdir(base.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

using test_shell::quote;

// Runs `make` with the placeholder {out} replaced by a temporary path, then
// moves the result to `path`. Returns `path`, or "" on failure.
inline std::string make_once(const std::string& path, const std::string& make) {
    if (exists(path)) {
        return path;
    }
    // The temporary name keeps the extension: sox picks the output type from it.
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + ext;
    std::string cmd = make;
    const size_t at = cmd.find("{out}");
    if (at == std::string::npos) {
        return "";
    }
    cmd.replace(at, 5, quote(tmp));
    cmd += " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0 || !exists(tmp) || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "";
    }
    return path;
}

// Meeting-like speech, about 20 seconds at 22050 Hz, mono, 16-bit.
inline std::string speech_wav() {
    static const char* text =
        "Good morning everyone. Let us review the action items from last week. "
        "Anna will send the revised budget to the customer by Friday. "
        "The release of version two is delayed by one sprint because the test lab is booked. "
        "We decided to drop the legacy export format. "
        "Thomas, please check the contract terms with the legal team before Tuesday. "
        "Any other business? Then thank you all, see you next week.";
    return make_once(fixture_dir() + "/speech_22050_mono_s16.wav",
                     std::string("espeak-ng -s 165 -w {out} ") + quote(text));
}

// A second, different utterance, used as the other channel of a stereo file.
inline std::string speech_b_wav() {
    return make_once(fixture_dir() + "/speech_b_22050_mono_s16.wav",
                     std::string("espeak-ng -v en-us -s 140 -w {out} ") +
                         quote("Numbers for the third quarter are up twelve percent, mostly from "
                               "the new enterprise contracts in the north region."));
}

// `sox src <args before output> out` with dither off, so integer variants
// differ from their float source by rounding alone.
inline std::string sox(const std::string& src, const std::string& name, const std::string& out_args,
                       const std::string& effects = "") {
    if (src.empty()) {
        return "";
    }
    return make_once(fixture_dir() + "/" + name,
                     "sox -D " + quote(src) + " " + out_args + " {out} " + effects);
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Raw little-endian float32 files, the exchange format of the numpy references.
inline void write_f32(const std::string& path, const std::vector<float>& v) {
    write_bytes(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

inline std::vector<float> read_f32(const std::string& path) {
    const std::string bytes = read_bytes(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

inline void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

inline void put_u16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

// A plain WAV of the given format tag (1: integer PCM, 3: IEEE float) whose
// data chunk holds exactly `data`.
inline std::string wav_bytes(uint16_t format, uint16_t bits, uint32_t rate, uint16_t channels,
                             const std::string& data) {
    const uint32_t data_size = static_cast<uint32_t>(data.size());
    const uint16_t frame_bytes = static_cast<uint16_t>(channels * bits / 8);
    std::string s = "RIFF";
    put_u32(s, 36 + data_size);
    s += "WAVEfmt ";
    put_u32(s, 16);
    put_u16(s, format);
    put_u16(s, channels);
    put_u32(s, rate);
    put_u32(s, rate * frame_bytes);
    put_u16(s, frame_bytes);
    put_u16(s, bits);
    s += "data";
    put_u32(s, data_size);
    return s + data;
}

// A plain IEEE-float WAV (format tag 3) holding exactly the given frames.
inline std::string float_wav_bytes(uint32_t rate, uint16_t channels, const std::vector<float>& interleaved) {
    return wav_bytes(3, 32, rate, channels,
                     std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float)));
}

}  // namespace fixtures
