#include "mel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <system_error>
#include <thread>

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
// (power = re*re + im*im, the mel projection, the window and resampling).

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
// mel: n_mels × kLanes log values.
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
// Both factors of every transform product are floats widened to double, so
// the product is exact and a fused multiply-add rounds exactly like the
// separate multiply and add of the plain loop. fnmadd(f, s, acc) = acc - f*s
// is acc + (-f)*s bit for bit.
__attribute__((target("avx2,fma"))) void dft_block_avx2(const BlockArgs& a, const double* fb,
                                                        double* pw) {
    const size_t row = static_cast<size_t>(a.n_fft) * 2;
    int k = 0;
    for (; k + 3 <= a.n_freq; k += 3) {
        const double* t0 = a.dft + static_cast<size_t>(k) * row;
        const double* t1 = t0 + row;
        const double* t2 = t1 + row;
        __m256d r0a = _mm256_setzero_pd(), r0b = _mm256_setzero_pd();
        __m256d i0a = _mm256_setzero_pd(), i0b = _mm256_setzero_pd();
        __m256d r1a = _mm256_setzero_pd(), r1b = _mm256_setzero_pd();
        __m256d i1a = _mm256_setzero_pd(), i1b = _mm256_setzero_pd();
        __m256d r2a = _mm256_setzero_pd(), r2b = _mm256_setzero_pd();
        __m256d i2a = _mm256_setzero_pd(), i2b = _mm256_setzero_pd();
        for (int n = 0; n < a.n_fft; ++n) {
            const double* f = fb + static_cast<size_t>(n) * kLanes;
            const __m256d fa = _mm256_loadu_pd(f);
            const __m256d fb4 = _mm256_loadu_pd(f + 4);
            __m256d c = _mm256_broadcast_sd(t0 + 2 * n);
            __m256d s = _mm256_broadcast_sd(t0 + 2 * n + 1);
            r0a = _mm256_fmadd_pd(fa, c, r0a);
            r0b = _mm256_fmadd_pd(fb4, c, r0b);
            i0a = _mm256_fnmadd_pd(fa, s, i0a);
            i0b = _mm256_fnmadd_pd(fb4, s, i0b);
            c = _mm256_broadcast_sd(t1 + 2 * n);
            s = _mm256_broadcast_sd(t1 + 2 * n + 1);
            r1a = _mm256_fmadd_pd(fa, c, r1a);
            r1b = _mm256_fmadd_pd(fb4, c, r1b);
            i1a = _mm256_fnmadd_pd(fa, s, i1a);
            i1b = _mm256_fnmadd_pd(fb4, s, i1b);
            c = _mm256_broadcast_sd(t2 + 2 * n);
            s = _mm256_broadcast_sd(t2 + 2 * n + 1);
            r2a = _mm256_fmadd_pd(fa, c, r2a);
            r2b = _mm256_fmadd_pd(fb4, c, r2b);
            i2a = _mm256_fnmadd_pd(fa, s, i2a);
            i2b = _mm256_fnmadd_pd(fb4, s, i2b);
        }
        // re*re + im*im: two rounded products, then the sum (no fusion here).
        double* out = pw + static_cast<size_t>(k) * kLanes;
        _mm256_storeu_pd(out + 0, _mm256_add_pd(_mm256_mul_pd(r0a, r0a), _mm256_mul_pd(i0a, i0a)));
        _mm256_storeu_pd(out + 4, _mm256_add_pd(_mm256_mul_pd(r0b, r0b), _mm256_mul_pd(i0b, i0b)));
        _mm256_storeu_pd(out + 8, _mm256_add_pd(_mm256_mul_pd(r1a, r1a), _mm256_mul_pd(i1a, i1a)));
        _mm256_storeu_pd(out + 12, _mm256_add_pd(_mm256_mul_pd(r1b, r1b), _mm256_mul_pd(i1b, i1b)));
        _mm256_storeu_pd(out + 16, _mm256_add_pd(_mm256_mul_pd(r2a, r2a), _mm256_mul_pd(i2a, i2a)));
        _mm256_storeu_pd(out + 20, _mm256_add_pd(_mm256_mul_pd(r2b, r2b), _mm256_mul_pd(i2b, i2b)));
    }
    for (; k < a.n_freq; ++k) {
        const double* t0 = a.dft + static_cast<size_t>(k) * row;
        __m256d ra = _mm256_setzero_pd(), rb = _mm256_setzero_pd();
        __m256d ia = _mm256_setzero_pd(), ib = _mm256_setzero_pd();
        for (int n = 0; n < a.n_fft; ++n) {
            const double* f = fb + static_cast<size_t>(n) * kLanes;
            const __m256d fa = _mm256_loadu_pd(f);
            const __m256d fb4 = _mm256_loadu_pd(f + 4);
            const __m256d c = _mm256_broadcast_sd(t0 + 2 * n);
            const __m256d s = _mm256_broadcast_sd(t0 + 2 * n + 1);
            ra = _mm256_fmadd_pd(fa, c, ra);
            rb = _mm256_fmadd_pd(fb4, c, rb);
            ia = _mm256_fnmadd_pd(fa, s, ia);
            ib = _mm256_fnmadd_pd(fb4, s, ib);
        }
        double* out = pw + static_cast<size_t>(k) * kLanes;
        _mm256_storeu_pd(out + 0, _mm256_add_pd(_mm256_mul_pd(ra, ra), _mm256_mul_pd(ia, ia)));
        _mm256_storeu_pd(out + 4, _mm256_add_pd(_mm256_mul_pd(rb, rb), _mm256_mul_pd(ib, ib)));
    }
}

