#pragma once
// Windowed-sinc FIR low-pass design with a Kaiser window (the same taps as scipy.signal.firwin
// with window ('kaiser', beta), up to rounding).
#include <cstddef>
#include <vector>

namespace brenvik::numeric {

// Modified Bessel function of the first kind, order 0.
double bessel_i0(double x);

// Symmetric Kaiser window of n points. Throws ValueError when n is 0.
std::vector<double> kaiser_window(std::size_t n, double beta);

// numtaps taps of a linear-phase low-pass with its cut-off at `cutoff` × Nyquist, gain 1 at 0 Hz.
// Throws ValueError unless numtaps >= 1 and 0 < cutoff < 1.
std::vector<double> firwin_kaiser(std::size_t numtaps, double cutoff, double beta);

} // namespace brenvik::numeric
