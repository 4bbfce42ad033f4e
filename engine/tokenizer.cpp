// Byte-level BPE tokenizer: vocabulary loading, merging, encoding and decoding.
#include "tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "logging.h"
#include "model_loader.h"

namespace mt {

size_t Tokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const {
    const std::hash<std::string> h;
    const uint64_t left = static_cast<uint64_t>(h(p.first));
    const uint64_t right = static_cast<uint64_t>(h(p.second));
    // Multiplying the left hash before the XOR makes (a, b) and (b, a) hash differently and keeps
    // equal halves from cancelling to zero.
    return static_cast<size_t>((left * 0x9E3779B97F4A7C15ull) ^ right);
}

Tokenizer::Tokenizer() { build_byte_maps(); }

Tokenizer::~Tokenizer() = default;

void Tokenizer::build_byte_maps() {
    // GPT-2's alphabet: printable Latin-1 bytes stand for themselves, the other
    // 68 bytes take the code points from 256 upward, in byte order.
    uint32_t next_extra = 256;
    unicode_to_byte.clear();
    unicode_to_byte.reserve(256);
    for (uint32_t b = 0; b < 256; ++b) {
        // These ranges hold 188 bytes; the other 68 take code points 256 to 323 in byte order.
        // Byte 0x20 is the 33rd of them, so it maps to code point 288.
        const bool printable =
            (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const uint32_t cp = printable ? b : next_extra++;
        std::string utf8;
        if (cp < 0x80) {
            utf8.push_back(static_cast<char>(cp));
        } else {
            // Every code point here is below 0x800, so two UTF-8 bytes are enough: 288 gives 0xC4
            // 0xA0.
            utf8.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        byte_to_unicode[b] = utf8;
        unicode_to_byte[utf8] = static_cast<uint8_t>(b);
    }
}

bool Tokenizer::load(const ModelLoader& loader) {
    // A reload starts from nothing, so a failed one leaves no stale vocabulary.
    tokens = loader.get_str_array("tokenizer.tokens");
    token_types.clear();
    text_to_id.clear();
    merge_ranks.clear();
    special_tokens.clear();
    special_first_byte_.fill(false);
    bos_id = eos_id = pad_id = -1;

    std::vector<int32_t> types = loader.get_i32_array("tokenizer.token_type");
    const std::vector<std::string> merges = loader.get_str_array("tokenizer.merges");
    if (tokens.empty()) {
        log(MT_LOG_LEVEL_ERROR, "Tokenizer: tokenizer.tokens missing/empty");
        return false;
    }

    // token_types gets exactly one entry per token, padded with 0 or cut to the vocabulary size.
    types.resize(tokens.size(), 0);
    token_types = std::move(types);

    text_to_id.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].empty()) {
            text_to_id[tokens[i]] = static_cast<int32_t>(i);  // repeated text: highest id wins
        }
    }

    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string& line = merges[i];
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;  // its rank stays used up
        }
        merge_ranks.emplace(std::make_pair(line.substr(0, space), line.substr(space + 1)),
                            static_cast<int32_t>(i));  // first rank wins
    }

    const std::vector<int32_t> special_ids = loader.get_i32_array("tokenizer.special_tokens_ids");
    const std::vector<std::string> special_texts =
        loader.get_str_array("tokenizer.special_tokens_text");
    // Ids and texts are paired by position; entries of the longer array past the shorter one's end
    // are dropped.
    const size_t n_special = std::min(special_ids.size(), special_texts.size());
    special_tokens.reserve(n_special);
    for (size_t k = 0; k < n_special; ++k) {
        special_tokens.emplace_back(special_texts[k], special_ids[k]);
        if (!special_texts[k].empty()) {
            special_first_byte_[static_cast<unsigned char>(special_texts[k][0])] = true;
        }
    }
    // Longest first, so the longest special text matching at a position wins.
    std::stable_sort(special_tokens.begin(), special_tokens.end(),
                     [](const std::pair<std::string, int32_t>& a,
                        const std::pair<std::string, int32_t>& b) {
                         return a.first.size() > b.first.size();
                     });

    bos_id = loader.get_i32("tokenizer.bos_id", -1);
    eos_id = loader.get_i32("tokenizer.eos_id", -1);
    pad_id = loader.get_i32("tokenizer.pad_id", -1);

    log(MT_LOG_LEVEL_INFO, "Tokenizer: loaded %zu tokens, %zu merges, %zu special", tokens.size(),
        merge_ranks.size(), special_tokens.size());
    return true;
}

