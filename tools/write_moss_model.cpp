// Writes a complete MOSS speech model as GGUF with seeded random weights: every
// configuration key, a real byte-level BPE tokenizer learned from built-in text,
// a Slaney mel filter bank and every encoder, adaptor and decoder tensor. Switches
// break the file on purpose for error-path tests. Prints a manifest on stdout.
//
//   write_moss_model --out PATH [--preset tiny|full] [options]   (--help lists them)
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "moss_script.h"
#include "moss_vocab.h"

namespace {

// ---------------------------------------------------------------------------
// Model description

struct Sizes {
    int text_hidden;
    int text_ffn;
    int text_layers;
    int text_heads;
    int text_kv_heads;
    int text_head_dim;
    int text_max_pos;
    int vocab_size;  // 0: exactly the learned vocabulary
    int mel_bins;
    int audio_d_model;
    int audio_layers;
    int audio_heads;
    int audio_ffn;
    int conv_kernel;
    int merge;
    int adaptor_inner;
    int sr;
    int n_fft;
    int hop;
    int n_samples;
    int bpe_merges;
    bool qwen_ids;  // specials at the production ids (151643...) instead of right after the merges
};

// Tiny preset, in field order. With vocab_size 0 the vocabulary is exactly the learned tokens plus
// six specials, and qwen_ids false puts those specials right after the merges. Derived values:
// 32000 / 160 = 200 mel frames, 200 encoder positions halved to 100, and 16000 / 160 / 2 / 4 =
// 12.5 audio tokens per second.
const Sizes k_tiny = {64, 128, 2, 4, 2, 16, 4096, 0, 80, 64, 2, 4, 128, 3, 4, 128, 16000, 400, 160, 32000, 1000, false};
// Full preset: 480000 / 160 = 3000 frames and 1500 encoder positions. vocab_size 151936 must not
// fall below the 151672 slots that the production special ids need.
const Sizes k_full = {1024, 3072, 28, 16, 8, 128, 40960, 151936, 80, 1024, 24, 16, 4096, 3, 4, 4096, 16000, 400, 160, 480000,
                      1000, true};

// Filled only by parse_args. Sizes given on the command line stay as text in size_overrides until
// the preset is known, so their position relative to --preset does not matter.
struct Options {
    std::string preset = "tiny";
    std::string out;
    uint64_t seed = 42;
    std::string matrix_type;  // empty: preset default
    std::string vector_type;  // empty: follows the matrix type
    bool biases = true;
    bool mel_transposed = false;
    std::string prompt;
    std::vector<std::string> drop_tensors;
    std::vector<std::string> drop_keys;
    std::vector<std::string> wrong_type_keys;
    std::vector<std::string> extra_keys;
    std::vector<std::string> extra_tensors;
    std::vector<std::string> unbacked_tensors;
    // Ignored whenever truncate_at_data is also set, because run computes the cut from the
    // fraction after copying this value.
    std::optional<uint64_t> truncate_bytes;
    std::optional<double> truncate_at_data;
    bool bad_magic = false;
    // Flag and raw text pairs in command-line order; applying them in order lets a later flag for
    // the same size win.
    std::vector<std::pair<std::string, std::string>> size_overrides;
    std::optional<std::string> script;  // set: scripted decoder weights (see moss_script.h)
    std::vector<std::string> tensor_types;   // NAME:TYPE
    std::vector<std::string> tensor_shapes;  // NAME:SHAPE, from --tensor-shape or --reshape-tensor
    // Decoder-breaking switches.
    bool any_head_ratio = false;
    // PATTERN:FACTOR specs. Factors multiply into TensorSpec::scale, so two specs matching one
    // tensor compound, e.g. 2 and 3 give 6.
    std::vector<std::string> fill_scales;
};

// A metadata entry; values are kept as text and converted when written, so that
// preset keys and --extra-key entries take the same road.
struct Kv {
    std::string key;
    // GGUF_TYPE_ARRAY for arrays, in which case elem holds the element type; any other value is
    // the scalar type itself.
    gguf_type type;
    gguf_type elem;  // arrays only
    // One string for a scalar, one per element for an array. The text is converted only in
    // set_key, so a value that does not parse fails at write time, not when given.
    std::vector<std::string> values;
};

// Each kind picks a value range in fill_value. mel copies the computed filter bank; scripted takes
// rows from the script plan when one exists.
enum class Fill { matrix, norm, bias, embed, mel, uniform, scripted };

// ne is in ggml order: ne[0] is the innermost row length, which the data writer slices on and
// which must be a multiple of the type's block size.
struct TensorSpec {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    Fill fill;
    bool backed = true;  // false: listed in the header, data never written
    float scale = 1.0f;  // multiplies the drawn values (--fill-scale)
};

// Every error in this tool goes through here; main catches the exception, prints it and exits with
// 1.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// ---------------------------------------------------------------------------
// Parsing helpers

int64_t parse_int(const std::string& s, const std::string& what) {
    // strtoll sets errno only on overflow, so it is cleared first. Without this, a stale errno
    // would reject valid input, and text like 99999999999999999999 is rejected through it.
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts C prefixes: "0x10" gives 16 and "010" gives 8.
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // The whole text must be consumed, so "" and "12abc" both fail.
    if (s.empty() || end == nullptr || *end != '\0' || errno != 0) {
        fail("bad integer for " + what + ": '" + s + "'");
    }
    return v;
}

uint64_t parse_uint(const std::string& s, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    if (!s.empty() && s[0] == '-') {
        // Negative text for an unsigned type keeps its bit pattern (e.g. -1 -> all ones).
        return static_cast<uint64_t>(parse_int(s, what));
    }
    // Leading '-' is handled above, so strtoull never sees a negative here.
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || end == nullptr || *end != '\0' || errno != 0) {
        fail("bad integer for " + what + ": '" + s + "'");
    }
    return v;
}

double parse_double(const std::string& s, const std::string& what) {
    char* end = nullptr;
    // "1e3" gives 1000; any trailing text fails.
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end == nullptr || *end != '\0') {
        fail("bad number for " + what + ": '" + s + "'");
    }
    return v;
}

// Empty fields are kept: "a,,b" gives three parts, and "" gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) {
            return out;
        }
        start = pos + 1;
    }
}

bool matches(const std::string& pattern, const std::string& name) {
    // Only a trailing '*' is a wildcard and it means a name prefix, so "*" alone matches every
    // name. A '*' anywhere else is compared literally.
    if (!pattern.empty() && pattern.back() == '*') {
        // Compares the name's first size-1 characters with the prefix: "qwen3.*" matches
        // "qwen3.blk.0.attn_q.weight" but not "qwen3" itself.
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == name;
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& p : patterns) {
        if (matches(p, name)) {
            return true;
        }
    }
    return false;
}

struct TypeName {
    const char* name;
    gguf_type type;
};
// One table serves both parsing (--extra-key types) and the manifest labels, so the manifest
// spells types the way the switch accepts them.
const TypeName k_gguf_types[] = {
    {"u8", GGUF_TYPE_UINT8},   {"i8", GGUF_TYPE_INT8},     {"u16", GGUF_TYPE_UINT16},  {"i16", GGUF_TYPE_INT16},
    {"u32", GGUF_TYPE_UINT32}, {"i32", GGUF_TYPE_INT32},   {"u64", GGUF_TYPE_UINT64},  {"i64", GGUF_TYPE_INT64},
    {"f32", GGUF_TYPE_FLOAT32}, {"f64", GGUF_TYPE_FLOAT64}, {"bool", GGUF_TYPE_BOOL}, {"str", GGUF_TYPE_STRING},
};

gguf_type gguf_type_from(const std::string& s) {
    for (const TypeName& t : k_gguf_types) {
        if (s == t.name) {
            return t.type;
        }
    }
    // fail never returns, so no value is needed after the loop. "arr_" prefixes are stripped by
    // the caller before reaching here.
    fail("unknown value type '" + s + "' (u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 bool str, or arr_ + one of them)");
}

