/*
 * These tests cover the byte-level BPE tokenizer's byte alphabet, its loading of tables from model
 * files made by the test writer, token lookup, merge order, special-text matching in encode, and
 * type-aware decoding. The first suite builds a small custom vocabulary in which each token, merge
 * line and special entry targets one rule. The second uses the writer's default vocabulary to
 * check round-trips on real and random text. The suites work through the fixture's loaded
 * tokenizer `tok_` and its model file `model_`.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "logging.h"
#include "test_models.h"
#include "tokenizer.h"

namespace {

using Ids = std::vector<int32_t>;

using fixture::LogCapture;

TEST(ByteAlphabet, EveryByteRoundTripsAndKnownCharacters) {
    const mt::Tokenizer tok;
    // 256 distinct keys, each mapping back to its own byte, make the alphabet a bijection over all
    // byte values.
    ASSERT_EQ(tok.unicode_to_byte.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const std::string& ch = tok.byte_to_unicode[static_cast<size_t>(b)];
        const auto it = tok.unicode_to_byte.find(ch);
        ASSERT_NE(it, tok.unicode_to_byte.end()) << b;
        EXPECT_EQ(it->second, b);
        // Printable ASCII from 33 to 126 stands for itself as one byte; every other byte is
        // represented by a two-byte sequence.
        EXPECT_EQ(ch.size(), b >= 33 && b <= 126 ? 1u : 2u) << b;
    }
    // Fixed points that pin the mapping for chosen bytes, so a table that round-trips but is
    // shuffled still fails.
    const std::pair<int, std::string> known[] = {
        {65, "A"}, {32, "\xC4\xA0"}, {10, "\xC4\x8A"}, {255, "\xC3\xBF"},
        {0, "\xC4\x80"}, {127, "\xC4\xA1"}, {160, "\xC5\x82"}, {173, "\xC5\x83"},
        {161, "\xC2\xA1"}, {174, "\xC2\xAE"},
    };
    for (const auto& k : known) {
        EXPECT_EQ(tok.byte_to_unicode[static_cast<size_t>(k.first)], k.second) << k.first;
    }
}

// Ids 0..20 of the vocabulary below.
enum : int32_t {
    // Ids follow the order of `vocabulary().tokens`; DUP_LOW and DUP_HIGH share the text "dup".
    A = 0, B, C, AB, ABC, AA, EMPTY, DUP_LOW, SPACE, X, Y, Z, DUP_HIGH,
    CONTROL, UNUSED, TYPE2, TYPE4, TYPE5, STRAY_CONT, BAD_PAIR, DU, N_TOKENS
};
// Special ids lie past N_TOKENS (21), so the token table has no entry for them.
const int32_t kXy = 30, kXyz = 31, kEmptySpecial = 32;

// Builds the custom vocabulary, including an empty token text, a repeated text, and two byte
// strings that are not valid in the byte alphabet (STRAY_CONT, BAD_PAIR).
test_models::Vocab vocabulary() {
    test_models::Vocab v;
    v.tokens = std::vector<std::string>{
        "a", "b", "c", "ab", "abc", "aa", "", "dup", "\xC4\xA0", "x", "y", "z", "dup",
        "<ctl>", "<unused>", "t2", "t4", "t5", "d\x80" "e", "\xC4" "Af", "du"};
    // Two more types than tokens: the surplus is cut off.
    v.token_type = std::vector<int32_t>(N_TOKENS + 2, 0);
    (*v.token_type)[CONTROL] = 1;
    (*v.token_type)[UNUSED] = 3;
    (*v.token_type)[TYPE2] = 2;
    (*v.token_type)[TYPE4] = 4;
    (*v.token_type)[TYPE5] = 5;
    // Ten merge lines load as 8 merges: "nospace" has no separator and the second "d u" repeats.
    // Ranks are line positions, so ranks 1 and 9 never appear.
    v.merges = std::vector<std::string>{
        "a b",      // 0
        "nospace",  // 1: skipped, its rank used up
        "ab c",     // 2
        "a a",      // 3
        "x y z",    // 4: right symbol "y z"
        "d u",      // 5
        "du p",     // 6
        "p q",      // 7
        "q r",      // 8
        "d u",      // 9: repeated, keeps rank 5
    };
    // Four ids, three texts: three special tokens.
    v.special_tokens_ids = std::vector<int32_t>{kXy, kXyz, kEmptySpecial, 33};
    // The fourth id, 33, has no text and is dropped, which leaves 3 special tokens.
    v.special_tokens_text = std::vector<std::string>{"xy", "xyz", ""};
    v.bos_id = 1;
    v.eos_id = 2;
    return v;
}

// Gives the suite template a model file name and the writer arguments that produce the file.
struct CustomVocab {
    static std::string name() { return "tok_custom_vocab"; }
    static std::string writer_args() { return vocabulary().writer_args(); }
};
class TokenizerVocab : public test_models::TokenizerSuite<CustomVocab> {};

TEST_F(TokenizerVocab, LoadsTablesFromTheModelFile) {
    {
        // A second load in its own scope, so the capture sees only this load's summary line.
        mt::Tokenizer again;
        LogCapture log;
        ASSERT_TRUE(again.load_from_file(model_->path()));
        EXPECT_TRUE(log.contains("I Tokenizer: loaded 21 tokens, 8 merges, 3 special"));
    }
    EXPECT_EQ(tok_.tokens.size(), static_cast<size_t>(N_TOKENS));
    // The 23 types are cut to the 21 tokens.
    ASSERT_EQ(tok_.token_types.size(), static_cast<size_t>(N_TOKENS));
    EXPECT_EQ(tok_.token_types[CONTROL], 1);
    EXPECT_EQ(tok_.bos_id, 1);
    EXPECT_EQ(tok_.eos_id, 2);
    // No pad key in the file leaves pad_id at -1.
    EXPECT_EQ(tok_.pad_id, -1);

    using Pair = std::pair<std::string, std::string>;
    // Expected rank of each loaded pair; for "x y z" the right symbol is everything after the
    // first space.
    const std::pair<Pair, int32_t> ranks[] = {
        {{"a", "b"}, 0}, {{"ab", "c"}, 2}, {{"a", "a"}, 3}, {{"x", "y z"}, 4},
        {{"d", "u"}, 5}, {{"du", "p"}, 6}, {{"p", "q"}, 7}, {{"q", "r"}, 8},
    };
    EXPECT_EQ(tok_.merge_ranks.size(), std::size(ranks));
    for (const auto& r : ranks) {
        const auto it = tok_.merge_ranks.find(r.first);
        ASSERT_NE(it, tok_.merge_ranks.end()) << r.first.first << " " << r.first.second;
        EXPECT_EQ(it->second, r.second) << r.first.first << " " << r.first.second;
    }

    // Specials come back ordered longest text first, the order encode needs to prefer "xyz" over
    // "xy".
    ASSERT_EQ(tok_.special_tokens.size(), 3u);
    EXPECT_EQ(tok_.special_tokens[0], std::make_pair(std::string("xyz"), kXyz));
    EXPECT_EQ(tok_.special_tokens[1], std::make_pair(std::string("xy"), kXy));
    EXPECT_EQ(tok_.special_tokens[2], std::make_pair(std::string(""), kEmptySpecial));
}

TEST_F(TokenizerVocab, TokenLookups) {
    // A repeated text resolves to its last id, 12, not 7.
    EXPECT_EQ(tok_.token_to_id("dup"), DUP_HIGH);  // the highest id of a repeated text
    EXPECT_EQ(tok_.token(DUP_LOW), "dup");
    EXPECT_EQ(tok_.token(DUP_HIGH), "dup");
    // The empty text is not found even though id 6 holds it.
    EXPECT_EQ(tok_.token_to_id(""), -1);
    EXPECT_EQ(tok_.token_to_id("missing"), -1);
    EXPECT_EQ(tok_.token(-1), "");
    EXPECT_EQ(tok_.token(N_TOKENS), "");
    // Every out-of-range id returns a reference to the same empty string.
    EXPECT_EQ(&tok_.token(-1), &tok_.token(N_TOKENS)) << "one shared empty text";
}

TEST_F(TokenizerVocab, MergesLowestRankLeftmostFirst) {
    struct Case {
        std::string piece;
        Ids ids;
        // Number of final symbols that have no token id; those symbols are dropped from the
        // output.
        int32_t missing;
    };
    const Case cases[] = {
        {"", {}, 0},
        {"abc", {ABC}, 0},          // a+b (rank 0), then ab+c (rank 2 after the skipped line)
        {"aaa", {AA, A}, 0},        // leftmost a+a first; (aa, a) has no rank
        {"aaaa", {AA, AA}, 0},
        {"aab", {A, AB}, 0},        // (a, b) rank 0 beats (a, a) rank 3
        {"du", {DU}, 0},
        {"dup", {DUP_HIGH}, 0},     // repeated line kept rank 5, then du+p
        {"dupq", {DUP_HIGH}, 1},    // du+p (6) before p+q (7); "q" has no id
        {"abw", {AB}, 1},           // "w" has no id and is dropped, counted
        {"w w", {SPACE}, 2},
        {"cab", {C, AB}, 0},
    };
    for (const Case& c : cases) {
        // The leading 99 shows results are appended after existing ids.
        Ids out = {99};  // appended to, never cleared
        // Example "w w": the symbols are w, the space symbol and w; the space symbol is SPACE, and
        // both w's count as missing (2).
        const int32_t missing = tok_.bpe_pretoken_to_ids(c.piece, out);
        Ids want = {99};
        want.insert(want.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(out, want) << c.piece;
        EXPECT_EQ(missing, c.missing) << c.piece;
    }
}

// Example "xyxyz": at 0, "xyz" fails on the third byte, so "xy" (30) matches; then "xyz" (31)
// matches at 2.
TEST_F(TokenizerVocab, EncodeMatchesLongestSpecialText) {
    struct Case {
        std::string text;
        Ids ids;
    };
    const Case cases[] = {
        {"", {}},
        {"axyzb", {A, kXyz, B}},
        {"axy", {A, kXy}},
        {"xyz", {kXyz}},
        {"xyxyz", {kXy, kXyz}},
        {"x y", {X, SPACE, Y}},         // pieces "x", " y": no merge across pieces
        {"ab abc", {AB, SPACE, ABC}},   // " abc" starts with the space symbol, no merge with it
        {"dupxyzdup", {DUP_HIGH, kXyz, DUP_HIGH}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tok_.encode(c.text), c.ids) << c.text;
    }
}

// Decode drops ids outside the table, including special ids, and drops tokens of types 1 and 3.
TEST_F(TokenizerVocab, DecodeTypesAndByteSteps) {
    struct Case {
        const char* name;
        Ids ids;
        std::string text;
    };
    const Case cases[] = {
        {"out of range ids are skipped", {-1, A, N_TOKENS, B, 1000}, "ab"},
        {"types 1 and 3 are skipped, 0 2 4 5 decoded",
         {CONTROL, UNUSED, TYPE2, TYPE4, TYPE5, C}, "t2t4t5c"},
        {"space symbol", {A, SPACE, B}, "a b"},
        {"empty token adds nothing", {A, EMPTY, B}, "ab"},
        {"stray continuation byte dropped", {STRAY_CONT}, "de"},
        {"C4 then A is one unknown two-byte step", {BAD_PAIR}, "f"},
        {"special ids outside the vocabulary", {kXy, A}, "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tok_.decode(c.ids), c.text) << c.name;
    }
}

TEST(TokenizerLoad, MissingPartsOfTheVocabulary) {
    {
        test_models::Vocab v;
        v.tokens = std::vector<std::string>{"a", "b"};
        const test_models::ScopedModel model("tok_tokens_only", v.writer_args());
        mt::Tokenizer tok;
        LogCapture log;
        ASSERT_TRUE(tok.load_from_file(model.path()));
        EXPECT_TRUE(log.contains("I Tokenizer: loaded 2 tokens, 0 merges, 0 special"));
        EXPECT_EQ(tok.token_types, (std::vector<int32_t>{0, 0}));
        EXPECT_EQ(tok.bos_id, -1);
        // With no merges each byte stays its own symbol: "abba" gives 0, 1, 1, 0.
        EXPECT_EQ(tok.encode("abba"), (Ids{0, 1, 1, 0}));  // no merges: one id per byte
        EXPECT_EQ(tok.decode({0, 1}), "ab");
    }
    {
        test_models::Vocab v;
        v.merges = std::vector<std::string>{"a b"};
        const test_models::ScopedModel model("tok_no_tokens", v.writer_args());
        mt::Tokenizer tok;
        LogCapture log;
        // A file without tokens fails to load, and the tokenizer then encodes to nothing and
        // decodes to "".
        EXPECT_FALSE(tok.load_from_file(model.path()));
        EXPECT_TRUE(log.contains("E Tokenizer: tokenizer.tokens missing/empty"));
        EXPECT_TRUE(tok.encode("ab").empty());
        EXPECT_EQ(tok.decode({0}), "");
    }
    {
        // Unsigned values are taken bit for bit; a key of another type counts as absent.
        test_models::Vocab v;
        v.tokens = std::vector<std::string>{"a", "b", "<c>"};
        // The u32 token types and special ids are accepted; i32 merges, the f32 eos and the i64
        // pad count as absent. bos 4294967294 read as int32 becomes -2.
        const std::string args = v.writer_args() +
                                 " --extra-key 'tokenizer.token_type:arr_u32:0,1'"
                                 " --extra-key 'tokenizer.special_tokens_ids:arr_u32:2'"
                                 " --extra-key 'tokenizer.special_tokens_text:arr_str:<c>'"
                                 " --extra-key 'tokenizer.merges:arr_i32:1'"
                                 " --extra-key 'tokenizer.bos_id:u32:4294967294'"
                                 " --extra-key 'tokenizer.eos_id:f32:2'"
                                 " --extra-key 'tokenizer.pad_id:i64:1'";
        const test_models::ScopedModel model("tok_key_types", args);
        mt::Tokenizer tok;
        LogCapture log;
        ASSERT_TRUE(tok.load_from_file(model.path()));
        EXPECT_TRUE(log.contains("I Tokenizer: loaded 3 tokens, 0 merges, 1 special"));
        // Two types for three tokens: the missing type is filled with 0.
        EXPECT_EQ(tok.token_types, (std::vector<int32_t>{0, 1, 0})) << "filled up with 0";
        EXPECT_EQ(tok.bos_id, -2);
        EXPECT_EQ(tok.eos_id, -1);
        EXPECT_EQ(tok.pad_id, -1);
        EXPECT_EQ(tok.encode("ab<c>"), (Ids{0, 1, 2}));
        // Id 1 has type 1, so decode skips "b".
        EXPECT_EQ(tok.decode({0, 1, 2}), "a<c>") << "type 1 is skipped";
    }
    {
        mt::Tokenizer tok;
        LogCapture log;
        // A path that cannot be opened makes the load fail.
        EXPECT_FALSE(tok.load_from_file("/nonexistent/model.gguf"));
    }
}

}  // namespace

namespace {

// The writer's own vocabulary: byte tokens, learned merges and the chat markers.
class WriterVocab : public test_models::TokenizerSuite<test_models::WriterDefaults> {};

// Mixes ASCII with multi-byte UTF-8, runs of spaces, a tab, CR/LF and a blank line, so every
// pre-token path is exercised.
const char* const kMeeting =
    "[00:01:05] Alice: Let's review the Q3 roadmap before Friday, OK?\n"
    "[00:01:12] \xE7\x8E\x8B\xE4\xBC\x9F: \xE6\x88\x91\xE4\xBB\xAC\xE4\xB8\x8B\xE5\x91\xA8"
    "\xE4\xB8\x80\xE4\xB9\x8B\xE5\x89\x8D\xE9\x9C\x80\xE8\xA6\x81\xE6\x8A\x8A\xE9\xA2\x84"
    "\xE7\xAE\x97\xE8\xA1\xA8\xE5\x8F\x91\xE7\xBB\x99\xE8\xB4\xA2\xE5\x8A\xA1\xE9\x83\xA8"
    "\xE3\x80\x82\n"  // 我们下周一之前需要把预算表发给财务部。
    "Bob: The customer said they'd sign if we ship the API by March 15th \xE2\x80\x94 "
    "\xE5\xA5\xBD\xE7\x9A\x84\xEF\xBC\x8C\xE5\xB0\xB1\xE8\xBF\x99\xE4\xB9\x88\xE5\xAE\x9A"
    "\xE4\xBA\x86\xEF\xBC\x81  \t\r\n"  // — 好的，就这么定了！
    "Revenue grew 12% year-over-year (#481, #502) \xF0\x9F\x98\x80\n\n";

TEST_F(WriterVocab, MeetingTextRoundTripsWithoutLosingBytes) {
    const std::string text = kMeeting;
    int32_t missing = 0;
    std::vector<int32_t> by_piece;
    // Applies BPE piece by piece, summing symbols that had no id; encode must give the same ids
    // when no special text occurs.
    for (const std::string& piece : tok_.pre_tokenize(text)) {
        missing += tok_.bpe_pretoken_to_ids(piece, by_piece);
    }
    EXPECT_EQ(missing, 0) << "every byte has a token";
    const std::vector<int32_t> ids = tok_.encode(text);
    EXPECT_EQ(ids, by_piece) << "without special texts, encode is BPE over the pieces";
    // Fewer ids than bytes shows that learned merges took effect.
    EXPECT_LT(ids.size(), text.size()) << "learned merges join bytes";
    EXPECT_EQ(tok_.decode(ids), text);
}

// Every byte has a token of its own, so any byte string, malformed UTF-8
// included, comes back unchanged.
TEST_F(WriterVocab, AnyBytesRoundTrip) {
    // Atoms include lone lead and continuation bytes, 0xFF, a NUL and partial chat markers, so
    // encode meets malformed and near-special input.
    const std::vector<std::string> atoms = {
        "the ", "meeting", " \xE4\xBC\x9A\xE8\xAE\xAE", "'s", "\r\n", "  ", "<|", "|>", "<|im_",
        "12", "\xC3", "\x80", "\xF0\x9F", "\xFF", std::string(1, '\0'),
    };
    // A fixed seed makes any failing iteration reproducible.
    std::mt19937 rng(99u);
    std::uniform_int_distribution<int> length(0, 30);
    // The range includes atoms.size(); that value picks a random byte instead, one chance in 16.
    std::uniform_int_distribution<size_t> pick(0, atoms.size());
    std::uniform_int_distribution<int> any_byte(0, 255);
    for (int iter = 0; iter < 2000; ++iter) {
        std::string text;
        for (int i = length(rng); i > 0; --i) {
            const size_t k = pick(rng);
            text += k < atoms.size() ? atoms[k] : std::string(1, static_cast<char>(any_byte(rng)));
        }
        // Stops at the first failing text, whose iteration number is reported.
        ASSERT_EQ(tok_.decode(tok_.encode(text)), text) << "iteration " << iter;
    }
}

TEST_F(WriterVocab, ChatMarkersAreSingleIds) {
    const char* const markers[] = {"<|im_start|>", "<|im_end|>", "<|audio_start|>",
                                   "<|audio_end|>", "<|audio_pad|>", "<|endoftext|>"};
    for (const char* m : markers) {
        // Each marker must exist as a token in the writer's vocabulary.
        const int32_t id = tok_.token_to_id(m);
        ASSERT_GE(id, 0) << m;
        const std::string text = std::string("user\n") + m + "\xE4\xBC\x9A\xE8\xAE\xAE notes";
        const std::vector<int32_t> ids = tok_.encode(text);
        const std::vector<int32_t> head = tok_.encode("user\n");
        const std::vector<int32_t> tail = tok_.encode("\xE4\xBC\x9A\xE8\xAE\xAE notes");
        std::vector<int32_t> want = head;
        want.push_back(id);
        want.insert(want.end(), tail.begin(), tail.end());
        // Encoding with the marker equals the head's ids, the marker's one id, then the tail's
        // ids, so no merge crosses the marker.
        EXPECT_EQ(ids, want) << m;
        EXPECT_EQ(tok_.encode(m), std::vector<int32_t>{id}) << m;
        // Markers are control tokens: decoding drops them and keeps the text around them.
        EXPECT_EQ(tok_.decode(ids), "user\n\xE4\xBC\x9A\xE8\xAE\xAE notes") << m;
    }
    // A marker cut short is plain text.
    const std::vector<int32_t> partial = tok_.encode("<|im_end|");
    // Without its closing ">" no special text matches, so the text splits into several ids and
    // decodes back unchanged.
    EXPECT_GT(partial.size(), 1u);
    EXPECT_EQ(tok_.decode(partial), "<|im_end|");
}

}  // namespace