// The weight times the power is inexact, so multiply and add stay separate.
__attribute__((target("avx2"))) void mel_block_avx2(const BlockArgs& a, const double* pw,
                                                    double* mel) {
    int m = 0;
    for (; m + 2 <= a.n_mels; m += 2) {
        const float* w0 = a.filters + static_cast<size_t>(m) * static_cast<size_t>(a.n_freq);
        const float* w1 = w0 + a.n_freq;
        __m256d s0a = _mm256_setzero_pd(), s0b = _mm256_setzero_pd();
        __m256d s1a = _mm256_setzero_pd(), s1b = _mm256_setzero_pd();
        for (int k = 0; k < a.n_freq; ++k) {
            const double* p = pw + static_cast<size_t>(k) * kLanes;
            const __m256d pa = _mm256_loadu_pd(p);
            const __m256d pb = _mm256_loadu_pd(p + 4);
            const __m256d x0 = _mm256_set1_pd(static_cast<double>(w0[k]));
            const __m256d x1 = _mm256_set1_pd(static_cast<double>(w1[k]));
            s0a = _mm256_add_pd(s0a, _mm256_mul_pd(x0, pa));
            s0b = _mm256_add_pd(s0b, _mm256_mul_pd(x0, pb));
            s1a = _mm256_add_pd(s1a, _mm256_mul_pd(x1, pa));
            s1b = _mm256_add_pd(s1b, _mm256_mul_pd(x1, pb));
        }
        double* out = mel + static_cast<size_t>(m) * kLanes;
        _mm256_storeu_pd(out + 0, s0a);
        _mm256_storeu_pd(out + 4, s0b);
        _mm256_storeu_pd(out + 8, s1a);
        _mm256_storeu_pd(out + 12, s1b);
    }
    for (; m < a.n_mels; ++m) {
        const float* w0 = a.filters + static_cast<size_t>(m) * static_cast<size_t>(a.n_freq);
        __m256d sa = _mm256_setzero_pd(), sb = _mm256_setzero_pd();
        for (int k = 0; k < a.n_freq; ++k) {
            const double* p = pw + static_cast<size_t>(k) * kLanes;
            const __m256d x0 = _mm256_set1_pd(static_cast<double>(w0[k]));
            sa = _mm256_add_pd(sa, _mm256_mul_pd(x0, _mm256_loadu_pd(p)));
            sb = _mm256_add_pd(sb, _mm256_mul_pd(x0, _mm256_loadu_pd(p + 4)));
        }
        double* out = mel + static_cast<size_t>(m) * kLanes;
        _mm256_storeu_pd(out + 0, sa);
        _mm256_storeu_pd(out + 4, sb);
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
    if (!std::getenv("MT_MEL_GENERIC") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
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
    // Widened from the stored floats in a loop of its own: GCC 12's vectoriser
    // at -O2/-O3 dropped the float rounding when one expression fed both a
    // float and a double store, leaving the double copy unrounded.
    for (size_t i = 0; i < cos_table.size(); ++i) {
        dft_[2 * i] = static_cast<double>(cos_table[i]);
        dft_[2 * i + 1] = static_cast<double>(sin_table[i]);
    }

    mel_filters.assign(static_cast<size_t>(n_mels) * nfreq, 0.0f);
    load_filters(container);
}

WhisperMel::~WhisperMel() = default;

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
    if (!sizes_ok()) {
        log(MT_LOG_LEVEL_ERROR, "WhisperMel: bad config (n_fft=%d hop=%d n_mels=%d n_frames=%d)",
            n_fft, hop, n_mels, n_frames_max);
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

    std::vector<std::thread> threads;
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, std::ref(scratch[w]));
        } catch (const std::system_error&) {
            break;  // fewer threads; the calling thread still finishes every block
        }
    }
    work(scratch[0]);
    for (std::thread& th : threads) {
        th.join();
    }
    normalise(out);
}

}  // namespace mt
