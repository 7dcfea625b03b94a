/*
 * Checks beat clock arithmetic against exact numbers. A test anchors a clock with sync, moves it
 * with shift, set_bpm or set_beats_per_bar, and then reads a position in beats or a set of
 * BeatValues for a time passed as an argument, so the wall clock plays no part. The usual tempo is
 * 120 BPM, where one second is two beats, which keeps many expected values exact in binary and
 * allows EXPECT_EQ. Since sync puts the position back to zero, a shift has to follow it.
 */
#include "brenvik/base/error.h"
#include "brenvik/bpm/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik::bpm {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClampBpm, LimitsToRangeAndNonFiniteToTheEnds) {
    struct Case {
        double in, out;
    };
    // NaN has no order, so it needs a defined end, and that is the lower one: 30 BPM.
    const Case cases[] = {{29.9, 30.0}, {30.0, 30.0}, {300.0, 300.0}, {300.1, 300.0},
                          {INF, 300.0}, {-INF, 30.0}, {NaN, 30.0},    {120, 120.0},
                          {0.0, 30.0},  {-5.0, 30.0}, {123.4, 123.4}};
    for (const Case &c : cases)
        EXPECT_EQ(clamp_bpm(c.in), c.out) << c.in;
    // Compiles only while clamp_bpm stays constexpr.
    static_assert(clamp_bpm(1000.0) == BPM_MAX);
}

TEST(BeatClock, ConstructionClampsTempoAndAnchorsAtZero) {
    BeatClock c(1000.0, 3);
    EXPECT_EQ(c.bpm(), 300.0);
    EXPECT_EQ(c.beats_per_bar(), 3);
    EXPECT_EQ(c.anchor_time(), 0.0);
    EXPECT_EQ(c.anchor_beats(), 0.0);
    BeatClock d;
    EXPECT_EQ(d.bpm(), 120.0);
    EXPECT_EQ(d.beats_per_bar(), 4);
    EXPECT_EQ(d.position(1.5), 3.0);
}

TEST(BeatClock, RefusesBeatsPerBarBelowOne) {
    EXPECT_THROW(BeatClock(120.0, 0), ValueError);
    EXPECT_THROW(BeatClock(120.0, -4), ValueError);
    BeatClock c;
    EXPECT_THROW(c.set_beats_per_bar(0), ValueError);
    // A refused change leaves the previous value of 4 in place.
    EXPECT_EQ(c.beats_per_bar(), 4);
}

TEST(BeatClock, ValuesRightAfterSync) {
    BeatClock c(120.0, 4);
    c.sync(1000.0);
    const BeatValues v = c.values(1000.0, 100.0, 200.0);
    // The fields not set below must come out at their BeatValues defaults, because the whole
    // struct is compared.
    BeatValues want;
    want.bpm = 120.0;
    want.beats_per_bar = 4;
    want.beat = 1;
    want.beat_hit = 1.0;
    want.beat_square = 1;
    want.beat_count = 1;
    want.downbeat = 1;
    EXPECT_EQ(v, want);
}

TEST(BeatClock, ValuesHalfwayThroughTheFirstBeatOfTheSecondBar) {
    BeatClock c(120.0, 4);
    c.sync(1000.0);
    const BeatValues v = c.values(1000.0 + 4.5 * 0.5, 100.0, 200.0); // position 4.5
    EXPECT_EQ(v.beat, 0);
    EXPECT_EQ(v.beat_phase, 0.5);
    EXPECT_EQ(v.beat_tri, 1.0);
    EXPECT_EQ(v.beat_sine, 1.0);
    EXPECT_EQ(v.beat_square, 0);
    EXPECT_EQ(v.beat_count, 1);
    EXPECT_EQ(v.downbeat, 0);
    // Position 4.5 is 0.5 beats into a four-beat bar, so 0.5 / 4 = 0.125. The half-tempo phase is
    // the fraction of 4.5 / 2 = 2.25, and the double-tempo phase is the fraction of 9.0.
    EXPECT_EQ(v.bar_phase, 0.125);
    EXPECT_EQ(v.half_phase, 0.25);
    EXPECT_EQ(v.double_phase, 0.0);
    EXPECT_DOUBLE_EQ(v.beat_hit, std::exp(-250.0 / 200.0));
}

TEST(BeatClock, PulseIsCutToHalfABeat) {
    BeatClock c(120.0, 4); // half a beat = 250 ms
    struct Case {
        double t, pulse_ms;
        int beat;
    };
    // A 500 ms pulse is cut to 250 ms with the end excluded: 0.2499 s is still on and 0.25 s is
    // off. A NaN length gives no pulse, even exactly on the beat.
    const Case cases[] = {{0.0, 500.0, 1},   {0.2499, 500.0, 1}, {0.25, 500.0, 0}, {0.49, 500.0, 0},
                          {0.099, 100.0, 1}, {0.1, 100.0, 0},    {0.2, NaN, 0},    {0.0, NaN, 0}};
    for (const Case &k : cases)
        EXPECT_EQ(c.values(k.t, k.pulse_ms, 200.0).beat, k.beat) << k.t << " " << k.pulse_ms;
}

TEST(BeatClock, NoHitWithoutAPositiveDecay) {
    BeatClock c;
    for (double decay : {0.0, -10.0})
        for (double t : {0.0, 0.1, 0.3}) {
            // At t = 0 a positive decay would give a hit of 1, so the zero here comes from the
            // check on the decay and not from elapsed time.
            EXPECT_EQ(c.values(t, 100.0, decay).beat_hit, 0.0) << t << " " << decay;
        }
}

