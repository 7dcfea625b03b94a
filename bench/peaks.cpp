// Cost of the true-peak detector and of one whole group chain per 10 ms block (480 stereo frames
// at 48 kHz): channel map, band-pass, loudness meter, peak detector and bar ballistics, as the
// engine runs them per group, against libebur128 on the same blocks (live reads and unread); the
// "x faster" lines come from interleaved rounds run after the table.
#include "bench_support.h"
#include "brenvik/dsp/ballistics.h"
#include "brenvik/dsp/bandpass.h"
#include "brenvik/dsp/channel_map.h"
#include "brenvik/dsp/meter.h"
#include "brenvik/dsp/truepeak.h"

#include <benchmark/benchmark.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double fs = 48000.0;
constexpr std::size_t frames = 480;
constexpr std::size_t blocks = 100; // one second, cycled

const std::vector<double> &programme() {
    static const std::vector<double> audio = brenvik::bench::programme(blocks * frames, fs);
    return audio;
}

brenvik::BlockView block_at(std::size_t b) {
    return {programme().data() + b * frames * 2, frames, 2};
}

void set_realtime(benchmark::State &state) {
    brenvik::bench::set_realtime(state, static_cast<double>(frames) / fs);
}

void BM_PeakDetectorProcess(benchmark::State &state) {
    brenvik::dsp::PeakDetector peaks(fs);
    std::size_t b = 0;
    for (auto _ : state) {
        peaks.process(block_at(b));
        benchmark::DoNotOptimize(peaks.true_peak_dbtp());
        if (++b == blocks)
            b = 0;
    }
    set_realtime(state);
}
BENCHMARK(BM_PeakDetectorProcess);

// One group's chain as the engine runs it per block.
struct GroupChainRun {
    brenvik::ChannelMap map{1, 2, -3.0, 2};
    std::optional<brenvik::dsp::BandPass> bandpass =
        brenvik::dsp::make_bandpass(fs, "mid", 0.0, 0.0);
    brenvik::dsp::LoudnessMeter meter{fs};
    brenvik::dsp::PeakDetector peaks{fs};
    brenvik::Ballistics bars;
    std::vector<double> stereo = std::vector<double>(frames * 2);
    std::vector<double> filtered = std::vector<double>(frames * 2);
    std::size_t b = 0;

    GroupChainRun() { meter.start(); }
    void block() {
        map.extract(block_at(b), stereo.data());
        const brenvik::BlockView pair{stereo.data(), frames, 2};
        bandpass->process(pair, filtered.data());
        const brenvik::BlockView band{filtered.data(), frames, 2};
        meter.process(band);
        peaks.process(band);
        const auto &sp = peaks.sample_peak_dbfs();
        auto v = bars.update(0.01, meter.momentary(), meter.short_term(), sp[0], sp[1]);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(peaks.true_peak_dbtp());
        if (++b == blocks)
            b = 0;
    }
};

void BM_GroupChain(benchmark::State &state) {
    GroupChainRun run;
    for (auto _ : state)
        run.block();
    set_realtime(state);
}
BENCHMARK(BM_GroupChain);

#ifdef HAVE_EBUR128
struct Ebur128Run {
    bool read;
    ebur128_state *st = ebur128_init(2, 48000,
                                     EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I |
                                         EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    std::size_t b = 0;

    explicit Ebur128Run(bool read_) : read(read_) {}
    ~Ebur128Run() { ebur128_destroy(&st); }
    Ebur128Run(const Ebur128Run &) = delete;
    Ebur128Run &operator=(const Ebur128Run &) = delete;
    void block() {
        ebur128_add_frames_double(st, block_at(b).data, frames);
        if (read) {
            double m = 0, s = 0;
            ebur128_loudness_momentary(st, &m);
            ebur128_loudness_shortterm(st, &s);
            benchmark::DoNotOptimize(m);
            benchmark::DoNotOptimize(s);
        }
        if (++b == blocks)
            b = 0;
    }
};

void BM_Ebur128Live(benchmark::State &state) {
    Ebur128Run run(true);
    for (auto _ : state)
        run.block();
    set_realtime(state);
}
void BM_Ebur128Unread(benchmark::State &state) {
    Ebur128Run run(false);
    for (auto _ : state)
        run.block();
    set_realtime(state);
}
BENCHMARK(BM_Ebur128Live);
BENCHMARK(BM_Ebur128Unread);
#endif

// Seconds per block of `count` blocks of run, on the thread's CPU clock.
template <class Run> double cpu_per_block(Run &run, int count) {
    const double t0 = brenvik::bench::thread_cpu_seconds();
    for (int i = 0; i < count; ++i)
        run.block();
    return (brenvik::bench::thread_cpu_seconds() - t0) / count;
}

std::string min_median_max(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
    return buf;
}

} // namespace

// After the table: the chain against libebur128 in interleaved rounds (the order turns from round
// to round), so that both sides of each ratio ran under the same machine load. The ratios of the
// table's rows would divide runs made at different moments.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int rounds = 9;
    constexpr int per_round = 3000; // 30 s of audio per side and round
    const double block_s = static_cast<double>(frames) / fs;
    GroupChainRun chain;
    std::vector<double> chain_us, chain_rt;
#ifdef HAVE_EBUR128
    Ebur128Run live(true), unread(false);
    std::vector<double> vs_live, vs_unread;
#endif
    for (int r = 0; r < rounds; ++r) {
        double c = 0.0;
#ifdef HAVE_EBUR128
        double l = 0.0, u = 0.0;
        switch (r % 3) {
        case 0:
            c = cpu_per_block(chain, per_round);
            l = cpu_per_block(live, per_round);
            u = cpu_per_block(unread, per_round);
            break;
        case 1:
            l = cpu_per_block(live, per_round);
            u = cpu_per_block(unread, per_round);
            c = cpu_per_block(chain, per_round);
            break;
        default:
            u = cpu_per_block(unread, per_round);
            c = cpu_per_block(chain, per_round);
            l = cpu_per_block(live, per_round);
            break;
        }
        vs_live.push_back(l / c);
        vs_unread.push_back(u / c);
#else
        c = cpu_per_block(chain, per_round);
#endif
        chain_us.push_back(c * 1e6);
        chain_rt.push_back(block_s / c);
    }
    std::printf("\n%d interleaved rounds of %d blocks each, thread CPU time, min / median / max\n",
                rounds, per_round);
    std::printf("group chain: %s us per block, %s x real time per stereo group\n",
                min_median_max(chain_us).c_str(), min_median_max(chain_rt).c_str());
#ifdef HAVE_EBUR128
    std::printf("group chain vs Ebur128Live: %s x faster\n", min_median_max(vs_live).c_str());
    std::printf("group chain vs Ebur128Unread: %s x faster\n", min_median_max(vs_unread).c_str());
#endif
    return 0;
}
