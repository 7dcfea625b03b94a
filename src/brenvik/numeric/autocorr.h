#pragma once
// The raw autocorrelation of a finite sequence, as a direct sum.
#include <cstddef>

namespace brenvik::numeric {

// r[lag] = x[0] * x[lag] + x[1] * x[1 + lag] + ... + x[n - 1 - lag] * x[n - 1] for lag 0..n-1,
// each sum added up from n = 0 upwards: the same bits as one plain loop per lag. Several lags are
// summed side by side, each in its own accumulator. No allocation; any thread.
void autocorrelation(const double *x, std::size_t n, double *r);

} // namespace brenvik::numeric
