/*
 * Turns token ids into float rows of the token_embd.weight table and splices audio rows in among
 * them. embed_rows_f32 checks the table's shape and type and every id, then gathers the rows with
 * a GET_ROWS graph on the engine's backend. Where the backend lacks that op for the table's type,
 * it instead copies each row to the host and converts it there. fuse_embeds and embed_token find
 * the table through table_of_width, check their own inputs and call embed_rows_f32; fuse_embeds
 * then overwrites each audio-token position with the next audio row. Results are row-major, n ×
 * hidden floats, and empty on failure.
 */
#include "embedding.h"

#include <cstring>
#include <mutex>

#include "backend.h"
#include "ggml-backend.h"
#include "logging.h"

namespace mt {

namespace {

// The embedding table, when present with rows of `hidden` values; null after
// an error line that names the caller.
ggml_tensor* table_of_width(const ModelLoader& loader, int32_t hidden, const char* who) {
    ggml_tensor* table = loader.tensor("token_embd.weight");
    if (table == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "%s: missing token_embd.weight", who);
        return nullptr;
    }
    if (static_cast<int32_t>(table->ne[0]) != hidden) {
        log(MT_LOG_LEVEL_ERROR, "%s: token_embd hidden %lld != %d", who, static_cast<long long>(table->ne[0]), hidden);
        return nullptr;
    }
    return table;
}

}  // namespace

namespace detail {

// Ids are not range-checked here, and H is taken to equal the table's row width; embed_rows_f32
// checks both before calling.
bool embed_rows_f32_host(const ggml_tensor* table, const int32_t* ids, int32_t n, int32_t H, std::vector<float>* out) {
    const ggml_type type = table->type;
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
        log(MT_LOG_LEVEL_ERROR, "embed_rows_f32_host: no to_float for type %s", ggml_type_name(type));
        return false;
    }
    // When the table is a view, its memory belongs to the tensor it views.
    const ggml_backend_buffer_t buf = table->view_src != nullptr ? table->view_src->buffer : table->buffer;
    if (buf == nullptr) {
        log(MT_LOG_LEVEL_ERROR, "embed_rows_f32_host: token_embd has no buffer");
        return false;
    }
    // Dense rows put row i at byte i × row_size. An F16 table 1024 wide has 2048-byte rows, so id
    // 5 starts at byte 10240.
    const size_t row_size = ggml_row_size(type, table->ne[0]);
    if (row_size != table->nb[1]) {
        log(MT_LOG_LEVEL_ERROR, "embed_rows_f32_host: token_embd rows are not dense");
        return false;
    }
    out->resize(static_cast<size_t>(n) * static_cast<size_t>(H));
    std::vector<uint8_t> staging(row_size);
    for (int32_t i = 0; i < n; ++i) {
        // ggml_backend_tensor_get copies from whatever device holds the table, one row at a time
        // through the staging buffer.
        ggml_backend_tensor_get(table, staging.data(), static_cast<size_t>(ids[i]) * row_size, row_size);
        float* dst = out->data() + static_cast<size_t>(i) * static_cast<size_t>(H);
        if (type == GGML_TYPE_F32) {
            std::memcpy(dst, staging.data(), static_cast<size_t>(H) * sizeof(float));
        } else {
            traits->to_float(staging.data(), dst, H);
        }
    }
    return true;
}

}  // namespace detail

bool embed_rows_f32(ggml_tensor* table, const int32_t* ids, int32_t n, int32_t H, std::vector<float>* out) {
    if (table == nullptr || ids == nullptr || out == nullptr || n <= 0 || H <= 0) {
        return false;
    }
    // ggml stops the process on an id outside the table, and a row width
    // above the table's would read past the host path's staging row.
    if (table->ne[0] != H || table->ne[2] != 1 || table->ne[3] != 1) {
        log(MT_LOG_LEVEL_ERROR, "embed_rows_f32: table rows hold %lld values in %lld x %lld blocks, expected %d in one",
            static_cast<long long>(table->ne[0]), static_cast<long long>(table->ne[2]),
            static_cast<long long>(table->ne[3]), H);
        return false;
    }
    // Rows become floats through their type's conversion; ggml's gather stops
    // the process on a table of most types without one (the integer types).
    const ggml_type_traits* traits = ggml_get_type_traits(table->type);
    if (table->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
        log(MT_LOG_LEVEL_ERROR, "embed_rows_f32: no to_float for type %s", ggml_type_name(table->type));
        return false;
    }
    // V is the row count, so valid ids are 0 .. V-1.
    const int64_t V = table->ne[1];
    for (int32_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= V) {
            log(MT_LOG_LEVEL_ERROR, "embed_rows_f32: ids[%d]=%d out of range [0,%lld)", i, ids[i],
                static_cast<long long>(V));
            return false;
        }
    }

    // The third field sets no_alloc, so the arena holds only metadata: eight tensor headers, one
    // graph and 64 KiB of slack for the two tensors built here. Tensor data is placed by
    // compute_graph_with_inputs.
    std::vector<uint8_t> arena(8 * ggml_tensor_overhead() + ggml_graph_overhead() + 65536, 0);
    ggml_init_params params = {arena.size(), arena.data(), true};
    GgmlCtxPtr ctx(ggml_init(params));
    if (!ctx) {
        return false;
    }
    ggml_tensor* id_tensor = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, n);
    ggml_set_input(id_tensor);
    ggml_tensor* rows = ggml_get_rows(ctx.get(), table, id_tensor);
    ggml_set_output(rows);

    ggml_backend_t be = backend();
    if (be != nullptr && ggml_backend_supports_op(be, rows)) {
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, rows);
        // The ids can only be copied in from the callback, since id_tensor has no memory until the
        // graph is allocated.
        const bool ok = compute_graph_with_inputs(graph, [&] {
            ggml_backend_tensor_set(id_tensor, ids, 0, static_cast<size_t>(n) * sizeof(int32_t));
        });
        return ok && read_tensor_f32(rows, out);
    }

    // The flag is static, so the warning appears once per process, for whichever type first falls
    // back.
    static std::once_flag warn_once;
    std::call_once(warn_once, [&] {
        log(MT_LOG_LEVEL_WARN, "embed lookup: %s GET_ROWS unsupported on %s backend, using host-side dequant",
            ggml_type_name(table->type), backend_name());
    });
    return detail::embed_rows_f32_host(table, ids, n, H, out);
}

