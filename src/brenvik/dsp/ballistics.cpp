/*
 * Turns loudness and peak readings into six bar levels, carrying state from one update to the
 * next. Loudness is mapped to 0..1 first and smoothed there, while peaks are followed in dB and
 * mapped afterwards, so their fall is linear in dB. Rounding touches only the returned values; the
 * smoothing continues from the unrounded state.
 */
#include "brenvik/dsp/ballistics.h"

#include <charconv>
#include <cmath>

namespace brenvik {

double normalize(double value_db, double lo, double hi) {
    if (!std::isfinite(value_db))
        return 0.0;
    const double r = (value_db - lo) / (hi - lo);
    if (!(r > 0.0))
        return 0.0; // also a degenerate range (NaN ratio)
    return r < 1.0 ? r : 1.0;
}

double round4(double x) {
    if (!std::isfinite(x))
        return x;
    // to_chars prints the exact binary value correctly rounded (ties to even) and from_chars
    // reads it back; neither depends on the locale.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
    // A number too long for the 64 characters comes back unrounded.
    if (end.ec != std::errc())
        return x;
    double out = x;
    std::from_chars(buf, end.ptr, out);
    return out;
}

double FallingPeak::update(double dt, double new_db) {
    if (new_db >= value) {
        value = new_db;
        held_for = 0.0;
        return value;
    }
    held_for += dt;
    // With `hold_s` 1.5 and steps of 0.5 s below the peak, the first two leave it alone; the third
    // reaches 1.5 and drops it by a full step, 10 dB at 20 dB/s. An input equal to the peak
    // restarts the hold.
    if (held_for >= hold_s) {
        value -= fall_db_s * dt;
        if (new_db > value)
            value = new_db;
    }
    return value;
}

Ballistics::Ballistics(const BarSettings &settings) : _settings(settings) {
    reset();
}

void Ballistics::reset() {
    _m = 0.0;
    _s = 0.0;
    _pk_l = FallingPeak(_settings.fall_db_s, 0.0);
    _pk_r = FallingPeak(_settings.fall_db_s, 0.0);
    _pk = FallingPeak(_settings.fall_db_s, 0.0);
    _hold = FallingPeak(_settings.fall_db_s, _settings.hold_s);
}

void Ballistics::set_settings(const BarSettings &settings) {
    _settings = settings;
    // Only the rates are written, since rebuilding the followers would drop their peaks to
    // -infinity.
    for (FallingPeak *f : {&_pk_l, &_pk_r, &_pk, &_hold})
        f->fall_db_s = settings.fall_db_s;
    _hold.hold_s = settings.hold_s;
}

double Ballistics::_smooth(double prev, double target, double dt) const {
    const double ms =
        target < prev && _settings.fall_ms > 0.0 ? _settings.fall_ms : _settings.smooth_ms;
    if (ms <= 0.0)
        return target;
    const double tau = ms / 1000.0;
    // For positive `tau` and `dt` this stays below 1, so even a long step cannot overshoot the
    // target. A 100 ms constant with a 100 ms step gives 0.5, half the remaining distance.
    const double alpha = dt / (tau + dt);
    return prev + alpha * (target - prev);
}

Ballistics::Values Ballistics::update(double dt, double m, double s, double pk_l, double pk_r) {
    const BarSettings &b = _settings;
    _m = _smooth(_m, normalize(m, b.lufs_lo, b.lufs_hi), dt);
    _s = _smooth(_s, normalize(s, b.lufs_lo, b.lufs_hi), dt);
    const double pk_max = pk_r > pk_l ? pk_r : pk_l;
    Values v;
    v[0] = round4(_m);
    v[1] = round4(_s);
    v[2] = round4(normalize(_pk.update(dt, pk_max), b.pk_lo, b.pk_hi));
    v[3] = round4(normalize(_hold.update(dt, pk_max), b.pk_lo, b.pk_hi));
    v[4] = round4(normalize(_pk_l.update(dt, pk_l), b.pk_lo, b.pk_hi));
    v[5] = round4(normalize(_pk_r.update(dt, pk_r), b.pk_lo, b.pk_hi));
    return v;
}

} // namespace brenvik
