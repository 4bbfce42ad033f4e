// The engine's one compute backend and graph allocator, created once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace mt {

// Owning pointer for per-call ggml contexts.
struct GgmlCtxDeleter {
    void operator()(ggml_context* ctx) const {
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
};
using GgmlCtxPtr = std::unique_ptr<ggml_context, GgmlCtxDeleter>;

ggml_backend_t backend();
const char* backend_name();

bool compute_graph(ggml_cgraph* gf);
// Plans and allocates the compute memory `gf` needs, without computing it:
// later graphs that need no more reuse that memory as it is.
bool reserve_compute_memory(ggml_cgraph* gf);
// `set_inputs` runs after the graph's tensors have memory and right before compute.
bool compute_graph_with_inputs(ggml_cgraph* gf, const std::function<void()>& set_inputs);

// A host's request to stop the work at hand: the graph computing now is left
// part-way where the backend allows it, and every later graph fails, until the
// request is cleared. Only a lock-free atomic is stored, so a signal handler
// may ask.
void request_stop() noexcept;
bool stop_requested() noexcept;
void clear_stop_request() noexcept;

// Caller owns the result and frees it with ggml_backend_buffer_free.
ggml_backend_buffer_t allocate_ctx_tensors(ggml_context* ctx);

bool read_tensor_f32(const ggml_tensor* t, std::vector<float>* out);
bool read_tensor_i32(const ggml_tensor* t, std::vector<int32_t>* out);

bool backend_supports_flash_attn();

// Whether the engine's backend computes `op` (a node built in a context
// without memory is enough): graphs use an operation only where it does.
bool backend_supports_op(const ggml_tensor* op);

// ggml's tiled matrix kernel multiplies only inner lengths that are whole SIMD
// blocks (16 floats at most); attention over keys padded to whole blocks takes
// it instead of the one-dot-at-a-time loop.
constexpr int64_t k_key_block = 16;

constexpr int64_t round_to_key_block(int64_t n) { return (n + k_key_block - 1) / k_key_block * k_key_block; }

namespace detail {
// Checks every node of every graph against the backend before it computes, as
// graphs on a non-CPU device always are; for tests on the CPU backend.
void check_every_op_for_testing(bool on);
}  // namespace detail

// Threads for host-side work: a positive MTD_THREADS, else the processor
// count, else 4; read once per process.
int host_thread_count();

// Runs work(0) .. work(workers - 1), each on its own thread, work(0) on the
// calling thread; returns when all have ended. A thread that cannot be started
// leaves its index out, so `work` must share its load out dynamically (each call
// taking items until none are left) for every item to be done.
void run_workers(size_t workers, const std::function<void(size_t)>& work);

}  // namespace mt
