// Log-mel front end: one chunk of 16 kHz mono samples to the normalised
// band-major feature matrix the audio encoder takes.
#pragma once

#include <cstdint>
#include <vector>

namespace mt {

class ModelLoader;
struct Config;

class WhisperMel {
public:
    explicit WhisperMel(const ModelLoader& container);
    ~WhisperMel();

    // Fills `out` with n_mels × n_frames_max values, band-major. Frames are
    // spread over the engine's host thread count; the result is bit-identical
    // to compute_serial.
    void compute(const std::vector<float>& samples, std::vector<float>& out, int& out_n_mels,
                 int& out_n_frames) const;

    // The same computation with an explicit thread count (1 = calling thread
    // only, still vectorised). `portable_kernel` skips the processor-specific
    // vector code, so machines that have it can test the fallback too.
    void compute_threads(const std::vector<float>& samples, std::vector<float>& out,
                         int& out_n_mels, int& out_n_frames, int n_threads,
                         bool portable_kernel = false) const;

    // The plain frame-by-frame loop on the calling thread: the reference the
    // fast path must reproduce bit for bit.
    void compute_serial(const std::vector<float>& samples, std::vector<float>& out,
                        int& out_n_mels, int& out_n_frames) const;

    // Whether a front end built from `config` computes features: the sizes it
    // relies on, checked without building its tables; logs when they do not fit.
    static bool accepts(const Config& config);

    int32_t n_fft = 0;
    int32_t hop = 0;
    int32_t n_mels = 0;
    int32_t n_freq = 0;
    int32_t n_samples = 0;
    int32_t n_frames_max = 0;
    std::vector<float> window;
    std::vector<float> mel_filters;
    std::vector<float> cos_table;
    std::vector<float> sin_table;

private:
    bool sizes_ok() const;
    // sizes_ok for these sizes, with the error line when they do not fit.
    static bool report_sizes(int32_t n_fft, int32_t hop, int32_t n_mels, int32_t n_frames);
    std::vector<float> pad_reflect(const std::vector<float>& samples) const;
    void load_filters(const ModelLoader& container);
    // Turns the per-frame log10 values in `out` into the normalised features.
    static void normalise(std::vector<float>& out);

    // cos/sin tables widened to double and interleaved per bin
    // ([k][n][cos, sin]) so the vector kernel streams one array.
    std::vector<double> dft_;
};

}  // namespace mt
