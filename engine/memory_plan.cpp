#include "memory_plan.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>

#include "logging.h"

namespace mt {

namespace {

constexpr int64_t k_f32 = 4;
// Tokens of the chat frame around the audio span, beyond the prompt text's bytes.
constexpr int64_t k_frame_tokens = 128;

int64_t positive(int64_t v) { return v > 0 ? v : 0; }

// The sizes come from a model file and are not trusted to be sane: their
// products can pass 64 bits. Byte counts saturate at k_huge, which still reads
// as more than any machine holds, and sums of a few of them stay in range.
constexpr int64_t k_huge = int64_t{1} << 58;

int64_t mul(std::initializer_list<int64_t> factors) {
    for (int64_t f : factors) {
        if (f <= 0) {
            return 0;
        }
    }
    int64_t r = 1;
    for (int64_t f : factors) {
        r = r > k_huge / f ? k_huge : std::min(r * f, k_huge);
    }
    return r;
}

int64_t add(std::initializer_list<int64_t> terms) {
    int64_t r = 0;
    for (int64_t t : terms) {
        r = std::min(r + std::min(positive(t), k_huge), k_huge);
    }
    return r;
}

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

double gib(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30); }

}  // namespace

int32_t prefill_slice_rows(int32_t n_heads, int64_t n_keys) {
    n_keys = std::max<int64_t>(n_keys, 1);
    // Scores and their softmax per head, plus the mask row, for each query row.
    const int64_t per_row = mul({n_keys, k_f32, 2 * std::max<int64_t>(n_heads, 1) + 1});
    const int64_t rows = std::max<int64_t>(k_prefill_score_budget / per_row, 1);
    return static_cast<int32_t>(std::min<int64_t>({rows, n_keys, k_prefill_max_slice_rows}));
}

namespace {

// The stride of audio tokens in samples: one mel frame per hop, two mel frames
// per encoder frame, merge encoder frames per token.
int64_t audio_token_stride(const Config& c) { return positive(c.feat_hop) * positive(c.audio_merge_size) * 2; }

}  // namespace

int64_t audio_token_count(const Config& c, int64_t n_samples) {
    const int64_t chunk = positive(c.feat_n_samples);
    const int64_t stride = audio_token_stride(c);
    if (chunk == 0 || stride == 0 || n_samples <= 0) {
        return 0;
    }
    return n_samples / chunk * ceil_div(chunk, stride) + ceil_div(n_samples % chunk, stride);
}

int64_t prompt_row_bound(const Config& c, int64_t n_audio) {
    // Time markers: one every `per` pads, each as many digit tokens as the
    // largest marker's seconds have.
    int64_t markers = 0;
    const double per = static_cast<double>(c.time_marker_every_seconds) * static_cast<double>(c.audio_tokens_per_second);
    if (c.enable_time_marker && per >= 1.0 && per < 2147483648.0) {
        const int64_t count = n_audio / static_cast<int64_t>(per);
        int64_t digits = 1;
        for (int64_t last = count * positive(c.time_marker_every_seconds); last >= 10; last /= 10) {
            ++digits;
        }
        markers = count * digits;
    }
    return n_audio + markers + k_frame_tokens + static_cast<int64_t>(c.default_prompt.size());
}

int64_t decoder_cache_positions(int64_t prompt_rows, int64_t max_new) {
    return prompt_rows + max_new + k_cache_spare_positions;
}

TranscriptionMemory estimate_transcription_memory(const Config& c, int64_t n_samples, int64_t max_new) {
    TranscriptionMemory m;
    const int64_t merge = positive(c.audio_merge_size);
    m.audio_tokens = audio_token_count(c, n_samples);
    if (m.audio_tokens == 0) {
        return m;
    }
    m.prompt_rows = prompt_row_bound(c, m.audio_tokens);

    const int64_t chunk = positive(c.feat_n_samples);
    const int64_t H = positive(c.text_hidden);
    const int64_t F = positive(c.text_ffn);
    const int64_t positions = decoder_cache_positions(m.prompt_rows, positive(max_new));
    m.kv_cache = mul({positions, 2, c.text_n_layers, c.text_n_kv_heads, c.text_head_dim, k_f32});

    // Audio stage. The front end's window, transform tables (two float tables
    // and their interleaved copy in double) and filter bank, built once; then
    // per chunk its samples, padded samples and features on the host and the
    // encoder frames; in the graph two convolutions' outputs, one layer's
    // scores and softmax, and its widest activations. The front end gives
    // mtd.feat.nb_max_frames frames of mtd.feat.feature_size bands per chunk.
    const int64_t d = positive(c.audio_d_model);
    const int64_t n_fft = positive(c.feat_n_fft);
    const int64_t n_freq = n_fft > 0 ? n_fft / 2 + 1 : 0;
    const int64_t bands = positive(c.feat_feature_size);
    const int64_t mel_frames = positive(c.feat_nb_max_frames);
    const int64_t eT = mel_frames / 2;
    const int64_t front_end = add({mul({n_fft, k_f32}), mul({n_freq, n_fft, 6 * k_f32}), mul({bands, n_freq, k_f32})});
    const int64_t enc_host = add({front_end, mul({2 * chunk + n_fft, k_f32}), mul({2, bands, mel_frames, k_f32}),
                                  mul({eT, d, k_f32})});
    const int64_t enc_graph = add({mul({mel_frames + eT, d, k_f32}), mul({2, eT, eT, c.audio_n_heads, k_f32}),
                                   mul({6, eT, std::max(d, positive(c.audio_ffn)), k_f32})});
    // The kept frames of every chunk (twice: the vector grows by doubling), then
    // the adaptor over all of them at once.
    const int64_t frames = m.audio_tokens * merge;
    const int64_t kept = mul({2, frames, d, k_f32});
    const int64_t inner = std::max({positive(c.adaptor_input_dim), merge * d, H});
    const int64_t adaptor_graph =
        add({mul({2, frames, d, k_f32}), mul({2, m.audio_tokens, inner, k_f32}), mul({4, m.audio_tokens, H, k_f32})});
    const int64_t audio_rows = mul({m.audio_tokens, H, k_f32});

    // Decoder stage: the fused prompt rows, the prefill output and one slice's graph.
    const int32_t slice = prefill_slice_rows(c.text_n_heads, m.prompt_rows);
    const int64_t slice_graph = mul({slice, add({mul({m.prompt_rows, k_f32, 2 * positive(c.text_n_heads) + 1}),
                                                 mul({3 * F + 8 * H, k_f32})})});
    const int64_t prompt_host = add({mul({2, m.prompt_rows, H, k_f32}), mul({slice, H, k_f32})});

    // The engine keeps one graph allocator whose memory fits the largest graph
    // so far; the host vectors of the two stages overlap only in the audio rows.
    const int64_t graph = std::max({enc_graph, adaptor_graph, slice_graph});
    m.audio = add({enc_host, enc_graph, kept, adaptor_graph, audio_rows});
    m.decoder = add({audio_rows, prompt_host, slice_graph});
    const int64_t host = std::max(add({enc_host, kept, audio_rows}), add({audio_rows, prompt_host, m.kv_cache}));
    m.total = add({graph, host, add({graph, host}) / 16});
    return m;
}

