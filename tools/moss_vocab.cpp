/*
 * Splits text into pre-tokenizer pieces and learns byte-level BPE merges over them, with a small
 * built-in bilingual meeting corpus as training text. byte_to_symbol spells every byte as one
 * printable character in UTF-8. split_pieces repeatedly asks piece_end for the end of the next
 * piece; piece_end reads code points with read_cp and sorts them with classify. learn_bpe counts
 * the distinct pieces, spells each as byte symbols, and repeatedly merges the most frequent
 * adjacent pair. The only shared state is the corpus string that builtin_corpus builds once.
 */
#include "moss_vocab.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

namespace tools {
namespace {

// A decoded code point and the number of bytes it took.
struct CodePoint {
    uint32_t value;
    size_t len;
};

// Only the lead byte picks the length. A lead byte with too few bytes left, a stray continuation
// byte (0x80 to 0xBF) or a byte from 0xF8 up comes back as its own value with length 1, so callers
// always advance. For example, E6 88 91 gives 0x6000 | (0x08 << 6) | 0x11 = 0x6211.
CodePoint read_cp(const std::string& s, size_t i) {
    const auto b = static_cast<uint8_t>(s[i]);
    const size_t r = s.size() - i;
    auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3Fu); };
    if (b < 0x80) {
        return {b, 1};
    }
    if (b >= 0xC0 && b <= 0xDF && r >= 2) {
        return {((b & 0x1Fu) << 6) | cont(1), 2};
    }
    if (b >= 0xE0 && b <= 0xEF && r >= 3) {
        return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
    }
    if (b >= 0xF0 && b <= 0xF7 && r >= 4) {
        return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    }
    return {b, 1};
}

enum class Cls { space, digit, letter, other };

// Uses ranges only. The listed white-space points are tested first, so 0x2000 to 0x200A is space,
// not other. Only ASCII digits are digits; fullwidth digits fall in the fullwidth block and are
// other. From 0xC0 up, general punctuation through dingbats, CJK symbols and punctuation,
// fullwidth forms other than the listed letter ranges, and the emoji ranges are other. Everything
// else, CJK ideographs included, counts as a letter, so "我" is a letter and "。" (0x3002) is other.
Cls classify(uint32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
        c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000) {
        return Cls::space;
    }
    if (c >= '0' && c <= '9') {
        return Cls::digit;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA) {
        return Cls::letter;
    }
    if (c < 0xC0) {
        return Cls::other;
    }
    const bool fullwidth_letter =
        (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0xFF66 && c <= 0xFFDC);
    if ((c >= 0x2000 && c <= 0x27BF) || (c >= 0x3000 && c <= 0x303F) ||
        (c >= 0xFF00 && c <= 0xFFEF && !fullwidth_letter) || (c >= 0x1F300 && c <= 0x1FAFF)) {
        return Cls::other;
    }
    return Cls::letter;
}

bool is_cr_lf(uint32_t c) { return c == '\r' || c == '\n'; }

// Only ASCII is lowered; any other byte passes through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of a contraction piece at p, or 0.
size_t contraction_len(const std::string& s, size_t p) {
    // Matches 're, 've and 'll (tried first, length 3) and 's, 't, 'm and 'd (length 2), ignoring
    // ASCII case. Nothing after the match is checked, so "'sx" still gives 2.
    if (s[p] != '\'') {
        return 0;
    }
    const size_t r = s.size() - p;
    if (r >= 3) {
        const std::string two{lower_ascii(s[p + 1]), lower_ascii(s[p + 2])};
        if (two == "re" || two == "ve" || two == "ll") {
            return 3;
        }
    }
    if (r >= 2) {
        const char c = lower_ascii(s[p + 1]);
        if (c == 's' || c == 't' || c == 'm' || c == 'd') {
            return 2;
        }
    }
    return 0;
}

// End of the piece that starts at p.
size_t piece_end(const std::string& s, size_t p) {
    // Tries the rules in order: contraction, letter run, single digit, punctuation run, white
    // space.
    const size_t n = s.size();
    if (const size_t len = contraction_len(s, p); len > 0) {
        return p + len;
    }
    const CodePoint c = read_cp(s, p);
    const Cls cls = classify(c.value);

    // Letters, with at most one leading character that is not a line break or digit.
    size_t start = (is_cr_lf(c.value) || cls == Cls::letter || cls == Cls::digit) ? p : p + c.len;
    if (start < n && classify(read_cp(s, start).value) == Cls::letter) {
        while (start < n) {
            const CodePoint l = read_cp(s, start);
            if (classify(l.value) != Cls::letter) {
                break;
            }
            start += l.len;
        }
        return start;
    }
    // Digits are pieces of one digit each, so "2024" becomes four pieces.
    if (cls == Cls::digit) {
        return p + 1;
    }

    // Punctuation, optionally after one space, with its trailing line breaks.
    size_t q = s[p] == ' ' ? p + 1 : p;
    if (q < n) {
        const size_t body = q;
        while (q < n) {
            const CodePoint o = read_cp(s, q);
            if (classify(o.value) != Cls::other) {
                break;
            }
            q += o.len;
        }
        if (q > body) {
            while (q < n && (s[q] == '\r' || s[q] == '\n')) {
                ++q;
            }
            return q;
        }
    }

    // White space: up to its last line break, else before the next word.
    size_t e = p;
    size_t after_break = 0;
    size_t last_start = p;
    while (e < n) {
        const CodePoint w = read_cp(s, e);
        if (classify(w.value) != Cls::space) {
            break;
        }
        last_start = e;
        e += w.len;
        if (is_cr_lf(w.value)) {
            after_break = e;
        }
    }
    if (after_break > 0) {
        return after_break;
    }
    if (e == n || last_start == p) {
        return e;
    }
    return last_start;
}

