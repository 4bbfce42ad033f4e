#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace {

// Control and non-ASCII bytes as \xHH so failures show exactly which bytes differ.
std::string show(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

std::string show(const std::vector<std::string>& pieces) {
    std::string out = "[";
    for (size_t i = 0; i < pieces.size(); ++i) {
        out += (i ? ", \"" : "\"") + show(pieces[i]) + "\"";
    }
    return out + "]";
}

struct Case {
    std::string text;
    std::vector<std::string> pieces;
};

// Non-ASCII characters are spelled as UTF-8 bytes; adjacent literals keep a hex
// escape from swallowing a following letter ("\x80" "b").
const Case kCases[] = {
    {"", {}},
    {" ", {" "}},
    {"Hello world", {"Hello", " world"}},
    // contractions: case-insensitive for ASCII, three-byte forms first
    {"I'm", {"I", "'m"}},
    {"DON'T", {"DON", "'T"}},
    {"you'Re", {"you", "'Re"}},
    {"'LL", {"'LL"}},
    {"'x", {"'x"}},
    {"''s", {"''", "s"}},
    {"x' s", {"x", "'", " s"}},
    // digits never join
    {"12345", {"1", "2", "3", "4", "5"}},
    {"3.14", {"3", ".", "1", "4"}},
    {"a1b", {"a", "1", "b"}},
    {"1 2", {"1", " ", "2"}},
    // spaces before words and at the end
    {"a  b", {"a", " ", " b"}},
    {"a   ", {"a", "   "}},
    {"  a", {" ", " a"}},
    // punctuation keeps the line breaks that follow it
    {"hi!!\n\nok", {"hi", "!!\n\n", "ok"}},
    {"!! \n", {"!!", " \n"}},
    {"!!\r\n\r\nabc", {"!!\r\n\r\n", "abc"}},
    // white space is cut after its last line break
    {"a\n\n  b", {"a", "\n\n", " ", " b"}},
    {"x\n \n y", {"x", "\n \n", " y"}},
    {"x \t\ny", {"x", " \t\n", "y"}},
    {"\nabc", {"\n", "abc"}},
    // leading characters
    {" !!", {" !!"}},
    {"  !!", {" ", " !!"}},
    {"\t!!", {"\t", "!!"}},
    {"\tabc", {"\tabc"}},
    {"A.B", {"A", ".B"}},
    // fixed classes: U+00D7 and U+0660.. are letters, U+00B2 is punctuation
    {"a\xC3\x97" "b", {"a\xC3\x97" "b"}},
    {"2\xC3\x97" "3", {"2", "\xC3\x97", "3"}},
    {"\xD9\xA0\xD9\xA1", {"\xD9\xA0\xD9\xA1"}},
    {"x\xC2\xB2", {"x", "\xC2\xB2"}},
    // U+0085 is punctuation, U+00A0 white space
    {"!\xC2\x85!", {"!\xC2\x85!"}},
    {"!\xC2\xA0!", {"!", "\xC2\xA0", "!"}},
    {"\xC2\xA0\xC2\xA0!", {"\xC2\xA0", "\xC2\xA0", "!"}},
    // CJK, fullwidth forms and emoji
    {"\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C\xE6\xB5\x8B\xE8\xAF\x95",
     {"\xE4\xB8\xAD\xE6\x96\x87", "\xEF\xBC\x8C\xE6\xB5\x8B\xE8\xAF\x95"}},
    {"\xE5\xA5\xBD\xE3\x80\x82\xE5\xA5\xBD", {"\xE5\xA5\xBD", "\xE3\x80\x82\xE5\xA5\xBD"}},
    {"a\xEF\xBC\xA1", {"a\xEF\xBC\xA1"}},
    {"a\xEF\xBC\x81", {"a", "\xEF\xBC\x81"}},
    {"hi\xF0\x9F\x98\x80\xF0\x9F\x98\x80", {"hi", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
    {" \xF0\x9F\x98\x80", {" \xF0\x9F\x98\x80"}},
    {"a\xE3\x80\x80\xE3\x80\x80" "b", {"a", "\xE3\x80\x80", "\xE3\x80\x80" "b"}},
    // line breaks alone
    {"\r", {"\r"}},
    {"\n\n\n", {"\n\n\n"}},
    {"a\r\rb", {"a", "\r\r", "b"}},
    {" \n x", {" \n", " x"}},
    // malformed UTF-8: stray bytes are one-byte code points of their own value
    {"a\xFF" "b", {"a\xFF" "b"}},
    {"a\xC3", {"a\xC3"}},
    {"x\xE4\xB8", {"x\xE4", "\xB8"}},
    {"a\x80" "b", {"a", "\x80" "b"}},
    {"!\xA0!", {"!", "\xA0", "!"}},
    {"\r\xA0x", {"\r\xA0", "x"}},
    // overlong forms are taken as read: C0 8A is a line feed
    {"!!\xC0\x8A" "a", {"!!\xC0\x8A", "a"}},
    {"a\xC0\x8A\xC0\x8A", {"a", "\xC0\x8A\xC0\x8A"}},
    // a line break read forward (C0 CA, E0 C0 CD) that falls apart when read
    // backward: the run is kept whole, and nothing before it is touched
    {"\xC0\xCA", {"\xC0\xCA"}},
    {"a\xC0\xCAx", {"a", "\xC0\xCA", "x"}},
    {"ab \xE0\xC0\xCD", {"ab", " \xE0\xC0\xCD"}},
    // an overlong digit (C0 B0-B9, E0 80 B0-B9) is a digit: the piece is its
    // first byte, and the bytes after it are read on their own
    {"\xC0\xB5\xAA", {"\xC0", "\xB5\xAA"}},
    {"\xC0\xB0", {"\xC0", "\xB0"}},
    {"a\xC0\xB9" "b", {"a", "\xC0", "\xB9" "b"}},
    {"\xE0\x80\xB0", {"\xE0", "\x80\xB0"}},
    {"\xE0\x80\xB7x", {"\xE0", "\x80\xB7", "x"}},
    {"\xF0\x80\x80\xB3", {"\xF0", "\x80\x80\xB3"}},
};

TEST(PreTokenizer, EdgeCaseTable) {
    const mt::Tokenizer tok;
    for (const Case& c : kCases) {
        const std::vector<std::string> got = tok.pre_tokenize(c.text);
        EXPECT_EQ(got, c.pieces) << "text \"" << show(c.text) << "\"\n  got      " << show(got)
                                 << "\n  expected " << show(c.pieces);
    }
}

// Random byte strings, biased toward the bytes the rules care about, including
// malformed and cut-off UTF-8: every piece is non-empty and they join to the input.
TEST(PreTokenizer, PiecesAlwaysJoinBackToInput) {
    const std::vector<std::string> atoms = {
        "a", "Z", "0", "7", " ", "  ", "\t", "\r", "\n", "'", "'s", "'LL", "!", ".", "\xC2\xA0",
        "\xC2\x85", "\xC3\x97", "\xE4\xB8\xAD", "\xEF\xBC\x8C", "\xE3\x80\x80", "\xF0\x9F\x98\x80",
        "\x80", "\xBF", "\xC3", "\xE4\xB8", "\xF0\x9F", "\xF8", "\xFF", std::string(1, '\0'),
        "\xC0\xCA", "\xE0\xC0\xCD",
    };
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<size_t> pick(0, atoms.size());
    std::uniform_int_distribution<int> any_byte(0, 255);
    const mt::Tokenizer tok;
    for (int iter = 0; iter < 20000; ++iter) {
        std::string text;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            const size_t k = pick(rng);
            text += k < atoms.size() ? atoms[k] : std::string(1, static_cast<char>(any_byte(rng)));
        }
        const std::vector<std::string> pieces = tok.pre_tokenize(text);
        std::string joined;
        for (const std::string& piece : pieces) {
            ASSERT_FALSE(piece.empty()) << "text \"" << show(text) << "\"";
            joined += piece;
        }
        ASSERT_EQ(joined, text) << "pieces " << show(pieces);
    }
}

}  // namespace

namespace {

// The split expression the scanner stands for, run by the standard regex engine
// over code points, with the letter, digit and white-space classes written out
// as the scanner's fixed ranges. Checked on well-formed text only: on malformed
// bytes the scanner's byte-level reading is the definition.
std::wstring ranges(const std::vector<std::pair<char32_t, char32_t>>& rs) {
    std::wstring out;
    for (const auto& r : rs) {
        out += static_cast<wchar_t>(r.first);
        if (r.second != r.first) {
            out += L'-';
            out += static_cast<wchar_t>(r.second);
        }
    }
    return out;
}

std::wstring utf8_to_wide(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        }
        out += static_cast<wchar_t>(cp);
        i += len;
    }
    return out;
}

