/*
 * Converts bytes to and from base64 by passing 6-bit groups through a bit accumulator. Decoding
 * uses a 256-entry reverse table that is built on the first call.
 */
#include "base64.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace tovak {

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        // Only the low bits of acc are used; anything shifted past 32 bits is never read again,
        // since every read is masked.
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kBase64Alphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        // The 2 or 4 leftover bits are filled with zeros on the right to make one last character.
        out.push_back(kBase64Alphabet[(acc << (6 - bits)) & 0x3F]);
    }
    while (out.size() % 4 != 0) {
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    static std::array<int32_t, 256> lookup;
    static std::once_flag built;
    // call_once builds the shared table exactly once, even when the first calls come from several
    // threads at once.
    std::call_once(built, [] {
        lookup.fill(-1);
        for (int i = 0; i < 64; ++i) {
            lookup[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
        }
    });

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int32_t v = lookup[c];
        if (v < 0) {
            break;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Four characters give 24 bits and so three bytes; leftover bits are never written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace tovak
