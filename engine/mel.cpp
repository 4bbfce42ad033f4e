#include "mel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "logging.h"
#include "model_loader.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MT_MEL_AVX2 1
#include <immintrin.h>
#endif

// Every sum below runs in a fixed order so that the fast path and the plain
// loop agree bit for bit. This file is compiled with -ffp-contract=off: a
// fused multiply-add would round differently wherever a product is inexact
// (power = re*re + im*im, the mel projection). GCC writes the AVX intrinsics
// as plain vector arithmetic, so without the flag it fuses those in the
// vector kernels too.

namespace mt {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Frames handled together by one kernel call: the vector lanes run across
// frames, so each lane's sum keeps its own sequential order.
constexpr int kLanes = 8;

float log_feature(double s) {
    return static_cast<float>(std::log10(s < 1e-10 ? 1e-10 : s));
}

// Windowed sample i of frame t; samples past the padded signal count as zero.
inline float frame_value(const std::vector<float>& padded, const std::vector<float>& window,
                         size_t start, int i) {
    const size_t idx = start + static_cast<size_t>(i);
    return idx < padded.size() ? padded[idx] * window[static_cast<size_t>(i)] : 0.0f;
}

struct BlockArgs {
    const double* dft;      // [k][n][cos, sin]
    const float* filters;   // [m][k]
    int n_fft;
    int n_freq;
    int n_mels;
};

// fb: n_fft × kLanes frame values, lane-minor. pw: n_freq × kLanes powers.
// mel: n_mels × kLanes band sums (before the logarithm).
void dft_block_generic(const BlockArgs& a, const double* fb, double* pw) {
    for (int k = 0; k < a.n_freq; ++k) {
        const double* tab = a.dft + static_cast<size_t>(k) * static_cast<size_t>(a.n_fft) * 2;
        double re[kLanes] = {};
        double im[kLanes] = {};
        for (int n = 0; n < a.n_fft; ++n) {
            const double c = tab[2 * n];
            const double s = tab[2 * n + 1];
            const double* f = fb + static_cast<size_t>(n) * kLanes;
            for (int j = 0; j < kLanes; ++j) {
                re[j] += f[j] * c;
                im[j] += (-f[j]) * s;
            }
        }
        double* out = pw + static_cast<size_t>(k) * kLanes;
        for (int j = 0; j < kLanes; ++j) {
            out[j] = re[j] * re[j] + im[j] * im[j];
        }
    }
}

void mel_block_generic(const BlockArgs& a, const double* pw, double* mel) {
    for (int m = 0; m < a.n_mels; ++m) {
        const float* w = a.filters + static_cast<size_t>(m) * static_cast<size_t>(a.n_freq);
        double s[kLanes] = {};
        for (int k = 0; k < a.n_freq; ++k) {
            const double wk = static_cast<double>(w[k]);
            const double* p = pw + static_cast<size_t>(k) * kLanes;
            for (int j = 0; j < kLanes; ++j) {
                s[j] += wk * p[j];
            }
        }
        for (int j = 0; j < kLanes; ++j) {
            mel[static_cast<size_t>(m) * kLanes + j] = s[j];
        }
    }
}

#if MT_MEL_AVX2
#define MT_AVX2_FMA __attribute__((target("avx2,fma")))
#define MT_AVX2_FMA_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Running sums of one bin for the 8 lanes: real and imaginary part, lanes 0-3
// and 4-7.
struct BinSums {
    __m256d re_lo, re_hi, im_lo, im_hi;
};

MT_AVX2_FMA_INLINE BinSums bin_sums_zero() {
    const __m256d z = _mm256_setzero_pd();
    return {z, z, z, z};
}

// Both factors of every transform product are floats widened to double, so
// the product is exact and a fused multiply-add rounds exactly like the
// separate multiply and add of the plain loop. fnmadd(f, s, acc) = acc - f*s
// is acc + (-f)*s bit for bit.
MT_AVX2_FMA_INLINE void bin_step(BinSums& b, __m256d f_lo, __m256d f_hi, const double* cos_sin) {
    const __m256d c = _mm256_broadcast_sd(cos_sin);
    const __m256d s = _mm256_broadcast_sd(cos_sin + 1);
    b.re_lo = _mm256_fmadd_pd(f_lo, c, b.re_lo);
    b.re_hi = _mm256_fmadd_pd(f_hi, c, b.re_hi);
    b.im_lo = _mm256_fnmadd_pd(f_lo, s, b.im_lo);
    b.im_hi = _mm256_fnmadd_pd(f_hi, s, b.im_hi);
}

// re*re + im*im: two rounded products, then the sum (no fusion here).
MT_AVX2_FMA_INLINE void bin_store_power(const BinSums& b, double* out) {
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_mul_pd(b.re_lo, b.re_lo), _mm256_mul_pd(b.im_lo, b.im_lo)));
    _mm256_storeu_pd(out + 4, _mm256_add_pd(_mm256_mul_pd(b.re_hi, b.re_hi), _mm256_mul_pd(b.im_hi, b.im_hi)));
}

