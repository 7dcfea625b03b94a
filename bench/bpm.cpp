// Cost of the tempo detector at 48 kHz: one 480-sample block (band filters, levels, onset), the
// same with the estimate every 50th block folded in, as the engine runs it, and one estimate
// (smoothing, 600-lag autocorrelation, 2701 comb scores, phase search).
#include "bench_support.h"
#include "brenvik/bpm/detect.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double FS = 48000.0;
constexpr std::size_t FRAMES = 480;
constexpr std::size_t BLOCKS = 600;

// Six seconds of a 120 BPM kick over noise, so the onsets and the estimate have work to do.
std::vector<double> kicks() {
    std::vector<double> out(BLOCKS * FRAMES);
    unsigned seed = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double since = std::fmod(static_cast<double>(i) / FS, 0.5);
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
        out[i] =
            0.8 * std::exp(-since * 12.0) * std::sin(2.0 * std::numbers::pi * 60.0 * since) + noise;
    }
    return out;
}

void BM_BpmProcessBlock(benchmark::State &state) {
    const std::vector<double> audio = kicks();
    brenvik::bpm::BpmDetector d(FS);
    std::size_t b = 0;
    double now = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.process(audio.data() + b * FRAMES, FRAMES, now += 0.01));
        // Stay below a full window so that no estimate runs.
        if (++b == BLOCKS - 1) {
            state.PauseTiming();
            d.reset();
            b = 0;
            state.ResumeTiming();
        }
    }
    brenvik::bench::set_realtime(state, static_cast<double>(FRAMES) / FS);
}
BENCHMARK(BM_BpmProcessBlock);

void BM_BpmProcessWithEstimates(benchmark::State &state) {
    const std::vector<double> audio = kicks();
    brenvik::bpm::BpmDetector d(FS);
    for (std::size_t b = 0; b < BLOCKS; ++b)
        d.process(audio.data() + b * FRAMES, FRAMES, 0.0);
    std::size_t b = 0;
    double now = 6.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.process(audio.data() + b * FRAMES, FRAMES, now += 0.01));
        if (++b == BLOCKS)
            b = 0;
    }
    brenvik::bench::set_realtime(state, static_cast<double>(FRAMES) / FS);
}
BENCHMARK(BM_BpmProcessWithEstimates);

void BM_BpmEstimate(benchmark::State &state) {
    const std::vector<double> audio = kicks();
    brenvik::bpm::BpmDetector d(FS);
    for (std::size_t b = 0; b < BLOCKS; ++b)
        d.process(audio.data() + b * FRAMES, FRAMES, 0.0);
    for (auto _ : state) {
        d._estimate(6.0);
        benchmark::DoNotOptimize(d.estimate());
    }
}
BENCHMARK(BM_BpmEstimate)->Unit(benchmark::kMicrosecond);

} // namespace
