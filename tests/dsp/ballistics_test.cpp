/*
 * Checks how level readings in decibels become the six bar values of a meter. Each update() takes
 * a time step, two loudness values and two peaks; it smooths the loudness, lets the peaks fall at
 * a set rate, holds the loudest for a while, and maps the results to 0 to 1. State carries over
 * between calls, so the tests feed steps of 10 ms and compare against values worked out by hand.
 */
#include "brenvik/dsp/ballistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brenvik {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Indices into the array that update() returns, in the same order as BAR_KEYS.
enum Bar { MBAR, SBAR, PKBAR, PKHOLD, PK_L, PK_R };

TEST(BarSettings, DefaultsAndEquality) {
    const BarSettings d;
    EXPECT_EQ(d, (BarSettings{-60.0, 0.0, -60.0, 0.0, 100.0, 0.0, 20.0, 1.5}));
    BarSettings e = d;
    e.hold_s = 2.0;
    EXPECT_NE(d, e);
    EXPECT_EQ(BAR_KEYS[0], "mbar");
    EXPECT_EQ(BAR_KEYS[5], "pk_r");
}

TEST(Normalize, Values) {
    struct Case {
        double v, expected;
    };
    // Only finite values are mapped and clamped: +5 gives 1, but +inf gives 0, just like NaN.
    for (const Case &c : {Case{-60, 0.0}, Case{0, 1.0}, Case{-30, 0.5}, Case{-70, 0.0},
                          Case{5, 1.0}, Case{inf, 0.0}, Case{-inf, 0.0}, Case{nan, 0.0}})
        EXPECT_EQ(normalize(c.v, -60, 0), c.expected) << c.v;
}

TEST(Round4, CorrectlyRoundedTiesToEven) {
    struct Case {
        double x, expected;
    };
    // 0.03125 is exact in binary and so a true tie, which goes to the even 0.0312. The double
    // nearest to 0.00005 lies slightly above the tie and rounds up.
    for (const Case &c : {Case{0.03125, 0.0312}, Case{0.00005, 0.0001}, Case{0.99995, 1.0},
                          Case{0.0909090909, 0.0909}, Case{0.0, 0.0}, Case{1.0, 1.0}})
        EXPECT_EQ(round4(c.x), c.expected) << c.x;
}

TEST(Ballistics, SilenceReadsZero) {
    Ballistics b;
    for (int i = 0; i < 3; ++i)
        for (double v : b.update(0.01, -inf, -inf, -inf, -inf))
            EXPECT_EQ(v, 0.0);
}

TEST(Ballistics, LoudnessBarRisesGeometrically) {
    Ballistics b;
    double expected = 0.0;
    for (int i = 0; i < 30; ++i) {
        const auto v = b.update(0.01, 0.0, -inf, -inf, -inf);
        // The step is dt / (dt + smoothing time), here 0.01 / (0.01 + 0.1) = 1/11. The expected
        // value stays unrounded, because rounding applies to the output and not to the state.
        expected += (1.0 - expected) / 11.0;
        EXPECT_EQ(v[MBAR], round4(expected)) << "step " << i;
        EXPECT_EQ(v[SBAR], 0.0);
    }
    Ballistics fresh;
    EXPECT_EQ(fresh.update(0.01, 0.0, 0.0, -inf, -inf)[MBAR], 0.0909);
}

TEST(Ballistics, SmoothingTimeConstants) {
    struct Case {
        double smooth_ms, fall_ms;
        double rise_alpha, fall_alpha;
    };
    // A smoothing time of 0 gives a factor of 1, so the bar jumps to its target. A fall time of 0
    // does not: the fall then uses the smoothing time.
    for (const Case &c : {Case{0, 0, 1.0, 1.0}, Case{100, 300, 0.01 / 0.11, 0.01 / 0.31},
                          Case{100, 0, 0.01 / 0.11, 0.01 / 0.11}}) {
        BarSettings s;
        s.smooth_ms = c.smooth_ms;
        s.fall_ms = c.fall_ms;
        Ballistics b(s);
        b.update(0.01, 0.0, 0.0, -inf, -inf);
        const double up = b.momentary_bar();
        EXPECT_DOUBLE_EQ(up, c.rise_alpha) << c.smooth_ms << "/" << c.fall_ms;
        b.update(0.01, -60.0, -60.0, -inf, -inf);
        EXPECT_DOUBLE_EQ(b.momentary_bar(), up - c.fall_alpha * up)
            << c.smooth_ms << "/" << c.fall_ms;
    }
}

