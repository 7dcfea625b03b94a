// Cost of the true-peak detector and of one whole group chain per 10 ms block (480 stereo frames
// at 48 kHz): channel map, band-pass, loudness meter, peak detector and bar ballistics, as the
// engine runs them per group, against libebur128 on the same blocks (live reads and unread).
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

#include <cstdio>
#include <map>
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

void BM_GroupChain(benchmark::State &state) {
    brenvik::ChannelMap map(1, 2, -3.0, 2);
    auto bandpass = brenvik::dsp::make_bandpass(fs, "mid", 0.0, 0.0);
    brenvik::dsp::LoudnessMeter meter(fs);
    meter.start();
    brenvik::dsp::PeakDetector peaks(fs);
    brenvik::Ballistics bars;
    std::vector<double> stereo(frames * 2), filtered(frames * 2);
    std::size_t b = 0;
    for (auto _ : state) {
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
    set_realtime(state);
}
BENCHMARK(BM_GroupChain);

#ifdef HAVE_EBUR128
void run_ebur128(benchmark::State &state, bool read) {
    ebur128_state *st = ebur128_init(2, 48000,
                                     EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I |
                                         EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    std::size_t b = 0;
    double m = 0, s = 0;
    for (auto _ : state) {
        ebur128_add_frames_double(st, block_at(b).data, frames);
        if (read) {
            ebur128_loudness_momentary(st, &m);
            ebur128_loudness_shortterm(st, &s);
            benchmark::DoNotOptimize(m);
            benchmark::DoNotOptimize(s);
        }
        if (++b == blocks)
            b = 0;
    }
    ebur128_destroy(&st);
    set_realtime(state);
}
void BM_Ebur128Live(benchmark::State &state) {
    run_ebur128(state, true);
}
void BM_Ebur128Unread(benchmark::State &state) {
    run_ebur128(state, false);
}
BENCHMARK(BM_Ebur128Live);
BENCHMARK(BM_Ebur128Unread);
#endif

// Keeps each run's time per block so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> per_block;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                per_block[r.benchmark_name()] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto &t = reporter.per_block;
    const auto chain = t.find("BM_GroupChain");
    if (chain == t.end())
        return 0;
    const double block_s = static_cast<double>(frames) / fs;
    std::printf("\ngroup chain: %.1f us per block, %.0fx real time per stereo group\n",
                chain->second * 1e6, block_s / chain->second);
    for (const char *other : {"BM_Ebur128Live", "BM_Ebur128Unread"}) {
        const auto it = t.find(other);
        if (it != t.end())
            std::printf("group chain vs %s: %.2fx faster\n", other + 3, it->second / chain->second);
    }
    return 0;
}
