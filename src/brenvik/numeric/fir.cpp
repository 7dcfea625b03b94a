/*
 * Builds low-pass taps by sampling an ideal sinc response, tapering it with a Kaiser window and
 * rescaling the result. The window in turn is a ratio of Bessel values summed from a series.
 */
#include "brenvik/numeric/fir.h"

#include "brenvik/base/error.h"

#include <cmath>
#include <numbers>

namespace brenvik::numeric {

double bessel_i0(double x) {
    // Power series sum of ((x/2)^k / k!)^2: every term is positive, so it converges to full
    // precision without cancellation for the window's arguments (|x| up to a few tens).
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        // Such a term is too small to change the sum in double precision. For x = 0 the first term
        // is already 0, so the result is 1.
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

std::vector<double> kaiser_window(std::size_t n, double beta) {
    if (n == 0)
        throw ValueError("window length must be at least 1");
    // A single point makes alpha 0, and r would be 0 / 0.
    if (n == 1)
        return {1.0};
    std::vector<double> w(n);
    const double alpha = (static_cast<double>(n) - 1.0) / 2.0;
    const double denom = bessel_i0(beta);
    for (std::size_t i = 0; i < n; ++i) {
        // Runs from -1 to 1: n = 5 gives -1, -0.5, 0, 0.5, 1, so the middle point is exactly 1 and
        // the ends are 1 / denom.
        const double r = (static_cast<double>(i) - alpha) / alpha;
        w[i] = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / denom;
    }
    return w;
}

std::vector<double> firwin_kaiser(std::size_t numtaps, double cutoff, double beta) {
    if (numtaps == 0)
        throw ValueError("filter needs at least one tap");
    if (!(cutoff > 0.0 && cutoff < 1.0))
        throw ValueError("cut-off must lie between 0 and the Nyquist frequency");
    const auto w = kaiser_window(numtaps, beta);
    const double alpha = 0.5 * (static_cast<double>(numtaps) - 1.0);
    std::vector<double> h(numtaps);
    double sum = 0.0;
    for (std::size_t i = 0; i < numtaps; ++i) {
        const double x = cutoff * (static_cast<double>(i) - alpha);
        const double sinc =
            x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        h[i] = cutoff * sinc * w[i];
        sum += h[i];
    }
    // The gain at 0 Hz is the sum of the taps, so this sets it to 1. A single tap ends up as 1
    // whatever the cut-off.
    for (auto &v : h)
        v /= sum;
    return h;
}

} // namespace brenvik::numeric