// ARRAY and any type missing from the table print as "?"; print_kv passes only scalar and element
// types.
const char* gguf_type_label(gguf_type t) {
    for (const TypeName& n : k_gguf_types) {
        if (n.type == t) {
            return n.name;
        }
    }
    return "?";
}

// Only these four element types can be named, for preset overrides as well as for extra and
// unbacked tensors.
ggml_type tensor_type_from(const std::string& s) {
    if (s == "f32") {
        return GGML_TYPE_F32;
    }
    if (s == "f16") {
        return GGML_TYPE_F16;
    }
    if (s == "q8_0") {
        return GGML_TYPE_Q8_0;
    }
    if (s == "i32") {
        return GGML_TYPE_I32;
    }
    fail("unknown tensor type '" + s + "' (f32 f16 q8_0 i32)");
}

// Dimensions are separated by 'x', so "256x256" gives {256, 256}. "0x5" splits into "0" and "5"
// and fails on the zero rather than being read as hex.
std::vector<int64_t> parse_shape(const std::string& s) {
    std::vector<int64_t> ne;
    for (const std::string& part : split(s, 'x')) {
        const int64_t v = parse_int(part, "shape " + s);
        if (v < 1) {
            fail("shape dimensions must be positive: " + s);
        }
        ne.push_back(v);
    }
    // GGML_MAX_DIMS bounds the rank, matching the "1 to 4" in the message.
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) {
        fail("shape needs 1 to 4 dimensions: " + s);
    }
    return ne;
}

// "%.9g" prints enough digits for a float to read back to the same value, e.g. 1e-6f prints as
// 9.99999997e-07.
std::string fmt_float(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

// ---------------------------------------------------------------------------
// Mel filter bank: librosa's Slaney-style filters (Slaney mel scale, area normalised).

double hz_to_mel(double hz) {
    // Linear part of the scale: 200/3 Hz per mel, so 1000 Hz is 15 mel and 500 Hz is 7.5 mel.
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    // Above 1000 Hz the scale is logarithmic: 8000 Hz gives 15 + ln(8) / (ln(6.4) / 27), about
    // 45.25 mel.
    return hz >= min_log_hz ? min_log_mel + std::log(hz / min_log_hz) / logstep : hz / f_sp;
}

double mel_to_hz(double mel) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    // Exact inverse of hz_to_mel, with the same breakpoint at 15 mel.
    return mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
}

// n_mels rows of n_fft/2+1 weights, band-major.
std::vector<float> mel_filter_bank(int sr, int n_fft, int n_mels) {
    // Bins from DC to Nyquist: 400 / 2 + 1 = 201 for both presets.
    const int n_freq = n_fft / 2 + 1;
    const double mel_lo = hz_to_mel(0.0);
    const double mel_hi = hz_to_mel(sr / 2.0);
    // n_mels + 2 band edges, evenly spaced in mel from 0 to the Nyquist frequency; band m uses
    // edges m, m+1 and m+2.
    std::vector<double> hz(static_cast<size_t>(n_mels) + 2);
    for (size_t i = 0; i < hz.size(); ++i) {
        hz[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    }
    std::vector<float> w(static_cast<size_t>(n_mels) * static_cast<size_t>(n_freq), 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        // Area normalisation: each triangle's height is 2 / its width in Hz, so wider high bands
        // get smaller weights.
        const double enorm = 2.0 / (hz[m + 2] - hz[m]);
        for (int k = 0; k < n_freq; ++k) {
            // Centre frequency of FFT bin k, e.g. k * 16000 / 400 = 40k Hz.
            const double f = static_cast<double>(k) * sr / n_fft;
            const double lower = (f - hz[m]) / (hz[m + 1] - hz[m]);
            const double upper = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
            // Rising and falling slopes, clamped at zero outside the band, give a triangle peaking
            // at 1 on edge m+1 before scaling.
            const double v = std::max(0.0, std::min(lower, upper));
            // Band-major: row m holds n_freq weights, matching a tensor whose ne[0] is n_freq.
            w[static_cast<size_t>(m) * n_freq + k] = static_cast<float>(v * enorm);
        }
    }
    return w;
}

// ---------------------------------------------------------------------------
// Vocabulary

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<std::string> types;  // decimal token types
    std::vector<std::string> merges;
    std::vector<std::string> special_texts;
    std::vector<std::string> special_ids;
    int endoftext = -1;
    int im_start = -1;
    int im_end = -1;
    int audio_pad = -1;
    std::vector<int> digits;
};

// Token types: 0 is an ordinary token, 3 a control token (never decoded), 5 an unused slot.
Vocab build_vocab(const Sizes& s) {
    Vocab v;
    // learn_bpe runs over built-in text with s.bpe_merges as its merge budget; its new tokens
    // follow the byte tokens.
    const tools::LearnedBpe bpe = tools::learn_bpe(tools::builtin_corpus(), static_cast<size_t>(s.bpe_merges));
    // Byte tokens come first and in byte order, so byte b has id b; the digit ids below rely on
    // this.
    for (int b = 0; b < 256; ++b) {
        v.tokens.push_back(tools::byte_to_symbol(static_cast<uint8_t>(b)));
    }
    for (const std::string& t : bpe.new_tokens) {
        v.tokens.push_back(t);
    }
    v.types.assign(v.tokens.size(), "0");
    v.merges = bpe.merges;

    struct Special {
        const char* text;
        int production_id;
    };
    // Order matters: id_of takes endoftext, im_start, im_end and audio_pad by their indexes 0, 1,
    // 2 and 5 here.
    const Special specials[] = {
        {"<|endoftext|>", 151643},   {"<|im_start|>", 151644}, {"<|im_end|>", 151645},
        {"<|audio_start|>", 151669}, {"<|audio_end|>", 151670}, {"<|audio_pad|>", 151671},
    };
    const int natural = static_cast<int>(v.tokens.size());
    const int n_special = static_cast<int>(std::size(specials));
    // With production ids the vocabulary must reach one past the highest of them; otherwise the
    // learned tokens plus the six specials are enough.
    const int min_vocab = s.qwen_ids ? 151672 : natural + n_special;
    const int vocab = s.vocab_size > 0 ? s.vocab_size : min_vocab;
    if (vocab < min_vocab) {
        fail("--vocab-size " + std::to_string(vocab) + " is below the " + std::to_string(min_vocab) +
             " tokens this vocabulary needs");
    }
    // Empty unused slots: no text, so they never match and decode to nothing.
    v.tokens.resize(static_cast<size_t>(vocab));
    // Slots past the learned tokens get type 5 and empty text. Special slots are overwritten
    // below, so with qwen_ids most of the vocabulary is unused slots.
    v.types.resize(static_cast<size_t>(vocab), "5");
    for (int k = 0; k < n_special; ++k) {
        // Without qwen_ids, and with N learned tokens, the specials take ids N to N+5 in list
        // order.
        const int id = s.qwen_ids ? specials[k].production_id : natural + k;
        v.tokens[static_cast<size_t>(id)] = specials[k].text;
        v.types[static_cast<size_t>(id)] = "3";
        v.special_texts.push_back(specials[k].text);
        v.special_ids.push_back(std::to_string(id));
    }
    // Reads ids back from the decimal strings stored for the manifest and keys.
    auto id_of = [&](int k) { return static_cast<int>(parse_int(v.special_ids[static_cast<size_t>(k)], "id")); };
    v.endoftext = id_of(0);
    v.im_start = id_of(1);
    v.im_end = id_of(2);
    v.audio_pad = id_of(5);
    for (char d = '0'; d <= '9'; ++d) {
        // '0'..'9' give ids 48..57, the byte tokens for those characters.
        v.digits.push_back(static_cast<unsigned char>(d));  // byte tokens sit at their byte value
    }
    return v;
}

// ---------------------------------------------------------------------------
// Keys and tensors of a model

