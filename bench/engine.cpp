// Cost of one 10 ms block through the engine with eight active groups at 48 kHz, and of one
// snapshot with its compact JSON text (what every event of the page's stream costs).
#include "brenvik/engine/engine.h"
#include "bench_support.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/base/json.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace brenvik;

struct Bench {
    FakeAudioInput *source = nullptr;
    std::unique_ptr<Engine> engine;
    std::vector<double> block;

    Bench() {
        Settings s = Settings::defaults();
        s.input.device_name = "Desk";
        s.input.group_count = MAX_GROUPS;
        s.meter.auto_start = true;
        s.bpm.auto_ = true;
        for (int g = 0; g < MAX_GROUPS; ++g)
            s.groups[static_cast<std::size_t>(g)].band = g % 2 ? "mid" : "full";
        engine = std::make_unique<Engine>(
            s,
            [this](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                auto f = std::make_unique<FakeAudioInput>(std::move(h), 48000, 16, std::move(c));
                source = f.get();
                return f;
            },
            [] { return std::vector<DeviceInfo>{}; });
        engine->open_audio();
        block.resize(480 * 16);
        for (std::size_t i = 0; i < 480; ++i)
            for (std::size_t c = 0; c < 16; ++c)
                block[i * 16 + c] = 0.1 * std::sin(2.0 * std::numbers::pi * 997.0 *
                                                       static_cast<double>(i) / 48000.0 +
                                                   static_cast<double>(c));
        for (int i = 0; i < 700; ++i) // past the detector's first window
            source->feed(block.data(), 480, 16);
    }
};

void BM_OnBlockEightGroups(benchmark::State &state) {
    Bench b;
    for (auto _ : state)
        b.source->feed(b.block.data(), 480, 16);
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // One block is 10 ms of audio: the inverse of the time per block in units of 10 ms.
    brenvik::bench::set_realtime(state, 0.01);
}
BENCHMARK(BM_OnBlockEightGroups)->Unit(benchmark::kMicrosecond);

void BM_SnapshotCompactJson(benchmark::State &state) {
    Bench b;
    for (auto _ : state) {
        std::string text = dump_reply_json(b.engine->snapshot());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SnapshotCompactJson)->Unit(benchmark::kMicrosecond);

void BM_FrameCompactJson(benchmark::State &state) {
    Bench b;
    long long seq = 0;
    for (auto _ : state) {
        std::string text = dump_compact_json(to_nested(b.engine->frame(++seq, "12:00:00.000")));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FrameCompactJson)->Unit(benchmark::kMicrosecond);

} // namespace
