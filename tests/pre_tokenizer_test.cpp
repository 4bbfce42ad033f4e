#include <gtest/gtest.h>

#include <cstdio>
#include <random>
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