TEST(PreTokenizer, AgreesWithTheSplitExpressionOnWellFormedText) {
    static_assert(sizeof(wchar_t) == 4, "code points must fit one wchar_t");
    const std::wstring ws = ranges({{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680},
                                    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                    {0x205F, 0x205F}, {0x3000, 0x3000}});
    const std::wstring letters = ranges({{'A', 'Z'}, {'a', 'z'}, {0xAA, 0xAA}, {0xB5, 0xB5},
                                         {0xBA, 0xBA}, {0xC0, 0x167F}, {0x1681, 0x1FFF},
                                         {0x27C0, 0x2FFF}, {0x3040, 0xFEFF}, {0xFF21, 0xFF3A},
                                         {0xFF41, 0xFF5A}, {0xFF66, 0xFFDC}, {0xFFF0, 0x1F2FF},
                                         {0x1FB00, 0x10FFFF}});
    const std::wstring expr =
        L"'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]"
        L"|[^\r\n" + letters + L"0-9]?[" + letters + L"]+"
        L"|[0-9]"
        L"| ?[^" + ws + letters + L"0-9]+[\r\n]*"
        L"|[" + ws + L"]*[\r\n]+"
        L"|[" + ws + L"]+(?![^" + ws + L"])"
        L"|[" + ws + L"]+";
    const std::wregex split(expr);

    const std::vector<std::string> atoms = {
        "a", "Z", "q", "0", "9", " ", "  ", "\t", "\r", "\n", "\r\n", "'", "s", "T", "re", "LL",
        "!", ".", "-", "\xC2\xA0", "\xC2\x85", "\xC3\x97", "\xC2\xB2", "\xC2\xAA", "\xD9\xA0",
        "\xE4\xB8\xAD", "\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\xA1", "\xEF\xBC\x81",
        "\xE3\x80\x80", "\xE2\x80\x83", "\xE2\x80\xA8", "\xE1\x9A\x80", "\xE2\x9E\xBF",
        "\xE2\x9F\x80", "\xE3\x81\x80", "\xEF\xBF\xB0", "\xF0\x9F\x98\x80", "\xF0\x9F\xA9\x90",
        "\xF0\x9F\xAC\x80", "\xF4\x8F\xBF\xBF",
    };
    std::mt19937 rng(77u);
    std::uniform_int_distribution<int> length(0, 16);
    std::uniform_int_distribution<size_t> pick(0, atoms.size() - 1);
    const mt::Tokenizer tok;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string text;
        for (int i = length(rng); i > 0; --i) {
            text += atoms[pick(rng)];
        }
        std::vector<std::wstring> want;
        const std::wstring wide = utf8_to_wide(text);
        for (std::wsregex_iterator it(wide.begin(), wide.end(), split), end; it != end; ++it) {
            want.push_back(it->str());
        }
        std::vector<std::wstring> got;
        for (const std::string& piece : tok.pre_tokenize(text)) {
            got.push_back(utf8_to_wide(piece));
        }
        ASSERT_EQ(got, want) << "text \"" << show(text) << "\"";
    }
}

}  // namespace
