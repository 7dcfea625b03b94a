// Effective settings under live overrides, the band switch and the bar order rule.
#include "rig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

// Checks how live overrides are laid over the saved settings when the engine is asked for its
// effective values. Rig builds an Engine on a chosen Settings, and EngineProbe writes to the
// override store directly, so a test can hold a stored override apart from the step that applies
// it to a running chain. The effective getters merge store and settings on read and leave the
// saved settings as they were. Later tests open audio and look at the chains, and the
// parameterised cases run the rule that keeps the low end of a bar range below its high end.
TEST(Effective, EmptyStoreGivesSavedValues) {
    Rig rig;
    Settings s = Rig::device_settings("Desk", 2);
    Engine &e = rig.make(s);
    EXPECT_EQ(EngineProbe::effective_group(e, 1), s.groups[1]);
    EXPECT_EQ(EngineProbe::effective_bars(e), s.bars);
    EXPECT_EQ(EngineProbe::effective_meter(e), s.meter);
    EXPECT_EQ(EngineProbe::effective_beat(e),
              std::make_pair(s.bpm.beat_pulse_ms, s.bpm.hit_decay_ms));
    TestSignalSettings copy = e.effective_test_signal();
    EXPECT_EQ(copy, s.test_signal);
    // The getter hands out a value, so changing this copy must not reach the engine; the next line
    // reads it again to prove that.
    copy.level_dbfs = -3.0;
    EXPECT_EQ(e.effective_test_signal(), s.test_signal);
}

TEST(Effective, OverridesShadowTheirFieldsOnly) {
    Rig rig;
    Settings s = Rig::device_settings("Desk", 3);
    // The saved band is custom with its own limits, so the test can tell a replaced band name from
    // replaced limits: after the override the name is low while 100 and 300 Hz are still reported.
    s.groups[2].band = "custom";
    s.groups[2].band_lo_hz = 100.0;
    s.groups[2].band_hi_hz = 300.0;
    Engine &e = rig.make(s);
    // Group numbers in override keys count from 1, while effective_group and the groups array
    // count from 0. Key group_band:3 is therefore read back as index 2, and group_gain:2 as index
    // 1.
    EngineProbe::set_override(e, "group_band:3", std::string("low"));
    EngineProbe::set_override(e, "group_gain:2", 5.0);
    EngineProbe::set_override(e, "bars:hold_s", 0.5);
    EngineProbe::set_override(e, "meter:target_lufs", -18.0);
    EngineProbe::set_override(e, "beat:hit_decay_ms", 50.0);
    EngineProbe::set_override(e, "test:kind", std::string("pink"));
    EngineProbe::set_override(e, "test:freq_hz", 440.0);

    const GroupSettings g3 = EngineProbe::effective_group(e, 2);
    EXPECT_EQ(g3.band, "low");
    EXPECT_EQ(g3.band_lo_hz, 100.0);
    EXPECT_EQ(g3.band_hi_hz, 300.0);
    EXPECT_EQ(EngineProbe::effective_group(e, 1).gain_db, 5.0);
    EXPECT_EQ(EngineProbe::effective_group(e, 1).name, s.groups[1].name);
    EXPECT_EQ(EngineProbe::effective_bars(e).hold_s, 0.5);
    EXPECT_EQ(EngineProbe::effective_bars(e).lufs_lo, s.bars.lufs_lo);
    EXPECT_EQ(EngineProbe::effective_meter(e).target_lufs, -18.0);
    EXPECT_EQ(EngineProbe::effective_meter(e).inf_text, s.meter.inf_text);
    EXPECT_EQ(EngineProbe::effective_beat(e), std::make_pair(s.bpm.beat_pulse_ms, 50.0));
    EXPECT_EQ(e.effective_test_signal_kind(), "pink");
    EXPECT_EQ(e.effective_test_signal().freq_hz, 440.0);
    EXPECT_EQ(e.effective_test_signal().sweep_s, s.test_signal.sweep_s);
    // The gain override is merged on read only; the saved gain of the same group keeps its old
    // value.
    EXPECT_EQ(e.settings().groups[1].gain_db, s.groups[1].gain_db);
}

// An override may name a group that has no chain yet. It waits in the store and is used when
// raising group_count from 1 to 2 makes the second chain: -6 dB becomes a factor of 10^(-6/20),
// about 0.501.
TEST(Effective, GainOverrideOfAnInactiveGroupAppliesWhenItsChainIsBuilt) {
    Rig rig;
    Engine &e = rig.make(Rig::device_settings("Desk", 1));
    EngineProbe::set_override(e, "group_gain:2", -6.0);
    EXPECT_EQ(EngineProbe::effective_group(e, 1).gain_db, -6.0);
    // This copy comes from the saved settings, so it does not carry the -6 dB. The gain found in
    // the new chain can then come only from the override.
    Settings s = e.settings();
    s.input.group_count = 2;
    e.open_audio();
    e.apply_settings(s);
    // A fatal check, because the next line indexes the second chain and would read past the end if
    // it were not built.
    ASSERT_EQ(EngineProbe::groups(e).size(), 2u);
    EXPECT_DOUBLE_EQ(EngineProbe::groups(e)[1]->map.gain(), std::pow(10.0, -6.0 / 20.0));
}

