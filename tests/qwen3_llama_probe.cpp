// Runs an exported decoder with llama.cpp in a child process of the tests, so a
// file that llama.cpp aborts on is a failed case rather than a dead test run.
//   qwen3_llama_probe MODEL.gguf IDS STEPS
// IDS is a comma-separated prompt. Prints "n_vocab V", then "logits ..." (the
// prompt's last position, every vocabulary entry) and "ids ..." (STEPS greedy
// choices, the first from those logits). The KV cache is kept in F32 and
// attention runs as separate products and softmax, as in our decoder, so that
// the comparison is about the same arithmetic: llama.cpp's fused attention
// casts keys and values (and with them the queries) to F16, which alone moves
// the tiny model's logits by about 1e-3 of their size.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "llama.h"

namespace {

void quiet(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

int32_t argmax(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (v[i] > v[best]) {
            best = i;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qwen3_llama_probe MODEL.gguf IDS STEPS\n");
        return 2;
    }
    std::vector<llama_token> prompt;
    std::stringstream in(argv[2]);
    std::string item;
    while (std::getline(in, item, ',')) {
        prompt.push_back(std::atoi(item.c_str()));
    }
    const int steps = std::atoi(argv[3]);
    if (prompt.empty() || steps < 1) {
        return 2;
    }
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    // Weights stay in ordinary buffers, as ours do: on a processor with AMX,
    // llama.cpp would repack them for its AMX kernel, which crashes on the
    // test model's small Q8_0 matrices.
    llama_model_params mp = llama_model_default_params();
    mp.use_extra_bufts = false;
    llama_model* model = llama_model_load_from_file(argv[1], mp);
    if (model == nullptr) {
        std::fprintf(stderr, "qwen3_llama_probe: llama.cpp did not load %s\n", argv[1]);
        return 1;
    }
    // One thread: on a machine shared with parallel builds, threads that meet at
    // every node's barrier spend their time waiting for preempted peers.
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(prompt.size()) + static_cast<uint32_t>(steps) + 16;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    cp.type_k = GGML_TYPE_F32;
    cp.type_v = GGML_TYPE_F32;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context* ctx = llama_init_from_model(model, cp);
    if (ctx == nullptr) {
        llama_model_free(model);
        return 1;
    }
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::printf("n_vocab %d\n", n_vocab);
    int rc = 0;
    std::vector<llama_token> ids;
    llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    for (int s = 0; s < steps; ++s) {
        if (llama_decode(ctx, batch) != 0) {
            rc = 1;
            break;
        }
        const float* logits = llama_get_logits_ith(ctx, -1);
        if (s == 0) {
            std::printf("logits");
            for (int32_t i = 0; i < n_vocab; ++i) {
                std::printf(" %.9g", static_cast<double>(logits[i]));
            }
            std::printf("\n");
        }
        ids.push_back(argmax(logits, n_vocab));
        batch = llama_batch_get_one(&ids.back(), 1);
    }
    std::printf("ids");
    for (const llama_token id : ids) {
        std::printf(" %d", id);
    }
    std::printf("\n");
    llama_free(ctx);
    llama_model_free(model);
    return rc;
}
