// Pre-tokenizer: cuts text into the pieces that BPE encodes one by one.
//
// A hand-written scanner equivalent to the GPT-style split expression
//   (?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+
//   |\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// with fixed character classes (a few range tests, no Unicode tables). It never
// fails: malformed UTF-8 is read byte by byte, and the pieces always join back
// to the input.
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace mt {

namespace {

enum class CpClass : uint8_t { white_space, digit, letter, other };

struct CodePoint {
    uint32_t value;
    size_t len;
};

// Continuation bytes are not checked: they contribute their low six bits as they are.
inline CodePoint read_cp(const unsigned char* s, size_t i, size_t end) {
    const uint32_t b = s[i];
    const size_t r = end - i;
    if (b < 0x80) {
        return {b, 1};
    }
    if (b >= 0xC0 && b <= 0xDF && r >= 2) {
        return {((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu), 2};
    }
    if (b >= 0xE0 && b <= 0xEF && r >= 3) {
        return {((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu), 3};
    }
    if (b >= 0xF0 && b <= 0xF7 && r >= 4) {
        return {((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                    (s[i + 3] & 0x3Fu),
                4};
    }
    return {b, 1};  // stray or cut-off byte: a one-byte code point of its own value
}

inline bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

inline bool is_letter(uint32_t c) {
    if (c < 0xC0) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 ||
               c == 0xBA;
    }
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x27BF) || (c >= 0x3000 && c <= 0x303F)) {
        return false;
    }
    if (c >= 0xFF00 && c <= 0xFFEF) {
        return (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ||
               (c >= 0xFF66 && c <= 0xFFDC);
    }
    return !(c >= 0x1F300 && c <= 0x1FAFF);  // pictographs and emoji
}

inline CpClass classify(uint32_t c) {
    if (is_white_space(c)) {
        return CpClass::white_space;
    }
    if (c >= '0' && c <= '9') {
        return CpClass::digit;
    }
    return is_letter(c) ? CpClass::letter : CpClass::other;
}

inline bool is_line_break(uint32_t c) { return c == '\r' || c == '\n'; }

inline unsigned char lower_ascii(unsigned char b) {
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// Start of the code point that ends at m, never before the run start s.
inline size_t step_back(const unsigned char* s, size_t run_start, size_t m) {
    size_t i = m - 1;
    while (i > run_start && s[i] >= 0x80 && s[i] <= 0xBF) {
        --i;
    }
    return i;
}

class Scanner {
public:
    Scanner(const unsigned char* s, size_t n) : s_(s), n_(n) {}

    // End of the piece that starts at p; always beyond p.
    size_t next_piece(size_t p) const {
        size_t e = 0;
        if (contraction(p, &e) || letter_run(p, &e) || digit(p, &e) || punctuation_run(p, &e) ||
            space_to_last_break(p, &e) || space_before_word(p, &e)) {
            return e > p ? e : p + 1;  // every step ends beyond p; the guard keeps the scan finite
        }
        // Only white space reaches this point; take the whole run.
        const size_t run = white_space_run(p);
        return run > p ? run : p + read_cp(s_, p, n_).len;
    }

private:
    // End of the code points from q on that satisfy `take`.
    template <class Pred>
    size_t skip_while(size_t q, Pred take) const {
        while (q < n_) {
            const CodePoint d = read_cp(s_, q, n_);
            if (!take(d.value)) {
                break;
            }
            q += d.len;
        }
        return q;
    }

    bool contraction(size_t p, size_t* e) const {
        if (s_[p] != '\'') {
            return false;
        }
        if (n_ - p >= 3) {
            const unsigned char a = lower_ascii(s_[p + 1]);
            const unsigned char b = lower_ascii(s_[p + 2]);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
                *e = p + 3;
                return true;
            }
        }
        if (n_ - p >= 2) {
            const unsigned char a = lower_ascii(s_[p + 1]);
            if (a == 's' || a == 't' || a == 'm' || a == 'd') {
                *e = p + 2;
                return true;
            }
        }
        return false;
    }

    bool letter_run(size_t p, size_t* e) const {
        const CodePoint c = read_cp(s_, p, n_);
        const CpClass k = classify(c.value);
        size_t start = p;
        if (!(is_line_break(c.value) || k == CpClass::letter || k == CpClass::digit)) {
            start = p + c.len;  // one leading character of any other kind
        }
        const size_t q = skip_while(start, [](uint32_t d) { return classify(d) == CpClass::letter; });
        if (q == start) {
            return false;
        }
        *e = q;
        return true;
    }

    // The test is on the code point, the piece is one byte: an overlong digit
    // such as C0 B5 gives the piece C0 and leaves B5 to be read on its own.
    bool digit(size_t p, size_t* e) const {
        if (classify(read_cp(s_, p, n_).value) == CpClass::digit) {
            *e = p + 1;
            return true;
        }
        return false;
    }

    bool punctuation_run(size_t p, size_t* e) const {
        const size_t start = s_[p] == ' ' ? p + 1 : p;
        const size_t q = skip_while(start, [](uint32_t d) { return classify(d) == CpClass::other; });
        if (q == start) {
            return false;
        }
        // Code points, not bytes: an overlong C0 8A reads as LF and is taken too.
        *e = skip_while(q, is_line_break);
        return true;
    }

    // End of the longest white-space run from p; sets *has_break when it holds CR or LF.
    size_t white_space_run(size_t p, bool* has_break = nullptr) const {
        bool brk = false;
        const size_t q = skip_while(p, [&brk](uint32_t d) {
            if (!is_white_space(d)) {
                return false;
            }
            brk = brk || is_line_break(d);
            return true;
        });
        if (has_break != nullptr) {
            *has_break = brk;
        }
        return q;
    }

    bool space_to_last_break(size_t p, size_t* e) const {
        bool has_break = false;
        const size_t run = white_space_run(p, &has_break);
        if (!has_break) {
            return false;
        }
        for (size_t m = run; m > p;) {
            const size_t g = step_back(s_, p, m);
            if (is_line_break(read_cp(s_, g, m).value)) {
                *e = m;
                return true;
            }
            m = g;
        }
        // Read backward, a malformed line break such as C0 CA (forward: LF) falls
        // apart into bytes that are no line break, and the step-back would reach
        // p and run off the front of the text. The run does hold a line break, so
        // it stays whole.
        *e = run;
        return true;
    }

    bool space_before_word(size_t p, size_t* e) const {
        const size_t run = white_space_run(p);
        if (run == p) {
            return false;
        }
        if (run == n_) {
            *e = run;
            return true;
        }
        const size_t last = step_back(s_, p, run);
        if (last > p) {
            *e = last;
            return true;
        }
        return false;
    }

    const unsigned char* s_;
    size_t n_;
};

}  // namespace

void Tokenizer::scan_pieces(const char* text, size_t n, PieceFn on_piece, void* user) {
    const Scanner scanner(reinterpret_cast<const unsigned char*>(text), n);
    size_t p = 0;
    while (p < n) {
        const size_t e = scanner.next_piece(p);
        on_piece(user, text + p, e - p);
        p = e;
    }
}

std::vector<std::string> Tokenizer::pre_tokenize(const std::string& text) const {
    std::vector<std::string> pieces;
    scan_pieces(text.data(), text.size(),
                [](void* user, const char* piece, size_t len) {
                    static_cast<std::vector<std::string>*>(user)->emplace_back(piece, len);
                },
                &pieces);
    return pieces;
}

}  // namespace mt
