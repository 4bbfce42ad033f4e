/*
 * Owns the single process-wide ggml backend and its graph allocator, chooses them on first use,
 * and runs graphs through them. ensure_init runs init once, trying a device named in MTD_DEVICE,
 * then the best available, then the CPU by two routes. compute_graph_with_inputs installs the
 * abort callback once and refuses a graph after a stop request or when it holds an unsupported
 * operation. Otherwise it allocates the graph, lets the caller write inputs, and computes. One
 * atomic flag carries stop requests from any thread or signal handler into that path. Helpers read
 * tensors back, reserve memory, start worker threads and probe flash attention.
 */
#include "backend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "logging.h"

namespace mt {
namespace {

std::once_flag g_once;
// Null until init succeeds. init writes these under g_once, so every public reader calls
// ensure_init first.
ggml_backend_t g_backend = nullptr;
// Set to "none" when no backend could be initialised.
std::string g_name;
// Allocator for the backend's default buffer type; renew_allocator replaces it after a failed
// allocation.
ggml_gallocr_t g_gallocr = nullptr;

// ASCII-only lowercasing; every other byte is left as it is.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

ggml_backend_t init_device(ggml_backend_dev_t dev) {
    return dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

// Matching is case-insensitive. "cpu" takes the CPU device directly. Any other request is looked
// for as a substring of each registered device name, and the first device that initialises wins,
// e.g. "cuda" matches "CUDA0". The generic GPU aliases are tried only when no name matched.
ggml_backend_t backend_from_request(const char* env_value) {
    const std::string request = lower(env_value);
    if (request == "cpu") {
        // No warning on this road, even when the CPU device fails.
        return init_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    }
    ggml_backend_t be = nullptr;
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n && be == nullptr; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (dev == nullptr) {
            continue;
        }
        const char* name = ggml_backend_dev_name(dev);
        if (name == nullptr) {
            continue;
        }
        if (lower(name).find(request) != std::string::npos) {
            be = ggml_backend_dev_init(dev, nullptr);
        }
    }
    if (be == nullptr) {
        static const char* const k_gpu_aliases[] = {"gpu", "cuda", "rocm", "metal", "vulkan", "hipblas"};
        for (const char* alias : k_gpu_aliases) {
            if (request == alias) {
                be = init_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU));
                break;
            }
        }
    }
    // A null result makes init fall back to the best available backend.
    if (be == nullptr) {
        log(MT_LOG_LEVEL_WARN,
            "backend: MTD_DEVICE=%s requested but no matching device registered \xE2\x80\x94 falling back",
            env_value);
    }
    return be;
}

int cpu_thread_count() {
    const char* env = std::getenv("MTD_THREADS");
    if (env != nullptr) {
        // atoi gives 0 for non-numeric text, so such text, zero and negative values all fall
        // through to the hardware count. When the hardware count is unknown, the thread count is
        // 4.
        const int n = std::atoi(env);
        if (n > 0) {
            return n;
        }
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 4 : static_cast<int>(hw);
}

void init() {
    ggml_backend_load_all();

    const char* device = std::getenv("MTD_DEVICE");
    if (device != nullptr && device[0] != '\0') {
        g_backend = backend_from_request(device);
    }
    if (g_backend == nullptr) {
        g_backend = ggml_backend_init_best();
    }
    if (g_backend == nullptr) {
        g_backend = init_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    }
    if (g_backend == nullptr) {
        g_backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    if (g_backend == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "backend: failed to initialize any backend");
        g_name = "none";
        return;
    }

    const char* name = ggml_backend_name(g_backend);
    g_name = name != nullptr ? name : "(unnamed)";

    if (ggml_backend_is_cpu(g_backend)) {
        // Only the CPU backend takes a thread count; host_thread_count caches its first result for
        // the process.
        const int n_threads = host_thread_count();
        ggml_backend_cpu_set_n_threads(g_backend, n_threads);
        log(MT_LOG_LEVEL_INFO, "CPU threads: %d", n_threads);
    }

    // If this allocator is null, every later compute or reserve call returns false.
    g_gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(g_backend));
    log(MT_LOG_LEVEL_INFO, "backend: %s", g_name.c_str());
}

void ensure_init() { std::call_once(g_once, init); }