MT_AVX2_FMA void dft_block_avx2(const BlockArgs& a, const double* fb, double* pw) {
    const size_t row = static_cast<size_t>(a.n_fft) * 2;
    int k = 0;
    // Three bins at a time: 12 accumulators keep both FMA ports busy while
    // each frame vector is loaded once.
    for (; k + 3 <= a.n_freq; k += 3) {
        const double* t0 = a.dft + static_cast<size_t>(k) * row;
        BinSums b0 = bin_sums_zero(), b1 = bin_sums_zero(), b2 = bin_sums_zero();
        for (int n = 0; n < a.n_fft; ++n) {
            const double* f = fb + static_cast<size_t>(n) * kLanes;
            const __m256d f_lo = _mm256_loadu_pd(f);
            const __m256d f_hi = _mm256_loadu_pd(f + 4);
            bin_step(b0, f_lo, f_hi, t0 + 2 * n);
            bin_step(b1, f_lo, f_hi, t0 + row + 2 * n);
            bin_step(b2, f_lo, f_hi, t0 + 2 * row + 2 * n);
        }
        double* out = pw + static_cast<size_t>(k) * kLanes;
        bin_store_power(b0, out);
        bin_store_power(b1, out + kLanes);
        bin_store_power(b2, out + 2 * kLanes);
    }
    for (; k < a.n_freq; ++k) {
        const double* t0 = a.dft + static_cast<size_t>(k) * row;
        BinSums b0 = bin_sums_zero();
        for (int n = 0; n < a.n_fft; ++n) {
            const double* f = fb + static_cast<size_t>(n) * kLanes;
            bin_step(b0, _mm256_loadu_pd(f), _mm256_loadu_pd(f + 4), t0 + 2 * n);
        }
        bin_store_power(b0, pw + static_cast<size_t>(k) * kLanes);
    }
}

// Mel sums of one band for the 8 lanes. The weight times the power is
// inexact, so multiply and add stay separate instructions.
struct BandSums {
    __m256d lo, hi;
};

MT_AVX2_FMA_INLINE void band_step(BandSums& b, float weight, __m256d p_lo, __m256d p_hi) {
    const __m256d w = _mm256_set1_pd(static_cast<double>(weight));
    b.lo = _mm256_add_pd(b.lo, _mm256_mul_pd(w, p_lo));
    b.hi = _mm256_add_pd(b.hi, _mm256_mul_pd(w, p_hi));
}

MT_AVX2_FMA_INLINE void band_store(const BandSums& b, double* out) {
    _mm256_storeu_pd(out, b.lo);
    _mm256_storeu_pd(out + 4, b.hi);
}

