#pragma once
// The beat grid: a tempo and a phase anchor turned into beat outputs for show control at any
// moment the caller asks about. Also the tempo limits and bar lengths the whole system shares.
// Reads no clock (every time is the caller's, in seconds), takes no lock, does no I/O.
#include <array>
#include <cstddef>
#include <string_view>

namespace brenvik::bpm {

inline constexpr double BPM_MIN = 30.0;  // beats per minute
inline constexpr double BPM_MAX = 300.0; // beats per minute
// The bar lengths offered and accepted elsewhere, in this order.
inline constexpr std::array<int, 4> BEATS_PER_BAR_CHOICES{2, 3, 4, 6};

// bpm limited to BPM_MIN..BPM_MAX; NaN and -inf give BPM_MIN, +inf gives BPM_MAX.
constexpr double clamp_bpm(double bpm) {
    if (bpm > BPM_MAX)
        return BPM_MAX;
    if (!(bpm >= BPM_MIN))
        return BPM_MIN;
    return bpm;
}

// The keys of BeatValues, in the order a frame carries them (the frame adds "bpm_detected" and
// "bpm_confidence" after these).
inline constexpr std::array<std::string_view, 13> BEAT_CLOCK_KEYS{
    "bpm",       "beats_per_bar", "beat",        "beat_phase", "beat_tri",
    "beat_sine", "beat_hit",      "beat_square", "beat_count", "downbeat",
    "bar_phase", "half_phase",    "double_phase"};

// The beat outputs at one moment. Integer members are carried as integers in frames.
struct BeatValues {
    double bpm = 0.0;
    int beats_per_bar = 0;
    int beat = 0;              // 1 during the first pulse ms of every beat
    double beat_phase = 0.0;   // 0..1 over each beat
    double beat_tri = 0.0;     // 0 at the beat, 1 halfway
    double beat_sine = 0.0;    // raised cosine, 0 at the beat, 1 halfway
    double beat_hit = 0.0;     // 1 at the beat, decaying with the decay time constant
    int beat_square = 0;       // 1 in the first half of each beat
    int beat_count = 0;        // 1..beats_per_bar
    int downbeat = 0;          // the pulse of the first beat of each bar only
    double bar_phase = 0.0;    // 0..1 over each bar
    double half_phase = 0.0;   // 0..1 over two beats
    double double_phase = 0.0; // 0..1 over each half beat

    // Calls f(key, value) for every member in the order of BEAT_CLOCK_KEYS; value is an int for
    // the integer members and a double for the others.
    template <class F> void each(F &&f) const {
        f(BEAT_CLOCK_KEYS[0], bpm);
        f(BEAT_CLOCK_KEYS[1], beats_per_bar);
        f(BEAT_CLOCK_KEYS[2], beat);
        f(BEAT_CLOCK_KEYS[3], beat_phase);
        f(BEAT_CLOCK_KEYS[4], beat_tri);
        f(BEAT_CLOCK_KEYS[5], beat_sine);
        f(BEAT_CLOCK_KEYS[6], beat_hit);
        f(BEAT_CLOCK_KEYS[7], beat_square);
        f(BEAT_CLOCK_KEYS[8], beat_count);
        f(BEAT_CLOCK_KEYS[9], downbeat);
        f(BEAT_CLOCK_KEYS[10], bar_phase);
        f(BEAT_CLOCK_KEYS[11], half_phase);
        f(BEAT_CLOCK_KEYS[12], double_phase);
    }

    bool operator==(const BeatValues &) const = default;
};

// Position at time t = anchor_beats + (t - anchor_time) * bpm / 60; whole numbers are beats and
// bars start on multiples of beats_per_bar. Until the first sync the anchor is time 0.0.
// Not thread-safe: the engine calls it under its lock.
class BeatClock {
public:
    // Throws ValueError when beats_per_bar is below 1.
    explicit BeatClock(double bpm = 120.0, int beats_per_bar = 4);

    double bpm() const { return _bpm; }
    int beats_per_bar() const { return _beats_per_bar; }
    double anchor_time() const { return _anchor_time; }   // seconds
    double anchor_beats() const { return _anchor_beats; } // beats

    // Grid position in beats at now (seconds); also before the anchor.
    double position(double now) const;
    // New tempo from now on, limited by clamp_bpm; the position at now does not jump.
    void set_bpm(double bpm, double now);
    // Bar length without re-anchoring. Throws ValueError when n is below 1, changing nothing.
    void set_beats_per_bar(int n);
    // now becomes the first beat of a bar.
    void sync(double now);
    // Moves the grid: a positive amount makes later beats arrive earlier by that many beats.
    void shift(double beats);

    // The beat outputs at now (seconds) with a pulse length and a hit decay time in ms.
    BeatValues values(double now, double pulse_ms, double decay_ms) const;

private:
    double _bpm;
    int _beats_per_bar;
    double _anchor_time = 0.0;
    double _anchor_beats = 0.0;
};

} // namespace brenvik::bpm
