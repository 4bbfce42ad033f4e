#include "model_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "backend.h"
#include "logging.h"
#include "regular_file.h"

namespace mt {

namespace {

// One tensor of the read pass: `size` bytes at file position `pos`.
struct TensorRead {
    int64_t index;  // in the file's tensor table
    ggml_tensor* tensor;
    uint64_t pos;
    size_t size;
};

// Reads exactly `size` bytes at `pos`; false on an error or an early end of file.
bool pread_fully(int fd, uint8_t* dst, size_t size, uint64_t pos) {
    constexpr size_t k_max_call = size_t{1} << 30;  // what every platform's read accepts at once
    while (size > 0) {
        if (pos > static_cast<uint64_t>(INT64_MAX)) {
            return false;  // a position off_t cannot hold is a failure, not a wrapped seek
        }
        const ssize_t got = pread(fd, dst, std::min(size, k_max_call), static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        const size_t n = static_cast<size_t>(got);
        dst += n;
        size -= n;
        pos += n;
    }
    return true;
}

// Backends whose memory the host cannot write: each tensor is read into one
// reused host buffer and uploaded from there. The failing tensor's index, or -1.
int64_t read_through_staging(int fd, const std::vector<TensorRead>& reads) {
    std::vector<uint8_t> staging;
    for (const TensorRead& r : reads) {
        if (staging.size() < r.size) {
            staging.resize(r.size);
        }
        if (!pread_fully(fd, staging.data(), r.size, r.pos)) {
            return r.index;
        }
        ggml_backend_tensor_set(r.tensor, staging.data(), 0, r.size);
    }
    return -1;
}

// Host memory (the CPU backend): the bytes go straight from the file into the
// tensors, in pieces shared out among threads, with no staging copy. What costs
// here is the first touch of every page of the fresh buffer, so the buffer asks
// for huge pages (a 2 MiB fault in place of 512 small ones) and the faults are
// taken on several threads at once. The failing tensor's index (the first in file
// order when several fail), or -1.
int64_t read_into_host_buffer(int fd, ggml_backend_buffer_t buffer, const std::vector<TensorRead>& reads) {
    constexpr size_t k_piece = size_t{8} << 20;         // large reads, yet enough pieces to share out
    constexpr size_t k_per_thread = size_t{64} << 20;   // below this a thread costs more than it brings
#ifdef MADV_HUGEPAGE
    {
        // A buffer made of several allocations has no one base; it goes without.
        const long page_size = sysconf(_SC_PAGESIZE);
        const uintptr_t page = page_size > 0 ? static_cast<uintptr_t>(page_size) : 4096;
        const uintptr_t begin = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer));
        const uintptr_t end = begin + ggml_backend_buffer_get_size(buffer);
        const uintptr_t first = (begin + page - 1) / page * page;
        const uintptr_t last = end / page * page;
        if (begin != 0 && last > first) {
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only; failure is harmless
        }
    }
#else
    (void)buffer;
#endif
    struct Piece {
        size_t read;  // index into `reads`
        size_t offset;
        size_t size;
    };
    std::vector<Piece> pieces;
    size_t total = 0;
    for (size_t k = 0; k < reads.size(); ++k) {
        // The table's size matches the tensor's own (ggml's reader checks it);
        // a write past the tensor is ruled out all the same.
        const TensorRead& r = reads[k];
        if (r.size > ggml_nbytes(r.tensor) || r.tensor->data == nullptr) {
            return r.index;
        }
        for (size_t off = 0; off < r.size; off += k_piece) {
            pieces.push_back({k, off, std::min(k_piece, r.size - off)});
        }
        total += r.size;
    }
    const size_t workers =
        std::max<size_t>(1, std::min(static_cast<size_t>(host_thread_count()), total / k_per_thread));
    std::atomic<size_t> next{0};
    std::atomic<int64_t> failed{INT64_MAX};
    run_workers(workers, [&](size_t) {
        for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces.size();
             p = next.fetch_add(1, std::memory_order_relaxed)) {
            const TensorRead& r = reads[pieces[p].read];
            uint8_t* dst = static_cast<uint8_t*>(r.tensor->data) + pieces[p].offset;
            if (!pread_fully(fd, dst, pieces[p].size, r.pos + pieces[p].offset)) {
                int64_t seen = failed.load();
                while (r.index < seen && !failed.compare_exchange_weak(seen, r.index)) {
                }
            }
        }
    });
    const int64_t first_failed = failed.load();
    return first_failed == INT64_MAX ? -1 : first_failed;
}

}  // namespace

