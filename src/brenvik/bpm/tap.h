#pragma once
// Tap tempo: the tempo from the times of taps, one per beat. The median interval makes it robust
// against a single late or early tap; a pause forgets the old series.
// Reads no clock, takes no lock, does no I/O, never allocates.
#include <array>
#include <cstddef>
#include <optional>

namespace brenvik::bpm {

inline constexpr int MAX_INTERVALS = 8;  // intervals used, so at most 9 tap times are held
inline constexpr double RESET_SEC = 2.0; // a tap this long or longer after the last starts anew

// Not thread-safe: the engine calls it under its lock.
class TapTempo {
public:
    TapTempo() = default;

    // Forgets all taps.
    void reset() { _size = 0; }

    // Records a tap at now (seconds of a monotonic clock) and returns the tempo in BPM, rounded
    // to one decimal within BPM_MIN..BPM_MAX, or nothing for the first tap of a series. A tap
    // not after the last one, or at a non-finite time, is not recorded and gives nothing.
    std::optional<double> tap(double now);

    // The recorded tap times, oldest first.
    std::size_t size() const { return _size; }
    double time(std::size_t i) const { return _taps[i]; }

private:
    std::array<double, MAX_INTERVALS + 1> _taps{};
    std::size_t _size = 0;
};

} // namespace brenvik::bpm
