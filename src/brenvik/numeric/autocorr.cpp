#include "brenvik/numeric/autocorr.h"

namespace brenvik::numeric {

namespace {

// Lags per batch: independent sums keep the adder busy instead of waiting on one chain.
constexpr std::size_t LANES = 8;

double one_lag(const double *x, std::size_t n, std::size_t lag) {
    double s = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i)
        s += x[i] * x[i + lag];
    return s;
}

} // namespace

void autocorrelation(const double *x, std::size_t n, double *r) {
    std::size_t lag = 0;
    for (; lag + LANES <= n; lag += LANES) {
        double s[LANES] = {};
        // Terms every lag of the batch has; the shorter lags then add their last few in order.
        const std::size_t common = n - (lag + LANES - 1);
        for (std::size_t i = 0; i < common; ++i) {
            const double xi = x[i];
            for (std::size_t k = 0; k < LANES; ++k)
                s[k] += xi * x[i + lag + k];
        }
        for (std::size_t k = 0; k < LANES; ++k) {
            for (std::size_t i = common; i + lag + k < n; ++i)
                s[k] += x[i] * x[i + lag + k];
            r[lag + k] = s[k];
        }
    }
    for (; lag < n; ++lag)
        r[lag] = one_lag(x, n, lag);
}

} // namespace brenvik::numeric
