/*
 * Checks tap tempo by feeding tap times in seconds and comparing the returned BPM. A tap extends
 * the current series, and the result is the median interval turned into a tempo, limited to 30 to
 * 300 and rounded to one decimal. The first tap of a series returns nothing.
 */
#include "brenvik/bpm/tap.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace brenvik::bpm {
namespace {

using Opt = std::optional<double>;

struct TapCase {
    const char *name;
    std::vector<double> taps;
    std::vector<Opt> results;
};

TEST(TapTempo, Sequences) {
    const Opt none;
    // The median of 0.5 and 0.6 s is 0.55 s, or 109.09 BPM, rounded to 109.1. A gap of 2 s or more
    // starts a new series. Repeated or earlier taps are not recorded, so the tap at 1.0 is
    // measured from 0.5.
    const TapCase cases[] = {
        {"two taps", {0.0, 0.5}, {none, 120.0}},
        {"median of two", {0.0, 0.5, 1.1}, {none, 120.0, 109.1}},
        {"late tap ignored by median",
         {0.0, 0.5, 1.0, 1.5, 2.5},
         {none, 120.0, 120.0, 120.0, 120.0}},
        {"pause of exactly 2 s", {0.0, 2.0}, {none, none}},
        {"just under 2 s", {0.0, 1.9}, {none, 31.6}},
        {"slowest", {0.0, 1.999}, {none, 30.0}},
        {"too fast", {0.0, 0.1}, {none, 300.0}},
        {"repeat and earlier", {0.0, 0.5, 0.5, 0.4, 1.0}, {none, 120.0, none, none, 120.0}},
        {"new series after pause", {0.0, 0.5, 3.0, 3.4}, {none, 120.0, none, 150.0}},
        {"tie to even down", {0.0, 60.0 / 120.25}, {none, 120.2}},
        {"tie to even up", {0.0, 60.0 / 120.75}, {none, 120.8}},
    };
    for (const TapCase &c : cases) {
        TapTempo t;
        ASSERT_EQ(c.taps.size(), c.results.size()) << c.name;
        for (std::size_t i = 0; i < c.taps.size(); ++i)
            EXPECT_EQ(t.tap(c.taps[i]), c.results[i]) << c.name << " tap " << i;
    }
}

TEST(TapTempo, HoldsAtMostNineTimes) {
    TapTempo t;
    EXPECT_EQ(t.tap(0.0), std::nullopt);
    for (int i = 1; i < 12; ++i) {
        EXPECT_EQ(t.tap(0.5 * i), 120.0) << i;
        EXPECT_LE(t.size(), 9u);
    }
    EXPECT_EQ(t.size(), 9u);
    // Of taps at 0.0 to 5.5 s the latest nine remain, oldest first, which gives eight intervals.
    EXPECT_EQ(t.time(0), 1.5);
    EXPECT_EQ(t.time(8), 5.5);
}

TEST(TapTempo, OldIntervalsFallOutOfTheMedian) {
    TapTempo t;
    double now = 0.0;
    t.tap(now);
    for (int i = 0; i < 8; ++i)
        t.tap(now += 0.5);
    // Eight taps at 0.4 s push out all eight intervals of 0.5 s.
    Opt last;
    for (int i = 0; i < 8; ++i)
        last = t.tap(now += 0.4);
    EXPECT_EQ(last, 150.0);
}

TEST(TapTempo, ResetForgetsTheSeries) {
    TapTempo t;
    t.tap(0.0);
    t.tap(0.5);
    t.reset();
    EXPECT_EQ(t.size(), 0u);
    // Without the reset this tap would return 120.
    EXPECT_EQ(t.tap(1.0), std::nullopt);
    EXPECT_EQ(t.tap(1.5), 120.0);
}

TEST(TapTempo, NonFiniteTimeIsNotRecorded) {
    TapTempo t;
    t.tap(0.0);
    EXPECT_EQ(t.tap(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(t.tap(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(t.size(), 1u);
    // Measured from 0.0, as the refused times left no trace.
    EXPECT_EQ(t.tap(0.5), 120.0);
}

} // namespace
} // namespace brenvik::bpm
