// Runs the audio encoder, the adaptor or the whole chunked encoding of one model
// in a child process, so that a test can tell a refused model or input from one
// that aborts or crashes the process.
//
//   audio_encoder_probe MODEL audio N_SAMPLES HIDDEN    chunked encoding of a test tone
//   audio_encoder_probe MODEL encoder N_MELS N_FRAMES N_VALUES
//   audio_encoder_probe MODEL adaptor T D N_VALUES
//
// Prints every engine error and warning line as "error TEXT" / "warn TEXT", then
// "end A B C": the audio road gives n_tokens, the result size and 0; the encoder
// gives T, D and the output size; the adaptor gives N, H and the output size.
// "end refused" means the model did not load. Allocations and time are capped.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_adaptor.h"
#include "audio_encoder.h"
#include "model_loader.h"
#include "probe_log.h"
#include "whisper_encoder.h"

namespace {

std::vector<float> values(long n) {
    std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    }
    return v;
}

long arg(char** argv, int i) { return std::strtol(argv[i], nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: audio_encoder_probe MODEL audio|encoder|adaptor ARGS...\n");
        return 2;
    }
    tovak_probe::cap_probe(2048, 60);
    tovak_probe::print_engine_errors_and_warnings();

    mt::ModelLoader loader;
    if (!loader.load(argv[1])) {
        std::printf("end refused\n");
        return 0;
    }
    loader.promote_small_f16_to_f32(65536);
    const std::string mode = argv[2];
    long a = 0, b = 0, c = 0;
    if (mode == "audio") {
        int n_tokens = -1;
        const std::vector<float> out =
            mt::AudioEncoder(loader).encode(values(arg(argv, 3)), n_tokens, static_cast<int>(arg(argv, 4)));
        a = n_tokens;
        b = static_cast<long>(out.size());
    } else if (mode == "encoder" && argc == 6) {
        std::vector<float> out(7, 1.0f);
        int T = -1, D = -1;
        mt::WhisperEncoder(loader).encode(values(arg(argv, 5)), static_cast<int>(arg(argv, 3)),
                                          static_cast<int>(arg(argv, 4)), out, T, D);
        a = T;
        b = D;
        c = static_cast<long>(out.size());
    } else if (mode == "adaptor" && argc == 6) {
        std::vector<float> out(7, 1.0f);
        int N = -1, H = -1;
        mt::AudioAdaptor(loader).apply(values(arg(argv, 5)), static_cast<int>(arg(argv, 3)),
                                       static_cast<int>(arg(argv, 4)), out, N, H);
        a = N;
        b = H;
        c = static_cast<long>(out.size());
    } else {
        std::fprintf(stderr, "audio_encoder_probe: bad arguments\n");
        return 2;
    }
    std::printf("end %ld %ld %ld\n", a, b, c);
    return 0;
}
