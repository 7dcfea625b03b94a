// Cost of one 10 ms block through the engine with eight active groups at 48 kHz, every group
// band-passed and the tempo detector on: hot (blocks back to back) and paced (the test-signal
// source delivering one block per 10 ms on the real clock, as live). Per-block mean, 99th
// percentile and maximum; "est_" figures are the blocks that ran the tempo estimate (one in 50),
// split off only where a tempo is found. Also one snapshot and the flat payload tree of
// Engine::frame with their JSON text (the DataLinq frame is measured in bench_datalinq).
#include "brenvik/engine/engine.h"
#include "bench_support.h"
#include "brenvik/base/json.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/capture/audio_input.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace brenvik;
using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Eight stereo groups on channels 1 and 2, each through a band-pass, tempo detection on.
Settings eight_band_passed() {
    Settings s = Settings::defaults();
    s.input.device_name = "Bench";
    s.input.group_count = MAX_GROUPS;
    s.meter.auto_start = true;
    s.bpm.auto_ = true;
    constexpr const char *bands[] = {"low", "mid", "high"};
    for (int g = 0; g < MAX_GROUPS; ++g) {
        auto &gs = s.groups[static_cast<std::size_t>(g)];
        gs.left_ch = 1;
        gs.right_ch = 2;
        gs.band = bands[g % 3];
    }
    return s;
}

struct HotRig {
    FakeAudioInput *source = nullptr;
    std::unique_ptr<Engine> engine;
    std::vector<double> audio = bench::programme(48000 * 12, 48000.0);
    std::size_t at = 0;

    HotRig() {
        engine = std::make_unique<Engine>(
            eight_band_passed(),
            [this](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                auto f = std::make_unique<FakeAudioInput>(std::move(h), 48000, 2, std::move(c));
                source = f.get();
                return f;
            },
            [] { return std::vector<DeviceInfo>{}; });
        engine->open_audio();
        for (int i = 0; i < 700; ++i) // past the detector's first window
            feed();
    }
    void feed() {
        source->feed(audio.data() + at * 480 * 2, 480, 2);
        if (++at == audio.size() / (480 * 2))
            at = 0;
    }
};

void BM_EngineBlockHot(benchmark::State &state) {
    HotRig rig;
    bench::Samples all(1 << 22);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rig.feed();
        all.add(us_since(t0));
    }
    all.report(state);
    const auto [est, rest] = bench::split_by_phase(all, bpm::HOP_BLOCKS);
    est.report(state, "est_");
    rest.report(state, "plain_");
    // One block is 10 ms of audio.
    bench::set_realtime(state, 0.01);
}
BENCHMARK(BM_EngineBlockHot)->Unit(benchmark::kMicrosecond);

// The real test-signal source delivers blocks on its own thread; the engine's handler is timed
// around each call, in wall time and in the thread's CPU time, over 30 s (3 000 blocks). Argument
// 0: the default test signal (a steady sine, no tempo found, so no split by the estimate's phase).
// Argument 1: "kick" at 130 BPM, so that the detector finds a tempo and its estimate runs with the
// continuity boost; a beat every 46.2 blocks puts the loud blocks (which take the exact true-peak
// path) on every phase instead of hiding the estimate's.
void BM_EngineBlockPaced(benchmark::State &state) {
    const bool kick = state.range(0) == 1;
    const double seconds = 30.0;
    const std::size_t blocks = static_cast<std::size_t>(seconds * 100.0) + 200;
    bench::Samples wall(blocks), cpu(blocks);
    std::atomic<bool> recording{false};
    std::atomic<std::size_t> recorded{0};
    Settings s = eight_band_passed();
    Engine engine(
        s,
        [&](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
            BlockHandler timed = [&, h = std::move(h)](const BlockView &b) {
                const double c0 = bench::thread_cpu_seconds();
                const auto t0 = Clock::now();
                h(b);
                const double w = us_since(t0);
                const double cu = (bench::thread_cpu_seconds() - c0) * 1e6;
                if (recording.load() && wall.size() < blocks) {
                    wall.add(w);
                    cpu.add(cu);
                    ++recorded;
                }
            };
            TestSignalOptions o;
            if (kick) {
                o.kind = "kick";
                o.kick_bpm = 130.0;
            }
            o.seed = 1;
            return std::make_unique<TestSignalInput>(std::move(timed), o, std::move(c));
        },
        [] { return std::vector<DeviceInfo>{}; });
    for (auto _ : state) {
        engine.open_audio();
        // Past the detector's first window, then measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(7000));
        recording = true;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        recording = false;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        engine.close_audio();
    }
    wall.report(state);
    cpu.report(state, "cpu_");
    if (kick) {
        const auto [est, rest] = bench::split_by_phase(wall, bpm::HOP_BLOCKS);
        est.report(state, "est_");
        rest.report(state, "plain_");
    }
    state.counters["blocks"] = static_cast<double>(recorded.load());
    state.SetLabel(kick ? "kick 130 BPM" : "sine");
}
BENCHMARK(BM_EngineBlockPaced)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SnapshotCompactJson(benchmark::State &state) {
    HotRig rig;
    for (auto _ : state) {
        std::string text = dump_reply_json(rig.engine->snapshot());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SnapshotCompactJson)->Unit(benchmark::kMicrosecond);

// Engine::frame's flat payload tree, nested and written as compact text: the path of the
// frame provider's tree form, which the DataLinq sender does not take (it writes frame_text).
void BM_FrameTreeCompactJson(benchmark::State &state) {
    HotRig rig;
    long long seq = 0;
    for (auto _ : state) {
        std::string text = dump_compact_json(to_nested(rig.engine->frame(++seq, "12:00:00.000")));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FrameTreeCompactJson)->Unit(benchmark::kMicrosecond);

} // namespace
