/*
 * Checks gated loudness in two forms: a histogram fed one value at a time, and functions over
 * whole arrays. Values at or below -70 LUFS are dropped first, then a relative gate taken from the
 * mean power of the rest drops the quiet remainder. Integrated loudness averages the surviving
 * powers, while loudness range measures the spread of the surviving levels. Several cases run the
 * same data through both forms, so a change to one has to be matched in the other.
 */
#include "brenvik/dsp/gating.h"

#include "brenvik/base/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brenvik::dsp {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Returns N_BINS when no bin is filled, which matches no expected bin and so fails the caller's
// comparison.
std::size_t only_bin(const LoudnessHistogram &h) {
    std::size_t found = LoudnessHistogram::N_BINS;
    for (std::size_t i = 0; i < LoudnessHistogram::N_BINS; ++i)
        if (h.counts()[i] != 0) {
            // found still holds N_BINS at the first filled bin, so this fails only from the second
            // one on.
            EXPECT_EQ(found, LoudnessHistogram::N_BINS) << "more than one bin used";
            found = i;
        }
    return found;
}

struct BinCase {
    double lufs;
    std::size_t bin;
};

class HistogramBin : public ::testing::TestWithParam<BinCase> {};

TEST_P(HistogramBin, ValueLandsInItsBin) {
    LoudnessHistogram h;
    h.add(GetParam().lufs);
    EXPECT_EQ(only_bin(h), GetParam().bin) << "lufs " << GetParam().lufs;
}

// Bins are 0.1 wide from -70, so -23.0 gives 47 / 0.1 = 470. The value -69.9 stays in bin 0
// because -69.9 + 70 comes out just under 0.1 in doubles. Values from 10 up share the last bin,
// 799.
INSTANTIATE_TEST_SUITE_P(Examples, HistogramBin,
                         ::testing::Values(BinCase{-69.99, 0}, BinCase{-69.9, 0},
                                           BinCase{-23.0, 470}, BinCase{-20.0, 500},
                                           BinCase{0.0, 700}, BinCase{9.85, 798}, BinCase{9.9, 799},
                                           BinCase{10.0, 799}, BinCase{25.0, 799}));

TEST(LoudnessHistogram, CentersAsEvaluated) {
    LoudnessHistogram h;
    // Exact equality fixes the order of evaluation too, since another way of writing the same sum
    // may round differently.
    EXPECT_EQ(h.centers()[0], -70.0 + 0.5 * 0.1);
    EXPECT_EQ(h.centers()[470], -70.0 + 470.5 * 0.1);
    EXPECT_NEAR(h.centers()[500], -19.95, 1e-12);
    EXPECT_NEAR(h.centers()[799], 9.95, 1e-12);
}

TEST(LoudnessHistogram, EmptyAndClearedReadNothing) {
    LoudnessHistogram h;
    EXPECT_EQ(h.integrated(), -INF);
    EXPECT_EQ(h.loudness_range(), 0.0);
    EXPECT_EQ(h.discarded(), 0);
    h.add(-23.0);
    h.add(-30.0);
    // Adds one discarded value, so clear has to reset that counter as well as the bins.
    h.add(-80.0);
    h.clear();
    EXPECT_EQ(h.integrated(), -INF);
    EXPECT_EQ(h.loudness_range(), 0.0);
    EXPECT_EQ(h.discarded(), 0);
    EXPECT_EQ(h.counts(), LoudnessHistogram().counts());
    EXPECT_NEAR(h.centers()[799], 9.95, 1e-12);
}

TEST(LoudnessHistogram, AbsoluteGateDiscardsOnlyCounts) {
    LoudnessHistogram h;
    h.add(-23.0);
    const double before = h.integrated();
    int n = 0;
    // -70.0 itself is dropped, so a value must lie above the gate to count. The power of 1.0 is
    // far larger than that of -23 LUFS, so letting it into the sum would visibly move the
    // integrated value.
    for (double v : {-70.0, -INF, NaN, -300.0}) {
        h.add(v, 1.0);
        ++n;
        EXPECT_EQ(h.discarded(), n) << v;
        EXPECT_EQ(h.integrated(), before) << v;
        EXPECT_EQ(h.counts()[470], 1) << v;
    }
}