TEST(Ballistics, PeakFallsAndHoldHolds) {
    Ballistics b;
    auto v = b.update(0.01, -inf, -inf, -6.0, -6.0);
    EXPECT_EQ(v[PKBAR], 0.9);
    EXPECT_EQ(v[PKHOLD], 0.9);
    v = b.update(0.01, -inf, -inf, -inf, -inf);
    EXPECT_EQ(v[PKBAR], 0.8967); // -6.2 dBFS
    EXPECT_EQ(v[PK_L], 0.8967);
    EXPECT_EQ(v[PKHOLD], 0.9);
    // The hold of 1.5 s is 150 steps of 0.01 s, the first of which was taken above. At the 150th
    // the hold starts to fall by 20 dB/s · 0.01 s = 0.2 dB.
    for (int step = 2; step <= 149; ++step) {
        v = b.update(0.01, -inf, -inf, -inf, -inf);
        ASSERT_EQ(v[PKHOLD], 0.9) << "step " << step;
    }
    v = b.update(0.01, -inf, -inf, -inf, -inf); // the 150th step without a rise
    EXPECT_LT(v[PKHOLD], 0.9);
    EXPECT_NEAR(b.hold().value, -6.2, 1e-9);
}

TEST(Ballistics, SteadyPeakNeverLetsHoldFall) {
    Ballistics b;
    // -12 dBFS is 48/60 = 0.8 of the range. The 4 s run well past the hold time.
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(b.update(0.01, -inf, -inf, -12.0, -12.0)[PKHOLD], 0.8);
}

TEST(FallingPeak, FallStopsAtInput) {
    FallingPeak f(20.0, 0.0);
    EXPECT_EQ(f.update(0.01, -6.0), -6.0);
    EXPECT_DOUBLE_EQ(f.update(0.01, -7.0), -6.2);
    EXPECT_DOUBLE_EQ(f.update(0.01, -6.3), -6.3); // fall of 0.2 would pass the input
    EXPECT_DOUBLE_EQ(f.update(0.01, -inf), -6.5);
    EXPECT_DOUBLE_EQ(f.update(0.01, nan), -6.7); // NaN is no rise
}

TEST(Ballistics, SetSettingsChangesOnlyWhatItNames) {
    Ballistics b;
    b.update(0.01, -30.0, -30.0, -6.0, -6.0);
    const double m = b.momentary_bar(), s = b.short_term_bar();
    BarSettings n;
    n.hold_s = 5.0;
    n.fall_db_s = 40.0;
    b.set_settings(n);
    EXPECT_EQ(b.settings(), n);
    EXPECT_EQ(b.momentary_bar(), m);
    EXPECT_EQ(b.short_term_bar(), s);
    EXPECT_EQ(b.hold().hold_s, 5.0);
    for (const FallingPeak *f : {&b.peak_left(), &b.peak_right(), &b.peak()}) {
        // The hold time reaches only the hold follower; the fall rate reaches all four.
        EXPECT_EQ(f->hold_s, 0.0);
        EXPECT_EQ(f->fall_db_s, 40.0);
        EXPECT_EQ(f->value, -6.0);
    }
    EXPECT_EQ(b.hold().fall_db_s, 40.0);
}

TEST(Ballistics, NanLeftPeakIsPassedToLouderFollowers) {
    Ballistics b;
    // The louder of the two is chosen as std::max(left, right) would: a NaN on the left wins every
    // comparison and counts as no rise. The right channel's own follower is unaffected.
    const auto v = b.update(0.01, -inf, -inf, nan, -10.0);
    EXPECT_EQ(v[PKBAR], 0.0);
    EXPECT_EQ(v[PKHOLD], 0.0);
    EXPECT_EQ(v[PK_L], 0.0);
    EXPECT_EQ(v[PK_R], round4(50.0 / 60.0));
    // A NaN on the right is passed over: the louder followers take the left level.
    Ballistics c;
    EXPECT_EQ(c.update(0.01, -inf, -inf, -10.0, nan)[PKBAR], round4(50.0 / 60.0));
}

} // namespace
} // namespace brenvik
