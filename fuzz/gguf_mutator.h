// A mutator that knows the GGUF layout. Byte-level mutations of a model file
// land mostly in the tensor data and, in the header, mostly break the parser;
// this one changes one header value at a time (a configuration number, a count,
// a tensor's shape or type) and keeps the rest of the file consistent, moving
// the tensor data when a shape or type changes, so the engine past the parser
// sees files that load and then disagree with themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates the GGUF file in data[0, size) in place, within max_size bytes; the
// new size, or 0 when the file is not a GGUF file this walker follows (the
// caller then falls back to libFuzzer's own mutations).
size_t mutate_gguf(uint8_t* data, size_t size, size_t max_size, uint32_t seed);

// The length of the file's header and tensor table (where the tensor data
// begin, before alignment), or 0 when it cannot be followed.
size_t gguf_header_size(const uint8_t* data, size_t size);

}  // namespace fuzz
