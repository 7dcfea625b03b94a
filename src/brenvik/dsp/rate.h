#pragma once
// The whole-hertz sample rate that filters and block lengths are built for.
#include "brenvik/base/error.h"

#include <cmath>
#include <cstdint>

namespace brenvik::dsp {

// True when fs can be truncated to a whole rate: a NaN, infinite or sub-hertz rate has no
// meaningful filter, and converting an out-of-range double to an integer is undefined.
inline bool usable_rate(double fs) {
    return std::isfinite(fs) && fs >= 1.0 && fs <= 1e12;
}

// fs truncated to whole hertz; throws ValueError when it is not usable_rate.
inline std::int64_t whole_rate(double fs) {
    if (!usable_rate(fs))
        throw ValueError("sample rate must be a finite number of at least 1 Hz");
    return static_cast<std::int64_t>(fs);
}

} // namespace brenvik::dsp
