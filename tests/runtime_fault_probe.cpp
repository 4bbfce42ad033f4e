// The runtime with a generation fault injected through the engine's test hook:
// the decoder may hold only N positions past the prompt, as a cache that small
// would, so every TRANSCRIBE fails part-way through generation. Everything else
// is the real runtime on real pipes.
//   runtime_fault_probe N <moss.gguf> <minicpm.gguf>
#include <cstdlib>

#include "greedy.h"
#include "runtime.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    mt::detail::set_step_budget_for_testing(std::atoi(argv[1]));
    argv[1] = argv[0];
    return tovak::run_runtime(argc - 1, argv + 1);
}