TEST(LoudnessHistogram, IntegratedExamples) {
    {
        LoudnessHistogram h;
        h.add(-23.0);
        // The centre of bin 470 is -22.95, yet the result is -23.0: the average uses the added
        // powers, not the bin centres.
        EXPECT_NEAR(h.integrated(), -23.0, 1e-12);
        EXPECT_EQ(h.loudness_range(), 0.0);
    }
    {
        // Relative gate at about -32.97 LUFS drops -40.
        LoudnessHistogram h;
        h.add(-20.0);
        h.add(-40.0);
        // The two powers average to 0.505 of the louder one, which is -22.97 LUFS, and the gate
        // sits 10 below that.
        EXPECT_NEAR(h.integrated(), -20.0, 1e-12);
    }
    {
        LoudnessHistogram h;
        // The value falls in the top bin, whose centre is 9.95. Its gate is 19.9 - 10 = 9.9, just
        // under that centre, so the bin is kept.
        h.add(19.9);
        EXPECT_NEAR(h.integrated(), 19.9, 1e-12);
    }
    {
        // The gate (+10) lies above the top bin's centre.
        LoudnessHistogram h;
        h.add(20.0);
        EXPECT_EQ(h.integrated(), -INF);
        h.add(20.0);
        EXPECT_EQ(h.loudness_range(), 0.0);
    }
}

TEST(LoudnessHistogram, GivenPowerIsUsedExactly) {
    LoudnessHistogram h;
    h.add(-23.0, 0.006);
    h.add(-23.04, 0.004);
    // The two values land in neighbouring bins, and the result is the mean of the given powers,
    // (0.006 + 0.004) / 2, whatever the levels alone would imply.
    EXPECT_NEAR(h.integrated(), -0.691 + 10.0 * std::log10(0.005), 1e-12);
}

TEST(LoudnessHistogram, HugeValueWithPowerGoesToTopBin) {
    LoudnessHistogram h;
    // Supplying the power avoids computing 10^(lufs/10), which would overflow here. The bin
    // position is near 1e301, beyond the range of the integer types, so it has to be limited
    // before conversion.
    h.add(1e300, 2.0);
    EXPECT_EQ(h.counts()[799], 1);
}

TEST(LoudnessHistogram, OverflowLeavesHistogramUnchanged) {
    LoudnessHistogram h;
    h.add(-23.0);
    EXPECT_THROW(h.add(INF), OverflowError);
    EXPECT_THROW(h.add(INF, 1.0), OverflowError);
    // 3100 LUFS means a power of about 1e310, more than a double holds, while 3000 gives about
    // 1e300 and fits. Infinity is refused even when a finite power comes with it, and a refused
    // value is not counted as discarded.
    EXPECT_THROW(h.add(3100.0), OverflowError);
    EXPECT_NO_THROW(h.add(3000.0));
    EXPECT_EQ(h.counts()[470], 1);
    EXPECT_EQ(h.counts()[799], 1);
    EXPECT_EQ(h.discarded(), 0);
}

struct RangeCase {
    const char *name;
    std::vector<double> values;
    double histogram;
    double array;
};

// With 41 evenly spaced values the 10th percentile is index 4 (-38) and the 95th is index 38
// (-21), hence the expected range of 17.
std::vector<double> steps_40_to_20() {
    std::vector<double> v;
    for (int i = 0; i <= 40; ++i)
        v.push_back(-40.0 + 0.5 * i);
    return v;
}

class LoudnessRangeForms : public ::testing::TestWithParam<RangeCase> {};

TEST_P(LoudnessRangeForms, HistogramAndArrayAgree) {
    const auto &c = GetParam();
    LoudnessHistogram h;
    for (double v : c.values)
        h.add(v);
    EXPECT_NEAR(h.loudness_range(), c.histogram, 1e-9) << c.name;
    EXPECT_NEAR(loudness_range(c.values), c.array, 1e-9) << c.name;
}