namespace {

#if defined(__APPLE__)
// Pages the kernel would hand out without paging anything of ours out: free,
// inactive and purgeable ones, as Activity Monitor counts them.
int64_t system_available_bytes() {
    vm_statistics64_data_t vm{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) !=
        KERN_SUCCESS) {
        return 0;
    }
    vm_size_t page = 0;
    if (host_page_size(mach_host_self(), &page) != KERN_SUCCESS || page == 0) {
        return 0;
    }
    const uint64_t pages = static_cast<uint64_t>(vm.free_count) + vm.inactive_count + vm.purgeable_count;
    return static_cast<int64_t>(pages * static_cast<uint64_t>(page));
}

int64_t physical_memory_bytes() {
    uint64_t bytes = 0;
    size_t size = sizeof bytes;
    return sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0 ? static_cast<int64_t>(bytes) : 0;
}
#else
// The kernel's own estimate, which counts reclaimable caches; 0 where there is
// no /proc/meminfo.
int64_t system_available_bytes() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    while (f >> key) {
        if (key == "MemAvailable:") {
            int64_t kib = 0;
            f >> kib;
            return kib > 0 ? kib * 1024 : 0;
        }
        f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : 0;
}
#endif

}  // namespace

int64_t available_memory_bytes() {
    const int64_t available = system_available_bytes();
    return available > 0 ? available : physical_memory_bytes() / 4 * 3;
}

namespace {

std::string memory_refusal(int64_t n_samples, int64_t max_new, int64_t needed, int64_t available) {
    if (available <= 0 || needed <= available) {
        return "";
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "recording of %.1f minutes with a limit of %lld new tokens is too long for this machine's "
                  "memory: it needs about %.1f GiB, %.1f GiB available",
                  static_cast<double>(n_samples) / 16000.0 / 60.0, static_cast<long long>(max_new), gib(needed),
                  gib(available));
    return text;
}

}  // namespace

std::string check_transcription_memory(const Config& config, int64_t n_samples, int64_t max_new, int64_t available) {
    const TranscriptionMemory m = estimate_transcription_memory(config, n_samples, max_new);
    return memory_refusal(n_samples, max_new, m.total, available);
}

std::string check_recording_memory(const Config& config, int64_t n_samples, int64_t conversion_bytes,
                                   int64_t max_new, int64_t available) {
    const TranscriptionMemory m = estimate_transcription_memory(config, n_samples, max_new);
    const int64_t needed = std::max(add({conversion_bytes}), add({mul({n_samples, k_f32}), m.total}));
    return memory_refusal(n_samples, max_new, needed, available);
}

bool prefill_in_slices(Qwen3Decoder& decoder, const std::vector<float>& embeds, int32_t T, int32_t slice,
                       std::vector<float>* out) {
    out->clear();
    if (slice < 1 || T <= slice) {
        return decoder.prefill(embeds, T, out);
    }
    const size_t H = static_cast<size_t>(std::max(decoder.hparams.hidden, 0));
    if (T < 0 || embeds.size() / std::max<size_t>(H, 1) < static_cast<size_t>(T)) {
        log(MT_LOG_LEVEL_ERROR, "Qwen3Decoder: embeds too small");
        return false;
    }
    decoder.reset();
    // A full slice ending at the prompt's end needs the most memory; planned
    // first, it serves every slice. Without it the buffer would grow slice by
    // slice. Not fatal: a slice that needs more plans its own.
    (void)decoder.reserve_run(slice, T - slice);
    out->reserve(static_cast<size_t>(T) * H);
    std::vector<float> rows, hidden;
    for (int32_t start = 0; start < T; start += slice) {
        const int32_t n = std::min(slice, T - start);
        const auto first = embeds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(start) * H);
        rows.assign(first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * H));
        if (!decoder.run(rows, n, &hidden)) {
            out->clear();
            return false;
        }
        out->insert(out->end(), hidden.begin(), hidden.end());
    }
    return true;
}

}  // namespace mt
