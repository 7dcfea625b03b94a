#pragma once
// Pieces the benchmark programs share: programme-like stereo material and the real-time counter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace brenvik::bench {

// Interleaved stereo: a 997 Hz and a 211 Hz tone under a slow 0.7 Hz swell, so the meter's
// gating and every step of its schedule have work to do.
inline std::vector<double> programme(std::size_t frames, double fs) {
    std::vector<double> a(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / fs;
        const double env = 0.2 + 0.15 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        a[2 * n] = env * std::sin(2.0 * std::numbers::pi * 997.0 * t);
        a[2 * n + 1] = env * std::sin(2.0 * std::numbers::pi * 211.0 * t + 0.3);
    }
    return a;
}

// "x_realtime": audio seconds handled per wall second, each iteration being `seconds` of audio.
inline void set_realtime(benchmark::State &state, double seconds) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}

} // namespace brenvik::bench