struct Derived {
    // Values computed from the sizes and vocabulary: final vocab size, mel frame count and encoder
    // positions after the stride-2 conv.
    int vocab;
    int n_frames;
    int n_pos;
};

// elem GGUF_TYPE_COUNT marks a scalar; only arrays read elem.
Kv scalar(const std::string& key, gguf_type type, const std::string& value) {
    return Kv{key, type, GGUF_TYPE_COUNT, {value}};
}

Kv u32(const std::string& key, int v) { return scalar(key, GGUF_TYPE_UINT32, std::to_string(v)); }

std::vector<std::string> to_strings(const std::vector<int>& ints) {
    std::vector<std::string> out;
    for (const int i : ints) {
        out.push_back(std::to_string(i));
    }
    return out;
}

// The key list is rebuilt from sizes on every run. prompt goes in verbatim, so an empty --prompt
// writes an empty string.
std::vector<Kv> model_keys(const Sizes& s, const Derived& d, const Vocab& v, const std::string& prompt) {
    std::vector<Kv> kv = {
        u32("mtd.text.vocab_size", d.vocab),
        u32("mtd.text.hidden", s.text_hidden),
        u32("mtd.text.ffn", s.text_ffn),
        u32("mtd.text.n_layers", s.text_layers),
        u32("mtd.text.n_heads", s.text_heads),
        u32("mtd.text.n_kv_heads", s.text_kv_heads),
        u32("mtd.text.head_dim", s.text_head_dim),
        scalar("mtd.text.rms_eps", GGUF_TYPE_FLOAT32, fmt_float(1e-6f)),
        scalar("mtd.text.rope_theta", GGUF_TYPE_FLOAT32, fmt_float(1000000.0f)),
        u32("mtd.text.max_pos", s.text_max_pos),
        scalar("mtd.text.tied", GGUF_TYPE_BOOL, "true"),
        u32("mtd.audio.mel_bins", s.mel_bins),
        u32("mtd.audio.d_model", s.audio_d_model),
        u32("mtd.audio.n_layers", s.audio_layers),
        u32("mtd.audio.n_heads", s.audio_heads),
        u32("mtd.audio.ffn", s.audio_ffn),
        u32("mtd.audio.max_src_pos", d.n_pos),
        scalar("mtd.audio.act", GGUF_TYPE_STRING, "gelu"),
        scalar("mtd.audio.scale_embed", GGUF_TYPE_BOOL, "false"),
        u32("mtd.audio_token_id", v.audio_pad),
        u32("mtd.audio_merge_size", s.merge),
        u32("mtd.adaptor_input_dim", s.audio_d_model * s.merge),
        scalar("mtd.adaptor_norm_eps", GGUF_TYPE_FLOAT32, fmt_float(1e-6f)),
        u32("mtd.feat.sr", s.sr),
        u32("mtd.feat.n_fft", s.n_fft),
        u32("mtd.feat.hop", s.hop),
        u32("mtd.feat.feature_size", s.mel_bins),
        u32("mtd.feat.n_samples", s.n_samples),
        u32("mtd.feat.nb_max_frames", d.n_frames),
        scalar("mtd.feat.dither", GGUF_TYPE_FLOAT32, "0"),
        scalar("mtd.audio_tokens_per_second", GGUF_TYPE_FLOAT32,
               fmt_float(static_cast<double>(s.sr) / s.hop / 2.0 / s.merge)),
        u32("mtd.time_marker_every_seconds", 5),
        scalar("mtd.enable_time_marker", GGUF_TYPE_BOOL, "true"),
        u32("mtd.eos_token_id", v.im_end),
        u32("mtd.pad_token_id", v.endoftext),
        u32("mtd.default_max_new_tokens", 5120),
        scalar("mtd.default_prompt", GGUF_TYPE_STRING, prompt),
        Kv{"mtd.digit_token_ids", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, to_strings(v.digits)},
        scalar("general.architecture", GGUF_TYPE_STRING, "moss-transcribe"),
        Kv{"tokenizer.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, v.tokens},
        Kv{"tokenizer.token_type", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, v.types},
        Kv{"tokenizer.merges", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, v.merges},
        Kv{"tokenizer.special_tokens_ids", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, v.special_ids},
        Kv{"tokenizer.special_tokens_text", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, v.special_texts},
        u32("tokenizer.bos_id", v.endoftext),
        u32("tokenizer.eos_id", v.im_end),
        u32("tokenizer.pad_id", v.endoftext),
    };
    // run then drops, replaces and retypes entries of this list before any are written.
    return kv;
}

// The same key with a value type that the engine does not accept for it.
Kv with_wrong_type(const Kv& k) {
    // Value text is kept where the new type can still parse it: a u32 "80" becomes i64 "80", and
    // an f32 becomes a string holding its digits.
    Kv w = k;
    switch (k.type) {
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
            w.type = GGUF_TYPE_INT64;
            break;
        case GGUF_TYPE_FLOAT32:
        case GGUF_TYPE_FLOAT64:
            w.type = GGUF_TYPE_STRING;
            break;
        case GGUF_TYPE_BOOL:
            w.type = GGUF_TYPE_INT32;
            // Bool text is turned into an integer the i32 writer accepts: "true" becomes "1".
            w.values = {k.values[0] == "true" ? "1" : "0"};
            break;
        case GGUF_TYPE_STRING:
            // A string becomes a one-element string array with the same value.
            w.type = GGUF_TYPE_ARRAY;
            w.elem = GGUF_TYPE_STRING;
            break;
        case GGUF_TYPE_ARRAY:
            if (k.elem == GGUF_TYPE_STRING) {
                w.elem = GGUF_TYPE_INT32;
                // A string array becomes an int32 array of zeros of the same length, since string
                // values would not parse as integers.
                w.values.assign(k.values.size(), "0");
            } else {
                w.elem = GGUF_TYPE_INT64;
            }
            break;
        default:
            w.type = GGUF_TYPE_STRING;
            break;
    }
    return w;
}

// matrix is used by weight matrices and token_embd; vector by norms and biases. run accepts only
// F32 or F16 for vector.
struct TensorTypes {
    ggml_type matrix;
    ggml_type vector;
};

std::vector<TensorSpec> model_tensors(const Sizes& s, const Derived& d, const TensorTypes& tt, bool biases,
                                      bool mel_transposed) {
    std::vector<TensorSpec> t;
    const int64_t D = s.audio_d_model;
    const int64_t F = s.audio_ffn;
    const int64_t H = s.text_hidden;
    const int64_t Dh = s.text_head_dim;
    const int64_t n_freq = s.n_fft / 2 + 1;
    // Brace init sets only four fields, so backed is true and scale 1.
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, Fill fill) {
        t.push_back(TensorSpec{name, type, std::move(ne), fill});
    };
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) { add(name, tt.matrix, {in, out}, Fill::matrix); };
    auto norm = [&](const std::string& name, int64_t n) { add(name, tt.vector, {n}, Fill::norm); };
    auto bias = [&](const std::string& name, int64_t n) { add(name, tt.vector, {n}, Fill::bias); };
    auto optional_bias = [&](const std::string& name, int64_t n) {
        if (biases) {
            bias(name, n);
        }
    };

    // Only the shape changes here; run transposes the data to match.
    if (mel_transposed) {
        add("mel_filters", GGML_TYPE_F32, {s.mel_bins, n_freq}, Fill::mel);
    } else {
        add("mel_filters", GGML_TYPE_F32, {n_freq, s.mel_bins}, Fill::mel);
    }

    // The stem's kernels feed ggml_mul_mat as its second operand and the positional
    // table is added to F32 activations, so these stay F32 whatever the matrix type.
    add("enc.conv1.w", GGML_TYPE_F32, {s.conv_kernel, s.mel_bins, D}, Fill::matrix);
    bias("enc.conv1.b", D);
    add("enc.conv2.w", GGML_TYPE_F32, {s.conv_kernel, D, D}, Fill::matrix);
    bias("enc.conv2.b", D);
    // One row of D values per encoder position: 64 by 100 in tiny.
    add("enc.pos_embd", GGML_TYPE_F32, {D, d.n_pos}, Fill::embed);
    norm("enc.ln_post.w", D);
    bias("enc.ln_post.b", D);
    // Per encoder block, attn_k has no bias, while q, v, out and both ffn layers have optional
    // ones.
    for (int i = 0; i < s.audio_layers; ++i) {
        const std::string p = "enc.blk." + std::to_string(i) + ".";
        norm(p + "attn_ln.w", D);
        bias(p + "attn_ln.b", D);
        matrix(p + "attn_q.w", D, D);
        optional_bias(p + "attn_q.b", D);
        matrix(p + "attn_k.w", D, D);
        matrix(p + "attn_v.w", D, D);
        optional_bias(p + "attn_v.b", D);
        matrix(p + "attn_out.w", D, D);
        optional_bias(p + "attn_out.b", D);
        norm(p + "ffn_ln.w", D);
        bias(p + "ffn_ln.b", D);
        matrix(p + "ffn_1.w", D, F);
        optional_bias(p + "ffn_1.b", F);
        matrix(p + "ffn_2.w", F, D);
        optional_bias(p + "ffn_2.b", D);
    }

    // Input width is D * merge (64 * 4 = 256 in tiny), matching mtd.adaptor_input_dim.
    matrix("adaptor.fc1.w", D * s.merge, s.adaptor_inner);
    optional_bias("adaptor.fc1.b", s.adaptor_inner);
    matrix("adaptor.fc2.w", s.adaptor_inner, H);
    optional_bias("adaptor.fc2.b", H);
    norm("adaptor.ln.w", H);
    bias("adaptor.ln.b", H);

    // There is no separate output matrix in this list; the keys declare the embedding tied.
    add("token_embd.weight", tt.matrix, {H, d.vocab}, Fill::embed);
    for (int i = 0; i < s.text_layers; ++i) {
        const std::string p = "qwen3.blk." + std::to_string(i) + ".";
        norm(p + "attn_norm.weight", H);
        // Query out width is heads * head_dim (4 * 16 = 64 in tiny); k and v use kv heads, giving
        // 32.
        matrix(p + "attn_q.weight", H, s.text_heads * Dh);
        matrix(p + "attn_k.weight", H, s.text_kv_heads * Dh);
        matrix(p + "attn_v.weight", H, s.text_kv_heads * Dh);
        matrix(p + "attn_o.weight", s.text_heads * Dh, H);
        // The q and k norms have length head_dim, so they apply per head.
        norm(p + "attn_q_norm.weight", Dh);
        norm(p + "attn_k_norm.weight", Dh);
        norm(p + "ffn_norm.weight", H);
        matrix(p + "ffn_gate.weight", H, s.text_ffn);
        matrix(p + "ffn_up.weight", H, s.text_ffn);
        matrix(p + "ffn_down.weight", s.text_ffn, H);
    }
    norm("qwen3.output_norm.weight", H);
    return t;
}

