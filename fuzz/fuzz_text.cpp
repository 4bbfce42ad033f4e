// Fuzz target: text through the pre-tokenizer, BPE encoding and decoding with
// the tiny model's vocabulary. The pieces are non-empty and join back to the
// text; decoding the encoding gives the text back whenever no special token
// text (whose ids decoding may skip) occurs in it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tokenizer.h"

namespace {

mt::Tokenizer* g_tok = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quiet_engine_log();
    static mt::Tokenizer tok;
    if (!tok.load_from_file(fuzz::required_path("TOVAK_FUZZ_MOSS"))) {
        std::fprintf(stderr, "fuzz_text: vocabulary did not load\n");
        std::exit(2);
    }
    g_tok = &tok;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const std::string& piece : g_tok->pre_tokenize(text)) {
        if (piece.empty()) {
            std::fprintf(stderr, "fuzz_text: empty piece\n");
            std::abort();
        }
        joined += piece;
    }
    if (joined != text) {
        std::fprintf(stderr, "fuzz_text: pieces do not join back to the text\n");
        std::abort();
    }
    const std::vector<int32_t> ids = g_tok->encode(text);
    for (const int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= g_tok->tokens.size()) {
            std::fprintf(stderr, "fuzz_text: id %d outside the vocabulary\n", id);
            std::abort();
        }
    }
    const std::string back = g_tok->decode(ids);
    bool has_special = false;
    for (const auto& st : g_tok->special_tokens) {
        has_special = has_special || (!st.first.empty() && text.find(st.first) != std::string::npos);
    }
    if (!has_special && back != text) {
        std::fprintf(stderr, "fuzz_text: decode(encode(text)) differs from the text (%zu vs %zu bytes)\n",
                     back.size(), text.size());
        std::abort();
    }
    return 0;
}