template <typename T>
bool read_tensor(const ggml_tensor* t, std::vector<T>* out, ggml_type type) {
    // Only a tensor of exactly the requested element type is read; nothing is converted.
    if (t == nullptr || out == nullptr || t->type != type) {
        return false;
    }
    // A tensor that never got memory (its graph was not allocated) would make
    // ggml abort on the read.
    const ggml_backend_buffer_t buf = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    if (buf == nullptr || t->data == nullptr) {
        return false;
    }
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    out->resize(n);
    if (n > 0) {
        ggml_backend_tensor_get(t, out->data(), 0, n * sizeof(T));
    }
    return true;
}

}  // namespace

ggml_backend_t backend() {
    ensure_init();
    return g_backend;
}

const char* backend_name() {
    ensure_init();
    return g_name.c_str();
}

bool compute_graph(ggml_cgraph* gf) {
    return compute_graph_with_inputs(gf, std::function<void()>());
}

namespace {

// Lock-free, so that a signal handler may store it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request must be settable from a signal handler");
std::once_flag g_abort_once;

// The backend polls this between nodes; true makes the compute end with GGML_STATUS_ABORTED.
bool abort_if_stopped(void* /*data*/) { return g_stop.load(std::memory_order_relaxed); }

// Backends that can leave a graph part-way (the CPU backend between nodes)
// offer a setter through their registry; the others finish the graph at hand
// and the next one is refused.
void install_abort_callback() {
    ggml_backend_dev_t dev = ggml_backend_get_device(g_backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // Looked up by name, so a backend without the setter simply runs without a callback.
    void* proc = reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback") : nullptr;
    if (proc != nullptr) {
        reinterpret_cast<ggml_backend_set_abort_callback_t>(proc)(g_backend, abort_if_stopped, nullptr);
    }
}

// Set only through detail::check_every_op_for_testing. When on, the CPU backend's graphs also go
// through the per-node check.
std::atomic<bool> g_check_every_op{false};

// After a failed allocation the allocator keeps the failed graph's plan but no
// memory behind it: a later graph of the same shape would be placed into a null
// buffer. A fresh allocator plans the next graph from nothing.
void renew_allocator() {
    ggml_gallocr_free(g_gallocr);
    g_gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(g_backend));
}

// A backend aborts the process on an operation it lacks (a graphics device
// has fewer than the CPU), so a graph holding one is refused instead. The CPU
// backend takes every operation the engine builds: its graphs are checked only
// when a test asks.
bool backend_takes_graph(ggml_cgraph* gf) {
    if (ggml_backend_is_cpu(g_backend) && !g_check_every_op.load(std::memory_order_relaxed)) {
        return true;
    }
    const int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (!ggml_backend_supports_op(g_backend, node)) {
            log(MT_LOG_LEVEL_ERROR, "backend: the %s backend cannot compute %s of %s (node '%s'), graph refused",
                g_name.c_str(), ggml_op_desc(node),
                node->src[0] != nullptr ? ggml_type_name(node->src[0]->type) : ggml_type_name(node->type),
                node->name);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace detail {
void check_every_op_for_testing(bool on) { g_check_every_op.store(on, std::memory_order_relaxed); }
}  // namespace detail

void request_stop() noexcept { g_stop.store(true, std::memory_order_relaxed); }

bool stop_requested() noexcept { return g_stop.load(std::memory_order_relaxed); }

// The flag stays set until this is called, and while it is set every graph is refused.
void clear_stop_request() noexcept { g_stop.store(false, std::memory_order_relaxed); }

bool compute_graph_with_inputs(ggml_cgraph* gf, const std::function<void()>& set_inputs) {
    ensure_init();
    if (gf == nullptr || g_backend == nullptr || g_gallocr == nullptr) {
        return false;
    }
    // Installed on the first compute, after ensure_init has chosen the backend.
    std::call_once(g_abort_once, install_abort_callback);
    if (stop_requested()) {
        log(MT_LOG_LEVEL_ERROR, "backend: stop requested, graph not computed");
        return false;
    }
    // The support check comes before allocation, so a refused graph leaves the allocator's plan
    // untouched.
    if (!backend_takes_graph(gf)) {
        return false;
    }
    if (!ggml_gallocr_alloc_graph(g_gallocr, gf)) {
        log(MT_LOG_LEVEL_ERROR, "backend: gallocr_alloc_graph failed");
        renew_allocator();
        return false;
    }
    // Inputs are written only after allocation, the first point at which input tensors have
    // memory.
    if (set_inputs) {
        set_inputs();
    }
    const ggml_status status = ggml_backend_graph_compute(g_backend, gf);
    if (status == GGML_STATUS_ABORTED) {
        log(MT_LOG_LEVEL_ERROR, "backend: stop requested, graph left part-way");
    }
    // Any status other than success, an abort included, returns false.
    return status == GGML_STATUS_SUCCESS;
}

bool reserve_compute_memory(ggml_cgraph* gf) {
    ensure_init();
    if (gf == nullptr || g_backend == nullptr || g_gallocr == nullptr || !backend_takes_graph(gf)) {
        return false;
    }
    // A failed reserve renews the allocator for the same reason as a failed allocation.
    if (!ggml_gallocr_reserve(g_gallocr, gf)) {
        log(MT_LOG_LEVEL_ERROR, "backend: gallocr_reserve failed");
        renew_allocator();
        return false;
    }
    return true;
}

ggml_backend_buffer_t allocate_ctx_tensors(ggml_context* ctx) {
    ensure_init();
    if (ctx == nullptr || g_backend == nullptr) {
        return nullptr;
    }
    return ggml_backend_alloc_ctx_tensors(ctx, g_backend);
}

bool read_tensor_f32(const ggml_tensor* t, std::vector<float>* out) {
    return read_tensor(t, out, GGML_TYPE_F32);
}

bool read_tensor_i32(const ggml_tensor* t, std::vector<int32_t>* out) {
    return read_tensor(t, out, GGML_TYPE_I32);
}

int host_thread_count() {
    // Computed once, on the first call, from the environment as it is then. Later changes to
    // MTD_THREADS are not seen.
    static const int n = cpu_thread_count();
    return n;
}

void run_workers(size_t workers, const std::function<void(size_t)>& work) {
    std::vector<std::thread> threads;
    // Worker 0 is the calling thread, so at most workers - 1 threads are started. Zero workers
    // still runs work(0) once.
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // fewer threads; the calling thread still takes what is left
        }
    }
    work(0);
    // Every started thread is joined before returning, so work may refer to the caller's locals.
    for (std::thread& th : threads) {
        th.join();
    }
}

bool backend_supports_op(const ggml_tensor* op) {
    ensure_init();
    return g_backend != nullptr && op != nullptr && ggml_backend_supports_op(g_backend, op);
}

bool backend_supports_flash_attn() {
    static std::once_flag detect_once;
    static bool supported = false;
    // Decided once per process; MTD_FLASH_ATTN is read only at that moment.
    std::call_once(detect_once, [] {
        const char* env = std::getenv("MTD_FLASH_ATTN");
        if (env != nullptr) {
            const std::string v = lower(env);
            // "0" is compared exactly as given; "false" and "off" match in any letter case.
            if (std::strcmp(env, "0") == 0 || v == "false" || v == "off") {
                log(MT_LOG_LEVEL_INFO, "backend: flash-attn disabled via MTD_FLASH_ATTN=%s", env);
                return;
            }
        }
        ensure_init();
        if (g_backend == nullptr) {
            return;
        }
        // Metadata-only context: the probe tensors get no memory and only describe the operation
        // for the support query.
        ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(params);
        if (ctx == nullptr) {
            return;
        }
        // q has 8 heads in its third dimension while k and v have 2, so the probe covers fewer
        // key/value heads than query heads.
        ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 16, 8, 1);
        ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 16, 2, 1);
        ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 16, 2, 1);
        ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 16);
        ggml_tensor* node = ggml_flash_attn_ext(ctx, q, k, v, mask, 0.08841733f, 0.0f, 0.0f);
        // This only asks the backend whether it supports the node; nothing is computed.
        supported = node != nullptr && ggml_backend_supports_op(g_backend, node);
        ggml_free(ctx);
        log(MT_LOG_LEVEL_INFO, "backend: flash-attn %s on %s", supported ? "available" : "unavailable",
            g_name.c_str());
    });
    return supported;
}

}  // namespace mt