ModelLoader::~ModelLoader() {
    if (promoted_buffer != nullptr) {
        ggml_backend_buffer_free(promoted_buffer);
    }
    if (promoted_ctx != nullptr) {
        ggml_free(promoted_ctx);
    }
    if (weights_buffer != nullptr) {
        ggml_backend_buffer_free(weights_buffer);
    }
    if (gguf_ctx != nullptr) {
        gguf_free(gguf_ctx);
    }
    if (meta_ctx != nullptr) {
        ggml_free(meta_ctx);
    }
}

bool ModelLoader::load(const std::string& path) {
    if (gguf_ctx != nullptr || meta_ctx != nullptr) {
        log(MT_LOG_LEVEL_ERROR, "ModelLoader::load called twice");
        return false;
    }
    // Opened once, without waiting, and judged on the descriptor opened: a FIFO
    // or a device named as the model would hold the caller for good. The header
    // and every tensor's bytes are read through this one descriptor.
    int not_regular = 0;
    unsigned long long file_size = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> file(tovak_open_regular(path.c_str(), &not_regular, &file_size),
                                               &std::fclose);
    if (file == nullptr) {
        if (not_regular != 0) {
            log(MT_LOG_LEVEL_ERROR, "ModelLoader: gguf_init_from_file failed for %s: not a regular file", path.c_str());
        } else {
            // ggml's own open used to say why; that reason is kept.
            log(MT_LOG_LEVEL_ERROR, "ModelLoader: cannot open %s: %s", path.c_str(), std::strerror(errno));
            log(MT_LOG_LEVEL_ERROR, "ModelLoader: gguf_init_from_file failed for %s", path.c_str());
        }
        return false;
    }
    gguf_init_params params = {true, &meta_ctx};
    gguf_ctx = gguf_init_from_file_ptr(file.get(), params);
    if (gguf_ctx == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "ModelLoader: gguf_init_from_file failed for %s", path.c_str());
        return false;
    }

    const int64_t n = gguf_get_n_tensors(gguf_ctx);
    if (n == 0) {
        read_config();
        log(MT_LOG_LEVEL_INFO, "loaded %s: %lld tensors, %lld kv (no tensor data)", path.c_str(), 0LL,
            static_cast<long long>(gguf_get_n_kv(gguf_ctx)));
        return true;
    }

    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(gguf_ctx, i);
        ggml_tensor* t = ggml_get_tensor(meta_ctx, name);
        if (t == nullptr) {
            log(MT_LOG_LEVEL_WARN, "ModelLoader: tensor %s present in gguf header but missing from ctx", name);
            continue;
        }
        tensor_names.emplace_back(name);
        tensors.emplace(name, t);
    }

    // The tensor table is only a claim: a tensor reaching past the end of the
    // file must fail before the backend buffer is sized for it. Claims that ggml's
    // parser accepts can still add up past SIZE_MAX once the backend pads them,
    // which ggml's allocator aborts on.
    const size_t base = gguf_get_data_offset(gguf_ctx);
    // Where a tensor's bytes lie in the file, or false when they are not all there.
    auto extent = [&](int64_t i, uint64_t* pos, size_t* size) {
        *size = gguf_get_tensor_size(gguf_ctx, i);
        const uint64_t offset = gguf_get_tensor_offset(gguf_ctx, i);
        if (base > file_size || offset > file_size - base) {
            return false;
        }
        *pos = base + offset;
        return *size <= file_size - *pos;
    };
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(gguf_ctx, i);
        uint64_t pos = 0;
        size_t size = 0;
        if (ggml_get_tensor(meta_ctx, name) != nullptr && !extent(i, &pos, &size) && size > 0) {
            log(MT_LOG_LEVEL_ERROR, "ModelLoader: read failed for tensor %s", name);
            return false;
        }
    }

    ggml_backend_t be = backend();
    if (be != nullptr) {
        weights_buffer = ggml_backend_alloc_ctx_tensors(meta_ctx, be);
    }
    if (weights_buffer == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "ModelLoader: backend_alloc_ctx_tensors failed");
        return false;
    }

    read_config();

    // Every extent was checked against the file above; what fails below is an I/O
    // error or a file cut short while it is read.
    std::vector<TensorRead> reads;
    for (int64_t i = 0; i < n; ++i) {
        ggml_tensor* t = ggml_get_tensor(meta_ctx, gguf_get_tensor_name(gguf_ctx, i));
        uint64_t pos = 0;
        size_t size = 0;
        const bool in_file = extent(i, &pos, &size);
        if (t == nullptr || size == 0) {
            continue;
        }
        if (!in_file) {
            log(MT_LOG_LEVEL_ERROR, "ModelLoader: read failed for tensor %s", gguf_get_tensor_name(gguf_ctx, i));
            return false;
        }
        reads.push_back({i, t, pos, size});
    }
    const int fd = fileno(file.get());
    const int64_t failed = ggml_backend_buffer_is_host(weights_buffer) ? read_into_host_buffer(fd, weights_buffer, reads)
                                                                        : read_through_staging(fd, reads);
    if (failed >= 0) {
        log(MT_LOG_LEVEL_ERROR, "ModelLoader: read failed for tensor %s", gguf_get_tensor_name(gguf_ctx, failed));
        return false;  // the file closes with its owner
    }

    log(MT_LOG_LEVEL_INFO, "loaded %s: %lld tensors, %lld kv (backend=%s)", path.c_str(), static_cast<long long>(n),
        static_cast<long long>(gguf_get_n_kv(gguf_ctx)), backend_name());
    return true;
}

