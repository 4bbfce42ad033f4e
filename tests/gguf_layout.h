// Where each header field of a well-formed GGUF file lies, so that tests can
// corrupt one field on purpose: counts, lengths, type ids, dimensions, offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gguf_layout {

enum class Kind {
    version,
    tensor_count,
    kv_count,
    key_length,   // u64 length of a key
    value_type,   // i32 type of a value
    elem_type,    // i32 element type of an array
    array_count,  // u64 element count of an array
    string_length,  // u64 length of a string value or array element
    name_length,  // u64 length of a tensor name
    n_dims,       // u32
    dim,          // i64 ne[j]
    tensor_type,  // i32 ggml type
    tensor_offset,  // u64 offset into the data section
};
constexpr int k_kind_count = static_cast<int>(Kind::tensor_offset) + 1;

struct Field {
    Kind kind;
    uint64_t pos;  // absolute byte position
    int width;     // 4 or 8 bytes, little-endian
    std::string owner;  // the key or tensor it belongs to ("" for the file header)
};

struct Key {
    std::string name;
    uint64_t pos = 0;  // position of its length prefix
    uint32_t type = 0;
    uint32_t elem_type = 0;
};

struct Tensor {
    std::string name;
    uint64_t pos = 0;  // position of its name's length prefix
    uint64_t offset = 0;
    uint32_t type = 0;
    std::vector<int64_t> ne;
};

struct Layout {
    bool ok = false;
    std::string error;
    std::vector<Field> fields;
    std::vector<Key> keys;
    std::vector<Tensor> tensors;
    uint64_t header_end = 0;   // first byte after the tensor table
    uint64_t data_offset = 0;  // start of the data section (aligned)
};

inline uint64_t read_le(const std::vector<uint8_t>& b, uint64_t pos, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | b[pos + static_cast<uint64_t>(i)];
    }
    return v;
}

inline void write_le(std::vector<uint8_t>& b, uint64_t pos, int width, uint64_t v) {
    for (int i = 0; i < width; ++i) {
        b[pos + static_cast<uint64_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Walks a GGUF v3 file held in memory. Only files that ggml itself writes are
// expected here; anything else gives ok == false with the reason.
inline Layout parse(const std::vector<uint8_t>& b) {
    Layout l;
    uint64_t pos = 0;
    auto need = [&](uint64_t n) {
        if (n > b.size() || pos > b.size() - n) {
            throw std::string("file ends at byte " + std::to_string(pos));
        }
    };
    auto field = [&](Kind kind, int width, const std::string& owner) {
        need(static_cast<uint64_t>(width));
        l.fields.push_back({kind, pos, width, owner});
        const uint64_t v = read_le(b, pos, width);
        pos += static_cast<uint64_t>(width);
        return v;
    };
    auto string = [&](Kind length_kind, const std::string& owner) {
        const uint64_t n = field(length_kind, 8, owner);
        need(n);
        std::string s(reinterpret_cast<const char*>(b.data() + pos), static_cast<size_t>(n));
        pos += n;
        return s;
    };
    auto scalar_size = [](uint32_t type) -> uint64_t {
        switch (type) {
            case 0: case 1: case 7: return 1;    // u8 i8 bool
            case 2: case 3: return 2;            // u16 i16
            case 4: case 5: case 6: return 4;    // u32 i32 f32
            case 10: case 11: case 12: return 8; // u64 i64 f64
            default: return 0;
        }
    };
    // Steps over one string or scalar value.
    auto value = [&](uint32_t type, const std::string& owner) {
        if (type == 8) {
            string(Kind::string_length, owner);
            return;
        }
        const uint64_t sz = scalar_size(type);
        if (sz == 0) {
            throw std::string("bad value type in " + owner);
        }
        need(sz);
        pos += sz;
    };
    try {
        need(4);
        if (std::memcmp(b.data(), "GGUF", 4) != 0) {
            throw std::string("no GGUF magic");
        }
        pos = 4;
        field(Kind::version, 4, "");
        const uint64_t n_tensors = field(Kind::tensor_count, 8, "");
        const uint64_t n_kv = field(Kind::kv_count, 8, "");
        uint64_t alignment = 32;
        for (uint64_t i = 0; i < n_kv; ++i) {
            Key k;
            k.pos = pos;
            k.name = string(Kind::key_length, "");
            k.type = static_cast<uint32_t>(field(Kind::value_type, 4, k.name));
            if (k.type == 9) {
                k.elem_type = static_cast<uint32_t>(field(Kind::elem_type, 4, k.name));
                const uint64_t n = field(Kind::array_count, 8, k.name);
                for (uint64_t e = 0; e < n; ++e) {
                    value(k.elem_type, k.name);
                }
            } else {
                if (k.name == "general.alignment" && k.type == 4) {
                    need(4);
                    alignment = read_le(b, pos, 4);
                }
                value(k.type, k.name);
            }
            l.keys.push_back(k);
        }
        for (uint64_t i = 0; i < n_tensors; ++i) {
            Tensor t;
            t.pos = pos;
            t.name = string(Kind::name_length, "");
            const uint64_t n_dims = field(Kind::n_dims, 4, t.name);
            if (n_dims > 4) {
                throw std::string("bad n_dims in " + t.name);
            }
            for (uint64_t d = 0; d < n_dims; ++d) {
                t.ne.push_back(static_cast<int64_t>(field(Kind::dim, 8, t.name)));
            }
            t.type = static_cast<uint32_t>(field(Kind::tensor_type, 4, t.name));
            t.offset = field(Kind::tensor_offset, 8, t.name);
            l.tensors.push_back(t);
        }
        l.header_end = pos;
        l.data_offset = (pos + alignment - 1) / alignment * alignment;
        l.ok = true;
    } catch (const std::string& e) {
        l.error = e;
    }
    return l;
}

}  // namespace gguf_layout
