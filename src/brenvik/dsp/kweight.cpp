#include "brenvik/dsp/kweight.h"

#include <cmath>
#include <numbers>

namespace brenvik::dsp {
namespace {

numeric::Sos high_shelf(double fs) {
    const double k = std::tan((std::numbers::pi * SHELF_F0) / fs);
    const double vh = std::pow(10.0, SHELF_GAIN_DB / 20.0);
    // Not 0.5: this exponent makes the 48 kHz design match the standard's tabulated numbers.
    const double vb = std::pow(vh, 0.499666774155);
    const double a0 = (1.0 + k / SHELF_Q) + k * k;
    const double b0 = ((vh + (vb * k) / SHELF_Q) + k * k) / a0;
    const double b1 = (2.0 * (k * k - vh)) / a0;
    const double b2 = ((vh - (vb * k) / SHELF_Q) + k * k) / a0;
    const double a1 = (2.0 * (k * k - 1.0)) / a0;
    const double a2 = ((1.0 - k / SHELF_Q) + k * k) / a0;
    return {b0, b1, b2, 1.0, a1, a2};
}

numeric::Sos high_pass(double fs) {
    const double k = std::tan((std::numbers::pi * HPF_F0) / fs);
    const double a0 = (1.0 + k / HPF_Q) + k * k;
    const double a1 = (2.0 * (k * k - 1.0)) / a0;
    const double a2 = ((1.0 - k / HPF_Q) + k * k) / a0;
    // The numerator stays unscaled, as in the standard's table.
    return {1.0, -2.0, 1.0, 1.0, a1, a2};
}

} // namespace

std::vector<numeric::Sos> design_k_filter(double fs) {
    return {high_shelf(fs), high_pass(fs)};
}

} // namespace brenvik::dsp
