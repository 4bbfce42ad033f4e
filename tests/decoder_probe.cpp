// Loads a model's decoder and generates a few ids from a short prompt in a
// child process, so that a test can tell a refused file from one that aborts
// or crashes the process.
//
//   decoder_probe MODEL
//
// Prints every engine error line as "error TEXT", then "end refused" when the
// model container or the decoder refuses the file, or "ids A B C" and
// "end generated". Exits 0 whatever the model gave.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "embedding.h"
#include "greedy.h"
#include "model_loader.h"
#include "probe_log.h"
#include "qwen3_decoder.h"

namespace {

constexpr size_t k_promote_max_elems = 65536;
// A guard against a hang, generous for a machine shared with parallel builds.
constexpr unsigned k_seconds = 120;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: decoder_probe MODEL\n");
        return 2;
    }
    tovak_probe::print_engine_errors();
    alarm(k_seconds);
    mt::ModelLoader loader;
    if (!loader.load(argv[1])) {
        std::printf("end refused\n");
        return 0;
    }
    loader.promote_small_f16_to_f32(k_promote_max_elems);
    mt::Qwen3Decoder decoder;
    if (!decoder.load(loader, 16)) {
        std::printf("end refused\n");
        return 0;
    }
    const std::vector<int32_t> prompt = {1, 2, 3};
    const std::vector<float> rows = mt::fuse_embeds(loader, prompt, {}, 0, loader.config.text_hidden, -1);
    const std::vector<int32_t> ids = mt::greedy_generate(decoder, loader, rows, 3, 4, -1);
    std::printf("ids");
    for (const int32_t id : ids) {
        std::printf(" %d", id);
    }
    std::printf("\nend generated\n");
    return 0;
}
