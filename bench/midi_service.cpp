// Cost of one MIDI service batch as the worker runs it: 1000 CC events of 8 controllers on one
// device through pump, against 32 mappings (8 of them match: one per controller, each on its own
// group gain) on a real engine with 8 active groups. Beside it, the two parts it is made of: a
// bare matching loop of the same shape (1000 events x 32 mappings, with the string compares) and
// one Engine::set_live. "hot" runs batches back to back, "paced" leaves 10 ms of idle between
// them, as a fader burst arrives. Per-batch percentiles beside the mean; per-event cost is the
// batch time / 1000. Goal: under 1 ms per batch on one core. Reports only.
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

constexpr int EVENTS = 1000;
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

// A fader sweep of all 8 controllers, interleaved, 125 values each.
std::vector<MidiEvent> events() {
    std::vector<MidiEvent> out;
    out.reserve(EVENTS);
    for (int i = 0; i < EVENTS; ++i)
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
    std::vector<MidiEvent> batch = events();

    Fixture() {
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

void report(benchmark::State &state, const bench::Samples &us) {
    us.report(state, "batch_");
    state.counters["event_mean_us"] = us.mean() / EVENTS;
    state.counters["events"] = EVENTS;
}

void BM_PumpBatchHot(benchmark::State &state) {
    Fixture f;
    bench::Samples us(100000);
    for (auto _ : state) {
        const double s = f.one_batch();
        state.SetIterationTime(s);
        us.add(s * 1e6);
    }
    report(state, us);
}
BENCHMARK(BM_PumpBatchHot)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_PumpBatchPaced(benchmark::State &state) {
    Fixture f;
    bench::Samples us(1000);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double s = f.one_batch();
        state.SetIterationTime(s);
        us.add(s * 1e6);
    }
    report(state, us);
}
BENCHMARK(BM_PumpBatchPaced)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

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
    Fixture f;
    double v = -10.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.engine->set_live("group_gain:3", Json(v)));
        v = v > 10.0 ? -10.0 : v + 0.25;
    }
}
BENCHMARK(BM_EngineSetLive)->Unit(benchmark::kMicrosecond);

} // namespace