// Changing the band makes earlier integrated results meaningless, so integrated loudness, loudness
// range, elapsed time and the peak maximum start over. The momentary value, the run state and the
// over-limit hold time carry on.
TEST(Effective, BandSwitchOnARunningChainRestartsItsIntegrationOnly) {
    Rig rig;
    Settings s = Rig::device_settings("Desk", 1);
    s.meter.auto_start = true;
    Engine &e = rig.make(s);
    e.open_audio();
    rig.feed_sine(200, 997.0, 0.5);
    GroupChain &c = *EngineProbe::groups(e)[0];
    // Both values have to be finite before the switch; otherwise finding minus infinity afterwards
    // would prove nothing.
    ASSERT_TRUE(std::isfinite(c.meter.integrated()));
    ASSERT_TRUE(std::isfinite(c.tpmax));
    const double momentary = c.meter.momentary();
    const double until = c.tpover_until;
    // Writing the override only stores it. set_band, which takes the index counted from 0, then
    // makes the chain follow the effective band.
    EngineProbe::set_override(e, "group_band:1", std::string("mid"));
    EngineProbe::set_band(e, 0);
    EXPECT_TRUE(c.bandpass.has_value());
    // Minus infinity is the value of a measurement that has taken in nothing yet, so it marks a
    // restart here, not a failure.
    EXPECT_EQ(c.meter.integrated(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(c.meter.lra(), 0.0);
    EXPECT_EQ(c.meter.elapsed_seconds(), 0.0);
    EXPECT_EQ(c.tpmax, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(c.meter.running());
    EXPECT_EQ(c.meter.momentary(), momentary);
    EXPECT_EQ(c.tpover_until, until);
}

// One row for the order rule. Rows are filled by position, so the four saved limits must stay in
// the order lufs low, lufs high, peak low, peak high. The moved flag is the expected return value
// of fix_bar_order.
struct BarOrderCase {
    const char *name;
    std::vector<std::pair<std::string, double>> overrides;
    double saved_lufs_lo, saved_lufs_hi, saved_pk_lo, saved_pk_hi;
    bool moved;
    std::vector<std::pair<std::string, double>> after;
};

class BarOrder : public ::testing::TestWithParam<BarOrderCase> {};

// Saved limits and overrides are put in place first, possibly out of order, since the probe does
// not correct them. One call of fix_bar_order then has to repair the overrides.
TEST_P(BarOrder, KeepsOverriddenRangesOrdered) {
    const BarOrderCase &c = GetParam();
    Rig rig;
    Settings s = Rig::device_settings();
    s.bars.lufs_lo = c.saved_lufs_lo;
    s.bars.lufs_hi = c.saved_lufs_hi;
    s.bars.pk_lo = c.saved_pk_lo;
    s.bars.pk_hi = c.saved_pk_hi;
    Engine &e = rig.make(s);
    for (const auto &[k, v] : c.overrides)
        EngineProbe::set_override(e, k, v);
    EXPECT_EQ(EngineProbe::fix_bar_order(e), c.moved);
    // The result is compared by position, so the order of the stored entries is checked as well as
    // their values. The size check comes first because the loop indexes the expected list.
    auto items = EngineProbe::overrides(e);
    ASSERT_EQ(items.size(), c.after.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, c.after[i].first);
        EXPECT_EQ(std::get<double>(items[i].second), c.after[i].second);
    }
}

// An overridden end moves to 1 beyond the other end: a low of -20 against a saved high of -30
// becomes -31. Equal ends count as wrong, so a peak high of 0 over a low of 0 becomes 1. The range
// limits the move: a low of 9.5 asks for 10.5 but gets 10. With both ends overridden the low one
// moves, -5 over -10 giving -11. Two saved ends stay as they are even when reversed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarOrder,
    ::testing::Values(BarOrderCase{"LowMovesBelowNewSavedHigh",
                                   {{"bars:lufs_lo", -20.0}},
                                   -60,
                                   -30,
                                   -60,
                                   0,
                                   true,
                                   {{"bars:lufs_lo", -31.0}}},
                      BarOrderCase{"EqualEndsAreOutOfOrder",
                                   {{"bars:pk_hi", 0.0}},
                                   -60,
                                   0,
                                   0,
                                   0,
                                   true,
                                   {{"bars:pk_hi", 1.0}}},
                      BarOrderCase{"RangeStopsTheMove",
                                   {{"bars:lufs_hi", -50.0}},
                                   9.5,
                                   10,
                                   -60,
                                   0,
                                   true,
                                   {{"bars:lufs_hi", 10.0}}},
                      BarOrderCase{"BothOverriddenTheLowEndMoves",
                                   {{"bars:lufs_lo", -5.0}, {"bars:lufs_hi", -10.0}},
                                   -60,
                                   0,
                                   -60,
                                   0,
                                   true,
                                   {{"bars:lufs_lo", -11.0}, {"bars:lufs_hi", -10.0}}},
                      BarOrderCase{"BothSavedChangesNothing", {}, 0, -10, -60, 0, false, {}},
                      BarOrderCase{"InOrderChangesNothing",
                                   {{"bars:lufs_lo", -40.0}},
                                   -60,
                                   0,
                                   -60,
                                   0,
                                   false,
                                   {{"bars:lufs_lo", -40.0}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace brenvik
