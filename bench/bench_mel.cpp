// Time of the log-mel front end for one chunk: the plain serial loop, the
// vector kernel on one thread, and the threaded path that compute() uses.
//   bench_mel [--model moss.gguf] [--wav speech.wav] [--reps N]
// Without --model the built-in default sizes are used (400-point window,
// hop 160, 80 bands, 3000 frames) with an all-zero filter bank, which costs
// the same time as a real one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "backend.h"
#include "mel.h"
#include "model_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <typename F>
double median_ms(int reps, F&& run) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        run();
        times.push_back(ms_since(t0));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Speech-like test signal when no recording is given: a few drifting tones
// over low-level noise.
std::vector<float> synthetic(size_t n) {
    std::vector<float> x(n);
    uint32_t state = 1;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        const double f0 = 140.0 + 30.0 * std::sin(t * 1.7);
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * f0 * t) + 0.1 * std::sin(2 * M_PI * 3.1 * f0 * t) + noise);
    }
    return x;
}

int usage() {
    std::fprintf(stderr, "usage: bench_mel [--model moss.gguf] [--wav speech.wav] [--reps N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model_path;
    std::string wav_path;
    int reps = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        if (a == "--model") {
            model_path = argv[++i];
        } else if (a == "--wav") {
            wav_path = argv[++i];
        } else if (a == "--reps") {
            reps = std::max(1, std::atoi(argv[++i]));
        } else {
            return usage();
        }
    }

    mt::ModelLoader loader;
    if (!model_path.empty()) {
        if (!loader.load(model_path)) {
            std::fprintf(stderr, "bench_mel: cannot load %s\n", model_path.c_str());
            return 1;
        }
    } else {
        loader.read_config();  // no file: every key at its default
    }
    const mt::WhisperMel mel(loader);
    if (mel.n_samples < 1) {
        std::fprintf(stderr, "bench_mel: unusable chunk size %d\n", mel.n_samples);
        return 1;
    }

    std::vector<float> samples;
    if (!wav_path.empty()) {
        mt::Audio audio;
        if (!mt::load_audio_16k_mono(wav_path, audio)) {
            return 1;
        }
        samples = std::move(audio.samples);
        samples.resize(static_cast<size_t>(mel.n_samples), 0.0f);
    } else {
        samples = synthetic(static_cast<size_t>(mel.n_samples));
    }

    std::printf("chunk: %d samples, n_fft %d, hop %d, %d bands, %d frames, filters %s, input %s\n",
                mel.n_samples, mel.n_fft, mel.hop, mel.n_mels, mel.n_frames_max,
                loader.tensor("mel_filters") != nullptr ? "from model" : "none (zeros)",
                wav_path.empty() ? "synthetic" : wav_path.c_str());

    std::vector<float> ref, out;
    int n_mels = 0;
    int n_frames = 0;
    const double serial = median_ms(std::min(reps, 3), [&] { mel.compute_serial(samples, ref, n_mels, n_frames); });
    const double one = median_ms(reps, [&] { mel.compute_threads(samples, out, n_mels, n_frames, 1); });
    const bool one_same = out.size() == ref.size() && std::memcmp(out.data(), ref.data(), out.size() * 4) == 0;
    const double parallel = median_ms(reps, [&] { mel.compute(samples, out, n_mels, n_frames); });
    const bool par_same = out.size() == ref.size() && std::memcmp(out.data(), ref.data(), out.size() * 4) == 0;

    std::printf("serial (plain loop, 1 thread):  %8.1f ms/chunk\n", serial);
    std::printf("vector kernel, 1 thread:        %8.1f ms/chunk\n", one);
    std::printf("parallel (%2d threads):          %8.1f ms/chunk\n", mt::host_thread_count(), parallel);
    std::printf("bit-identical to serial: %s\n", one_same && par_same ? "yes" : "NO");
    return one_same && par_same ? 0 : 1;
}