MT_AVX2_FMA void mel_block_avx2(const BlockArgs& a, const double* pw, double* mel) {
    const size_t row = static_cast<size_t>(a.n_freq);
    int m = 0;
    // Two bands at a time hide the latency of the dependent adds.
    for (; m + 2 <= a.n_mels; m += 2) {
        const float* w0 = a.filters + static_cast<size_t>(m) * row;
        BandSums b0 = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        BandSums b1 = b0;
        for (int k = 0; k < a.n_freq; ++k) {
            const double* p = pw + static_cast<size_t>(k) * kLanes;
            const __m256d p_lo = _mm256_loadu_pd(p);
            const __m256d p_hi = _mm256_loadu_pd(p + 4);
            band_step(b0, w0[k], p_lo, p_hi);
            band_step(b1, w0[row + static_cast<size_t>(k)], p_lo, p_hi);
        }
        band_store(b0, mel + static_cast<size_t>(m) * kLanes);
        band_store(b1, mel + static_cast<size_t>(m + 1) * kLanes);
    }
    for (; m < a.n_mels; ++m) {
        const float* w0 = a.filters + static_cast<size_t>(m) * row;
        BandSums b0 = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int k = 0; k < a.n_freq; ++k) {
            const double* p = pw + static_cast<size_t>(k) * kLanes;
            band_step(b0, w0[k], _mm256_loadu_pd(p), _mm256_loadu_pd(p + 4));
        }
        band_store(b0, mel + static_cast<size_t>(m) * kLanes);
    }
}
#endif

struct Kernels {
    void (*dft)(const BlockArgs&, const double*, double*);
    void (*mel)(const BlockArgs&, const double*, double*);
};

const Kernels kPortable = {dft_block_generic, mel_block_generic};

Kernels pick_kernels() {
#if MT_MEL_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return {dft_block_avx2, mel_block_avx2};
    }
#endif
    return kPortable;
}

const Kernels& kernels() {
    static const Kernels k = pick_kernels();
    return k;
}

struct Scratch {
    std::vector<double> frames;  // n_fft × kLanes
    std::vector<double> power;   // n_freq × kLanes
    std::vector<double> mel;     // n_mels × kLanes
};

}  // namespace

WhisperMel::WhisperMel(const ModelLoader& container) {
    const Config& cfg = container.config;
    n_fft = cfg.feat_n_fft;
    hop = cfg.feat_hop;
    n_mels = cfg.feat_feature_size;
    n_freq = n_fft / 2 + 1;
    n_samples = cfg.feat_n_samples;
    n_frames_max = cfg.feat_nb_max_frames;
    if (!sizes_ok()) {
        // compute() reports it; nothing here may size a vector from these.
        return;
    }

    const size_t nfft = static_cast<size_t>(n_fft);
    const size_t nfreq = static_cast<size_t>(n_freq);
    window.resize(nfft);
    for (size_t i = 0; i < nfft; ++i) {
        const double x = (static_cast<double>(i) * kTwoPi) / static_cast<double>(n_fft);
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(x)));
    }

    cos_table.resize(nfreq * nfft);
    sin_table.resize(nfreq * nfft);
    dft_.resize(nfreq * nfft * 2);
    for (size_t k = 0; k < nfreq; ++k) {
        const double wk = static_cast<double>(k) * kTwoPi;
        for (size_t n = 0; n < nfft; ++n) {
            const double a = (static_cast<double>(n) * wk) / static_cast<double>(n_fft);
            cos_table[k * nfft + n] = static_cast<float>(std::cos(a));
            sin_table[k * nfft + n] = static_cast<float>(std::sin(a));
        }
    }
    // Widened from the stored floats in a loop of its own. With one loop
    // feeding both, GCC 12.2 at -O2 and up really miscompiles: the SLP
    // vectoriser pairs the cos/sin narrowings and widenings into vector
    // conversions, then value numbering folds widen(narrow(x)) back to x, so
    // the copy holds the unrounded values. -ffp-contract has no bearing on it
    // (there is no excess precision on x86-64 either); clang is unaffected.
    for (size_t i = 0; i < cos_table.size(); ++i) {
        dft_[2 * i] = static_cast<double>(cos_table[i]);
        dft_[2 * i + 1] = static_cast<double>(sin_table[i]);
    }

    mel_filters.assign(static_cast<size_t>(n_mels) * nfreq, 0.0f);
    load_filters(container);
}