bool Tokenizer::load_from_file(const std::string& path) {
    ModelLoader loader;
    if (!loader.load(path)) {
        return false;
    }
    return load(loader);
}

const std::string& Tokenizer::token(int32_t id) const {
    // Never destroyed, so the reference stays valid even during static teardown.
    static const std::string* const empty = new std::string();
    if (id >= 0 && static_cast<size_t>(id) < tokens.size()) {
        return tokens[static_cast<size_t>(id)];
    }
    return *empty;
}

int32_t Tokenizer::token_to_id(const std::string& text) const {
    const auto it = text_to_id.find(text);
    return it == text_to_id.end() ? -1 : it->second;
}

int32_t Tokenizer::bpe_pretoken_to_ids(const std::string& piece, std::vector<int32_t>& out) const {
    // A fresh scratch for each call; encode instead reuses one across all pieces.
    BpeScratch scratch;
    return bpe_piece(piece.data(), piece.size(), out, scratch);
}

int32_t Tokenizer::bpe_piece(const char* piece, size_t len, std::vector<int32_t>& out,
                             BpeScratch& scratch) const {
    if (len == 0) {
        return 0;
    }
    // Every symbol is a run of consecutive alphabet characters, so it is kept as
    // a range of the piece written in the alphabet. The rank of each adjacent
    // pair is cached: a join changes only the two pairs around it, while every
    // pass still picks the lowest rank, leftmost among equals.
    std::string& chars = scratch.chars;
    std::vector<size_t>& bounds = scratch.bounds;
    std::vector<int32_t>& ranks = scratch.ranks;
    chars.clear();
    bounds.clear();
    ranks.clear();
    for (size_t i = 0; i < len; ++i) {
        bounds.push_back(chars.size());
        chars += byte_to_unicode[static_cast<unsigned char>(piece[i])];
    }
    bounds.push_back(chars.size());

    constexpr int32_t no_rank = std::numeric_limits<int32_t>::max();
    auto pair_rank = [&](size_t k) {
        scratch.key.first.assign(chars, bounds[k], bounds[k + 1] - bounds[k]);
        scratch.key.second.assign(chars, bounds[k + 1], bounds[k + 2] - bounds[k + 1]);
        const auto it = merge_ranks.find(scratch.key);
        return it == merge_ranks.end() ? no_rank : it->second;
    };

    if (!merge_ranks.empty()) {
        // There is one rank per adjacent pair, one fewer than the symbols. A one-byte piece gets
        // none, and so does every piece when there are no merges; each byte then stays a symbol of
        // its own.
        for (size_t k = 0; k + 2 < bounds.size(); ++k) {
            ranks.push_back(pair_rank(k));
        }
    }
    while (!ranks.empty()) {
        size_t best = 0;
        // Strict less-than keeps the leftmost of equal ranks.
        for (size_t k = 1; k < ranks.size(); ++k) {
            if (ranks[k] < ranks[best]) {
                best = k;
            }
        }
        if (ranks[best] == no_rank) {
            break;
        }
        // Join symbols best and best + 1 by dropping the boundary between them.
        bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(best));
        if (best < ranks.size()) {
            ranks[best] = pair_rank(best);
        }
        if (best > 0) {
            ranks[best - 1] = pair_rank(best - 1);
        }
    }

    // Symbols with no vocabulary id are counted rather than emitted, so the caller sees the loss.
    int32_t missing = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        scratch.symbol.assign(chars, bounds[k], bounds[k + 1] - bounds[k]);
        const auto it = text_to_id.find(scratch.symbol);
        if (it == text_to_id.end()) {
            ++missing;
        } else {
            out.push_back(it->second);
        }
    }
    return missing;
}

