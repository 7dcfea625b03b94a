// Cost of one MIDI service batch as the worker runs it: CC events of 8 controllers on one device
// through pump, against 32 mappings (8 of them match: one per controller, each on its own group
// gain) on a real engine with 8 active groups. The argument is the batch size: 10 events, as live
// fader moves arrive in one wake-up of the worker, and 1000, a burst. Beside it, the two parts it
// is made of: a bare matching loop of the same shape (1000 events x 32 mappings, with the string
// compares) and one Engine::set_live. "hot" runs batches back to back (caches warm, which live
// batches never are); "paced" leaves 10 ms of idle between them, as live, over 3 000 batches of
// 10 (200 of 1000). Per-batch percentiles beside the mean; the per-event figures are the batch
// figures divided by the batch size. Reports only.
#include "bench_support.h"

#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace brenvik;
using namespace brenvik::midi;

constexpr int EVENTS = 1000; // of the bare matching loop
constexpr int CONTROLLERS = 8;
constexpr int CHANNELS = 4; // mappings on channels 1..4; the events come on channel 1

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    for (int ch = 1; ch <= CHANNELS; ++ch) {
        for (int c = 0; c < CONTROLLERS; ++c) {
            Mapping m;
            m.port = "Pad";
            m.kind = EventKind::cc;
            m.channel = ch;
            m.number = 20 + c;
            m.target = *validate_target(Json{{"type", "group_gain"}, {"group", c + 1}});
            m.min = -20.0;
            m.max = 20.0;
            out.push_back(m);
        }
    }
    return out;
}

// A fader sweep of all 8 controllers, interleaved, n events in all.
std::vector<MidiEvent> events(int n = EVENTS) {
    std::vector<MidiEvent> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out.emplace_back(EventKind::cc, 1, 20 + i % CONTROLLERS, (i / CONTROLLERS) % 128, "Pad",
                         1000.0 + i * 0.001);
    return out;
}

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<MidiStore> store;
    std::unique_ptr<Ports> ports;
    std::unique_ptr<MidiService> service;
    std::vector<MidiEvent> batch;

    explicit Fixture(int batch_size) : batch(events(batch_size)) {
        char tmpl[] = "/tmp/bench_midi_service_XXXXXX";
        dir = ::mkdtemp(tmpl);
        Settings s = Settings::defaults();
        s.input.group_count = 8;
        s.input.device_name = "Bench In";
        engine = std::make_unique<Engine>(
            s, [](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                return std::make_unique<FakeAudioInput>(std::move(h), 48000, 16, std::move(c));
            });
        engine->open_audio();
        store = std::make_unique<MidiStore>(dir);
        ports = std::make_unique<Ports>(std::make_shared<FakeBackend>(), "linux");
        AppOps ops;
        ops.load_preset = [](const std::string &) {};
        ops.save_state = [] {};
        ops.calibrate = [](int) {};
        service = std::make_unique<MidiService>(*engine, *store, *ports, std::move(ops),
                                                [] { return std::vector<std::string>{}; });
        // Loaded from the store, as a user's "midi.json" would hold them.
        MidiConfig cfg;
        for (const Mapping &m : mappings())
            cfg.mappings.push_back(std::make_shared<Mapping>(m));
        store->save(cfg);
        service->load();
    }
    ~Fixture() {
        service.reset();
        ports.reset();
        std::filesystem::remove_all(dir);
    }
    double one_batch() {
        for (const MidiEvent &ev : batch)
            service->enqueue(ev);
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(service->pump());
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

void report(benchmark::State &state, const bench::Samples &us, int batch_size) {
    us.report(state, "batch_");
    const double n = batch_size;
    state.counters["event_mean_us"] = us.mean() / n;
    state.counters["event_p50_us"] = us.percentile(50.0) / n;
    state.counters["event_p99_us"] = us.percentile(99.0) / n;
    state.counters["events_per_batch"] = n;
    state.counters["batches"] = static_cast<double>(us.size());
}

void BM_PumpBatchHot(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Fixture f(n);
    bench::Samples us(1 << 20);
    for (auto _ : state) {
        const double s = f.one_batch();
        state.SetIterationTime(s);
        us.add(s * 1e6);
    }
    report(state, us, n);
}
BENCHMARK(BM_PumpBatchHot)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_PumpBatchPaced(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Fixture f(n);
    bench::Samples us(4000);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double s = f.one_batch();
        state.SetIterationTime(s);
        us.add(s * 1e6);
    }
    report(state, us, n);
}
BENCHMARK(BM_PumpBatchPaced)
    ->Arg(10)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_PumpBatchPaced)
    ->Arg(1000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// The matching alone: every event against every mapping, as a batch walks the list.
void BM_BareMatchLoop(benchmark::State &state) {
    std::vector<std::shared_ptr<Mapping>> list;
    for (const Mapping &m : mappings())
        list.push_back(std::make_shared<Mapping>(m));
    const std::vector<MidiEvent> batch = events();
    for (auto _ : state) {
        int matched = 0;
        for (const MidiEvent &ev : batch)
            for (const auto &m : list)
                matched += m->matches(ev);
        benchmark::DoNotOptimize(matched);
    }
    state.counters["events"] = EVENTS;
}
BENCHMARK(BM_BareMatchLoop)->Unit(benchmark::kMicrosecond);

void BM_EngineSetLive(benchmark::State &state) {
    Fixture f(1);
    double v = -10.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.engine->set_live("group_gain:3", Json(v)));
        v = v > 10.0 ? -10.0 : v + 0.25;
    }
}
BENCHMARK(BM_EngineSetLive)->Unit(benchmark::kMicrosecond);

} // namespace