// builtin_corpus joins these in order into one string; each line ends in "\n".
const char* const k_corpus_lines[] = {
    "Good morning everyone, let's get started with the weekly project meeting.\n",
    "大家早上好，我们开始本周的项目例会。\n",
    "First, let's review the action items from last week's meeting.\n",
    "首先回顾一下上周会议的待办事项。\n",
    "Sarah, could you give us an update on the customer onboarding plan?\n",
    "Sure. We finished the onboarding plan for the two new customers on Tuesday.\n",
    "客户接入方案已经在周二完成，两个新客户下周开始试用。\n",
    "The budget review is due by Friday, and finance needs the final numbers.\n",
    "预算审核需要在周五之前完成，财务部门需要最终数字。\n",
    "I'll send the revised budget to finance tomorrow afternoon.\n",
    "我明天下午把修改后的预算发给财务。\n",
    "We decided to postpone the release by one week because of the testing delay.\n",
    "由于测试延期，我们决定把发布时间推迟一周。\n",
    "The main risk is that the vendor may not deliver the servers on time.\n",
    "主要风险是供应商可能无法按时交付服务器。\n",
    "Our competitor announced a lower price last month, so we should watch the market.\n",
    "竞争对手上个月宣布降价，我们需要关注市场变化。\n",
    "Can we schedule a follow-up meeting with the design team on Thursday at 3 pm?\n",
    "我们能不能在周四下午三点和设计团队开一个跟进会？\n",
    "Yes, I will book the meeting room and send the invitation.\n",
    "好的，我来预订会议室并发送邀请。\n",
    "The customer asked for a discount of 15 percent on the annual contract.\n",
    "客户要求年度合同打八五折，也就是百分之十五的折扣。\n",
    "We need a decision on the pricing before the end of the quarter.\n",
    "我们需要在季度结束前确定价格方案。\n",
    "To do: update the project timeline, confirm the test plan, and share the report.\n",
    "待办：更新项目时间表，确认测试计划，共享报告。\n",
    "Let me summarize the decisions and the next steps for everyone.\n",
    "我来总结一下今天的决定和下一步的工作。\n",
    "Thanks everyone, that's all for today. See you next week.\n",
    "谢谢大家，今天就到这里，下周见。\n",
    "The meeting is recorded, and the transcript will be shared with the team.\n",
    "会议已经录音，记录稿会分享给团队。\n",
    "Please check the numbers: 2024 revenue was 3.5 million, and the target is 4.2 million.\n",
    "请核对一下数字：二零二四年收入是三百五十万，目标是四百二十万。\n",
    "We're still waiting for the legal team's feedback on the contract terms.\n",
    "我们还在等法务团队对合同条款的反馈。\n",
    "I think we should hire two more engineers for the data platform.\n",
    "我认为数据平台需要再招两名工程师。\n",
    "The customer reported a problem with the login page, and we fixed it yesterday.\n",
    "客户反馈登录页面有问题，我们昨天已经修复了。\n",
    "Who is responsible for the training materials? I'd like to review them.\n",
    "培训材料由谁负责？我想先看一下。\n",
    "We should also talk about the schedule for the product launch in the next meeting.\n",
    "下次会议我们还要讨论产品发布的时间安排。\n",
};

}  // namespace

// Bytes 33 to 126, 161 to 172 and 174 to 255 stand for themselves as code points. Each of the
// other 68 bytes, in increasing order, takes the next code point from 256 up, where n counts the
// non-self bytes below b. Byte 10 becomes 266 (0x10A), and byte 32 becomes 288 (0x120), encoded as
// C4 A0. Every code point is below 0x800, so one or two UTF-8 bytes suffice.
std::string byte_to_symbol(uint8_t b) {
    uint32_t cp = b;
    const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    if (!self) {
        uint32_t n = 0;
        for (uint32_t x = 0; x < b; ++x) {
            const bool x_self = (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174;
            n += x_self ? 0 : 1;
        }
        cp = 256 + n;
    }
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Concatenating the pieces gives back the text exactly. The guard below makes each step consume at
// least one byte.
std::vector<std::string> split_pieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = piece_end(text, p);
        if (e <= p) {
            e = p + 1;  // never stall, whatever the input
        }
        pieces.push_back(text.substr(p, e - p));
        p = e;
    }
    return pieces;
}