// Runs on the preset plus overrides, before the vocabulary and any script plan, which may only
// widen hidden and ffn afterwards.
void check_sizes(const Sizes& s, bool any_head_ratio) {
    auto positive = [](int v, const char* what) {
        if (v < 1) {
            fail(std::string(what) + " must be at least 1");
        }
    };
    positive(s.text_hidden, "text hidden");
    positive(s.text_ffn, "text ffn");
    positive(s.text_heads, "text heads");
    positive(s.text_kv_heads, "text kv heads");
    positive(s.text_head_dim, "text head dim");
    positive(s.mel_bins, "mel bins");
    positive(s.audio_d_model, "audio d_model");
    positive(s.audio_heads, "audio heads");
    positive(s.audio_ffn, "audio ffn");
    positive(s.merge, "merge size");
    positive(s.adaptor_inner, "adaptor inner width");
    positive(s.n_fft, "n_fft");
    positive(s.hop, "hop");
    positive(s.n_samples, "n_samples");
    // Zero layers is allowed and gives a model with no blocks of that kind.
    if (s.text_layers < 0 || s.audio_layers < 0) {
        fail("layer counts must not be negative");
    }
    // E.g. audio d_model 64 with 3 heads fails.
    if (s.audio_d_model % s.audio_heads != 0) {
        fail("audio heads must divide audio d_model");
    }
    // --any-head-ratio skips this, e.g. for 4 heads and 3 kv heads.
    if (!any_head_ratio && s.text_heads % s.text_kv_heads != 0) {
        fail("text kv heads must divide text heads");
    }
    // Frame count is n_samples / hop, so it must be whole: 32000 / 160 = 200.
    if (s.n_samples % s.hop != 0) {
        fail("hop must divide n_samples");
    }
}

// ---------------------------------------------------------------------------
// Writing

uint64_t fnv1a(const std::string& s) {
    // Standard 64-bit FNV-1a offset basis and prime. The hash turns each tensor name into its own
    // stream seed.
    uint64_t h = 1469598103934665603ull;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// splitmix64: each tensor draws from its own stream, so dropping or adding a tensor
// leaves every other tensor's values unchanged.
struct Rng {
    // Only state carried between draws; each tensor builds its own Rng.
    uint64_t state;
    uint64_t next() {
        // Advances by a fixed odd step, then mixes with two multiply-xorshift rounds.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() {  // [-1, 1)
        // Keeps the top 24 bits (0 to 16777215) and scales them to [-1, 1 - 2^-23], a range a
        // float holds exactly.
        return static_cast<float>(next() >> 40) * (2.0f / 16777216.0f) - 1.0f;
    }
};

// matrix_scale affects only matrix fills; other kinds have fixed ranges.
float fill_value(Fill fill, Rng& rng, float matrix_scale) {
    switch (fill) {
        case Fill::matrix:
            return rng.uniform() * matrix_scale;
        case Fill::norm:
            // Norm weights stay near 1, in [0.95, 1.05), so normalised activations keep their
            // size.
            return 1.0f + 0.05f * rng.uniform();
        case Fill::bias:
            return 0.02f * rng.uniform();
        case Fill::embed:
            return 0.1f * rng.uniform();
        case Fill::mel:
        case Fill::uniform:
        // Plain uniform: mel and scripted reach here only when write_tensor_data does not fill
        // them itself, e.g. a mel tensor declared by --extra-tensor cannot be mel.
        case Fill::scripted:
            return rng.uniform();
    }
    return 0.0f;
}

// Zero-length writes are skipped, so padding of 0 bytes costs nothing.
void write_bytes(FILE* f, const void* data, size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, f) != n) {
        fail("write failed");
    }
}