TEST(BeatClock, DownbeatOnlyDuringThePulseOfBeatOne) {
    BeatClock c(120.0, 4);
    struct Case {
        double t;
        int count, beat, downbeat;
    };
    const Case cases[] = {{0.0, 1, 1, 1}, {0.05, 1, 1, 1}, {0.2, 1, 0, 0},
                          {0.5, 2, 1, 0}, {1.5, 4, 1, 0},  {2.0, 1, 1, 1}};
    for (const Case &k : cases) {
        const BeatValues v = c.values(k.t, 100.0, 200.0);
        EXPECT_EQ(v.beat_count, k.count) << k.t;
        EXPECT_EQ(v.beat, k.beat) << k.t;
        EXPECT_EQ(v.downbeat, k.downbeat) << k.t;
    }
}

TEST(BeatClock, SetBpmKeepsThePositionAndChangesTheRate) {
    BeatClock c(120.0, 4);
    c.sync(10.0);
    const double before = c.position(11.0);
    c.set_bpm(180, 11.0);
    EXPECT_EQ(c.position(11.0), before);
    // The position is 2.0 at 11 s; 180 BPM adds three beats a second, so 12 s gives 5.0.
    EXPECT_EQ(c.position(12.0), before + 3.0);
    c.set_bpm(1000.0, 12.0);
    EXPECT_EQ(c.bpm(), 300.0);
    c.set_bpm(NaN, 12.0);
    EXPECT_EQ(c.bpm(), 30.0);
}

TEST(BeatClock, BeatsPerBarChangeKeepsTheGrid) {
    BeatClock c(120.0, 4);
    EXPECT_EQ(c.values(2.5, 100.0, 200.0).beat_count, 2); // position 5.0
    c.set_beats_per_bar(3);
    EXPECT_EQ(c.position(2.5), 5.0);
    // Only the bar arithmetic changes: 5 mod 4 = 1 is the second beat, 5 mod 3 = 2 is the third.
    EXPECT_EQ(c.values(2.5, 100.0, 200.0).beat_count, 3);
}

TEST(BeatClock, NegativePositionsUseFlooredModulo) {
    BeatClock c(120.0, 4);
    c.sync(100.0);
    c.shift(-0.3);
    EXPECT_EQ(c.position(100.0), -0.3);
    BeatValues v = c.values(100.0, 100.0, 200.0);
    // Position -0.3 floors to 3.7 within a bar of four, hence the fourth beat, phase 0.7 and bar
    // phase 3.7 / 4 = 0.925.
    EXPECT_EQ(v.beat_count, 4);
    EXPECT_DOUBLE_EQ(v.beat_phase, 0.7);
    EXPECT_DOUBLE_EQ(v.bar_phase, 0.925);

    // Drops the earlier shift, so the next one starts from zero again.
    c.sync(100.0);
    c.shift(-0.25);
    v = c.values(100.0, 100.0, 200.0);
    EXPECT_EQ(v.beat_count, 4);
    EXPECT_EQ(v.bar_phase, 0.9375);
    EXPECT_EQ(v.half_phase, 0.875);
    EXPECT_EQ(v.double_phase, 0.5);
}

TEST(BeatClock, TinyNegativePositionRoundsUpToOne) {
    BeatClock c(120.0, 4);
    // Adding -1e-18 to 1 or 4 rounds back to 1 or 4, so the phases reach 1.0 instead of staying
    // below it. The count must still be held at 4, where floor plus one would give 5.
    c.shift(-1e-18);
    const BeatValues v = c.values(0.0, 100.0, 200.0);
    EXPECT_EQ(v.beat_phase, 1.0);
    EXPECT_EQ(v.bar_phase, 1.0);
    EXPECT_EQ(v.beat_count, 4);
}

TEST(BeatClock, PositionBeforeTheAnchorIsBelowIt) {
    BeatClock c(120.0, 4);
    c.sync(50.0);
    c.shift(2.0);
    EXPECT_LT(c.position(49.0), c.anchor_beats());
    // The shift raised the anchor to 2 beats, and one second earlier is two beats less.
    EXPECT_EQ(c.position(49.0), 0.0);
}

TEST(BeatClock, NonFiniteTimeGivesDefinedIntegers) {
    BeatClock c(120.0, 4);
    for (double t : {NaN, INF, -INF}) {
        const BeatValues v = c.values(t, 100.0, 200.0);
        EXPECT_EQ(v.beat_count, 1) << t;
        EXPECT_EQ(v.beat, 0) << t;
        EXPECT_EQ(v.downbeat, 0) << t;
        EXPECT_TRUE(std::isnan(v.beat_phase)) << t;
    }
    // Far from the anchor the count is still exact.
    EXPECT_EQ(c.values(1e300, 100.0, 200.0).beat_count, 1);
}

TEST(BeatValues, EachVisitsTheKeysInOrderWithIntegerKinds) {
    BeatClock c(120.0, 3);
    const BeatValues v = c.values(0.75, 100.0, 200.0);
    std::size_t i = 0;
    int ints = 0;
    // The value is taken by copy, so decltype gives plain int or double and the type test below
    // can match.
    v.each([&](std::string_view key, auto value) {
        EXPECT_EQ(key, BEAT_CLOCK_KEYS[i]);
        if constexpr (std::is_same_v<decltype(value), int>)
            ++ints;
        ++i;
    });
    EXPECT_EQ(i, 13u);
    EXPECT_EQ(ints, 5);
}

} // namespace
} // namespace brenvik::bpm
