#pragma once
// Digital Butterworth design by the bilinear transform with pre-warped edges, as second-order
// sections (the same results as scipy.signal.butter(..., output='sos'), up to rounding).
#include "brenvik/numeric/sos.h"

#include <vector>

namespace brenvik::numeric {

// Band-pass of prototype order `order` (2 * order poles) between lo_hz and hi_hz at fs.
// Throws ValueError unless 0 < lo_hz < hi_hz < fs / 2 and order >= 1.
std::vector<Sos> butter_bandpass(int order, double lo_hz, double hi_hz, double fs);

// High-pass of order `order` at cutoff_hz. Throws ValueError unless 0 < cutoff_hz < fs / 2.
std::vector<Sos> butter_highpass(int order, double cutoff_hz, double fs);

} // namespace brenvik::numeric