// Streams one tensor's data in slices of whole rows, so that even the full preset's
// largest table never sits in memory whole.
void write_tensor_data(FILE* f, const TensorSpec& t, uint64_t seed, const std::vector<float>& mel,
                       const tools::ScriptPlan* script) {
    // Element count of the tensor as stored in the header, after any --tensor-shape.
    int64_t n = 1;
    for (const int64_t v : t.ne) {
        n *= v;
    }
    const int64_t row = t.ne[0];
    const int64_t rows = n / row;
    // Up to 1 << 20 values per slice: 16384 rows of 64 in tiny's embedding; a row wider than that
    // still gets one row per slice.
    const int64_t rows_per_slice = std::max<int64_t>(1, (int64_t{1} << 20) / row);
    // 1 / sqrt(fan-in): a 64x64 matrix gets 0.125 and conv1's 3x80x64 kernel gets 1 / sqrt(240).
    const float matrix_scale = 1.0f / std::sqrt(static_cast<float>(t.fill == Fill::matrix && t.ne.size() == 3
                                                                        ? t.ne[0] * t.ne[1]
                                                                        : row));
    // Seeded by name, so a tensor's values depend only on seed and name, not its place in the
    // list.
    Rng rng{seed ^ fnv1a(t.name)};
    std::vector<float> values;
    std::vector<uint8_t> converted;
    for (int64_t r0 = 0; r0 < rows; r0 += rows_per_slice) {
        const int64_t nr = std::min(rows_per_slice, rows - r0);
        const size_t count = static_cast<size_t>(nr * row);
        values.resize(count);
        // Scripted rows come from the plan, with r0 and nr telling it which slice to fill.
        if (t.fill == Fill::scripted && script != nullptr) {
            tools::scripted_rows(*script, t.name, row, r0, nr, values.data());
        } else if (t.fill == Fill::mel) {
            // mel holds the stored layout, so rows copy straight through, transposed or not.
            std::copy(mel.begin() + r0 * row, mel.begin() + r0 * row + static_cast<int64_t>(count), values.begin());
        } else if (t.type == GGML_TYPE_I32) {
            for (size_t i = 0; i < count; ++i) {
                // I32 tensors hold their flat index modulo 1000, counted across slices through r0
                // * row, bit-copied into the float buffer.
                const auto v = static_cast<int32_t>((static_cast<int64_t>(i) + r0 * row) % 1000);
                std::memcpy(&values[i], &v, sizeof(v));
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                values[i] = t.scale * fill_value(t.fill, rng, matrix_scale);
            }
        }
        // F32 and I32 write the 4-byte buffer as is; other types convert.
        switch (t.type) {
            case GGML_TYPE_F32:
            case GGML_TYPE_I32:
                write_bytes(f, values.data(), count * 4);
                break;
            case GGML_TYPE_F16:
                converted.resize(count * sizeof(ggml_fp16_t));
                ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(converted.data()),
                                      static_cast<int64_t>(count));
                write_bytes(f, converted.data(), converted.size());
                break;
            // Quantised types (q8_0 here) quantise nr rows from the start of the slice buffer; the
            // bytes returned are written.
            default: {
                converted.resize(ggml_row_size(t.type, row) * static_cast<size_t>(nr));
                const size_t got = ggml_quantize_chunk(t.type, values.data(), converted.data(), 0, nr, row, nullptr);
                write_bytes(f, converted.data(), got);
                break;
            }
        }
    }
}

// Byte width of a fixed-size element; strings and nested arrays give 0, which set_key refuses for
// arrays.
size_t element_size(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

void set_key(gguf_context* ctx, const Kv& k) {
    const char* key = k.key.c_str();
    // Refused before anything is written, so an --extra-key for it fails cleanly.
    if (k.key == "general.alignment") {
        fail("general.alignment cannot be set here");  // ggml aborts on a malformed one
    }
    if (k.type == GGUF_TYPE_ARRAY) {
        if (k.elem == GGUF_TYPE_STRING) {
            std::vector<const char*> ptrs;
            ptrs.reserve(k.values.size());
            for (const std::string& s : k.values) {
                ptrs.push_back(s.c_str());
            }
            // String arrays pass pointers into k.values, which outlives the call.
            gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
            return;
        }
        const size_t es = element_size(k.elem);
        if (es == 0) {
            fail("unsupported array element type for " + k.key);
        }
        // Packs values into one buffer of es bytes each for gguf_set_arr_data.
        std::vector<uint8_t> data(es * k.values.size());
        for (size_t i = 0; i < k.values.size(); ++i) {
            uint8_t* dst = data.data() + i * es;
            const std::string& v = k.values[i];
            if (k.elem == GGUF_TYPE_FLOAT32) {
                const auto x = static_cast<float>(parse_double(v, k.key));
                std::memcpy(dst, &x, 4);
            } else if (k.elem == GGUF_TYPE_FLOAT64) {
                const double x = parse_double(v, k.key);
                std::memcpy(dst, &x, 8);
            } else if (k.elem == GGUF_TYPE_BOOL) {
                // Only "true" and "1" count as true; any other text writes 0.
                dst[0] = (v == "true" || v == "1") ? 1 : 0;
            } else {
                // A u8 element "300" keeps only its low byte, 44; an i32 "-1" becomes four 0xFF
                // bytes.
                const uint64_t x = parse_uint(v, k.key);  // little-endian: the low bytes are the value
                std::memcpy(dst, &x, es);
            }
        }
        gguf_set_arr_data(ctx, key, k.elem, data.data(), k.values.size());
        return;
    }
    // Scalars use only the first value; at() throws if there is none.
    const std::string& v = k.values.at(0);
    switch (k.type) {
        // Casts keep the low bits, so out-of-range text does not fail.
        case GGUF_TYPE_UINT8: gguf_set_val_u8(ctx, key, static_cast<uint8_t>(parse_uint(v, k.key))); break;
        case GGUF_TYPE_INT8: gguf_set_val_i8(ctx, key, static_cast<int8_t>(parse_int(v, k.key))); break;
        case GGUF_TYPE_UINT16: gguf_set_val_u16(ctx, key, static_cast<uint16_t>(parse_uint(v, k.key))); break;
        case GGUF_TYPE_INT16: gguf_set_val_i16(ctx, key, static_cast<int16_t>(parse_int(v, k.key))); break;
        case GGUF_TYPE_UINT32: gguf_set_val_u32(ctx, key, static_cast<uint32_t>(parse_uint(v, k.key))); break;
        case GGUF_TYPE_INT32: gguf_set_val_i32(ctx, key, static_cast<int32_t>(parse_int(v, k.key))); break;
        case GGUF_TYPE_UINT64: gguf_set_val_u64(ctx, key, parse_uint(v, k.key)); break;
        case GGUF_TYPE_INT64: gguf_set_val_i64(ctx, key, parse_int(v, k.key)); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, key, static_cast<float>(parse_double(v, k.key))); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, key, parse_double(v, k.key)); break;
        case GGUF_TYPE_BOOL: gguf_set_val_bool(ctx, key, v == "true" || v == "1"); break;
        case GGUF_TYPE_STRING: gguf_set_val_str(ctx, key, v.c_str()); break;
        default: fail("unsupported value type for " + k.key);
    }
}

