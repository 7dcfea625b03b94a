// Cost of the MIDI service's periodic device refresh (every 2 s) over JACK: one Ports::refresh
// over the JACK MIDI input with two controller ports listed and open, on a JACK dummy server the
// benchmark starts under its own name; and the same refresh while no server runs (the listing
// then tries to reach one and lists nothing). "hot" runs refreshes back to back, "paced" leaves
// 100 ms between them. Per-refresh wall percentiles beside the mean, the calling thread's CPU
// time per refresh, and "core_share_pct": that CPU time per 2 s period, as a share of one core.
// Goal: under 0.1 %. Reports only; skipped when jackd cannot start.
#include "../tests/support/jack_server.h"
#include "bench_support.h"

#include "brenvik/capture/quiet_audio.h"
#include "brenvik/midi/ports.h"

#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace brenvik;
using namespace brenvik::midi;

constexpr double PERIOD_S = 2.0;

// jackd on the dummy driver under a name of its own, with two controller ports.
struct Server {
    test::JackServer jack{"bench"};
    std::vector<jack_client_t *> sources;

    bool start() {
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        std::string why;
        if (!jack.start(why))
            return false;
        for (int i = 0; i < 200 && sources.size() < 2; ++i) {
            jack_status_t st{};
            jack_client_t *c = jack_client_open(
                ("Pad " + std::to_string(sources.size() + 2)).c_str(), JackNoStartServer, &st);
            if (!c) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            jack_port_register(c, "1", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
            jack_activate(c);
            sources.push_back(c);
        }
        return sources.size() == 2;
    }
    ~Server() {
        for (auto *c : sources)
            jack_client_close(c);
    }
};

void run(benchmark::State &state, bool paced, bool with_server) {
    quiet_audio_libraries();
    std::unique_ptr<Server> server;
    if (with_server) {
        server = std::make_unique<Server>();
        if (!server->start()) {
            state.SkipWithError("jackd cannot start");
            return;
        }
    } else {
        setenv("JACK_DEFAULT_SERVER", "brenvik-bench-no-server", 1);
    }
    auto ports = std::make_unique<Ports>(std::make_shared<JackMidiBackend>());
    const auto first = ports->refresh({});
    if (with_server && (first.size() != 2 || first[0].status != DeviceStatus::open)) {
        state.SkipWithError("the two ports did not open");
        return;
    }
    bench::Samples us(10000);
    double cpu = 0.0;
    for (auto _ : state) {
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double c0 = bench::thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ports->refresh({}));
        const auto t1 = std::chrono::steady_clock::now();
        cpu += bench::thread_cpu_seconds() - c0;
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        us.add(s * 1e6);
    }
    us.report(state, "refresh_");
    const double cpu_per = cpu / static_cast<double>(state.iterations());
    state.counters["refresh_cpu_us"] = cpu_per * 1e6;
    state.counters["core_share_pct"] = cpu_per / PERIOD_S * 100.0;
    ports.reset();
}

void BM_JackRefreshHot(benchmark::State &state) {
    run(state, false, true);
}
BENCHMARK(BM_JackRefreshHot)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

void BM_JackRefreshPaced(benchmark::State &state) {
    run(state, true, true);
}
BENCHMARK(BM_JackRefreshPaced)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

void BM_JackRefreshNoServerPaced(benchmark::State &state) {
    run(state, true, false);
}
BENCHMARK(BM_JackRefreshNoServerPaced)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(50);

} // namespace
