/*
 * Checks that autocorrelation matches a plain loop per lag bit for bit, not just within a
 * tolerance. Both get the same random signals, with lengths on and around multiples of eight and
 * with values chosen to reveal additions done in another order.
 */
#include "brenvik/numeric/autocorr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace brenvik::numeric {
namespace {

// One plain loop per lag: the order of additions every result must keep.
std::vector<double> by_plain_loops(const std::vector<double> &x) {
    std::vector<double> r(x.size());
    for (std::size_t lag = 0; lag < x.size(); ++lag) {
        double s = 0.0;
        // The overlap shrinks as the lag grows: for 1, 2, 3 the sums are 14, 8 and 3.
        for (std::size_t n = 0; n + lag < x.size(); ++n)
            s += x[n] * x[n + lag];
        r[lag] = s;
    }
    return r;
}

TEST(Autocorrelation, SameBitsAsOnePlainLoopPerLag) {
    // The fixed seed repeats the same signals on each run.
    std::mt19937_64 rng(600);
    std::normal_distribution<double> gauss;
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (std::size_t n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 599u, 600u, 601u}) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<double> x(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double g = gauss(rng);
                // Plain noise; values over the whole range (rounding differs with any reorder);
                // tiny values with subnormal products; a signal with large cancellations.
                x[i] = kind == 0   ? g
                       : kind == 1 ? std::ldexp(g, exponent(rng) / 2)
                       : kind == 2 ? g * 1e-160
                                   : 1e8 * std::sin(0.3 * static_cast<double>(i)) + g * 1e-8;
            }
            // Prefilled with NaN, so a lag that is left unwritten fails the comparison.
            std::vector<double> got(n, std::numeric_limits<double>::quiet_NaN());
            autocorrelation(x.data(), n, got.data());
            const std::vector<double> want = by_plain_loops(x);
            for (std::size_t lag = 0; lag < n; ++lag)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[lag]),
                          std::bit_cast<std::uint64_t>(want[lag]))
                    << "n " << n << " kind " << kind << " lag " << lag;
        }
    }
}

// With length 0 the input may be null, and the output must stay untouched.
TEST(Autocorrelation, ZeroLengthWritesNothing) {
    double r = 7.0;
    autocorrelation(nullptr, 0, &r);
    EXPECT_EQ(r, 7.0);
}

} // namespace
} // namespace brenvik::numeric
