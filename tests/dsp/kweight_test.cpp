/*
 * Verifies the two second-order filter sections that make up K-weighting, a shelf followed by a
 * high pass, as designed for a given sample rate. Reference coefficients cover 44.1 and 48 kHz,
 * and structural properties are checked over a wider set of rates.
 */
#include "brenvik/dsp/kweight.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvik::dsp {
namespace {

struct CoefCase {
    double fs;
    numeric::Sos shelf;
    numeric::Sos hpf;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name a failing case by its
// rate.
void PrintTo(const CoefCase &c, std::ostream *os) {
    *os << "fs " << c.fs;
}

class KFilterCoefficients : public ::testing::TestWithParam<CoefCase> {};

TEST_P(KFilterCoefficients, MatchTableToTwelveDecimals) {
    const auto &c = GetParam();
    const auto sos = design_k_filter(c.fs);
    ASSERT_EQ(sos.size(), 2u);
    for (int j = 0; j < 6; ++j) {
        // The table is rounded to 12 decimals, an error of up to 5e-13, and 6e-13 leaves a little
        // room above that. Columns 0 to 2 are the numerator, 3 to 5 the denominator.
        EXPECT_NEAR(sos[0][j], c.shelf[j], 6e-13) << "fs " << c.fs << " shelf col " << j;
        EXPECT_NEAR(sos[1][j], c.hpf[j], 6e-13) << "fs " << c.fs << " high pass col " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, KFilterCoefficients,
    ::testing::Values(CoefCase{48000.0,
                               {1.535124859587, -2.691696189406, 1.198392810853, 1.0,
                                -1.690659293182, 0.732480774216},
                               {1.0, -2.0, 1.0, 1.0, -1.990047454834, 0.990072250366}},
                      CoefCase{44100.0,
                               {1.530841230050, -2.650979995155, 1.169079079922, 1.0,
                                -1.663655113256, 0.712595428073},
                               {1.0, -2.0, 1.0, 1.0, -1.989169673630, 0.989199035787}}));

TEST(KFilter, FixedEntriesAndUnityDcGainAtEveryRate) {
    for (double fs : {8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        const auto sos = design_k_filter(fs);
        EXPECT_EQ(sos[0][3], 1.0) << fs;
        EXPECT_EQ(sos[1][0], 1.0) << fs;
        EXPECT_EQ(sos[1][1], -2.0) << fs;
        EXPECT_EQ(sos[1][2], 1.0) << fs;
        EXPECT_EQ(sos[1][3], 1.0) << fs;
        // At zero frequency a section's gain is the sum of its numerator over the sum of its
        // denominator. At 48 kHz both shelf sums are about 0.0418, so the gain is 1. The high pass
        // numerator 1 - 2 + 1 is 0, which blocks a constant offset.
        const double num = sos[0][0] + sos[0][1] + sos[0][2];
        const double den = sos[0][3] + sos[0][4] + sos[0][5];
        EXPECT_NEAR(num, den, 1e-14) << fs;
    }
}

TEST(KFilter, ShelfUsesTheTunedExponentNotOneHalf) {
    const auto sos = design_k_filter(48000.0);
    // With 0.5 these would be 1.535150697366 and 1.198366973073.
    EXPECT_NEAR(sos[0][0], 1.535124859587, 6e-13);
    // The two exponents differ by about 2.6e-5 in these entries, far more than the tolerance.
    EXPECT_NEAR(sos[0][2], 1.198392810853, 6e-13);
}

TEST(KFilter, StandardTableAt48kHz) {
    // The coefficients tabulated in ITU-R BS.1770 for 48 kHz.
    const auto sos = design_k_filter(48000.0);
    // The published values carry 14 decimals, so the tolerance is much tighter than in the
    // 12-decimal table.
    EXPECT_NEAR(sos[0][0], 1.53512485958697, 4e-14);
    EXPECT_NEAR(sos[0][1], -2.69169618940638, 4e-14);
    EXPECT_NEAR(sos[0][2], 1.19839281085285, 4e-14);
    EXPECT_NEAR(sos[0][4], -1.69065929318241, 4e-14);
    EXPECT_NEAR(sos[0][5], 0.73248077421585, 4e-14);
    EXPECT_NEAR(sos[1][4], -1.99004745483398, 4e-14);
    EXPECT_NEAR(sos[1][5], 0.99007225036621, 4e-14);
}

} // namespace
} // namespace brenvik::dsp
