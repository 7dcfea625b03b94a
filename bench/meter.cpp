// Cost of one loudness-meter block: 480 stereo frames at 48 kHz, K-weighting, windows and the
// histogram updates every tenth and hundredth block, as the engine drives it per group.
#include "brenvik/dsp/meter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

void BM_LoudnessMeterProcess(benchmark::State &state) {
    constexpr double fs = 48000.0;
    brenvik::dsp::LoudnessMeter meter(fs);
    meter.start();
    const std::size_t frames = meter.block_len();
    // One second of programme-like material, cycled, so every path of the schedule is taken.
    const std::size_t blocks = 100;
    std::vector<double> audio(blocks * frames * 2);
    for (std::size_t n = 0; n < blocks * frames; ++n) {
        const double t = static_cast<double>(n) / fs;
        const double env = 0.2 + 0.15 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        audio[2 * n] = env * std::sin(2.0 * std::numbers::pi * 997.0 * t);
        audio[2 * n + 1] = env * std::sin(2.0 * std::numbers::pi * 211.0 * t + 0.3);
    }
    std::size_t b = 0;
    for (auto _ : state) {
        meter.process(brenvik::BlockView{audio.data() + b * frames * 2, frames, 2});
        benchmark::DoNotOptimize(meter.momentary());
        if (++b == blocks)
            b = 0;
    }
    // Each iteration is 10 ms of audio: the rate is audio seconds per wall second.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                          static_cast<double>(frames) / fs,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessMeterProcess);

} // namespace
