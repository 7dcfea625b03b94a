/*
 * Derives all beat outputs from one number, the grid position, which grows linearly from an anchor
 * that pairs a time with a beat count. A tempo change moves that anchor to the current moment,
 * while sync and shift rewrite it and leave the tempo alone. Computing the outputs changes no
 * state, so asking twice about the same moment gives the same result.
 */
#include "brenvik/bpm/clock.h"

#include "brenvik/base/error.h"

#include <cmath>
#include <numbers>
#include <string>

namespace brenvik::bpm {
namespace {

// Floored modulo on doubles: the result takes the divisor's sign; a zero remainder is +0.0.
double floored_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r == 0.0)
        return 0.0;
    // fmod keeps the sign of x, so positions before the anchor need one divisor added: -1 modulo 4
    // becomes 3, beat count 4.
    if ((r < 0.0) != (m < 0.0))
        r += m;
    return r;
}

void check_beats_per_bar(int n) {
    if (n < 1)
        throw ValueError("1 小節の拍数は 1 以上である必要があります: " + std::to_string(n));
}

} // namespace

BeatClock::BeatClock(double bpm, int beats_per_bar)
    : _bpm(clamp_bpm(bpm)), _beats_per_bar(beats_per_bar) {
    check_beats_per_bar(beats_per_bar);
}

double BeatClock::position(double now) const {
    return _anchor_beats + ((now - _anchor_time) * _bpm) / 60.0;
}

void BeatClock::set_bpm(double bpm, double now) {
    // Must come first, while the old tempo and anchor still hold. At 120 BPM from anchor 0, now =
    // 10 gives beat 20, and a change to 60 BPM carries on from there.
    _anchor_beats = position(now);
    _anchor_time = now;
    _bpm = clamp_bpm(bpm);
}

void BeatClock::set_beats_per_bar(int n) {
    check_beats_per_bar(n);
    _beats_per_bar = n;
}

void BeatClock::sync(double now) {
    _anchor_time = now;
    _anchor_beats = 0.0;
}

void BeatClock::shift(double beats) {
    _anchor_beats += beats;
}

BeatValues BeatClock::values(double now, double pulse_ms, double decay_ms) const {
    const double pos = position(now);
    const double index = std::floor(pos);
    const double phase = pos - index;
    const double since = (phase * 60.0) / _bpm;
    const int n = _beats_per_bar;
    // The count is worked out on doubles (fmod is exact), so a non-finite position never
    // reaches an integer conversion; it shows as the first beat.
    const double count_d = floored_mod(index, static_cast<double>(n)) + 1.0;
    const int count = std::isfinite(count_d) ? static_cast<int>(count_d) : 1;
    const double half_beat_ms = 30000.0 / _bpm;
    // Capped at half a beat so the output drops to 0 before the next beat; at 300 BPM the cap is
    // 100 ms.
    const double pulse = half_beat_ms < pulse_ms ? half_beat_ms : pulse_ms;
    const int beat = since * 1000.0 < pulse ? 1 : 0;

    BeatValues v;
    v.bpm = _bpm;
    v.beats_per_bar = n;
    v.beat = beat;
    v.beat_phase = phase;
    v.beat_tri = 1.0 - std::fabs(2.0 * phase - 1.0);
    v.beat_sine = 0.5 - 0.5 * std::cos((2.0 * std::numbers::pi) * phase);
    v.beat_hit = decay_ms > 0.0 ? std::exp(((-since) * 1000.0) / decay_ms) : 0.0;
    v.beat_square = phase < 0.5 ? 1 : 0;
    v.beat_count = count;
    v.downbeat = count == 1 ? beat : 0;
    v.bar_phase = floored_mod(pos, static_cast<double>(n)) / static_cast<double>(n);
    v.half_phase = floored_mod(pos, 2.0) / 2.0;
    v.double_phase = floored_mod(pos * 2.0, 1.0);
    return v;
}

} // namespace brenvik::bpm
