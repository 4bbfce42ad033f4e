#include "moss_script.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "moss_vocab.h"

namespace tools {

namespace {

// Layer 0's feed-forward unit of a link: the gate sees about 8 and the up
// projection about 1 on the token's own slot, so SiLU(8) x 1 ~ 8; the down
// projection scales that to 2 on the successor's slot.
constexpr double k_gate_in = 8.0;
constexpr double k_successor_gain = 2.0;
// Cuts tried before a text is given up as unscriptable.
constexpr long k_search_budget = 2000000;

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Raw bytes of a vocabulary text in the byte alphabet; false when some
// character is not in the alphabet.
bool symbol_text_bytes(const std::string& text, const std::unordered_map<std::string, uint8_t>& alphabet,
                       std::string* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const auto it = alphabet.find(text.substr(i, len));
        if (it == alphabet.end()) {
            return false;
        }
        out->push_back(static_cast<char>(it->second));
        i += len;
    }
    return !out->empty();
}

std::unordered_map<std::string, uint8_t> byte_alphabet() {
    std::unordered_map<std::string, uint8_t> alphabet;
    for (int b = 0; b < 256; ++b) {
        alphabet.emplace(byte_to_symbol(static_cast<uint8_t>(b)), static_cast<uint8_t>(b));
    }
    return alphabet;
}

// Depth-first over cuts of text[pos...], longest token first, never reusing an id.
struct CutSearch {
    const std::string& text;
    const std::unordered_map<std::string, int32_t>& by_bytes;
    size_t longest;
    std::unordered_set<int32_t> used;
    std::vector<int32_t> ids;
    long steps = 0;

    bool from(size_t pos) {
        if (pos == text.size()) {
            return true;
        }
        if (++steps > k_search_budget) {
            return false;
        }
        for (size_t len = std::min(longest, text.size() - pos); len >= 1; --len) {
            const auto it = by_bytes.find(text.substr(pos, len));
            if (it == by_bytes.end() || used.count(it->second) != 0) {
                continue;
            }
            used.insert(it->second);
            ids.push_back(it->second);
            if (from(pos + len)) {
                return true;
            }
            ids.pop_back();
            used.erase(it->second);
        }
        return false;
    }
};

int round_up_32(size_t n) { return static_cast<int>((n + 31) / 32 * 32); }

// Layer index and suffix of a "qwen3.blk.<i>.<suffix>" name; -1 otherwise.
int block_of(const std::string& name, std::string* suffix) {
    static const std::string prefix = "qwen3.blk.";
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos) {
        return -1;
    }
    *suffix = name.substr(dot + 1);
    return std::atoi(name.c_str() + prefix.size());
}

}  // namespace

ScriptPlan plan_script(const std::string& text, const std::vector<std::string>& tokens,
                       const std::vector<std::string>& types, int32_t end_id) {
    const auto alphabet = byte_alphabet();
    const auto start_id = static_cast<int32_t>(k_script_start_byte);  // byte tokens sit at their byte value
    if (tokens.size() <= start_id || tokens[start_id] != byte_to_symbol(k_script_start_byte)) {
        throw std::runtime_error("script: the vocabulary has no byte token for the prompt's last \"\\n\"");
    }
    std::unordered_map<std::string, int32_t> by_bytes;
    size_t longest = 1;
    std::string bytes;
    for (size_t id = 0; id < tokens.size(); ++id) {
        const auto i = static_cast<int32_t>(id);
        if (types.at(id) != "0" || i == start_id || i == end_id || !symbol_text_bytes(tokens[id], alphabet, &bytes)) {
            continue;
        }
        by_bytes.emplace(bytes, i);
        longest = std::max(longest, bytes.size());
    }
    CutSearch search{text, by_bytes, longest, {}, {}, 0};
    if (!search.from(0)) {
        throw std::runtime_error(
            "script: \"" + text +
            "\" cannot be cut into vocabulary tokens without repeating one (each token may lead to only one "
            "successor, and \"\\n\" starts the chain); use fewer repeated letters or words");
    }
    ScriptPlan plan;
    plan.text = text;
    plan.chain.push_back(start_id);
    plan.chain.insert(plan.chain.end(), search.ids.begin(), search.ids.end());
    plan.chain.push_back(end_id);
    plan.slot_of.assign(tokens.size(), -1);
    for (size_t k = 0; k < plan.chain.size(); ++k) {
        plan.slot_of[static_cast<size_t>(plan.chain[k])] = static_cast<int32_t>(k);
    }
    return plan;
}

int script_min_hidden(const ScriptPlan& plan) { return round_up_32(plan.chain.size()); }

int script_min_ffn(const ScriptPlan& plan) { return round_up_32(plan.chain.size() - 1); }

bool is_scripted_tensor(const std::string& name) {
    if (name == "token_embd.weight" || name == "qwen3.output_norm.weight") {
        return true;
    }
    std::string suffix;
    const int layer = block_of(name, &suffix);
    if (layer < 0) {
        return false;
    }
    if (suffix == "attn_o.weight" || suffix == "ffn_norm.weight" || suffix == "ffn_down.weight") {
        return true;
    }
    return layer == 0 && (suffix == "ffn_gate.weight" || suffix == "ffn_up.weight");
}

void scripted_rows(const ScriptPlan& plan, const std::string& name, int64_t row_len, int64_t row0, int64_t n_rows,
                   float* out) {
    std::fill(out, out + row_len * n_rows, 0.0f);
    const auto n_links = static_cast<int64_t>(plan.chain.size()) - 1;
    // rms_norm turns a one-hot row into sqrt(hidden) on its slot.
    const double in_scale = std::sqrt(static_cast<double>(plan.hidden));
    std::string suffix;
    const int layer = block_of(name, &suffix);
    const bool norm = name == "qwen3.output_norm.weight" || suffix == "ffn_norm.weight";
    for (int64_t r = row0; r < row0 + n_rows; ++r) {
        float* row = out + (r - row0) * row_len;
        if (norm) {
            std::fill(row, row + row_len, 1.0f);
        } else if (name == "token_embd.weight") {  // [hidden, vocab]: row r is token r
            const int32_t slot = r < static_cast<int64_t>(plan.slot_of.size()) ? plan.slot_of[static_cast<size_t>(r)] : -1;
            if (slot >= 0 && slot < row_len) {
                row[slot] = 1.0f;
            }
        } else if (layer == 0 && (suffix == "ffn_gate.weight" || suffix == "ffn_up.weight")) {
            // [hidden, ffn]: unit r reads slot r
            if (r < n_links && r < row_len) {
                row[r] = static_cast<float>((suffix == "ffn_gate.weight" ? k_gate_in : 1.0) / in_scale);
            }
        } else if (layer == 0 && suffix == "ffn_down.weight") {
            // [ffn, hidden]: output slot r takes unit r - 1, the link into chain[r]
            if (r >= 1 && r <= n_links && r - 1 < row_len) {
                row[r - 1] = static_cast<float>(k_successor_gain / silu(k_gate_in));
            }
        }
        // attn_o everywhere and ffn_down past layer 0 stay zero.
    }
}

std::string script_decoded(const ScriptPlan& plan, const std::vector<std::string>& tokens) {
    const auto alphabet = byte_alphabet();
    std::string out;
    std::string bytes;
    for (size_t k = 1; k + 1 < plan.chain.size(); ++k) {
        if (symbol_text_bytes(tokens.at(static_cast<size_t>(plan.chain[k])), alphabet, &bytes)) {
            out += bytes;
        }
    }
    return out;
}

}  // namespace tools
