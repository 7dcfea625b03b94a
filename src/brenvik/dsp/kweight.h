#pragma once
// K-weighting of ITU-R BS.1770 for any sample rate: a high shelf followed by a high pass, each
// mapped from its analogue prototype by the bilinear transform with a pre-warped corner.
#include "brenvik/numeric/sos.h"

#include <vector>

namespace brenvik::dsp {

// The prototypes' parameters, chosen so that the 48 kHz design reproduces the standard's table.
inline constexpr double SHELF_F0 = 1681.974450955533;      // Hz
inline constexpr double SHELF_GAIN_DB = 3.999843853973347; // dB
inline constexpr double SHELF_Q = 0.7071752369554196;
inline constexpr double HPF_F0 = 38.13547087602444; // Hz
inline constexpr double HPF_Q = 0.5003270373238773;

// Two rows (b0, b1, b2, 1.0, a1, a2): row 0 the shelf, row 1 the high pass, in signal order.
// fs in Hz; not validated (rates at or below twice a corner give no meaningful filter).
// Pure; any thread.
std::vector<numeric::Sos> design_k_filter(double fs);

} // namespace brenvik::dsp