// Escapes line breaks and backslashes so that each manifest entry stays on one line.
std::string escape(const std::string& s) {
    // A value "a\b" on two lines prints as a\\b with \n between, keeping each manifest entry on
    // one line.
    std::string out;
    for (const char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Line format: "kv KEY TYPE VALUE" for scalars, "kv KEY arr_TYPE COUNT" for arrays.
void print_kv(const Kv& k) {
    if (k.type != GGUF_TYPE_ARRAY) {
        std::printf("kv %s %s %s\n", k.key.c_str(), gguf_type_label(k.type), escape(k.values[0]).c_str());
        return;
    }
    std::string line = "kv " + k.key + " arr_" + gguf_type_label(k.elem) + " " + std::to_string(k.values.size());
    // Values are listed only for non-string arrays of at most 32 elements, so token lists print as
    // a count only.
    if (k.elem != GGUF_TYPE_STRING && k.values.size() <= 32) {
        for (size_t i = 0; i < k.values.size(); ++i) {
            line += (i == 0 ? " " : ",") + k.values[i];
        }
    }
    std::printf("%s\n", line.c_str());
}

// Splits on the first two colons only, so "k:str:a:b" gives value "a:b", while a key cannot
// contain a colon.
Kv parse_extra_key(const std::string& spec) {
    const size_t a = spec.find(':');
    const size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
    if (b == std::string::npos) {
        fail("--extra-key wants NAME:TYPE:VALUE, got '" + spec + "'");
    }
    Kv k;
    k.key = spec.substr(0, a);
    const std::string type = spec.substr(a + 1, b - a - 1);
    const std::string value = spec.substr(b + 1);
    // "arr_i32" selects an i32 array with comma-separated values, e.g. "1,2,3".
    if (type.rfind("arr_", 0) == 0) {
        k.type = GGUF_TYPE_ARRAY;
        k.elem = gguf_type_from(type.substr(4));
        // An empty value gives an empty array, not one empty element.
        if (!value.empty()) {
            k.values = split(value, ',');
        }
    } else {
        k.type = gguf_type_from(type);
        k.elem = GGUF_TYPE_COUNT;
        k.values = {value};
    }
    return k;
}

// Applies switches of the form PATTERN:VALUE to every preset tensor whose name
// matches PATTERN (which may end in *); a pattern that matches nothing fails.
void apply_tensor_switch(std::vector<TensorSpec>& tensors, const std::vector<std::string>& specs, const char* flag,
                         const char* form, const std::function<void(TensorSpec&, const std::string&)>& apply) {
    // Each spec must match at least one tensor; matching tensors all get the same value.
    for (const std::string& spec : specs) {
        // Splits on the last colon, so the pattern may contain colons but the value cannot.
        const size_t colon = spec.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            fail(std::string(flag) + " wants " + form + ", got '" + spec + "'");
        }
        const std::string pattern = spec.substr(0, colon);
        bool found = false;
        for (TensorSpec& t : tensors) {
            if (matches(pattern, t.name)) {
                apply(t, spec.substr(colon + 1));
                found = true;
            }
        }
        if (!found) {
            fail(std::string(flag) + ": no tensor matches " + pattern);
        }
    }
}

// --fill-scale PATTERN:F: values of the matching tensors drawn F times larger,
// e.g. a decoder whose greedy choice depends on the token it was fed.
void apply_decoder_switches(std::vector<TensorSpec>& tensors, const Options& o) {
    // Runs after the type and shape overrides and before extra tensors are appended, so its
    // patterns only reach preset tensors.
    apply_tensor_switch(tensors, o.fill_scales, "--fill-scale", "PATTERN:FACTOR (e.g. 'qwen3.*:3')",
                        [](TensorSpec& t, const std::string& v) {
                            // Multiplies rather than sets, so repeated matches compound.
                            t.scale *= static_cast<float>(parse_double(v, "--fill-scale factor"));
                        });
}

// --tensor-type and --tensor-shape (or its other name --reshape-tensor): a
// preset tensor keeps its name, place and fill but takes another element type
// or shape, for models whose tensors do not fit the graph.
void apply_tensor_overrides(std::vector<TensorSpec>& tensors, const Options& o) {
    // Types first, then shapes; both see only preset tensors, since run appends extras afterwards.
    apply_tensor_switch(tensors, o.tensor_types, "--tensor-type", "NAME:TYPE",
                        [](TensorSpec& t, const std::string& v) { t.type = tensor_type_from(v); });
    apply_tensor_switch(tensors, o.tensor_shapes, "--tensor-shape",
                        "NAME:SHAPE (e.g. qwen3.blk.0.attn_k.weight:64x48)",
                        [](TensorSpec& t, const std::string& v) { t.ne = parse_shape(v); });
}

// Extra and unbacked tensors are filled with plain uniform values in [-1, 1).
TensorSpec parse_extra_tensor(const std::string& spec, const char* flag) {
    const std::vector<std::string> parts = split(spec, ':');
    if (parts.size() != 3) {
        fail(std::string(flag) + " wants NAME:TYPE:SHAPE (e.g. probe:f16:256x256), got '" + spec + "'");
    }
    return TensorSpec{parts[0], tensor_type_from(parts[1]), parse_shape(parts[2]), Fill::uniform};
}

// A scripted model's chain, widening the decoder when the script needs more
// slots than the sizes give.
std::optional<tools::ScriptPlan> plan_script_for(const Options& o, const Vocab& v, Sizes& s) {
    // Without --script, sizes stay untouched and no plan exists.
    if (!o.script) {
        return std::nullopt;
    }
    tools::ScriptPlan plan = tools::plan_script(*o.script, v.tokens, v.types, v.im_end);
    // Widens only, never shrinks. This runs after check_sizes, so the widened values are not
    // checked again.
    s.text_hidden = std::max(s.text_hidden, tools::script_min_hidden(plan));
    s.text_ffn = std::max(s.text_ffn, tools::script_min_ffn(plan));
    // Records the final hidden width in the plan so the scripted rows fit the written tensors.
    plan.hidden = s.text_hidden;
    return plan;
}

// Prints the decoded script text, then the chain's ids without its first entry.
void print_script(const tools::ScriptPlan& plan, const Vocab& v) {
    std::printf("script_text %s\n", escape(tools::script_decoded(plan, v.tokens)).c_str());
    std::string ids;
    for (size_t k = 1; k < plan.chain.size(); ++k) {
        ids += (k == 1 ? "" : ",") + std::to_string(plan.chain[k]);
    }
    std::printf("script_ids %s\n", ids.c_str());
}

// Goes to stdout, since --help exits with 0.
void usage() {
    std::printf(
        "usage: write_moss_model --out PATH [options]\n"
        "  --preset tiny|full|scripted  sizes (tiny: small test model; full: the production configuration;\n"
        "                            scripted: tiny with --script's default text)\n"
        "  --seed N                  weight seed (default 42)\n"
        "  --type f32|f16|q8_0       matrix type (tiny default f16, full f16)\n"
        "  --vector-type f32|f16     norm/bias vectors (default: f32 for f32 matrices, else f16)\n"
        "  --biases on|off           optional projection biases (default on)\n"
        "  --mel-transposed          store mel_filters as [n_mels, n_freq]\n"
        "  --prompt TEXT             mtd.default_prompt\n"
        "  --script TEXT             scripted decoder: greedy output is TEXT then the end token, whatever\n"
        "                            the audio (preset scripted: tiny sizes and a default text)\n"
        "  sizes: --text-hidden --text-ffn --text-layers --text-heads --text-kv-heads --text-head-dim\n"
        "         --vocab-size --audio-d-model --audio-layers --audio-heads --audio-ffn --mel-bins\n"
        "         --n-fft --hop --n-samples --merge-size --adaptor-inner --bpe-merges\n"
        "  breaking the file:\n"
        "  --drop-tensor NAME        leave a tensor out (NAME may end in *, repeatable)\n"
        "  --drop-key KEY            leave a preset key out (KEY may end in *, repeatable)\n"
        "  --wrong-type KEY          write a key with a type the engine does not accept\n"
        "  --extra-key NAME:TYPE:VALUE   add or replace a key; TYPE u8..f64|bool|str or arr_<type> with\n"
        "                            comma-separated values\n"
        "  --extra-tensor NAME:TYPE:SHAPE    add a tensor (TYPE f32|f16|q8_0|i32, SHAPE like 256x256)\n"
        "  --fill-scale PATTERN:F    draw the matching tensors' values F times larger (repeatable)\n"
        "  --any-head-ratio          allow text kv heads that do not divide text heads\n"
        "  --unbacked-tensor NAME:TYPE:SHAPE list a tensor whose data is never written (placed last)\n"
        "  --tensor-type NAME:TYPE   store a preset tensor as TYPE (f32|f16|q8_0|i32), same values\n"
        "  --tensor-shape NAME:SHAPE give a preset tensor another shape, same type (e.g. 64x99);\n"
        "                            --reshape-tensor is another name for it\n"
        "  --truncate BYTES          cut the file to BYTES bytes\n"
        "  --truncate-at-data F      cut the file F (0..1) of the way into the tensor data\n"
        "  --bad-magic               spoil the file's magic bytes\n");
}

// The repeatable switches that collect their values, in the order given.
std::vector<std::string>* repeated_switch(Options& o, const std::string& flag) {
    // Pointers to Options members, so one lookup serves every repeatable switch; two names share
    // tensor_shapes.
    static const std::pair<const char*, std::vector<std::string> Options::*> k_lists[] = {
        {"--drop-tensor", &Options::drop_tensors},
        {"--drop-key", &Options::drop_keys},
        {"--wrong-type", &Options::wrong_type_keys},
        {"--extra-key", &Options::extra_keys},
        {"--extra-tensor", &Options::extra_tensors},
        {"--unbacked-tensor", &Options::unbacked_tensors},
        {"--tensor-type", &Options::tensor_types},
        // One switch under two names: a preset tensor in another shape.
        {"--tensor-shape", &Options::tensor_shapes},
        {"--reshape-tensor", &Options::tensor_shapes},
        {"--fill-scale", &Options::fill_scales},
    };
    for (const auto& [name, member] : k_lists) {
        if (flag == name) {
            return &(o.*member);
        }
    }
    return nullptr;
}

Options parse_args(int argc, char** argv) {
    Options o;
    static const char* const k_size_flags[] = {
        "--text-hidden",  "--text-ffn",  "--text-layers", "--text-heads", "--text-kv-heads", "--text-head-dim",
        "--vocab-size",   "--audio-d-model", "--audio-layers", "--audio-heads", "--audio-ffn", "--mel-bins",
        "--n-fft",        "--hop",        "--n-samples",   "--merge-size", "--adaptor-inner", "--bpe-merges",
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and advances i past it, failing if the flag ends the command
        // line.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail(a + " needs a value");
            }
            return argv[++i];
        };
        // Size flags are checked first, so they never reach the branches below.
        bool size_flag = false;
        for (const char* f : k_size_flags) {
            if (a == f) {
                o.size_overrides.emplace_back(a, value());
                size_flag = true;
                break;
            }
        }
        if (size_flag) {
            continue;
        }
        // Repeatable switches append their value, keeping command-line order.
        if (std::vector<std::string>* list = repeated_switch(o, a)) {
            list->push_back(value());
            continue;
        }
        // Exits directly, skipping the --out check below.
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--preset") {
            o.preset = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--seed") {
            o.seed = parse_uint(value(), a);
        } else if (a == "--type") {
            o.matrix_type = value();
        } else if (a == "--vector-type") {
            o.vector_type = value();
        } else if (a == "--biases") {
            const std::string v = value();
            if (v != "on" && v != "off") {
                fail("--biases takes on or off");
            }
            o.biases = v == "on";
        } else if (a == "--mel-transposed") {
            o.mel_transposed = true;
        } else if (a == "--prompt") {
            o.prompt = value();
        } else if (a == "--script") {
            o.script = value();
        } else if (a == "--truncate") {
            o.truncate_bytes = parse_uint(value(), a);
        } else if (a == "--truncate-at-data") {
            o.truncate_at_data = parse_double(value(), a);
            // 1 is excluded, since a cut at the end of the data would leave the file whole.
            if (*o.truncate_at_data < 0.0 || *o.truncate_at_data >= 1.0) {
                fail("--truncate-at-data takes a fraction in [0, 1)");
            }
        } else if (a == "--any-head-ratio") {
            o.any_head_ratio = true;
        } else if (a == "--bad-magic") {
            o.bad_magic = true;
        } else {
            fail("unknown argument '" + a + "' (see --help)");
        }
    }
    if (o.out.empty()) {
        fail("--out PATH is required");
    }
    if (o.preset != "tiny" && o.preset != "full" && o.preset != "scripted") {
        fail("--preset takes tiny, full or scripted");
    }
    // An explicit --script wins over the preset's default text.
    if (o.preset == "scripted" && !o.script) {
        o.script = tools::k_default_script;
    }
    return o;
}

