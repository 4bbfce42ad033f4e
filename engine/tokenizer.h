// Byte-level BPE tokenizer for the MOSS text decoder: text <-> token ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mt {

class ModelLoader;

class Tokenizer {
public:
    struct PairHash {
        size_t operator()(const std::pair<std::string, std::string>& p) const;
    };

    Tokenizer();
    ~Tokenizer();

    void build_byte_maps();

    // Reads the "tokenizer." keys; false only when the vocabulary is missing.
    bool load(const ModelLoader& loader);
    bool load_from_file(const std::string& path);

    const std::string& token(int32_t id) const;
    int32_t token_to_id(const std::string& text) const;

    std::vector<std::string> pre_tokenize(const std::string& text) const;
    // Appends the piece's ids to `out`; returns how many symbols had no id.
    int32_t bpe_pretoken_to_ids(const std::string& piece, std::vector<int32_t>& out) const;

    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int32_t>& ids) const;

    std::vector<std::string> tokens;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> text_to_id;
    std::unordered_map<std::pair<std::string, std::string>, int32_t, PairHash> merge_ranks;
    std::vector<std::pair<std::string, int32_t>> special_tokens;  // longest text first
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    std::array<std::string, 256> byte_to_unicode;
    std::unordered_map<std::string, uint8_t> unicode_to_byte;

private:
    // Working buffers of the merge loop, reused across the pieces of one encode.
    struct BpeScratch {
        std::string chars;           // the piece written in the byte alphabet
        std::vector<size_t> bounds;  // symbol k is chars[bounds[k], bounds[k + 1])
        std::vector<int32_t> ranks;  // rank of the pair (symbol k, symbol k + 1)
        std::pair<std::string, std::string> key;
        std::string symbol;
    };

    // The pre-tokenizer's scan: calls on_piece for each piece of text[0, n), in
    // order. encode runs it piece by piece instead of collecting every piece of
    // a long segment first; pre_tokenize collects them.
    using PieceFn = void (*)(void* user, const char* piece, size_t len);
    static void scan_pieces(const char* text, size_t n, PieceFn on_piece, void* user);

    int32_t bpe_piece(const char* piece, size_t len, std::vector<int32_t>& out,
                      BpeScratch& scratch) const;
    void encode_segment(const char* text, size_t len, std::vector<int32_t>& out,
                        BpeScratch& scratch) const;

    // Which bytes can start a special token, so `encode` skips most positions
    // with one table look-up instead of comparing every special text.
    std::array<bool, 256> special_first_byte_{};
};

}  // namespace mt
