// Cost of one loudness-meter block: 480 stereo frames at 48 kHz, K-weighting, windows and the
// histogram updates every tenth and hundredth block, as the engine drives it per group.
#include "brenvik/dsp/meter.h"
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_LoudnessMeterProcess(benchmark::State &state) {
    constexpr double fs = 48000.0;
    brenvik::dsp::LoudnessMeter meter(fs);
    meter.start();
    const std::size_t frames = meter.block_len();
    // One second of programme-like material, cycled, so every path of the schedule is taken.
    const std::size_t blocks = 100;
    const std::vector<double> audio = brenvik::bench::programme(blocks * frames, fs);
    std::size_t b = 0;
    for (auto _ : state) {
        meter.process(brenvik::BlockView{audio.data() + b * frames * 2, frames, 2});
        benchmark::DoNotOptimize(meter.momentary());
        if (++b == blocks)
            b = 0;
    }
    // Each iteration is 10 ms of audio: the rate is audio seconds per CPU second.
    brenvik::bench::set_realtime(state, static_cast<double>(frames) / fs);
}
BENCHMARK(BM_LoudnessMeterProcess);

} // namespace
