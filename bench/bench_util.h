// Shared timing for the bench/ tools: warm-up and medians, two contenders
// interleaved in one run (so the machine's noise hits both alike), peak memory,
// and the machine's own limits that figures are quoted against.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median of the values (0 for none); the vector is sorted in place.
double median(std::vector<double>& v);

// Runs `fn` `warmup` times untimed, then `reps` times; the median in ms.
double median_ms(int warmup, int reps, const std::function<void()>& fn);

struct Pair {
    double a_ms;  // median of a's runs
    double b_ms;  // median of b's runs
};

// a, b, a, b, ... after one untimed warm-up of each: both medians.
Pair interleaved_ms(int reps, const std::function<void()>& a, const std::function<void()>& b);

// Peak resident set size of this process so far, in MiB.
double peak_rss_mib();

// Single-precision FMA peak of `threads` threads (each running independent
// vector FMA chains), in GFLOP/s; the best of a few short runs.
double fma_peak_gflops(int threads);

// Read bandwidth over `bytes` bytes at `data` with `threads` threads, in GB/s
// (1e9 bytes); the best of a few sweeps.
double read_bandwidth_gbs(const void* data, size_t bytes, int threads);

}  // namespace bench
