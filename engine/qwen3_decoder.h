// The text side of the MOSS model: a Qwen3 decoder over embedding rows, with
// an F32 key/value cache: keys position-major, so that one decoding step
// writes one contiguous block per layer, values position-minor, so that the
// attention's weighted sum reads them in place for one row or a run of rows.
// The output head is the token embedding table (tied), applied to one hidden
// row at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_loader.h"

namespace mt {

struct Qwen3Hparams {
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t ffn = 0;         // informational: the graph takes the width from the tensors
    int32_t n_layers = 0;
    int32_t vocab_size = 0;  // informational: the logits take it from the embedding table
    float rope_theta = 1000000.0f;
    float rms_eps = 1e-6f;
    bool use_rope = true;
};

// Handles into the model container; not owned.
struct Qwen3Layer {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* attn_q_norm = nullptr;
    ggml_tensor* attn_k_norm = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* ffn_gate = nullptr;
    ggml_tensor* ffn_up = nullptr;
    ggml_tensor* ffn_down = nullptr;
};

struct Qwen3LayerOut {
    ggml_tensor* out = nullptr;
    ggml_tensor* k_full = nullptr;   // no-cache mode: every key the layer attended to
    ggml_tensor* v_full = nullptr;   // no-cache mode: the same for values
    ggml_tensor* k_write = nullptr;  // cache mode: copy of this call's keys into the cache
    ggml_tensor* v_write = nullptr;  // cache mode: the same for values
};

// Forms of the decoder's graph, chosen at load for what the backend lacks (a
// test may set them to run the other forms on the CPU).
struct Qwen3Ops {
    bool gather = true;          // false: the step's token row is looked up on the host
    bool strided_values = true;  // false: the value cache is copied dense before its product
    // Keys per block of a run of rows' weighted sum over the values: ggml's
    // tiled kernel does not split its inner length, so over a long prompt each
    // tile would stream whole rows from memory; blocks keep them in the cache.
    int64_t value_block_keys = 2048;
};

class Qwen3Decoder {
public:
    Qwen3Decoder() = default;
    ~Qwen3Decoder();
    Qwen3Decoder(const Qwen3Decoder&) = delete;
    Qwen3Decoder& operator=(const Qwen3Decoder&) = delete;

    // Hyper-parameters from the loader's configuration, every weight checked
    // against them, a cache of max_seq positions. A second load releases the
    // first cache.
    bool load(const ModelLoader& loader, int32_t max_seq);
    // The first part of load: hyper-parameters and every weight checked, no
    // cache; a model this refuses can never be run.
    bool load_weights(const ModelLoader& loader, int32_t max_seq);
    // T rows (row-major, H floats each) at positions n_past ... n_past+T-1;
    // *out becomes their T final hidden rows. T = 0 succeeds with no rows.
    bool run(const std::vector<float>& embeds, int32_t T, std::vector<float>* out);
    bool prefill(const std::vector<float>& embeds, int32_t T, std::vector<float>* out);
    std::vector<float> decode_one(const std::vector<float>& embed);
    std::vector<float> logits_from_hidden(const std::vector<float>& hidden_row);
    // One greedy step in one graph: the token's embedding through every layer
    // to the logits, what embed_token, decode_one and logits_from_hidden give
    // together. *logits is empty unless ok.
    enum class StepResult { ok, bad_token, failed };
    StepResult step(int32_t token, std::vector<float>* logits);
    // Plans the compute memory of a run of T >= 2 rows at position `at` (a
    // prefill's last and largest slice) before any slice runs: the runs before
    // it need less and reuse that memory, where a buffer grown run by run
    // would be allocated, and its pages first touched, anew for each.
    bool reserve_run(int32_t T, int32_t at);
    void reset();

    Qwen3Hparams hparams;
    std::vector<Qwen3Layer> layers;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* token_embd = nullptr;
    const ModelLoader* loader = nullptr;
    int32_t max_seq = 0;
    int32_t n_past = 0;
    Qwen3Ops ops;
    GgmlCtxPtr kv_ctx;
    ggml_backend_buffer_t kv_buffer = nullptr;
    std::vector<ggml_tensor*> k_cache;  // per layer [head_dim, n_kv_heads, max_seq]
    std::vector<ggml_tensor*> v_cache;  // per layer [max_seq, head_dim, n_kv_heads]
    std::vector<uint8_t> graph_buf;

private:
    // reserve_only: the graph's memory is planned, nothing is computed.
    bool forward(const float* embeds, const int32_t* token, int32_t T, bool logits, std::vector<float>* out,
                 bool reserve_only = false);
    void choose_ops();
    void zero_positions(int64_t from, int64_t to);
    std::vector<uint8_t> zeros;  // source of zero_positions' writes
    bool check_weights() const;
    void release_cache();
    // Node capacity of one run's graph, from the layer count and the keys a
    // run of rows attends over (0 for one row).
    size_t graph_nodes(int64_t n_keys) const;
    // graph_buf large enough for a graph of `nodes`; false when it cannot be had.
    bool reserve_graph(size_t nodes);
};

bool qwen3_load_layer(const ModelLoader& loader, const std::string& prefix, int32_t il, Qwen3Layer* layer);
bool qwen3_load_layer(const ModelLoader& loader, int32_t il, Qwen3Layer* layer);

// Adds one layer to `graph`; computes nothing. Cache mode when k_cache is
// given (then v_cache too, in the decoder's layouts, and x holds one batch);
// otherwise no-cache mode, keys and values preceded by k_prev / v_prev when
// given. A call that breaks these rules, or whose keys (the mask's width when
// wider than the rows) the caches cannot hold, returns an empty record.
Qwen3LayerOut qwen3_layer_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* mask,
                                  ggml_tensor* k_prev, ggml_tensor* v_prev, const Qwen3Layer& layer,
                                  const Qwen3Hparams& hparams, ggml_cgraph* graph, ggml_tensor* k_cache,
                                  ggml_tensor* v_cache, int32_t n_past, const Qwen3Ops& ops = Qwen3Ops{});

namespace detail {
// The mask a run of T >= 2 rows uploads: T rows of n_past + T keys (or
// `width` keys when wider), 0 where the key is at or before the row's
// position, -inf after it.
std::vector<float> causal_mask(int32_t n_past, int32_t T, int64_t width = 0);
// Keys a run of T >= 2 rows attends over: n_past + T rounded up to whole
// blocks of ggml's tiled matrix kernel (the cache stores that many).
int64_t padded_keys(int32_t n_past, int32_t T);
}  // namespace detail

}  // namespace mt
