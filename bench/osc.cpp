// Cost of one OSC send tick as the sender thread runs it: 16 send-all destinations at rate 60 with
// 64 routes each and 8 active groups. "moving": every level and beat phase changes each tick
// (about 3,000 messages); "quiet": a constant frame, so only the refresh share goes out. Each
// message is encoded; the socket call is a counting seam (the real sockets are bench/osc_live.cpp,
// the headline). Per-tick percentiles beside the mean; "paced" ticks at 60 Hz with idle time
// between, as the thread does, "hot" back to back. Goals: moving under 1 ms, quiet under 100 us.
#include "brenvik/osc/output.h"
#include "brenvik/osc/wire.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace {

using namespace brenvik;
using namespace brenvik::osc;

struct Counts {
    long long messages = 0;
    long long bytes = 0;
};

// Encodes every message exactly as the UDP client does and counts it instead of sending.
class CountingClient final : public OscClient {
public:
    explicit CountingClient(Counts &c) : _c(c) {}
    void send_batch(std::span<const OutMessage> msgs, std::size_t &sent) override {
        sent = 0;
        for (const OutMessage &m : msgs) {
            encode_message(_buf, *m.address, *m.value);
            benchmark::DoNotOptimize(_buf.data());
            ++_c.messages;
            _c.bytes += static_cast<long long>(_buf.size());
            ++sent;
        }
    }
    void close() override {}

private:
    Counts &_c;
    std::vector<char> _buf;
};

FrameValues frame(long long k, bool moving) {
    FrameValues fv;
    fv.running = true;
    fv.status = "running";
    const double d = moving ? 0.01 * static_cast<double>(k % 1000) : 0.0;
    for (int g = 1; g <= MAX_GROUPS; ++g) {
        GroupValues v;
        v.name = "Group " + std::to_string(g);
        v.m = -20.0 - g + d;
        v.s = -21.0 - g + d;
        v.i = -23.0 - g + d;
        v.lra = 5.0 + d;
        v.tp = -3.0 + d;
        v.tpmax = -1.0 + d;
        for (std::size_t b = 0; b < v.bars.size(); ++b)
            v.bars[b] = 0.1 * static_cast<double>(b) + d / 20.0;
        fv.groups.push_back(v);
    }
    fv.elapsed = 100.0 + static_cast<double>(moving ? k : 0) / 60.0;
    const double phase = moving ? std::fmod(static_cast<double>(k) / 30.0, 1.0) : 0.25;
    fv.beat = {{"bpm", 120.0},          {"beats_per_bar", 4},     {"beat", 1},
               {"beat_phase", phase},   {"beat_tri", phase},      {"beat_sine", phase},
               {"beat_hit", 1 - phase}, {"beat_square", 1},       {"beat_count", 2},
               {"downbeat", 0},         {"bar_phase", phase / 4}, {"half_phase", phase / 2},
               {"double_phase", phase}, {"bpm_detected", 120.0},  {"bpm_confidence", 0.9}};
    for (std::size_t s = 0; s < fv.midi.size(); ++s)
        fv.midi[s] = moving ? std::fmod(phase + 0.01 * static_cast<double>(s), 1.0) : 0.5;
    return fv;
}

OscConfig full_config() {
    static const char *keys[] = {"m", "s", "i", "tp", "mbar", "sbar", "pkbar", "pk_l"};
    OscConfig cfg;
    for (int n = 0; n < 16; ++n) {
        Destination d;
        d.id = "d" + std::to_string(n);
        d.host = "127.0.0.1";
        d.port = 9000 + n;
        d.enabled = true;
        d.rate = 60;
        d.send_all = true;
        d.prefix = "/quorvel" + std::to_string(n);
        for (int r = 0; r < 64; ++r) {
            Route route;
            route.key = "g" + std::to_string(r / 8 + 1) + "_" + keys[r % 8];
            route.address = "/route/" + std::to_string(n) + "/" + std::to_string(r);
            route.type = r % 4 == 0 ? "int" : "float";
            route.out_max = r % 4 == 0 ? 127.0 : 1.0;
            d.routes.push_back(route);
        }
        cfg.destinations.push_back(d);
    }
    return cfg;
}

struct Sender {
    std::atomic<long long> k{0};
    bool moving = true;
    double now = 1000.0;
    std::unique_ptr<OscOutput> out;

    Sender(bool moving_frames, ClientFactory factory) : moving(moving_frames) {
        EngineLink link{[this] { return std::pair<FrameValues, double>(frame(k, moving), -23.0); },
                        [] { return MAX_GROUPS; }};
        out = std::make_unique<OscOutput>(
            std::move(link), full_config(), [this] { return now; },
            [this] {
                // The time text moves with the frames; a quiet frame keeps it.
                return moving ? "12:00:" + std::to_string(10 + k % 50) + ".000"
                              : std::string("12:00:00.000");
            },
            std::move(factory));
    }
    // One tick; every tick is a due slot of rate 60.
    void tick() {
        ++k;
        now += 0.02;
        out->tick(now);
    }
};

void report(benchmark::State &st, std::vector<double> &us, const Counts &c, long long ticks) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    st.counters["p50_us"] = pct(0.5);
    st.counters["p99_us"] = pct(0.99);
    st.counters["max_us"] = us.back();
    st.counters["msgs_per_tick"] = static_cast<double>(c.messages) / static_cast<double>(ticks);
    st.counters["bytes_per_tick"] = static_cast<double>(c.bytes) / static_cast<double>(ticks);
    // Share of the 1/60 s period the tick takes, from the mean.
    double sum = 0.0;
    for (double u : us)
        sum += u;
    st.counters["period_pct"] = sum / static_cast<double>(us.size()) / (1e6 / 60.0) * 100.0;
}

void run(benchmark::State &st, bool moving, bool paced) {
    Counts counts;
    Sender s(moving, [&counts](const std::string &, int) -> std::unique_ptr<OscClient> {
        return std::make_unique<CountingClient>(counts);
    });
    for (int i = 0; i < 3; ++i)
        s.tick(); // first ticks send everything
    counts = {};
    std::vector<double> us;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : st) {
        if (paced) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        const auto t0 = std::chrono::steady_clock::now();
        s.tick();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        us.push_back(secs * 1e6);
        if (paced)
            st.SetIterationTime(secs);
    }
    report(st, us, counts, static_cast<long long>(us.size()));
}

void BM_TickMovingHot(benchmark::State &st) {
    run(st, true, false);
}
BENCHMARK(BM_TickMovingHot)->Unit(benchmark::kMicrosecond);

void BM_TickMovingPaced(benchmark::State &st) {
    run(st, true, true);
}
BENCHMARK(BM_TickMovingPaced)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(240);

void BM_TickQuietHot(benchmark::State &st) {
    run(st, false, false);
}
BENCHMARK(BM_TickQuietHot)->Unit(benchmark::kMicrosecond);

void BM_TickQuietPaced(benchmark::State &st) {
    run(st, false, true);
}
BENCHMARK(BM_TickQuietPaced)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(240);

void BM_EncodeMessage(benchmark::State &st) {
    std::vector<char> buf;
    const std::string address = "/quorvel/g3/mbar";
    double x = 0.0;
    for (auto _ : st) {
        x += 0.001;
        encode_message(buf, address, OscValue(x));
        benchmark::DoNotOptimize(buf.data());
    }
    st.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_EncodeMessage)->Unit(benchmark::kNanosecond);

} // namespace
