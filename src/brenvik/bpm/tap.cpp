/*
 * Keeps a strictly increasing series of tap times and converts the median gap between them into a
 * tempo.
 */
#include "brenvik/bpm/tap.h"

#include "brenvik/base/text.h"
#include "brenvik/bpm/clock.h"

#include <algorithm>
#include <cmath>

namespace brenvik::bpm {

std::optional<double> TapTempo::tap(double now) {
    // A NaN would poison every later median; such a tap is simply not taken.
    if (!std::isfinite(now))
        return std::nullopt;
    if (_size > 0 && now - _taps[_size - 1] >= RESET_SEC)
        _size = 0;
    // Refusing equal or earlier times keeps all intervals above zero, so the division by the
    // median holds.
    if (_size > 0 && now <= _taps[_size - 1])
        return std::nullopt;
    if (_size == _taps.size()) {
        // Drops the oldest tap to make room for the new one.
        std::copy(_taps.begin() + 1, _taps.end(), _taps.begin());
        --_size;
    }
    _taps[_size++] = now;
    if (_size < 2)
        return std::nullopt;

    std::array<double, MAX_INTERVALS> intervals{};
    const std::size_t count = _size - 1;
    for (std::size_t i = 0; i < count; ++i)
        intervals[i] = _taps[i + 1] - _taps[i];
    std::sort(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(count));
    // Sorted intervals 0.5, 0.5, 0.52 and 0.9 give 0.51 s, hence 117.6 BPM.
    const double median = count % 2 == 1 ? intervals[count / 2]
                                         : (intervals[count / 2 - 1] + intervals[count / 2]) / 2.0;
    return round_to(clamp_bpm(60.0 / median), 1);
}

} // namespace brenvik::bpm