// The corpus is built on the first call, and the same string is returned by reference thereafter.
const std::string& builtin_corpus() {
    static const std::string corpus = [] {
        std::string s;
        for (const char* line : k_corpus_lines) {
            s += line;
        }
        return s;
    }();
    return corpus;
}

// Each round counts adjacent pairs weighted by piece frequency, takes the highest count, records
// the merge as "left right", and rewrites every word. Pairs never span two pieces. The loop stops
// at max_merges, or earlier when no pair occurs at least twice.
LearnedBpe learn_bpe(const std::string& text, size_t max_merges) {
    // Symbols are interned so that pair counting works on integers.
    std::vector<std::string> symbols;
    std::unordered_map<std::string, uint32_t> symbol_ids;
    auto intern = [&](const std::string& s) {
        auto it = symbol_ids.find(s);
        if (it != symbol_ids.end()) {
            return it->second;
        }
        const auto id = static_cast<uint32_t>(symbols.size());
        symbols.push_back(s);
        symbol_ids.emplace(s, id);
        return id;
    };

    // Identical pieces collapse into one word with a count, so each round's work grows with
    // distinct pieces, not with text length.
    std::map<std::string, int64_t> piece_counts;
    for (const std::string& piece : split_pieces(text)) {
        ++piece_counts[piece];
    }
    struct Word {
        std::vector<uint32_t> syms;
        int64_t count;
    };
    std::vector<Word> words;
    words.reserve(piece_counts.size());
    for (const auto& [piece, count] : piece_counts) {
        Word w{{}, count};
        for (const char c : piece) {
            w.syms.push_back(intern(byte_to_symbol(static_cast<uint8_t>(c))));
        }
        words.push_back(std::move(w));
    }

    LearnedBpe out;
    // Seeded with all 256 byte symbols. A merge whose joined text already exists, such as "ab"+"c"
    // after "a"+"bc", adds a merge but no new token.
    std::unordered_map<std::string, bool> known_tokens;
    for (int b = 0; b < 256; ++b) {
        known_tokens.emplace(byte_to_symbol(static_cast<uint8_t>(b)), true);
    }
    std::unordered_map<uint64_t, int64_t> pair_counts;
    while (out.merges.size() < max_merges) {
        pair_counts.clear();
        for (const Word& w : words) {
            for (size_t i = 0; i + 1 < w.syms.size(); ++i) {
                // The key packs the left symbol's id into the high 32 bits and the right's into
                // the low 32. Overlapping runs count each pair: "aaa" gives (a, a) twice.
                pair_counts[(static_cast<uint64_t>(w.syms[i]) << 32) | w.syms[i + 1]] += w.count;
            }
        }
        const auto pair_key = [&](uint64_t p) {
            return std::make_pair(symbols[p >> 32], symbols[p & 0xFFFFFFFFu]);
        };
        bool have = false;
        uint64_t best = 0;
        int64_t best_count = 0;
        for (const auto& [pair, count] : pair_counts) {
            if (count < 2) {
                continue;  // a merge must be worth something
            }
            // Ties go to the pair whose (left, right) texts sort first. Strings are compared, not
            // ids, so the winner does not depend on unordered_map iteration order.
            if (!have || count > best_count || (count == best_count && pair_key(pair) < pair_key(best))) {
                have = true;
                best = pair;
                best_count = count;
            }
        }
        if (!have) {
            break;
        }
        const auto left = static_cast<uint32_t>(best >> 32);
        const auto right = static_cast<uint32_t>(best & 0xFFFFFFFFu);
        const std::string joined = symbols[left] + symbols[right];
        out.merges.push_back(symbols[left] + " " + symbols[right]);
        if (known_tokens.emplace(joined, true).second) {
            out.new_tokens.push_back(joined);
        }
        const uint32_t joined_id = intern(joined);
        for (Word& w : words) {
            std::vector<uint32_t> next;
            next.reserve(w.syms.size());
            for (size_t i = 0; i < w.syms.size(); ++i) {
                // Scanning left to right and skipping the consumed right symbol keeps matches from
                // overlapping: merging (a, a) turns "a a a" into "aa a".
                if (i + 1 < w.syms.size() && w.syms[i] == left && w.syms[i + 1] == right) {
                    next.push_back(joined_id);
                    ++i;
                } else {
                    next.push_back(w.syms[i]);
                }
            }
            w.syms = std::move(next);
        }
    }
    return out;
}

}  // namespace tools