ggml_tensor* ModelLoader::tensor(const std::string& name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

bool ModelLoader::has(const std::string& name) const { return tensors.find(name) != tensors.end(); }

void ModelLoader::promote_small_f16_to_f32(size_t max_elems) {
    if (meta_ctx == nullptr || tensors.empty()) {
        return;
    }
    // A second run would make copies of copies' names again; the first copies
    // must stay valid, so later calls do nothing.
    if (promoted_ctx != nullptr) {
        return;
    }
    auto eligible = [max_elems](const ggml_tensor* t) {
        return t->type == GGML_TYPE_F16 && static_cast<uint64_t>(ggml_nelements(t)) <= max_elems;
    };
    size_t count = 0;
    for (const auto& kv : tensors) {
        if (eligible(kv.second)) {
            ++count;
        }
    }
    if (count == 0) {
        return;
    }
    const size_t ctx_size = (count + 1) * ggml_tensor_overhead() + 65536;
    ggml_init_params params = {ctx_size, nullptr, true};
    promoted_ctx = ggml_init(params);
    if (promoted_ctx == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "promote: ggml_init(%zu) failed", ctx_size);
        return;
    }

    struct PromotionEntry {
        ggml_tensor* tensor;
        std::string name;
    };
    std::vector<PromotionEntry> entries;
    size_t total_bytes = 0;
    for (const auto& kv : tensors) {
        ggml_tensor* t = kv.second;
        if (!eligible(t)) {
            continue;
        }
        ggml_tensor* copy = ggml_new_tensor(promoted_ctx, GGML_TYPE_F32, ggml_n_dims(t), t->ne);
        if (copy == nullptr) {
            continue;
        }
        ggml_set_name(copy, kv.first.c_str());
        entries.push_back({copy, kv.first});
        total_bytes += 4 * static_cast<size_t>(ggml_nelements(t));
    }

    ggml_backend_t be = backend();
    if (be != nullptr) {
        promoted_buffer = ggml_backend_alloc_ctx_tensors(promoted_ctx, be);
    }
    if (promoted_buffer == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "promote: backend_alloc_ctx_tensors failed");
        return;
    }

    std::vector<ggml_fp16_t> halves;
    std::vector<float> floats;
    for (const PromotionEntry& e : entries) {
        ggml_tensor* src = tensors[e.name];
        const size_t k = static_cast<size_t>(ggml_nelements(src));
        if (halves.size() < k) {
            halves.resize(k);
            floats.resize(k);
        }
        ggml_backend_tensor_get(src, halves.data(), 0, k * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < k; ++i) {
            floats[i] = ggml_fp16_to_fp32(halves[i]);
        }
        ggml_backend_tensor_set(e.tensor, floats.data(), 0, k * sizeof(float));
        tensors[e.name] = e.tensor;
    }
    log(MT_LOG_LEVEL_INFO, "promoted %zu small f16 tensors to f32 (threshold %zu elems, %.1f MB)", entries.size(),
        max_elems, static_cast<double>(total_bytes) / 1048576.0);
}

