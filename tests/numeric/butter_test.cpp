/*
 * Tests the Butterworth filter designs in three ways: coefficients against stored reference rows,
 * refusal of arguments outside the valid range, and the gain of one band-pass computed from its
 * sections. The first two are parameterised, so each row runs as a test with its own name. The
 * gain check needs no reference rows and would still catch a wrong overall scale.
 */
#include "brenvik/base/error.h"
#include "brenvik/numeric/butter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace brenvik::numeric {
namespace {

// One design with its expected sections. A row holds the three numerator coefficients and then the
// three denominator ones, the first of which is 1.
struct DesignCase {
    std::string name;
    bool bandpass;
    int order;
    double lo, hi, fs; // hi unused for a high-pass
    std::vector<Sos> expected;
};

// Rows from scipy.signal.butter(..., output='sos'), computed once.
const std::vector<DesignCase> design_cases = {
    {"bp2_300_3000_48k",
     true,
     2,
     300,
     3000,
     48000,
     {{0.024827907338755246, 0.04965581467751049, 0.024827907338755246, 1.0, -1.533513665752732,
       0.6397616492175577},
      {1.0, -2.0, 1.0, 1.0, -1.9466392130366441, 0.9484142011959444}}},
    {"bp2_20_150_48k",
     true,
     2,
     20,
     150,
     48000,
     {{7.153179984323684e-05, 0.00014306359968647368, 7.153179984323684e-05, 1.0,
       -1.979222003639332, 0.9795327355056228},
      {1.0, -2.0, 1.0, 1.0, -1.9966113292898633, 0.9966197316771725}}},
    {"bp1_1000_2000_44k1",
     true,
     1,
     1000,
     2000,
     44100,
     {{0.06660578025018236, 0.0, -0.06660578025018236, 1.0, -1.8289578701449942,
       0.8667884394996351}}},
    {"bp3_100_8000_48k",
     true,
     3,
     100,
     8000,
     48000,
     {{0.06195761309006194, 0.12391522618012388, 0.06195761309006194, 1.0, -0.7078254124575706,
       0.40408548698545943},
      {1.0, 0.0, -1.0, 1.0, -1.265377015607469, 0.27497651019939645},
      {1.0, -2.0, 1.0, 1.0, -1.986974772548695, 0.9871469014027564}}},
    {"bp4_20_20000_96k",
     true,
     4,
     20,
     20000,
     96000,
     {{0.05282002709270012, 0.10564005418540023, 0.05282002709270012, 1.0, -0.2750535785503293,
       0.057173063107949625},
      {1.0, 2.0, 1.0, 1.0, -0.3784310181787451, 0.46083314411363496},
      {1.0, -2.0, 1.0, 1.0, -1.9975795818490227, 0.9975812982455318},
      {1.0, -2.0, 1.0, 1.0, -1.998998133877026, 0.9989998473465475}}},
    {"hp2_150_48k",
     false,
     2,
     150,
     0,
     48000,
     {{0.9862119246270823, -1.9724238492541646, 0.9862119246270823, 1.0, -1.9722337291952663,
       0.9726139693130632}}},
    {"hp1_1000_44k1",
     false,
     1,
     1000,
     0,
     44100,
     {{0.9333942197498176, -0.9333942197498176, 0.0, 1.0, -0.8667884394996352, 0.0}}},
    {"hp3_500_48k",
     false,
     3,
     500,
     0,
     48000,
     {{0.936635068293586, -0.936635068293586, 0.0, 1.0, -0.9366022079920614, 0.0},
      {1.0, -2.0, 1.0, 1.0, -1.9325213738986537, 0.9366679285951106}}},
    {"hp4_20000_48k",
     false,
     4,
     20000,
     0,
     48000,
     {{0.0025764344253226216, -0.005152868850645243, 0.0025764344253226216, 1.0, 1.1847620863375576,
       0.36804541894530307},
      {1.0, -2.0, 1.0, 1.0, 1.4538656575536901, 0.6787794575083504}}},
};

// Empty, needed just to give TEST_P its parameter type.
class ButterDesign : public ::testing::TestWithParam<DesignCase> {};

// Sections are compared in order, so the same filter with its rows swapped would fail. A band-pass
// has as many sections as its order, and a high-pass half as many, rounded up: order 3 gives 3 and
// 2.
TEST_P(ButterDesign, MatchesReferenceSections) {
    const auto &c = GetParam();
    const auto sos = c.bandpass ? butter_bandpass(c.order, c.lo, c.hi, c.fs)
                                : butter_highpass(c.order, c.lo, c.fs);
    // Stops on a mismatch, since the loop indexes both lists with the same r.
    ASSERT_EQ(sos.size(), c.expected.size());
    for (std::size_t r = 0; r < sos.size(); ++r)
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(sos[r][i], c.expected[r][i], 1e-12) << "row " << r << " col " << i;
}

// The row's name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scipy, ButterDesign, ::testing::ValuesIn(design_cases),
                         [](const auto &info) { return info.param.name; });