std::vector<float> fuse_embeds(const ModelLoader& loader, const std::vector<int32_t>& input_ids,
                               const std::vector<float>& audio_rows, int32_t n_audio, int32_t hidden,
                               int32_t audio_token_id) {
    std::vector<float> result;
    if (hidden < 1) {
        log(MT_LOG_LEVEL_ERROR, "fuse_embeds: invalid hidden=%d", hidden);
        return result;
    }
    ggml_tensor* table = table_of_width(loader, hidden, "fuse_embeds");
    if (table == nullptr) {
        return result;
    }
    if (input_ids.empty()) {
        return result;
    }
    const int64_t V = table->ne[1];
    for (size_t j = 0; j < input_ids.size(); ++j) {
        if (input_ids[j] < 0 || input_ids[j] >= V) {
            log(MT_LOG_LEVEL_ERROR, "fuse_embeds: input_ids[%zu]=%d out of range [0,%lld)", j, input_ids[j],
                static_cast<long long>(V));
            return result;
        }
    }
    // A short audio vector would be read past its end below.
    const size_t H = static_cast<size_t>(hidden);
    // The row count is compared by division so that n_audio × hidden cannot overflow. With hidden
    // 1024, 2048 floats hold 2 rows, so n_audio 3 is refused.
    if (n_audio < 0 || audio_rows.size() / H < static_cast<size_t>(n_audio)) {
        log(MT_LOG_LEVEL_ERROR, "fuse_embeds: %zu audio floats do not hold n_audio=%d rows of %d", audio_rows.size(),
            n_audio, hidden);
        return result;
    }
    if (!embed_rows_f32(table, input_ids.data(), static_cast<int32_t>(input_ids.size()), hidden, &result)) {
        log(MT_LOG_LEVEL_ERROR, "fuse_embeds: get_rows lookup failed");
        result.clear();
        return result;
    }
    // b is the next audio row to use. With ids [A, x, A] for audio token A and n_audio 2,
    // positions 0 and 2 take audio rows 0 and 1.
    int32_t b = 0;
    for (size_t k = 0; k < input_ids.size(); ++k) {
        if (input_ids[k] != audio_token_id) {
            continue;
        }
        if (b >= n_audio) {
            log(MT_LOG_LEVEL_ERROR, "fuse_embeds: more audio positions than audio rows (n_audio=%d)", n_audio);
            result.clear();
            return result;
        }
        std::memcpy(result.data() + k * H, audio_rows.data() + static_cast<size_t>(b) * H, H * sizeof(float));
        ++b;
    }
    // Fewer audio positions than rows only warns, and the fused result is still returned.
    if (b != n_audio) {
        log(MT_LOG_LEVEL_WARN, "fuse_embeds: consumed %d of %d audio rows", b, n_audio);
    }
    return result;
}

// A single row of hidden floats for one id, or empty when the width or the id does not fit the
// table.
std::vector<float> embed_token(const ModelLoader& loader, int32_t id, int32_t hidden) {
    std::vector<float> result;
    if (hidden <= 0) {
        return result;
    }
    ggml_tensor* table = table_of_width(loader, hidden, "embed_token");
    if (table == nullptr) {
        return result;
    }
    // Checked here so that the error line names embed_token and the id.
    if (id < 0 || id >= table->ne[1]) {
        log(MT_LOG_LEVEL_ERROR, "embed_token: id %d out of range [0,%lld)", id, static_cast<long long>(table->ne[1]));
        return result;
    }
    if (!embed_rows_f32(table, &id, 1, hidden, &result)) {
        log(MT_LOG_LEVEL_ERROR, "embed_token: get_rows lookup failed for id %d", id);
        result.clear();
    }
    return result;
}

}  // namespace mt
