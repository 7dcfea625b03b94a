// Cost of one frame's flat payload, its compact JSON text, and the nested text the DataLinq
// sender writes. What one DataLinq send costs as the sender runs it is in bench_datalinq.
#include "brenvik/model/payload.h"
#include "brenvik/base/json.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

// Makes one fixed frame, the same on each call, which the benchmarks below turn into payloads and
// text. Two of them build the payload inside the timed loop; the other three build it once
// beforehand, so their times leave that step out.
brenvik::FrameValues full_frame() {
    brenvik::FrameValues v;
    for (int n = 0; n < brenvik::MAX_GROUPS; ++n) {
        brenvik::GroupValues g;
        g.name = "Group " + std::to_string(n + 1);
        g.m = -20.123 - n;
        g.s = -21.456 - n;
        // The group with n == 7 gets minus infinity, so the input holds a non-finite level too;
        // the others step down by 1, such as -25.04 for n = 2.
        g.i = n == 7 ? -INFINITY : -23.04 - n;
        g.lra = 6.7;
        g.tp = -3.21;
        g.tpmax = -0.96;
        g.bars = {0.61234, 0.5923, 0.8711, 0.9012, 0.8711, 0.8533};
        // True for even n, so neighbouring groups differ in this flag.
        g.tpover = n % 2 == 0;
        v.groups.push_back(g);
    }
    v.running = true;
    v.elapsed = 3725.9;
    v.status = "ok";
    v.beat = {{"bpm", 128.0},           {"beats_per_bar", 4},    {"beat", 1},
              {"beat_phase", 0.12345},  {"beat_tri", 0.2469},    {"beat_sine", 0.1428},
              {"beat_hit", 0.7071},     {"beat_square", 1},      {"beat_count", 3},
              {"downbeat", 0},          {"bar_phase", 0.5308},   {"half_phase", 0.0617},
              {"double_phase", 0.2469}, {"bpm_detected", 127.9}, {"bpm_confidence", 0.842}};
    // Repeats 0.0 to 0.9 every ten slots: slot 13 gets about 0.3.
    for (std::size_t i = 0; i < v.midi.size(); ++i)
        v.midi[i] = 0.1 * static_cast<double>(i % 10);
    return v;
}

void BM_BuildPayload(benchmark::State &state) {
    const auto v = full_frame();
    for (auto _ : state)
        benchmark::DoNotOptimize(brenvik::build_payload(v, -24.0, "-\u221E", 1, "12:00:00.000"));
}
BENCHMARK(BM_BuildPayload);

void BM_BuildPayloadAndCompactText(benchmark::State &state) {
    const auto v = full_frame();
    long long seq = 0;
    for (auto _ : state) {
        // The number rises with each pass, from 1, so successive payloads are not built from
        // identical arguments.
        const auto p = brenvik::build_payload(v, -24.0, "-\u221E", ++seq, "12:00:00.000");
        benchmark::DoNotOptimize(brenvik::dump_compact_json(p));
    }
}
BENCHMARK(BM_BuildPayloadAndCompactText);

// to_nested runs inside the loop, so its cost counts together with the text's.
void BM_NestedCompactText(benchmark::State &state) {
    const auto p = brenvik::build_payload(full_frame(), -24.0, "-\u221E", 1, "12:00:00.000");
    for (auto _ : state)
        benchmark::DoNotOptimize(brenvik::dump_compact_json(brenvik::to_nested(p)));
}
BENCHMARK(BM_NestedCompactText);

} // namespace

namespace {
// Set against BM_BuildPayloadAndCompactText, this shows roughly what building adds.
void BM_CompactTextOnly(benchmark::State &state) {
    const auto p = brenvik::build_payload(full_frame(), -24.0, "-\u221E", 1, "12:00:00.000");
    for (auto _ : state)
        benchmark::DoNotOptimize(brenvik::dump_compact_json(p));
}
BENCHMARK(BM_CompactTextOnly);
} // namespace

namespace {
// Same payload as BM_CompactTextOnly, written by the JSON object's own dump() as a baseline for
// dump_compact_json.
void BM_LibraryDumpForComparison(benchmark::State &state) {
    const auto p = brenvik::build_payload(full_frame(), -24.0, "-\u221E", 1, "12:00:00.000");
    for (auto _ : state)
        benchmark::DoNotOptimize(p.dump());
}
BENCHMARK(BM_LibraryDumpForComparison);
} // namespace
