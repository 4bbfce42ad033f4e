/*
 * Walks a GGUF file's header once and records where each field worth mutating sits: key values,
 * counts and lengths, and each tensor's shape, type and offset. mutate_gguf then uses a seeded
 * generator to pick one change. A key value is chosen 9 times in 16, a tensor's shape or type 6 in
 * 16, and a count otherwise. When the chosen list is empty, the choice falls through to a later
 * kind. A tensor change rewrites its header fields in place, then relayout rebuilds the data area
 * from a copy of the old bytes. gguf_header_size reuses the same walk to report where the tensor
 * table ends.
 */
#include "gguf_mutator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

namespace {

// GGUF value types.
enum : uint32_t {
    // Numbered from 0 in order, so k_arr is 9 and k_f64 is 12; walk compares raw type ids read
    // from the file against these.
    k_u8 = 0, k_i8, k_u16, k_i16, k_u32, k_i32, k_f32, k_bool, k_str, k_arr, k_u64, k_i64, k_f64
};

// Bounds that keep the walk cheap on inputs the byte mutations have spoilt.
constexpr uint64_t k_max_entries = 1u << 16;
// Elements past this many are still walked but not recorded, so one long array cannot crowd out
// every other slot.
constexpr size_t k_max_array_slots = 64;  // numeric array elements offered for mutation per key

// A byte position plus the GGUF type that decides how many bytes are rewritten there and whether
// as an integer, float or bool.
struct Slot {
    size_t pos;
    uint32_t type;  // GGUF value type of the bytes at pos
};

// One tensor-table row as read: where its dims, type and offset fields sit, for writing back, and
// their values. ne always holds four entries, with 1 past n_dims, so byte sizes can multiply all
// four.
struct TensorEntry {
    size_t dims_pos;  // first dimension's position
    uint32_t n_dims;
    int64_t ne[4];
    size_t type_pos;
    uint32_t type;
    size_t offset_pos;
    uint64_t offset;
};

struct Walk {
    // Set only after every key and tensor entry parsed and the alignment passed its checks; an
    // early return keeps whatever lists were filled so far, with ok still false.
    bool ok = false;
    std::vector<Slot> values;  // scalar values of keys and small numeric arrays
    std::vector<Slot> counts;  // version, entry counts, lengths
    std::vector<TensorEntry> tensors;
    // Position just past the last tensor entry, before any alignment padding.
    size_t header_end = 0;
    // Replaced only by a general.alignment key stored as u32.
    uint64_t alignment = 32;
};

// Width of a scalar GGUF type; 0 for strings, arrays and unknown ids, which the walk treats as the
// end of what it can follow.
size_t value_size(uint32_t type) {
    switch (type) {
        case k_u8: case k_i8: case k_bool: return 1;
        case k_u16: case k_i16: return 2;
        case k_u32: case k_i32: case k_f32: return 4;
        case k_u64: case k_i64: case k_f64: return 8;
        default: return 0;
    }
}

// Builds the value from the highest byte down, so bytes 01 02 read as 0x0201 on any host byte
// order.
uint64_t read_le(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Keeps only the low width bytes of v, so a 64-bit value written to a u32 field is truncated.
void write_le(uint8_t* p, size_t width, uint64_t v) {
    for (size_t i = 0; i < width; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Reads the header in order with the cursor pos. Every read goes through have, so a truncated or
// spoilt file stops the walk instead of reading past size.
Walk walk(const uint8_t* data, size_t size) {
    Walk w;
    size_t pos = 0;
    // Tests n <= size before size - n so the subtraction cannot wrap, even for a huge length taken
    // from the file.
    auto have = [&](uint64_t n) { return n <= size && pos <= size - n; };
    // Reads a 4- or 8-byte number; with count set, its position is also kept as a count slot typed
    // by its width.
    auto number = [&](size_t width, bool count, uint64_t* v) {
        if (!have(width)) {
            return false;
        }
        if (count) {
            w.counts.push_back({pos, width == 8 ? k_u64 : k_u32});
        }
        *v = read_le(data + pos, width);
        pos += width;
        return true;
    };
    // A GGUF string is an 8-byte length, recorded as a count, followed by that many bytes; a null
    // s just skips them.
    auto string = [&](std::string* s) {
        uint64_t n = 0;
        if (!number(8, true, &n) || !have(n)) {
            return false;
        }
        if (s != nullptr) {
            s->assign(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(n));
        }
        pos += static_cast<size_t>(n);
        return true;
    };
    uint64_t version = 0, n_tensors = 0, n_kv = 0;
    if (size < 4 || std::memcmp(data, "GGUF", 4) != 0) {
        return w;
    }
    pos = 4;
    // The version is 4 bytes and the two counts 8. Counts over 65536 end the walk, so a spoilt
    // count cannot make it loop for long.
    if (!number(4, true, &version) || !number(8, true, &n_tensors) || !number(8, true, &n_kv) ||
        n_tensors > k_max_entries || n_kv > k_max_entries) {
        return w;
    }
    for (uint64_t i = 0; i < n_kv; ++i) {
        std::string key;
        uint64_t type = 0;
        if (!string(&key) || !number(4, false, &type)) {
            return w;
        }
        // pos - 4 is the type id just read.
        w.values.push_back({pos - 4, k_u32});  // the value's type id is worth changing too
        // A scalar is handled as an array of one element.
        uint64_t n = 1;
        uint64_t elem = type;
        if (type == k_arr) {
            // An element count above the file's size cannot be present, since every element takes
            // at least one byte.
            if (!number(4, false, &elem) || !number(8, true, &n) || n > size) {
                return w;
            }
        }
        // Strings are skipped whole; nested arrays and unknown types have width 0 and end the
        // walk.
        for (uint64_t e = 0; e < n; ++e) {
            if (elem == k_str) {
                if (!string(nullptr)) {
                    return w;
                }
                continue;
            }
            const size_t width = value_size(static_cast<uint32_t>(elem));
            if (width == 0 || !have(width)) {
                return w;
            }
            if (e < k_max_array_slots) {
                w.values.push_back({pos, static_cast<uint32_t>(elem)});
            }
            if (key == "general.alignment" && elem == k_u32) {
                w.alignment = read_le(data + pos, 4);
            }
            pos += width;
        }
    }
    for (uint64_t i = 0; i < n_tensors; ++i) {
        TensorEntry t{};
        uint64_t n_dims = 0, type = 0;
        // More than four dimensions ends the walk, since ne holds four.
        if (!string(nullptr) || !number(4, false, &n_dims) || n_dims > 4) {
            return w;
        }
        t.n_dims = static_cast<uint32_t>(n_dims);
        t.dims_pos = pos;
        // Dimensions past n_dims are set to 1 without reading, so the product over all four stays
        // the element count.
        for (uint32_t d = 0; d < 4; ++d) {
            uint64_t v = 1;
            if (d < t.n_dims && !number(8, false, &v)) {
                return w;
            }
            t.ne[d] = static_cast<int64_t>(v);
        }
        t.type_pos = pos;
        if (!number(4, false, &type)) {
            return w;
        }
        t.type = static_cast<uint32_t>(type);
        t.offset_pos = pos;
        if (!number(8, false, &t.offset)) {
            return w;
        }
        w.tensors.push_back(t);
    }
    w.header_end = pos;
    // Power of two by the bit test: 32 & 31 is 0 and passes, 48 & 47 is 32 and fails.
    w.ok = w.alignment > 0 && (w.alignment & (w.alignment - 1)) == 0 && w.alignment <= 4096;
    return w;
}

// Bytes of a tensor of `type` and shape `ne`, for the types the engine stores;
// false for other types, partial blocks, negative sizes or sizes past `limit`.
bool tensor_bytes(uint32_t type, const int64_t ne[4], uint64_t limit, uint64_t* bytes) {
    // block elements share block_bytes bytes; q8_0 packs 32 elements into 34 bytes.
    uint64_t block = 1, block_bytes = 0;
    switch (type) {
        case 0: block_bytes = 4; break;               // f32
        case 1: case 30: block_bytes = 2; break;      // f16, bf16
        case 8: block = 32; block_bytes = 34; break;  // q8_0
        case 24: block_bytes = 1; break;              // i8
        case 25: block_bytes = 2; break;              // i16
        case 26: block_bytes = 4; break;              // i32
        default: return false;
    }
    uint64_t total = 1;
    for (int d = 0; d < 4; ++d) {
        // Compares against limit / ne before multiplying, so the product never overflows; a zero
        // dimension makes the total 0.
        if (ne[d] < 0 || (ne[d] > 0 && total > limit / static_cast<uint64_t>(ne[d]))) {
            return false;
        }
        total *= static_cast<uint64_t>(ne[d]);
    }
    // Only the first dimension must be whole blocks; for example q8_0 with shape 64 x 10 gives 640
    // elements, 20 blocks, 680 bytes.
    if (static_cast<uint64_t>(ne[0]) % block != 0) {
        return false;
    }
    total = total / block * block_bytes;
    if (total > limit) {
        return false;
    }
    *bytes = total;
    return true;
}

// Rounds up to a multiple of alignment, e.g. pad(100, 32) = 128; pad(0, 32) = 0.
uint64_t pad(uint64_t n, uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// Lays the tensor data out again after the header for the shapes and types in
// `w.tensors` (some changed), carrying each tensor's old bytes over (repeated
// when it grew). False, with nothing changed, when a size is not computable or
// the file would not fit in max_size.
bool relayout(uint8_t* data, size_t* size, size_t max_size, const Walk& w, const std::vector<TensorEntry>& before) {
    // Sizes are all checked against max_size before any byte is written, so a failure leaves the
    // buffer untouched.
    const uint64_t data_start = pad(w.header_end, w.alignment);
    std::vector<uint64_t> sizes(w.tensors.size());
    uint64_t total = data_start;
    for (size_t i = 0; i < w.tensors.size(); ++i) {
        if (!tensor_bytes(w.tensors[i].type, w.tensors[i].ne, max_size, &sizes[i])) {
            return false;
        }
        total += pad(sizes[i], w.alignment);
        if (total > max_size) {
            return false;
        }
    }
    // The old file is copied first because the new layout can overwrite the bytes old tensors are
    // read from.
    const std::vector<uint8_t> old(data, data + *size);
    // Zeroes padding and any area no old bytes fill; total is at most max_size, so this stays
    // inside the buffer.
    std::memset(data + w.header_end, 0, static_cast<size_t>(total - w.header_end));
    uint64_t offset = 0;
    for (size_t i = 0; i < w.tensors.size(); ++i) {
        // New offsets are relative to data_start and packed in table order, each tensor padded to
        // the alignment.
        write_le(data + w.tensors[i].offset_pos, 8, offset);
        uint64_t old_bytes = 0;
        // Old position from the offset as it stood before the change; one past the old file leaves
        // the tensor zeroed.
        const uint64_t old_pos = data_start + before[i].offset;
        if (!tensor_bytes(before[i].type, before[i].ne, max_size, &old_bytes) || old_pos >= old.size()) {
            old_bytes = 0;
        }
        // Clamps to the bytes the old file actually has past old_pos.
        old_bytes = std::min<uint64_t>(old_bytes, old.size() - std::min<uint64_t>(old_pos, old.size()));
        uint8_t* dst = data + data_start + offset;
        // Repeats the old bytes to fill a grown tensor: 8 old bytes into 20 copies 8, 8, then 4. A
        // shrunk one keeps its first bytes.
        for (uint64_t k = 0; old_bytes > 0 && k < sizes[i]; k += old_bytes) {
            std::memcpy(dst + k, old.data() + old_pos, static_cast<size_t>(std::min(old_bytes, sizes[i] - k)));
        }
        offset += pad(sizes[i], w.alignment);
    }
    *size = static_cast<size_t>(total);
    return true;
}

template <class T>
T pick(std::minstd_rand& rng, std::initializer_list<T> options) {
    // Takes an option by rng() modulo the count.
    return *(options.begin() + rng() % options.size());
}

// A value for an integer field that was `old`: edges of the integer types,
// small sizes, powers of two and neighbours of the old value.
uint64_t interesting_int(std::minstd_rand& rng, uint64_t old) {
    switch (rng() % 6) {
        case 0:
            return pick<uint64_t>(rng, {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 100, 127, 128, 255, 256,
                                        1000, 1023, 1024, 4096, 65535, 65536, 1000000});
        case 1:
            return pick<uint64_t>(rng, {0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu, 0x100000000u,
                                        uint64_t{0x7fffffffffffffff}, ~uint64_t{0}});
        case 2: return uint64_t{1} << (rng() % 63);
        case 3: return old + pick<uint64_t>(rng, {1, 2, 16, ~uint64_t{0}, ~uint64_t{1}, ~uint64_t{15}});
        case 4: return pick<int>(rng, {0, 1}) != 0 ? old * pick<uint64_t>(rng, {2, 3, 4, 16, 1000}) : old / 2;
        default: return 0 - old;
    }
}

// For an f32 field the result is cast to float, so 1e300 becomes infinity there.
double interesting_float(std::minstd_rand& rng, double old) {
    const double inf = std::numeric_limits<double>::infinity();
    switch (rng() % 3) {
        case 0:
            return pick<double>(rng, {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-30, 1e30, 3.4e38, 1e-45, 1e300,
                                      std::numeric_limits<double>::quiet_NaN(), inf, -inf});
        case 1: return old * pick<double>(rng, {2.0, 0.5, 1000.0, 0.001, -1.0, 1e10});
        default: return old + pick<double>(rng, {1.0, -1.0, 0.1});
    }
}

// memcpy moves the bytes in and out, since a field's position in the file has no alignment.
void mutate_value(uint8_t* data, const Slot& s, std::minstd_rand& rng) {
    uint8_t* p = data + s.pos;
    const size_t width = value_size(s.type);
    if (s.type == k_f32) {
        float f = 0;
        std::memcpy(&f, p, 4);
        f = static_cast<float>(interesting_float(rng, static_cast<double>(f)));
        std::memcpy(p, &f, 4);
    } else if (s.type == k_f64) {
        double f = 0;
        std::memcpy(&f, p, 8);
        f = interesting_float(rng, f);
        std::memcpy(p, &f, 8);
    } else if (s.type == k_bool) {
        // 2 and 255 are bools outside 0 and 1.
        p[0] = pick<uint8_t>(rng, {0, 1, 2, 255});
    } else if (width > 0) {
        write_le(p, width, interesting_int(rng, read_le(p, width)));
    }
}

// A new shape or type for one tensor, with the data laid out again to match.
void mutate_tensor(uint8_t* data, size_t* size, size_t max_size, Walk& w, std::minstd_rand& rng) {
    // Snapshot taken before the change, so relayout can find each tensor's old bytes by its old
    // type and shape.
    const std::vector<TensorEntry> before = w.tensors;
    // t and other may be the same tensor.
    TensorEntry& t = w.tensors[rng() % w.tensors.size()];
    const TensorEntry& other = w.tensors[rng() % w.tensors.size()];
    const uint32_t d = t.n_dims > 0 ? static_cast<uint32_t>(rng() % t.n_dims) : 0;
    switch (rng() % 4) {
        case 0:  // the tensor's type
            t.type = pick<uint32_t>(rng, {0, 1, 8, 24, 26, 30});
            break;
        case 1:  // two dimensions swapped, as a transposed weight would be
            if (t.n_dims > 1) {
                // Swaps the first dimension with a later one among the first n_dims.
                std::swap(t.ne[0], t.ne[1 + rng() % (t.n_dims - 1)]);
            }
            break;
        case 2:  // a dimension of another tensor, which often matches some other size of the model
            // Any of the four entries, so a padded 1 past n_dims can be taken.
            t.ne[d] = other.ne[rng() % 4];
            break;
        default:
            t.ne[d] = static_cast<int64_t>(pick<uint64_t>(rng, {0, 1, 2, 3, 4, 32, 64}) +
                                           (rng() % 2 == 0 ? 0 : static_cast<uint64_t>(t.ne[d])));
            break;
    }
    // Only the first n_dims dimensions exist in the file to write back.
    for (uint32_t k = 0; k < t.n_dims; ++k) {
        write_le(data + t.dims_pos + 8 * k, 8, static_cast<uint64_t>(t.ne[k]));
    }
    write_le(data + t.type_pos, 4, t.type);
    // Sizes that cannot be laid out stay as a header that disagrees with its data.
    relayout(data, size, max_size, w, before);
}

}  // namespace

size_t gguf_header_size(const uint8_t* data, size_t size) {
    const Walk w = walk(data, size);
    // 0 unless the whole header could be followed.
    return w.ok ? w.header_end : 0;
}

size_t mutate_gguf(uint8_t* data, size_t size, size_t max_size, uint32_t seed) {
    Walk w = walk(data, size);
    // 0 tells the caller this input cannot be mutated here.
    if (!w.ok || (w.values.empty() && w.tensors.empty())) {
        return 0;
    }
    std::minstd_rand rng(seed);
    // Sixteen outcomes split 9 / 6 / 1 by the branches below.
    const uint32_t choice = static_cast<uint32_t>(rng() % 16);
    if (choice < 9 && !w.values.empty()) {
        mutate_value(data, w.values[rng() % w.values.size()], rng);
    } else if (choice < 15 && !w.tensors.empty()) {
        mutate_tensor(data, &size, max_size, w, rng);
    } else if (!w.counts.empty()) {
        const Slot& s = w.counts[rng() % w.counts.size()];
        // Writes the new count at its own width, 4 or 8 bytes.
        write_le(data + s.pos, value_size(s.type), interesting_int(rng, read_le(data + s.pos, value_size(s.type))));
    }
    // Unchanged unless a tensor change relaid out the data.
    return size;
}

}  // namespace fuzz