// As in DesignCase, hi is not used for a high-pass.
struct BadArgs {
    std::string name;
    bool bandpass;
    int order;
    double lo, hi, fs;
};

class ButterRefuses : public ::testing::TestWithParam<BadArgs> {};

TEST_P(ButterRefuses, WithValueError) {
    const auto &c = GetParam();
    if (c.bandpass)
        EXPECT_THROW(butter_bandpass(c.order, c.lo, c.hi, c.fs), ValueError);
    else
        EXPECT_THROW(butter_highpass(c.order, c.lo, c.fs), ValueError);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The order must be at least 1 and the edges must satisfy 0 < lo < hi < fs / 2, with the limits
// excluded: 24000 at a rate of 48000 is refused. NaN needs care, because a test such as lo <= 0 is
// false for it and would let it through.
INSTANTIATE_TEST_SUITE_P(Edges, ButterRefuses,
                         ::testing::Values(BadArgs{"bp_order0", true, 0, 100, 200, 48000},
                                           BadArgs{"bp_lo_zero", true, 2, 0, 200, 48000},
                                           BadArgs{"bp_lo_eq_hi", true, 2, 200, 200, 48000},
                                           BadArgs{"bp_lo_above_hi", true, 2, 300, 200, 48000},
                                           BadArgs{"bp_hi_at_nyquist", true, 2, 100, 24000, 48000},
                                           BadArgs{"bp_nan", true, 2, nan, 200, 48000},
                                           BadArgs{"hp_order0", false, 0, 100, 0, 48000},
                                           BadArgs{"hp_negative", false, 2, -1, 0, 48000},
                                           BadArgs{"hp_at_nyquist", false, 2, 24000, 0, 48000},
                                           BadArgs{"hp_nan", false, 2, nan, 0, 48000}),
                         [](const auto &info) { return info.param.name; });

// The band-pass passes exactly unity at the geometric centre of the warped edges.
TEST(ButterBandpass, UnityGainAtWarpedCentre) {
    const double fs = 48000;
    const auto sos = butter_bandpass(2, 20, 150, fs);
    const double pi = std::acos(-1.0);
    // The bilinear transform bends the frequency axis by a tangent, so the centre is the geometric
    // mean of the bent edges, mapped back with the arctangent.
    const double f0 =
        fs / pi * std::atan(std::sqrt(std::tan(pi * 20 / fs) * std::tan(pi * 150 / fs)));
    // The plain geometric mean, the root of 20 times 150, is about 54.7723 and falls outside this
    // tolerance, so the check does tell the two apart.
    EXPECT_NEAR(f0, 54.773, 5e-4);
    // The angle in radians per sample, which gives the point on the unit circle where the response
    // is evaluated.
    const double w = 2 * pi * f0 / fs;
    std::complex<double> h = 1.0;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    // The sections run in series, so their responses multiply; the total gain is right just for
    // the whole product.
    for (const auto &s : sos)
        h *= (s[0] + s[1] * z1 + s[2] * z2) / (s[3] + s[4] * z1 + s[5] * z2);
    EXPECT_NEAR(std::abs(h), 1.0, 1e-12);
}

} // namespace
} // namespace brenvik::numeric
