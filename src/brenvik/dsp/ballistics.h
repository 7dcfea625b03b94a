#pragma once
// Bar-meter ballistics of one channel group: smoothed loudness bars and peak followers with
// instant attack, optional hold and a linear fall in dB per second. No clock: every time step
// comes from the caller. Not thread-safe; the engine calls it under its lock.
#include <array>
#include <limits>
#include <string_view>

namespace brenvik {

// The group's bar keys, in the order of the values that Ballistics::update returns.
inline constexpr std::array<std::string_view, 6> BAR_KEYS{"mbar",   "sbar", "pkbar",
                                                          "pkhold", "pk_l", "pk_r"};

// Field names are the keys of the "bars" settings object. Ranges are enforced by the settings
// reader, not here.
struct BarSettings {
    double lufs_lo = -60.0;   // LUFS shown as an empty loudness bar
    double lufs_hi = 0.0;     // LUFS shown as a full loudness bar
    double pk_lo = -60.0;     // dBFS shown as an empty peak bar
    double pk_hi = 0.0;       // dBFS shown as a full peak bar
    double smooth_ms = 100.0; // loudness bar time constant (rising; falling when fall_ms <= 0)
    double fall_ms = 0.0;     // loudness bar time constant while falling; <= 0: smooth_ms
    double fall_db_s = 20.0;  // peak fall rate, dB per second
    double hold_s = 1.5;      // hold time of the held peak, seconds

    bool operator==(const BarSettings &) const = default;
};

// value_db mapped to 0..1 between lo and hi, limited at both ends; 0.0 for NaN and ±infinity.
double normalize(double value_db, double lo, double hi);

// Rounds to 4 decimals, correctly rounded from the exact binary value, ties to even.
double round4(double x);

// A peak follower in dB: instant attack, hold, then a linear fall that never goes below the
// input. NaN input counts as no rise.
struct FallingPeak {
    FallingPeak() = default;
    FallingPeak(double fall_db_s, double hold_s) : fall_db_s(fall_db_s), hold_s(hold_s) {}

    // dt in seconds, new_db in dB; returns the new value in dB (may be -infinity).
    double update(double dt, double new_db);

    double fall_db_s = 20.0;
    double hold_s = 0.0;
    double value = -std::numeric_limits<double>::infinity();
    double held_for = 0.0;
};

class Ballistics {
public:
    using Values = std::array<double, BAR_KEYS.size()>;

    explicit Ballistics(const BarSettings &settings = {});

    // Empty bars and followers at -infinity, built from the settings in force.
    void reset();
    // New settings from the next update on; bar values, follower values and hold timers carry on.
    void set_settings(const BarSettings &settings);

    // dt in seconds; m, s in LUFS; pk_l, pk_r in dBFS (-infinity for silence). Returns the six
    // bars in BAR_KEYS order, each 0..1 rounded to 4 decimals.
    Values update(double dt, double m, double s, double pk_l, double pk_r);

    const BarSettings &settings() const { return _settings; }
    double momentary_bar() const { return _m; }
    double short_term_bar() const { return _s; }
    const FallingPeak &peak_left() const { return _pk_l; }
    const FallingPeak &peak_right() const { return _pk_r; }
    const FallingPeak &peak() const { return _pk; }
    const FallingPeak &hold() const { return _hold; }

private:
    double _smooth(double prev, double target, double dt) const;

    BarSettings _settings;
    double _m = 0.0;
    double _s = 0.0;
    FallingPeak _pk_l;
    FallingPeak _pk_r;
    FallingPeak _pk;
    FallingPeak _hold;
};

} // namespace brenvik
