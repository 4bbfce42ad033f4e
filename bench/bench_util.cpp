/*
 * Timing helpers and machine-limit probes for the bench tools. `median` sorts its input in place
 * and is what `median_ms` and `interleaved_ms` return after timing a callable with the steady
 * clock through `ms_since`. `peak_rss_mib` reads `getrusage`, whose unit depends on the platform.
 * `fma_peak_gflops` and `read_bandwidth_gbs` each start one thread per requested thread over a
 * fixed kernel for a few rounds. They keep the best rate and store the results into a volatile
 * sink, so the work cannot be dropped.
 */
#include "bench_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace bench {

double median(std::vector<double>& v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // Example: {1,5,9} gives v[1] = 5. For an even count, {1,2,3,4} gives 0.5 * (2 + 3) = 2.5.
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// With reps of 0 no time is taken and the result is 0.
double median_ms(int warmup, int reps, const std::function<void()>& fn) {
    for (int i = 0; i < warmup; ++i) {
        fn();
    }
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        fn();
        times.push_back(ms_since(t0));
    }
    return median(times);
}

Pair interleaved_ms(int reps, const std::function<void()>& a, const std::function<void()>& b) {
    // One untimed run of each first, so neither contender pays for first-touch costs inside the
    // timed loop.
    a();
    b();
    std::vector<double> ta;
    std::vector<double> tb;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        a();
        ta.push_back(ms_since(t0));
        t0 = Clock::now();
        b();
        tb.push_back(ms_since(t0));
    }
    return {median(ta), median(tb)};
}

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
#if defined(__APPLE__)
    // On macOS ru_maxrss is in bytes, so it is divided by 1024 twice. On Linux it is in KiB and
    // divided once.
    return static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);  // bytes there
#else
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB here
#endif
}

namespace {

// The widest vector the build targets; this file is compiled for the host.
#if defined(__AVX512F__)
constexpr int k_lanes = 16;
#else
// Eight floats make a 256-bit vector.
constexpr int k_lanes = 8;
#endif
// A GCC vector extension type of k_lanes floats at 4 bytes each.
typedef float vec __attribute__((vector_size(k_lanes * 4)));
constexpr int k_chains = 10;  // enough independent FMAs to cover latency on two ports

// Returns a value that depends on every chain, so nothing is optimised away.
float fma_chains(int64_t iters) {
    vec acc[k_chains];
    for (int c = 0; c < k_chains; ++c) {
        for (int l = 0; l < k_lanes; ++l) {
            // A different start value for every chain and lane.
            acc[c][l] = 0.001f * static_cast<float>(c + l);
        }
    }
    vec m;
    vec a;
    for (int l = 0; l < k_lanes; ++l) {
        // With m just under 1 and a small, each lane drifts toward a/(1 - m), about 1e-7 / 1e-6 =
        // 0.1. The values stay bounded and never overflow.
        m[l] = 0.999999f;
        a[l] = 1e-7f;
    }
    for (int64_t i = 0; i < iters; ++i) {
        for (int c = 0; c < k_chains; ++c) {
            // Each chain depends only on its own previous value, so the k_chains updates can be in
            // flight at once. Each lane does one multiply and one add, which is counted as 2 flops
            // below.
            acc[c] = acc[c] * m + a;
        }
    }
    float s = 0.0f;
    for (int c = 0; c < k_chains; ++c) {
        for (int l = 0; l < k_lanes; ++l) {
            s += acc[c][l];
        }
    }
    return s;
}

// Volatile stores cannot be removed, so the threads' results count as used.
volatile float g_sink;

}  // namespace

double fma_peak_gflops(int threads) {
    threads = std::max(1, threads);
    const int64_t iters = 20'000'000;
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> pool;
        std::vector<float> out(static_cast<size_t>(threads));
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            // Each thread writes only its own slot of `out`.
            pool.emplace_back([&out, t] { out[static_cast<size_t>(t)] = fma_chains(iters); });
        }
        for (auto& th : pool) {
            th.join();
        }
        // The time includes starting and joining the threads.
        const double s = ms_since(t0) / 1000.0;
        for (float v : out) {
            g_sink = v;
        }
        // Example: 2 * 8 lanes * 10 chains * 2e7 iterations = 3.2e9 flops per thread per round.
        const double flops = 2.0 * k_lanes * k_chains * static_cast<double>(iters) * threads;
        best = std::max(best, flops / s / 1e9);
    }
    return best;
}

double read_bandwidth_gbs(const void* data, size_t bytes, int threads) {
    threads = std::max(1, threads);
    // Rounds down, so up to 7 trailing bytes are neither read nor counted.
    const size_t words = bytes / sizeof(uint64_t);
    const auto* p = static_cast<const uint64_t*>(data);
    double best = 0.0;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> pool;
        std::vector<uint64_t> out(static_cast<size_t>(threads));
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&out, p, words, t, threads] {
                // Even split: 10 words over 3 threads gives [0,3), [3,6) and [6,10).
                const size_t lo = words * static_cast<size_t>(t) / static_cast<size_t>(threads);
                const size_t hi = words * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
                uint64_t x0 = 0;
                uint64_t x1 = 0;
                uint64_t x2 = 0;
                uint64_t x3 = 0;
                size_t i = lo;
                // Four separate accumulators keep the XORs from forming one serial chain.
                for (; i + 4 <= hi; i += 4) {
                    x0 ^= p[i];
                    x1 ^= p[i + 1];
                    x2 ^= p[i + 2];
                    x3 ^= p[i + 3];
                }
                // The leftover words, fewer than four.
                for (; i < hi; ++i) {
                    x0 ^= p[i];
                }
                out[static_cast<size_t>(t)] = x0 ^ x1 ^ x2 ^ x3;
            });
        }
        for (auto& th : pool) {
            th.join();
        }
        const double s = ms_since(t0) / 1000.0;
        uint64_t x = 0;
        for (uint64_t v : out) {
            x ^= v;
        }
        // Only the low bit is stored; that is enough to keep every read live.
        g_sink = static_cast<float>(x & 1);
        // Bytes actually read, words * 8, divided by 1e9 per second.
        best = std::max(best, static_cast<double>(words * sizeof(uint64_t)) / s / 1e9);
    }
    return best;
}

}  // namespace bench
