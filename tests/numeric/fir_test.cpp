/*
 * Compares Bessel values, Kaiser windows and Kaiser-windowed low-pass taps with tabulated numbers,
 * so no other DSP library is needed at run time. Odd and even tap counts are both covered, because
 * only an odd length has a single middle tap. The last test pins the argument limits, where
 * ValueError is expected instead of an empty or meaningless result.
 */
#include "brenvik/base/error.h"
#include "brenvik/numeric/fir.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace brenvik::numeric {
namespace {

// Reference values from scipy (special.i0, signal.windows.kaiser, signal.firwin), computed once.
TEST(BesselI0, MatchesReference) {
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 1.0},
        {0.5, 1.0634833707413234},
        {1.0, 1.2660658777520082},
        {3.7, 8.738617524169396},
        {8.0, 427.56411572180474},
        {20.0, 43558282.559553534},
    };
    // Dividing by the expected value makes 1e-14 a relative tolerance. Near 4.4e7, the value at x
    // = 20, neighbouring doubles lie about 7e-9 apart, so an absolute bound of that size would
    // demand an exact match.
    for (const auto &[x, expected] : cases)
        EXPECT_NEAR(bessel_i0(x) / expected, 1.0, 1e-14) << "x=" << x;
}

TEST(KaiserWindow, MatchesReference) {
    const std::vector<double> expected = {
        0.002338830512733327, 0.15201069714466192, 0.6524786744624014,  1.0,
        0.6524786744624014,   0.15201069714466192, 0.002338830512733327};
    const auto w = kaiser_window(7, 8.0);
    ASSERT_EQ(w.size(), expected.size());
    for (std::size_t i = 0; i < w.size(); ++i)
        EXPECT_NEAR(w[i], expected[i], 1e-12) << "i=" << i;
    // With one point, the usual position formula would divide by n - 1 = 0.
    EXPECT_EQ(kaiser_window(1, 8.0), std::vector<double>{1.0});
}

TEST(FirwinKaiser, MatchesReferenceOddLength) {
    const std::vector<double> expected = {
        -0.0023718003085671825, -0.008505447569927146, 0.013805798765590033,  0.10602505511737075,
        0.2388184727130681,     0.304455842564931,     0.2388184727130681,    0.10602505511737075,
        0.013805798765590033,   -0.008505447569927146, -0.0023718003085671825};
    const auto h = firwin_kaiser(11, 0.3, 5.0);
    ASSERT_EQ(h.size(), expected.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        EXPECT_NEAR(h[i], expected[i], 1e-12) << "i=" << i;
}

struct InterpolatorCase {
    std::size_t taps;
    double factor;
    double first, centre, idx10, idx50;
};

// The oversampling interpolators: firwin(taps, 1/factor, ('kaiser', 8.0)) × factor.
TEST(FirwinKaiser, MatchesReferenceInterpolators) {
    const std::vector<InterpolatorCase> cases = {
        {192, 4, -1.1933058165492192e-05, 0.9744102387168833, -0.0002505555373175557,
         -0.010517015339228754},
        {96, 2, -2.2165424673273732e-05, 0.8999551927325853, 0.0007059470530641188,
         -0.17820814043973987},
    };
    for (const auto &c : cases) {
        auto h = firwin_kaiser(c.taps, 1.0 / c.factor, 8.0);
        // The unscaled taps sum to 1; times the factor 4 they sum to 4, as checked below.
        for (auto &v : h)
            v *= c.factor;
        SCOPED_TRACE(c.taps);
        EXPECT_NEAR(h[0], c.first, 1e-12);
        // An even length has two equal middle taps: for 192 they are 95 and 96.
        EXPECT_NEAR(h[c.taps / 2 - 1], c.centre, 1e-12);
        EXPECT_NEAR(h[c.taps / 2], c.centre, 1e-12);
        EXPECT_NEAR(h[10], c.idx10, 1e-12);
        EXPECT_NEAR(h[50], c.idx50, 1e-12);
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), c.factor, 1e-12);
        // Exact on purpose: both halves must match bit for bit.
        for (std::size_t i = 0; i < c.taps; ++i)
            EXPECT_EQ(h[i], h[c.taps - 1 - i]) << "i=" << i;
    }
}

TEST(FirwinKaiser, RefusesBadArguments) {
    EXPECT_THROW(firwin_kaiser(0, 0.5, 8.0), ValueError);
    EXPECT_THROW(firwin_kaiser(10, 0.0, 8.0), ValueError);
    EXPECT_THROW(firwin_kaiser(10, 1.0, 8.0), ValueError);
    EXPECT_THROW(kaiser_window(0, 8.0), ValueError);
}

} // namespace
} // namespace brenvik::numeric