WhisperMel::~WhisperMel() = default;

bool WhisperMel::report_sizes(int32_t fft, int32_t step, int32_t bands, int32_t frames) {
    if (fft >= 1 && step >= 1 && bands >= 1 && frames >= 1) {
        return true;
    }
    log(MT_LOG_LEVEL_ERROR, "WhisperMel: bad config (n_fft=%d hop=%d n_mels=%d n_frames=%d)", fft, step, bands,
        frames);
    return false;
}

bool WhisperMel::accepts(const Config& config) {
    return report_sizes(config.feat_n_fft, config.feat_hop, config.feat_feature_size, config.feat_nb_max_frames);
}

bool WhisperMel::sizes_ok() const {
    return n_fft >= 1 && hop >= 1 && n_mels >= 1 && n_frames_max >= 1;
}

void WhisperMel::load_filters(const ModelLoader& container) {
    const ggml_tensor* t = container.tensor("mel_filters");
    // A tensor without backend memory cannot be read (ggml would abort).
    if (t == nullptr || t->buffer == nullptr) {
        return;
    }
    const bool direct = t->ne[0] == n_freq && t->ne[1] == n_mels;
    const bool transposed = !direct && t->ne[0] == n_mels && t->ne[1] == n_freq;
    if (!direct && !transposed) {
        return;
    }
    // Only the first two dimensions are used; read just those elements.
    const size_t count = static_cast<size_t>(n_mels) * static_cast<size_t>(n_freq);
    std::vector<float> data(count);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, data.data(), 0, count * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(count);
        ggml_backend_tensor_get(t, half.data(), 0, count * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < count; ++i) {
            data[i] = ggml_fp16_to_fp32(half[i]);
        }
    } else {
        return;
    }
    const size_t nf = static_cast<size_t>(n_freq);
    const size_t nm = static_cast<size_t>(n_mels);
    for (size_t m = 0; m < nm; ++m) {
        for (size_t k = 0; k < nf; ++k) {
            mel_filters[m * nf + k] = direct ? data[m * nf + k] : data[k * nm + m];
        }
    }
}

std::vector<float> WhisperMel::pad_reflect(const std::vector<float>& samples) const {
    // Mirrored about the first and last sample. Inputs too short to mirror
    // read zeros instead of anything outside `samples`.
    const size_t n = samples.size();
    const size_t half = static_cast<size_t>(n_fft / 2);
    std::vector<float> p(n + 2 * half, 0.0f);
    for (size_t i = 0; i < half; ++i) {
        const size_t src = half - i;
        if (src < n) {
            p[i] = samples[src];
        }
    }
    std::copy(samples.begin(), samples.end(), p.begin() + static_cast<std::ptrdiff_t>(half));
    for (size_t j = 0; j < half; ++j) {
        if (j + 2 <= n) {
            p[n + half + j] = samples[n - 2 - j];
        }
    }
    return p;
}

void WhisperMel::normalise(std::vector<float>& out) {
    if (out.empty()) {
        return;
    }
    float mx = out[0];
    for (const float v : out) {
        if (v > mx) {
            mx = v;
        }
    }
    const float floor_value = mx - 8.0f;
    for (float& v : out) {
        v = (std::max(v, floor_value) + 4.0f) * 0.25f;
    }
}

void WhisperMel::compute(const std::vector<float>& samples, std::vector<float>& out,
                         int& out_n_mels, int& out_n_frames) const {
    compute_threads(samples, out, out_n_mels, out_n_frames, host_thread_count());
}