void apply_size_overrides(Sizes& s, const Options& o) {
    for (const auto& [flag, text] : o.size_overrides) {
        // Each value goes through parse_int, then is narrowed to int.
        const auto v = static_cast<int>(parse_int(text, flag));
        // k_size_flags holds only these eighteen names, so the last choice, --bpe-merges, is the
        // only flag left.
        int* target = flag == "--text-hidden"      ? &s.text_hidden
                      : flag == "--text-ffn"       ? &s.text_ffn
                      : flag == "--text-layers"    ? &s.text_layers
                      : flag == "--text-heads"     ? &s.text_heads
                      : flag == "--text-kv-heads"  ? &s.text_kv_heads
                      : flag == "--text-head-dim"  ? &s.text_head_dim
                      : flag == "--vocab-size"     ? &s.vocab_size
                      : flag == "--audio-d-model"  ? &s.audio_d_model
                      : flag == "--audio-layers"   ? &s.audio_layers
                      : flag == "--audio-heads"    ? &s.audio_heads
                      : flag == "--audio-ffn"      ? &s.audio_ffn
                      : flag == "--mel-bins"       ? &s.mel_bins
                      : flag == "--n-fft"          ? &s.n_fft
                      : flag == "--hop"            ? &s.hop
                      : flag == "--n-samples"      ? &s.n_samples
                      : flag == "--merge-size"     ? &s.merge
                      : flag == "--adaptor-inner"  ? &s.adaptor_inner
                                                   : &s.bpe_merges;
        *target = v;
    }
}

