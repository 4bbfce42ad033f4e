// Token ids to rows of the embedding table "token_embd.weight", as 32-bit
// floats whatever the table's type, and the audio rows spliced into the prompt.
// The gather runs on the engine's backend; a backend without it falls back to
// reading and converting the rows on the host, which must give the same rows.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "model_loader.h"

namespace mt {

// *out becomes the n rows of `table` named by `ids`, n*H floats. Ids outside
// [0, rows) and an H other than the table's row length are refused with a
// logged error.
bool embed_rows_f32(ggml_tensor* table, const int32_t* ids, int32_t n, int32_t H, std::vector<float>* out);

// The embeddings of `input_ids`, audio row b in place of the b-th position
// holding `audio_token_id`. Empty on failure or for no ids.
std::vector<float> fuse_embeds(const ModelLoader& loader, const std::vector<int32_t>& input_ids,
                               const std::vector<float>& audio_rows, int32_t n_audio, int32_t hidden,
                               int32_t audio_token_id);

// One token's row; empty on failure.
std::vector<float> embed_token(const ModelLoader& loader, int32_t id, int32_t hidden);

namespace detail {
// The host path of embed_rows_f32 on its own (arguments already checked), so
// that it can be compared with the backend's gather on a backend that has one.
bool embed_rows_f32_host(const ggml_tensor* table, const int32_t* ids, int32_t n, int32_t H, std::vector<float>* out);
}  // namespace detail

}  // namespace mt