// Percentiles are interpolated: for -30 and -20 they are -29 and -20.5, 8.5 apart. For -60 and -20
// the mean is about -23, and a gate 20 below it removes -60, leaving one value and a range of 0.
INSTANTIATE_TEST_SUITE_P(Examples, LoudnessRangeForms,
                         ::testing::Values(RangeCase{"two values", {-30.0, -20.0}, 8.5, 8.5},
                                           RangeCase{"gate leaves one", {-60.0, -20.0}, 0.0, 0.0},
                                           RangeCase{"41 steps", steps_40_to_20(), 17.0, 17.0},
                                           RangeCase{"single", {-23.0}, 0.0, 0.0},
                                           RangeCase{
                                               "below absolute gate", {-80.0, -75.0}, 0.0, 0.0}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names.
                             for (auto &ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

TEST(LoudnessRangeArray, NonFiniteValuesAreDropped) {
    const std::vector<double> base = {-30.0, -20.0, -25.0, -27.5};
    const double want = loudness_range(base);
    for (double extra : {INF, -INF, NaN}) {
        auto v = base;
        // The extra value goes in the middle of unsorted data, and the result must match exactly.
        // A NaN compares false with every number, so it cannot be given a place in an ordering.
        v.insert(v.begin() + 1, extra);
        EXPECT_EQ(loudness_range(v), want) << extra;
    }
}

TEST(IntegratedLoudnessArray, GatesValueByValue) {
    // Inverse of the loudness formula -0.691 + 10 log10(power), so each power agrees with its
    // level.
    const auto p = [](double l) { return std::pow(10.0, (l + 0.691) / 10.0); };
    const std::vector<double> l = {-20.0, -40.0, -80.0};
    const std::vector<double> pw = {p(-20.0), p(-40.0), p(-80.0)};
    EXPECT_NEAR(integrated_loudness(l, pw), -20.0, 1e-12);
    // The mean is about -21.8, which puts the gate near -31.8, so both values stay and the plain
    // average is expected.
    const std::vector<double> l2 = {-20.0, -25.0};
    const std::vector<double> pw2 = {p(-20.0), p(-25.0)};
    EXPECT_NEAR(integrated_loudness(l2, pw2), -0.691 + 10.0 * std::log10((pw2[0] + pw2[1]) / 2),
                1e-12);
}

TEST(IntegratedLoudnessArray, EmptyOrAllGatedIsMinusInfinity) {
    EXPECT_EQ(integrated_loudness({}, {}), -INF);
    // -70.0 lies exactly on the gate and does not pass, and neither does NaN.
    const std::vector<double> quiet = {-70.0, -90.0, NaN};
    EXPECT_EQ(integrated_loudness(quiet, std::vector<double>{1.0, 1.0, 1.0}), -INF);
    // Nothing passes the absolute gate, so the powers are never read.
    EXPECT_EQ(integrated_loudness(quiet, std::vector<double>{1.0}), -INF);
}

TEST(IntegratedLoudnessArray, LengthMismatchIsLookupError) {
    // Both levels pass the absolute gate, so here the powers are needed and a list too short or
    // too long is an error.
    const std::vector<double> l = {-20.0, -30.0};
    EXPECT_THROW(integrated_loudness(l, std::vector<double>{1.0}), LookupError);
    EXPECT_THROW(integrated_loudness(l, std::vector<double>{1.0, 1.0, 1.0}), LookupError);
}

TEST(IntegratedLoudness, HistogramMatchesArrayFormWhenAllPassTheGate) {
    std::vector<double> l, pw;
    LoudnessHistogram h;
    for (int i = 0; i < 50; ++i) {
        // Levels run from -30 to -23.63, a spread under 10, so the relative gate drops nothing.
        // Gating by bin or by value then makes no difference.
        const double v = -30.0 + 0.13 * i;
        l.push_back(v);
        pw.push_back(std::pow(10.0, (v + 0.691) / 10.0));
        h.add(v, pw.back());
    }
    EXPECT_NEAR(h.integrated(), integrated_loudness(l, pw), 1e-9);
}

} // namespace
} // namespace brenvik::dsp
