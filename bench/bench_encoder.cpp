// Time of one 30-second chunk through the audio path of a full-size model: the
// log-mel front end, the encoder graph and the adaptor over the chunk's 1500
// frames, each the median of N runs, with peak memory. The encoder's time is
// also given as a multiple of its floor: its floating-point work, counted from
// the model's shapes, at this machine's measured FP32 FMA peak with the same
// thread count (MTD_THREADS).
//   bench_encoder [--model moss.gguf] [--wav speech.wav] [--reps N]
// Without --model the full preset with F16 weights is written once to
// ~/.cache/tovak-deps/models/ (audio tensors only); without --wav espeak-ng
// speaks about 30 seconds of a meeting.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_adaptor.h"
#include "backend.h"
#include "bench_util.h"
#include "mel.h"
#include "model_loader.h"
#include "whisper_encoder.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string cache_dir() {
    const char* home = std::getenv("HOME");
    const std::string base = std::string(home != nullptr ? home : "/tmp") + "/.cache/tovak-deps";
    const std::string dir = base + "/models";
    ::mkdir(base.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// Runs `cmd` with {out} replaced by a temporary name, then renames the result
// to `path`, so an interrupted run never leaves half a file behind.
bool make_once(const std::string& path, const std::string& cmd) {
    if (exists(path)) {
        return true;
    }
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + path.substr(path.rfind('.'));
    std::string c = cmd;
    c.replace(c.find("{out}"), 5, "'" + tmp + "'");
    std::fprintf(stderr, "bench_encoder: writing %s\n", path.c_str());
    if (std::system(c.c_str()) != 0 || !exists(tmp) || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

const char* const k_speech =
    "Good morning everyone, and thank you for joining the quarterly planning meeting. "
    "First, the budget: Anna will send the revised figures to the customer by Friday, "
    "and finance needs the signed copy before the end of the month. "
    "Second, the release of version two is delayed by one sprint, because the test lab is booked "
    "until Wednesday and the migration scripts still fail on the legacy database. "
    "Thomas, please check the contract terms with the legal team before Tuesday. "
    "We decided to drop the old export format; support will tell the three customers who still use it. "
    "Any other business? Then thank you all, and see you next week.";

// Floating-point operations of one encoder pass, counted from the shapes: the
// two stem convolutions as matrix products, and per block the four D × D
// projections, the scores and the weighted values over T × T, and the FFN.
double encoder_flops(const mt::WhisperEncoder& enc, int n_mels, int n_frames, int T) {
    const double D = enc.d_model;
    const double t = T;
    const double K1 = static_cast<double>(enc.conv1_w->ne[0]);
    const double K2 = static_cast<double>(enc.conv2_w->ne[0]);
    const double t1 = static_cast<double>(n_frames);  // the first conv keeps the length
    double flops = 2.0 * t1 * D * K1 * n_mels + 2.0 * t * D * K2 * D;
    for (const mt::WhisperLayer& l : enc.layers) {
        const double F = static_cast<double>(l.ffn_1_w->ne[1]);
        flops += 4 * 2.0 * t * D * D + 2 * 2.0 * t * t * D + 2 * 2.0 * t * D * F;
    }
    return flops;
}

int usage() {
    std::fprintf(stderr, "usage: bench_encoder [--model moss.gguf] [--wav speech.wav] [--reps N]\n");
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
    if (model_path.empty()) {
        model_path = cache_dir() + "/moss_full_f16_audio.gguf";
        if (!make_once(model_path, std::string("'") + WRITE_MOSS_MODEL +
                                       "' --preset full --type f16 --drop-tensor 'qwen3.*' "
                                       "--drop-tensor token_embd.weight --out {out} > /dev/null")) {
            std::fprintf(stderr, "bench_encoder: cannot write the full model\n");
            return 1;
        }
    }
    if (wav_path.empty()) {
        wav_path = cache_dir() + "/speech_30s.wav";
        if (!make_once(wav_path, std::string("espeak-ng -s 205 -w {out} '") + k_speech + "'")) {
            std::fprintf(stderr, "bench_encoder: cannot make speech with espeak-ng\n");
            return 1;
        }
    }

    mt::ModelLoader loader;
    if (!loader.load(model_path)) {
        std::fprintf(stderr, "bench_encoder: cannot load %s\n", model_path.c_str());
        return 1;
    }
    loader.promote_small_f16_to_f32(65536);  // as the engine loads models
    mt::Audio audio;
    if (!mt::load_audio_16k_mono(wav_path, audio)) {
        return 1;
    }
    const double seconds = static_cast<double>(audio.samples.size()) / 16000.0;
    const mt::WhisperMel mel(loader);
    const mt::WhisperEncoder encoder(loader);
    const mt::AudioAdaptor adaptor(loader);
    std::vector<float> samples = audio.samples;
    samples.resize(static_cast<size_t>(std::max(1, mel.n_samples)), 0.0f);

    const int threads = mt::host_thread_count();
    std::vector<float> features, frames, rows;
    int n_mels = 0, n_frames = 0, T = 0, D = 0, N = 0, H = 0;
    const double mel_ms = bench::median_ms(1, reps, [&] { mel.compute(samples, features, n_mels, n_frames); });
    const double enc_ms =
        bench::median_ms(1, reps, [&] { encoder.encode(features, n_mels, n_frames, frames, T, D); });
    if (frames.empty()) {
        std::fprintf(stderr, "bench_encoder: the encoder failed\n");
        return 1;
    }
    const double ada_ms = bench::median_ms(1, reps, [&] { adaptor.apply(frames, T, D, rows, N, H); });
    if (rows.empty()) {
        std::fprintf(stderr, "bench_encoder: the adaptor failed\n");
        return 1;
    }
    const double peak = bench::fma_peak_gflops(threads);
    const double flops = encoder_flops(encoder, n_mels, n_frames, T);
    const double floor_ms = flops / (peak * 1e9) * 1e3;

    std::printf("model: %s (%s weights of layer 0)\n", model_path.c_str(),
                ggml_type_name(encoder.layers.empty() ? GGML_TYPE_F32 : encoder.layers[0].attn_q_w->type));
    std::printf("input: %s, %.1f s of speech in a %d-sample chunk\n", wav_path.c_str(), seconds, mel.n_samples);
    std::printf("threads: %d (MTD_THREADS), backend %s, %d runs each\n", threads, mt::backend_name(), reps);
    std::printf("front end:  %8.1f ms  (%d bands x %d frames)\n", mel_ms, n_mels, n_frames);
    std::printf("encoder:    %8.1f ms  (T %d, D %d, %zu layers)\n", enc_ms, T, D, encoder.layers.size());
    std::printf("adaptor:    %8.1f ms  (%d frames -> %d rows of %d), %.2f %% of the encoder\n", ada_ms, T, N, H,
                100.0 * ada_ms / enc_ms);
    std::printf("FMA peak:   %8.1f GFLOP/s on %d threads\n", peak, threads);
    std::printf("encoder work %.3f TFLOP, floor %.1f ms: encoder at %.2fx its floor\n", flops / 1e12, floor_ms,
                enc_ms / floor_ms);
    std::printf("peak memory: %.0f MiB\n", bench::peak_rss_mib());
    return 0;
}