int run(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    // "scripted" takes the tiny sizes, as does "tiny".
    Sizes s = o.preset == "full" ? k_full : k_tiny;
    apply_size_overrides(s, o);
    check_sizes(s, o.any_head_ratio);

    const Vocab vocab = build_vocab(s);
    // May widen s, so Derived and the tensor list must be built after this.
    const std::optional<tools::ScriptPlan> script = plan_script_for(o, vocab, s);
    Derived d{};
    d.vocab = static_cast<int>(vocab.tokens.size());
    // Whole frames per window, e.g. 200 in tiny.
    d.n_frames = s.n_samples / s.hop;
    // Stem: a same-length conv, then a stride-2 conv padded by kernel/2.
    const int pad = s.conv_kernel / 2;
    // Stride-2 conv output length: (200 + 2 - 2 - 1) / 2 + 1 = 100 in tiny.
    d.n_pos = (d.n_frames + 2 * pad - (s.conv_kernel - 1) - 1) / 2 + 1;

    TensorTypes tt{};
    // Both presets default to f16; i32 parses here but is refused below.
    tt.matrix = tensor_type_from(o.matrix_type.empty() ? "f16" : o.matrix_type);
    if (tt.matrix == GGML_TYPE_I32) {
        fail("--type takes f32, f16 or q8_0");
    }
    // Vectors follow the matrices: F32 matrices give F32 vectors, any other gives F16.
    tt.vector = o.vector_type.empty() ? (tt.matrix == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)
                                      : tensor_type_from(o.vector_type);
    if (tt.vector != GGML_TYPE_F32 && tt.vector != GGML_TYPE_F16) {
        fail("--vector-type takes f32 or f16");
    }

    // Keys: the preset's less the dropped ones, then extras (which may replace), then wrong types.
    std::vector<Kv> keys;
    // Dropping comes first, so --extra-key can add a key back and --wrong-type cannot reach a
    // dropped one.
    for (Kv& k : model_keys(s, d, vocab, o.prompt)) {
        if (!matches_any(o.drop_keys, k.key)) {
            keys.push_back(std::move(k));
        }
    }
    // An extra key replaces every entry of that name, or is appended if none exists.
    for (const std::string& spec : o.extra_keys) {
        Kv extra = parse_extra_key(spec);
        bool replaced = false;
        for (Kv& k : keys) {
            if (k.key == extra.key) {
                k = extra;
                replaced = true;
            }
        }
        if (!replaced) {
            keys.push_back(extra);
        }
    }
    // Runs after extras, so an extra key can be retyped too; a name that matches nothing fails.
    for (const std::string& name : o.wrong_type_keys) {
        bool found = false;
        for (Kv& k : keys) {
            if (k.key == name) {
                k = with_wrong_type(k);
                found = true;
            }
        }
        if (!found) {
            fail("--wrong-type: no key " + name);
        }
    }
    const std::vector<Kv>& kept_keys = keys;

    std::vector<TensorSpec> tensors;
    // The scripted fill is set before dropping, so a dropped scripted tensor is simply absent.
    for (TensorSpec& t : model_tensors(s, d, tt, o.biases, o.mel_transposed)) {
        if (script && tools::is_scripted_tensor(t.name)) {
            t.fill = Fill::scripted;
        }
        if (!matches_any(o.drop_tensors, t.name)) {
            tensors.push_back(std::move(t));
        }
    }
    // Overrides run before extras are appended, so their patterns cannot reach extra tensors.
    apply_tensor_overrides(tensors, o);
    apply_decoder_switches(tensors, o);
    for (const std::string& spec : o.extra_tensors) {
        tensors.push_back(parse_extra_tensor(spec, "--extra-tensor"));
    }
    // Unbacked tensors go last, so every backed tensor before them has its data written at the
    // offset the header gives.
    for (const std::string& spec : o.unbacked_tensors) {
        TensorSpec t = parse_extra_tensor(spec, "--unbacked-tensor");
        t.backed = false;
        tensors.push_back(std::move(t));
    }
    for (const TensorSpec& t : tensors) {
        // GGML_MAX_NAME counts the terminating zero, so a name must be shorter.
        if (t.name.size() >= GGML_MAX_NAME) {
            fail("tensor name too long: " + t.name);
        }
        // Block size is 1 for f32, f16 and i32 and 32 for q8_0; a q8_0 tensor 48 wide fails.
        if (t.ne[0] % ggml_blck_size(t.type) != 0) {
            fail("tensor " + t.name + ": first dimension " + std::to_string(t.ne[0]) + " is not a multiple of " +
                 std::to_string(ggml_blck_size(t.type)) + " as " + ggml_type_name(t.type) + " needs");
        }
        // Compares every pair, so a duplicate is reported for both tensors, the first one found
        // failing.
        for (const TensorSpec& u : tensors) {
            if (&u != &t && u.name == t.name) {
                fail("duplicate tensor name: " + t.name);  // ggml aborts on these
            }
        }
    }

    // Header: descriptions only; the data are streamed below.
    ggml_init_params params = {(tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    // no_alloc holds tensor descriptions only; one spare overhead leaves slack.
    ggml_context* meta = ggml_init(params);
    gguf_context* gguf = gguf_init_empty();
    if (meta == nullptr || gguf == nullptr) {
        fail("out of memory");
    }
    for (const Kv& k : kept_keys) {
        set_key(gguf, k);
    }
    // gguf keeps the order added, so tensor i in gguf is tensors[i]; the manifest relies on this.
    for (const TensorSpec& t : tensors) {
        ggml_tensor* g = ggml_new_tensor(meta, t.type, static_cast<int>(t.ne.size()), t.ne.data());
        ggml_set_name(g, t.name.c_str());
        gguf_add_tensor(gguf, g);
    }

    const std::vector<float> mel = mel_filter_bank(s.sr, s.n_fft, s.mel_bins);
    std::vector<float> mel_stored = mel;
    // Moves band m, bin k to row k, column m, matching the [n_mels, n_freq] shape.
    if (o.mel_transposed) {
        const size_t n_freq = static_cast<size_t>(s.n_fft / 2 + 1);
        const auto n_mels = static_cast<size_t>(s.mel_bins);
        for (size_t m = 0; m < n_mels; ++m) {
            for (size_t k = 0; k < n_freq; ++k) {
                mel_stored[k * n_mels + m] = mel[m * n_freq + k];
            }
        }
    }

    FILE* f = std::fopen(o.out.c_str(), "wb");
    if (f == nullptr) {
        fail("cannot open " + o.out + " for writing: " + std::strerror(errno));
    }
    // Header size before writing; tensor data starts here, at an aligned offset.
    const size_t data_offset = gguf_get_meta_size(gguf);
    const size_t alignment = gguf_get_alignment(gguf);
    // Writes the header only; the data is streamed below by write_tensor_data.
    bool ok = gguf_write_to_file_ptr(gguf, f, /*only_meta=*/true);
    try {
        if (!ok) {
            fail("writing the header failed");
        }
        // Enough zero bytes for the largest possible padding, alignment minus 1.
        const std::vector<uint8_t> zeros(alignment, 0);
        size_t written = 0;
        for (const TensorSpec& t : tensors) {
            if (!t.backed) {
                continue;
            }
            write_tensor_data(f, t, o.seed, mel_stored, script ? &*script : nullptr);
            // Byte size gguf expects for the tensor's type and shape, matching what
            // write_tensor_data wrote.
            const size_t nbytes = gguf_get_tensor_size(gguf, gguf_find_tensor(gguf, t.name.c_str()));
            written += nbytes;
            // Pads to the next alignment: with alignment 32, a 100-byte tensor is followed by 28
            // zero bytes, placing the next at 128.
            const size_t padded = GGML_PAD(written, alignment);
            write_bytes(f, zeros.data(), padded - written);
            written = padded;
        }
    } catch (...) {
        // Closes the file on any failure, then rethrows for main to report.
        std::fclose(f);
        throw;
    }
    if (std::fclose(f) != 0) {
        fail("closing " + o.out + " failed");
    }

    // Read after close, so buffered bytes are counted.
    uint64_t size = std::filesystem::file_size(o.out);
    std::optional<uint64_t> cut = o.truncate_bytes;
    if (o.truncate_at_data) {
        // Fraction of the data part: size 10000, data_offset 2000 and F 0.5 give a cut at 6000.
        cut = data_offset + static_cast<uint64_t>(*o.truncate_at_data * static_cast<double>(size - data_offset));
    }
    if (cut) {
        // The cut must fall inside the file, so a cut at or past its end fails.
        if (*cut >= size) {
            fail("truncation point " + std::to_string(*cut) + " is not inside the file of " + std::to_string(size) +
                 " bytes");
        }
        std::filesystem::resize_file(o.out, *cut);
        size = *cut;
    }
    // Done after any truncation, overwriting the first four bytes where the magic sits.
    if (o.bad_magic) {
        FILE* g = std::fopen(o.out.c_str(), "r+b");
        if (g == nullptr || std::fwrite("GGUX", 1, 4, g) != 4 || std::fclose(g) != 0) {
            fail("cannot spoil the magic of " + o.out);
        }
    }

    // Manifest: one fact per line, for the tests and for people.
    std::printf("file %s\n", o.out.c_str());
    std::printf("preset %s\n", o.preset.c_str());
    std::printf("size %" PRIu64 "\n", size);
    std::printf("data_offset %zu\n", data_offset);
    // Counts come from the gguf context, so they include extra and unbacked tensors and replaced
    // keys.
    std::printf("n_kv %" PRId64 "\n", gguf_get_n_kv(gguf));
    std::printf("n_tensors %" PRId64 "\n", gguf_get_n_tensors(gguf));
    std::printf("vocab %d merges %zu\n", d.vocab, vocab.merges.size());
    if (script) {
        print_script(*script, vocab);
    }
    for (const Kv& k : kept_keys) {
        print_kv(k);
    }
    bool cut_reported = false;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const TensorSpec& t = tensors[static_cast<size_t>(i)];
        // Absolute file offset: header size plus the tensor's offset inside the data part.
        const uint64_t off = data_offset + gguf_get_tensor_offset(gguf, i);
        const size_t nbytes = gguf_get_tensor_size(gguf, i);
        std::string shape;
        for (size_t k = 0; k < t.ne.size(); ++k) {
            shape += (k == 0 ? "" : "x") + std::to_string(t.ne[k]);
        }
        std::printf("tensor %s %s %s %" PRIu64 " %zu%s\n", t.name.c_str(), ggml_type_name(t.type), shape.c_str(), off,
                    nbytes, t.backed ? "" : " unbacked");
        // Reports only the first tensor whose bytes extend past the cut.
        if (cut && !cut_reported && off + nbytes > *cut) {
            std::printf("cut_tensor %s\n", t.name.c_str());
            cut_reported = true;
        }
    }
    gguf_free(gguf);
    ggml_free(meta);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Failures thrown anywhere in run come back here as one stderr line and exit code 1.
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_moss_model: %s\n", e.what());
        return 1;
    }
}
