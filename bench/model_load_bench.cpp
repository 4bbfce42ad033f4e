// How long loading a MOSS model through the C API takes, against how long a plain
// read of the same file from the page cache takes on this machine.
//   model_load_bench MODEL.gguf [REPEATS] [--profile]
// The compute backend is set up first and timed on its own, so the load figures
// are the container's work alone: parse, allocate, read, promote. The read loop
// (1 MiB reads into one reused buffer, what `dd bs=1M of=/dev/null` does) and the
// load alternate in one run, so the machine's noise hits both alike; the ratio of
// their medians is the figure that carries over between machines.
// --profile also times the pieces a load is made of, interleaved pairwise: the
// header parse alone, a read into freshly allocated memory (page faults) with and
// without huge pages, and, for scale, mapping the file's cached pages in place.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "bench_util.h"
#include "capi_context.h"
#include "gguf.h"
#include "logging.h"
#include "moss_transcribe_capi.h"

namespace {

constexpr size_t k_read_block = 1u << 20;

// Reads the whole file in k_read_block pieces into `dst`, advancing through it when
// `advance` is set, else overwriting its first block each time. The byte count read.
size_t read_file(const char* path, uint8_t* dst, bool advance) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    size_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, dst + (advance ? total : 0), k_read_block);
        if (got <= 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    return total;
}

// Reads the file into memory that is allocated fresh for the purpose, as the
// loader's weights buffer is; `huge` asks for transparent huge pages on it.
void read_into_fresh(const char* path, size_t bytes, bool huge) {
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return;
    }
#ifdef MADV_HUGEPAGE
    if (huge) {
        madvise(mem, bytes, MADV_HUGEPAGE);
    }
#else
    (void)huge;
#endif
    read_file(path, static_cast<uint8_t*>(mem), true);
    munmap(mem, bytes);
}

// Maps the file's page-cache pages into the process, every page at once, as a
// loader that used the file's own pages in place of a buffer would.
void map_file(const char* path, size_t bytes) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return;
    }
#ifdef MAP_POPULATE
    void* mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
#else
    void* mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
#endif
    close(fd);
    if (mem != MAP_FAILED) {
        munmap(mem, bytes);
    }
}

double mib(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    int repeats = 5;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--profile") == 0) {
            profile = true;
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            repeats = std::max(1, std::atoi(argv[i]));
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: model_load_bench MODEL.gguf [REPEATS] [--profile]\n");
        return 2;
    }

    auto t0 = bench::Clock::now();
    if (mt::backend() == nullptr) {
        std::fprintf(stderr, "no compute backend\n");
        return 1;
    }
    std::printf("backend %s set up in %.1f ms\n", mt::backend_name(), bench::ms_since(t0));
    const size_t file_bytes = static_cast<size_t>(mt::file_size(path));
    std::printf("file %s: %.1f MiB\n", path, mib(file_bytes));

    // The process's first load, as at start-up: its memory comes from the system
    // fresh, while later loads may get back pages the previous one freed. It also
    // gives the model's figures and fails early.
    {
        t0 = bench::Clock::now();
        moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(path);
        const double first_ms = bench::ms_since(t0);
        if (ctx == nullptr) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        const mt::ModelLoader& l = *ctx->loader;
        std::printf("tensors %zu, weights %.1f MiB, promoted copies %.1f MiB\n", l.tensor_names.size(),
                    l.weights_buffer ? mib(ggml_backend_buffer_get_size(l.weights_buffer)) : 0.0,
                    l.promoted_buffer ? mib(ggml_backend_buffer_get_size(l.promoted_buffer)) : 0.0);
        std::printf("first load of the process: %.1f ms\n", first_ms);
        moss_transcribe_capi_free(ctx);
    }

    std::vector<uint8_t> block(k_read_block);
    bool read_ok = true;
    auto read_loop = [&] { read_ok = read_file(path, block.data(), false) == file_bytes && read_ok; };
    bool load_ok = true;
    std::vector<double> load_ms;
    std::vector<double> free_ms;
    auto load_and_free = [&] {
        auto t = bench::Clock::now();
        moss_transcribe_capi_context* ctx = moss_transcribe_capi_load(path);
        load_ms.push_back(bench::ms_since(t));
        load_ok = ctx != nullptr && load_ok;
        t = bench::Clock::now();
        moss_transcribe_capi_free(ctx);
        free_ms.push_back(bench::ms_since(t));
    };
    const bench::Pair p = bench::interleaved_ms(repeats, read_loop, load_and_free);
    if (!read_ok || !load_ok) {
        std::fprintf(stderr, "a read or a load failed during the runs\n");
        return 1;
    }
    // The untimed warm-up of interleaved_ms went through the lambda too.
    load_ms.erase(load_ms.begin());
    free_ms.erase(free_ms.begin());
    const double load = bench::median(load_ms);
    const double freed = bench::median(free_ms);
    const double gbs = static_cast<double>(file_bytes) / (p.a_ms * 1e6);
    std::printf("read loop (1 MiB reads, page cache): median %.1f ms (%.2f GB/s)\n", p.a_ms, gbs);
    std::printf("load through the C API:              median %.1f ms (free %.1f ms)\n", load, freed);
    std::printf("load / read: %.2fx over %d interleaved runs\n", load / p.a_ms, repeats);
    std::printf("peak RSS %.0f MiB (file %.0f MiB)\n", bench::peak_rss_mib(), mib(file_bytes));

    if (profile) {
        auto parse = [&] {
            ggml_context* meta = nullptr;
            gguf_context* g = gguf_init_from_file(path, {true, &meta});
            if (g != nullptr) {
                gguf_free(g);
            }
            if (meta != nullptr) {
                ggml_free(meta);
            }
        };
        const bench::Pair q = bench::interleaved_ms(repeats, read_loop, parse);
        std::printf("header parse alone:                  median %.1f ms (read loop %.1f ms)\n", q.b_ms, q.a_ms);
        const bench::Pair f = bench::interleaved_ms(
            repeats, [&] { read_into_fresh(path, file_bytes, false); },
            [&] { read_into_fresh(path, file_bytes, true); });
        std::printf("read into fresh memory, 4 KiB pages: median %.1f ms\n", f.a_ms);
        std::printf("read into fresh memory, huge pages:  median %.1f ms\n", f.b_ms);
        const bench::Pair m = bench::interleaved_ms(repeats, read_loop, [&] { map_file(path, file_bytes); });
        std::printf("map the file, every page populated:  median %.1f ms (read loop %.1f ms)\n", m.b_ms, m.a_ms);
    }
    return 0;
}