void WhisperMel::compute_serial(const std::vector<float>& samples, std::vector<float>& out,
                                int& out_n_mels, int& out_n_frames) const {
    if (!report_sizes(n_fft, hop, n_mels, n_frames_max)) {
        out.clear();
        out_n_mels = 0;
        out_n_frames = 0;
        return;
    }
    out_n_mels = n_mels;
    out_n_frames = n_frames_max;
    const std::vector<float> p = pad_reflect(samples);
    const size_t nfft = static_cast<size_t>(n_fft);
    const size_t nfreq = static_cast<size_t>(n_freq);
    const size_t frames = static_cast<size_t>(n_frames_max);
    out.assign(static_cast<size_t>(n_mels) * frames, 0.0f);

    std::vector<float> frame(nfft);
    std::vector<double> power(nfreq);
    for (size_t t = 0; t < frames; ++t) {
        const size_t start = t * static_cast<size_t>(hop);
        for (int i = 0; i < n_fft; ++i) {
            frame[static_cast<size_t>(i)] = frame_value(p, window, start, i);
        }
        for (size_t k = 0; k < nfreq; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (size_t n = 0; n < nfft; ++n) {
                re += static_cast<double>(frame[n]) * static_cast<double>(cos_table[k * nfft + n]);
                im += static_cast<double>(-frame[n]) * static_cast<double>(sin_table[k * nfft + n]);
            }
            power[k] = re * re + im * im;
        }
        for (size_t m = 0; m < static_cast<size_t>(n_mels); ++m) {
            double s = 0.0;
            for (size_t k = 0; k < nfreq; ++k) {
                s += static_cast<double>(mel_filters[m * nfreq + k]) * power[k];
            }
            out[m * frames + t] = log_feature(s);
        }
    }
    normalise(out);
}

void WhisperMel::compute_threads(const std::vector<float>& samples, std::vector<float>& out,
                                 int& out_n_mels, int& out_n_frames, int n_threads,
                                 bool portable_kernel) const {
    if (!sizes_ok()) {
        compute_serial(samples, out, out_n_mels, out_n_frames);
        return;
    }
    out_n_mels = n_mels;
    out_n_frames = n_frames_max;
    const std::vector<float> p = pad_reflect(samples);
    const size_t frames = static_cast<size_t>(n_frames_max);
    out.assign(static_cast<size_t>(n_mels) * frames, 0.0f);

    const size_t n_blocks = (frames + kLanes - 1) / kLanes;
    const size_t workers =
        std::min(n_blocks, static_cast<size_t>(std::max(1, n_threads)));
    // All scratch memory is taken here so worker threads never allocate.
    std::vector<Scratch> scratch(workers);
    for (Scratch& s : scratch) {
        s.frames.resize(static_cast<size_t>(n_fft) * kLanes);
        s.power.resize(static_cast<size_t>(n_freq) * kLanes);
        s.mel.resize(static_cast<size_t>(n_mels) * kLanes);
    }

    const Kernels& kern = portable_kernel ? kPortable : kernels();
    const BlockArgs args = {dft_.data(), mel_filters.data(), n_fft, n_freq, n_mels};
    std::atomic<size_t> next_block{0};
    float* dst = out.data();

    auto work = [&](Scratch& sc) {
        for (;;) {
            const size_t b = next_block.fetch_add(1, std::memory_order_relaxed);
            if (b >= n_blocks) {
                return;
            }
            const size_t t0 = b * kLanes;
            for (int j = 0; j < kLanes; ++j) {
                const size_t t = t0 + static_cast<size_t>(j);
                const size_t start = t * static_cast<size_t>(hop);
                for (int i = 0; i < n_fft; ++i) {
                    // Lanes past the last frame stay zero and are never stored.
                    const float v = t < frames ? frame_value(p, window, start, i) : 0.0f;
                    sc.frames[static_cast<size_t>(i) * kLanes + static_cast<size_t>(j)] =
                        static_cast<double>(v);
                }
            }
            kern.dft(args, sc.frames.data(), sc.power.data());
            kern.mel(args, sc.power.data(), sc.mel.data());
            const size_t lanes = std::min<size_t>(kLanes, frames - t0);
            for (size_t m = 0; m < static_cast<size_t>(n_mels); ++m) {
                for (size_t j = 0; j < lanes; ++j) {
                    dst[m * frames + t0 + j] = log_feature(sc.mel[m * kLanes + j]);
                }
            }
        }
    };

    run_workers(workers, [&](size_t w) { work(scratch[w]); });
    normalise(out);
}

}  // namespace mt
