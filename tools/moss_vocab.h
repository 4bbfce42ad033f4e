// Byte-level BPE vocabulary for generated MOSS test models: the byte alphabet,
// a piece splitter close to the engine's, a small built-in bilingual corpus and
// a merge learner over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// UTF-8 text of the alphabet character that stands for byte `b` (GPT-2 table).
std::string byte_to_symbol(uint8_t b);

// Cuts text into pieces the way the engine's pre-tokenizer does, so that learned
// merges never cross a boundary the engine would keep.
std::vector<std::string> split_pieces(const std::string& text);

// Meeting-like English and Chinese text that the vocabulary is learned from.
const std::string& builtin_corpus();

struct LearnedBpe {
    std::vector<std::string> merges;      // "left right", rank order
    std::vector<std::string> new_tokens;  // texts the merges created, first appearance order
};

// Learns up to `max_merges` merges from `text`; stops early when no pair occurs twice.
// Deterministic: ties go to the lexicographically smallest pair.
LearnedBpe learn_bpe(const std::string& text, size_t max_merges);

}  // namespace tools
