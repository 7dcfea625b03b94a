// Cost of rendering one 10 ms test-signal block per kind, and of the pink-noise source alone.
// A block has 10 ms of real time; "x_realtime_cpu" says how many blocks one CPU second renders.
#include "bench_support.h"
#include "brenvik/capture/audio_input.h"

#include <benchmark/benchmark.h>

namespace {

void BM_TestSignalBlock(benchmark::State &state) {
    const auto kind = std::string(brenvik::TEST_SIGNAL_KINDS[state.range(0)]);
    brenvik::TestSignalInput src([](const brenvik::BlockView &) {}, {.kind = kind, .seed = 1});
    for (auto _ : state) {
        auto block = src.next_block();
        benchmark::DoNotOptimize(block.data);
    }
    state.SetLabel(kind);
    brenvik::bench::set_realtime(state, 0.01);
}
BENCHMARK(BM_TestSignalBlock)->DenseRange(0, 4);

void BM_PinkNoiseTake480(benchmark::State &state) {
    brenvik::PinkNoise noise(0.1, 1);
    std::vector<double> out(480);
    for (auto _ : state) {
        noise.take(std::span<double>(out));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PinkNoiseTake480);

} // namespace