void Tokenizer::encode_segment(const char* text, size_t len, std::vector<int32_t>& out,
                               BpeScratch& scratch) const {
    // The lambda must be captureless to convert to PieceFn, so its state travels through the void
    // pointer.
    struct Sink {
        const Tokenizer* tok;
        std::vector<int32_t>* out;
        BpeScratch* scratch;
    } sink{this, &out, &scratch};
    scan_pieces(text, len,
                [](void* user, const char* piece, size_t n) {
                    auto* k = static_cast<Sink*>(user);
                    k->tok->bpe_piece(piece, n, *k->out, *k->scratch);
                },
                &sink);
}

std::vector<int32_t> Tokenizer::encode(const std::string& text) const {
    std::vector<int32_t> ids;
    BpeScratch scratch;
    size_t s = 0;
    if (!text.empty() && !special_tokens.empty()) {
        const size_t n = text.size();
        size_t p = 0;
        while (p < n) {
            // One table look-up skips the many positions that cannot start any special text.
            if (!special_first_byte_[static_cast<unsigned char>(text[p])]) {
                ++p;
                continue;
            }
            const std::pair<std::string, int32_t>* match = nullptr;
            // special_tokens is sorted longest first, so the first match is the longest one at p.
            for (const auto& special : special_tokens) {
                const std::string& st = special.first;
                if (!st.empty() && st.size() <= n - p &&
                    std::memcmp(text.data() + p, st.data(), st.size()) == 0) {
                    match = &special;
                    break;
                }
            }
            if (match == nullptr) {
                ++p;
                continue;
            }
            // Text before the special token is encoded as an ordinary segment. The special id is
            // appended directly and never goes through BPE: with "<x>" special, "hi<x>yo" encodes
            // "hi", then the id of "<x>", then "yo".
            encode_segment(text.data() + s, p - s, ids, scratch);
            ids.push_back(match->second);
            p += match->first.size();
            s = p;
        }
    }
    // Encodes the tail after the last special token, or the whole text when none matched.
    encode_segment(text.data() + s, text.size() - s, ids, scratch);
    return ids;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids) const {
    std::string out;
    std::string step;
    for (const int32_t id : ids) {
        // Ids outside the vocabulary are skipped without notice.
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
            continue;
        }
        const size_t i = static_cast<size_t>(id);
        const int32_t type = i < token_types.size() ? token_types[i] : 0;
        if (type == 1 || type == 3) {
            continue;  // control (1) and unused (3) tokens carry no text
        }
        const std::string& t = tokens[i];
        size_t pos = 0;
        while (pos < t.size()) {
            const auto b = static_cast<unsigned char>(t[pos]);
            size_t len = 1;
            // The lead byte gives the character length; the alphabet holds only one- and two-byte
            // characters, so longer ones find no byte below and are dropped.
            if (b >= 0xC0 && b <= 0xDF) {
                len = 2;
            } else if (b >= 0xE0 && b <= 0xEF) {
                len = 3;
            } else if (b >= 0xF0 && b <= 0xF7) {
                len = 4;
            }
            // A sequence cut short at the token's end is read one byte at a time.
            if (len > t.size() - pos) {
                len = 1;
            }
            step.assign(t, pos, len);
            const auto it = unicode_to_byte.find(step);
            if (it != unicode_to_byte.end()) {
                out.push_back(static_cast<char>(it->second));
            }
            pos += len;
        }
    }
    return out;
}

}  // namespace mt