int64_t ModelLoader::find_typed(const std::string& key, std::initializer_list<gguf_type> types) const {
    if (gguf_ctx == nullptr) {
        return -1;
    }
    const int64_t id = gguf_find_key(gguf_ctx, key.c_str());
    if (id < 0) {
        return -1;
    }
    const gguf_type type = gguf_get_kv_type(gguf_ctx, id);
    for (gguf_type accepted : types) {
        if (type == accepted) {
            return id;
        }
    }
    return -1;
}

int64_t ModelLoader::find_array_of(const std::string& key, std::initializer_list<gguf_type> elem_types) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_ARRAY});
    if (id < 0) {
        return -1;
    }
    const gguf_type type = gguf_get_arr_type(gguf_ctx, id);
    for (gguf_type accepted : elem_types) {
        if (type == accepted) {
            return id;
        }
    }
    return -1;
}

uint32_t ModelLoader::get_u32(const std::string& key, uint32_t def) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_UINT32, GGUF_TYPE_INT32});
    if (id < 0) {
        return def;
    }
    if (gguf_get_kv_type(gguf_ctx, id) == GGUF_TYPE_UINT32) {
        return gguf_get_val_u32(gguf_ctx, id);
    }
    return static_cast<uint32_t>(gguf_get_val_i32(gguf_ctx, id));
}

int32_t ModelLoader::get_i32(const std::string& key, int32_t def) const {
    // Same accepted types as get_u32; the 32 bits are kept as stored.
    return static_cast<int32_t>(get_u32(key, static_cast<uint32_t>(def)));
}

int64_t ModelLoader::get_i64(const std::string& key, int64_t def) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_UINT32, GGUF_TYPE_INT32, GGUF_TYPE_UINT64, GGUF_TYPE_INT64});
    if (id < 0) {
        return def;
    }
    switch (gguf_get_kv_type(gguf_ctx, id)) {
        case GGUF_TYPE_UINT32: return static_cast<int64_t>(gguf_get_val_u32(gguf_ctx, id));
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf_ctx, id);
        case GGUF_TYPE_UINT64: return static_cast<int64_t>(gguf_get_val_u64(gguf_ctx, id));
        default: return gguf_get_val_i64(gguf_ctx, id);
    }
}

float ModelLoader::get_f32(const std::string& key, float def) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_FLOAT32, GGUF_TYPE_FLOAT64});
    if (id < 0) {
        return def;
    }
    if (gguf_get_kv_type(gguf_ctx, id) == GGUF_TYPE_FLOAT32) {
        return gguf_get_val_f32(gguf_ctx, id);
    }
    return static_cast<float>(gguf_get_val_f64(gguf_ctx, id));
}

bool ModelLoader::get_bool(const std::string& key, bool def) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_BOOL});
    return id < 0 ? def : gguf_get_val_bool(gguf_ctx, id);
}

std::string ModelLoader::get_str(const std::string& key, const std::string& def) const {
    const int64_t id = find_typed(key, {GGUF_TYPE_STRING});
    if (id < 0) {
        return def;
    }
    const char* s = gguf_get_val_str(gguf_ctx, id);
    return s != nullptr ? std::string(s) : def;
}

template <typename T>
std::vector<T> ModelLoader::numeric_array(const std::string& key, std::initializer_list<gguf_type> elem_types) const {
    std::vector<T> out;
    const int64_t id = find_array_of(key, elem_types);
    if (id >= 0) {
        out.resize(gguf_get_arr_n(gguf_ctx, id));
        if (!out.empty()) {
            std::memcpy(out.data(), gguf_get_arr_data(gguf_ctx, id), out.size() * sizeof(T));
        }
    }
    return out;
}

std::vector<int32_t> ModelLoader::get_i32_array(const std::string& key) const {
    return numeric_array<int32_t>(key, {GGUF_TYPE_UINT32, GGUF_TYPE_INT32});
}

std::vector<float> ModelLoader::get_f32_array(const std::string& key) const {
    return numeric_array<float>(key, {GGUF_TYPE_FLOAT32});
}

std::vector<std::string> ModelLoader::get_str_array(const std::string& key) const {
    std::vector<std::string> out;
    const int64_t id = find_array_of(key, {GGUF_TYPE_STRING});
    if (id >= 0) {
        const size_t n = gguf_get_arr_n(gguf_ctx, id);
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const char* s = gguf_get_arr_str(gguf_ctx, id, i);
            out.emplace_back(s != nullptr ? s : "");
        }
    }
    return out;
}

}  // namespace mt
