// Scripted MOSS speech models: decoder weights whose greedy output is a chosen
// text followed by the end token, whatever the audio.
//
// How the output is fixed, through the decoder's ordinary graph:
// - every attention output projection is zero, so no position sees another and
//   the audio rows, wherever they sit in the prompt, change nothing;
// - the tokens of the chain (the prompt's last token, the script's tokens, the
//   end token) have one-hot embeddings, one hidden dimension ("slot") each, and
//   every other token's embedding is zero;
// - layer 0's feed-forward block has one unit per link of the chain: the unit
//   of a token fires only on that token's slot (SiLU(0) = 0 keeps every other
//   unit silent) and adds twice its successor's one-hot row to the residual;
//   every later layer's down projection is zero;
// - the output head is the embedding table, so the successor's logit is twice
//   the current token's, and every token outside the chain scores 0.
// Each token id may have only one successor, so the script's ids must all
// differ: the text is cut into vocabulary tokens (merged ones or single bytes)
// so that no id repeats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// The engine's prompt ends with "<|im_start|>assistant\n", whose last token is
// the byte token of "\n": the chain starts there.
constexpr uint8_t k_script_start_byte = '\n';

// Text of --preset scripted: a short bilingual meeting sentence.
constexpr const char* k_default_script = "我们决定周五发布新版本。We will ship the release on Friday.";

struct ScriptPlan {
    std::string text;
    // Start token, the script's tokens in order, end token; chain[k] sits in slot k.
    std::vector<int32_t> chain;
    // Slot of each token id, -1 outside the chain.
    std::vector<int32_t> slot_of;
    // Hidden width of the written model; the feed-forward weights scale with it.
    int hidden = 0;
};

// Cuts `text` into distinct ids of `tokens` (vocabulary texts in the byte
// alphabet; only ordinary tokens, type "0", are used). Throws
// std::runtime_error naming the reason when no such cut exists.
ScriptPlan plan_script(const std::string& text, const std::vector<std::string>& tokens,
                       const std::vector<std::string>& types, int32_t end_id);

// Smallest hidden width and feed-forward width that hold the plan, rounded up
// to whole blocks of 32 so that every matrix type fits.
int script_min_hidden(const ScriptPlan& plan);
int script_min_ffn(const ScriptPlan& plan);

// True for the decoder tensors whose values the script sets.
bool is_scripted_tensor(const std::string& name);

// Values of rows row0 ... row0 + n_rows - 1 of a scripted tensor whose rows
// hold `row_len` values (its first dimension), written to `out`.
void scripted_rows(const ScriptPlan& plan, const std::string& name, int64_t row_len, int64_t row0, int64_t n_rows,
                   float* out);

// The script's text as the decoder will produce it: the concatenated raw bytes
// of the script's tokens.
std::string script_decoded(const ScriptPlan& plan, const std::vector<std::string>& tokens);

}  // namespace tools
