// Live override operations and their push into the running processing.
#include "brenvik/base/error.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

using test::error_text;
using test::INF;

// Checks the public operations on live overrides and what they do to running processing. The
// fixture opens audio with two groups and running meters, so a test can change a value and look at
// once at the chain, the override store and the saved settings. Numbers go through set_live and
// named choices through set_choice; clearing falls back to the saved value, and committing moves
// the override into the saved settings. The settings revision tells these apart, since live
// changes leave it alone and saved changes raise it.
struct OverrideFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    // Auto start is on so the meters count without a start command; the tests that read elapsed
    // seconds depend on it. Audio is opened last because chains are needed to receive pushes.
    void SetUp() override {
        Settings s = Rig::device_settings("Desk", 2);
        s.meter.auto_start = true;
        e = &rig.make(s);
        e->open_audio();
    }
    // Takes an index counted from 0, unlike override keys, and throws if the group has no chain.
    // The pointer is not owned, so fetch it again after anything that may rebuild the chains.
    GroupChain *chain(std::size_t i) { return EngineProbe::groups(*e).at(i).get(); }
};

TEST_F(OverrideFixture, SetLiveClampsByPairThenRange) {
    struct Case {
        std::string key;
        Json value;
        double stored;
    };
    // The cases share one engine and add up: the gain is stored as 40 and then replaced by -3.5,
    // which is the value the checks after the loop expect. Text holding a number is accepted, and
    // an integer is stored as a double.
    const Case cases[] = {
        {"bars:lufs_lo", Json(5.0), -1.0},   // below the effective lufs_hi 0.0
        {"bars:pk_hi", Json(50.0), 10.0},    // the range wins
        {"group_gain:1", Json(100.0), 40.0}, // clamped into the range
        {"group_gain:1", Json("-3.5"), -3.5}, {"meter:target_lufs", Json(-18), -18.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " " + c.value.dump());
        EXPECT_EQ(e->set_live(c.key, c.value), c.stored);
    }
    // Live values raise no revision and leave the saved gain at 0 dB, while the chain already runs
    // at 10^(-3.5/20), about 0.668.
    EXPECT_EQ(e->settings_rev(), 0);
    EXPECT_DOUBLE_EQ(chain(0)->map.gain(), std::pow(10.0, -3.5 / 20.0));
    EXPECT_EQ(e->frame(1, "")["target"], -18.0);
    EXPECT_EQ(e->settings().groups[0].gain_db, 0.0);
}

TEST_F(OverrideFixture, SetLiveRefusals) {
    EXPECT_EQ(error_text<ValueError>([&] {
                  e->set_live("group_gain:1", Json(std::numeric_limits<double>::quiet_NaN()));
              }),
              "値が数値ではありません: nan");
    // The key exists but names a choice, so the numeric setter refuses it as an unknown key. A bad
    // value under a good key gives ValueError instead.
    EXPECT_THROW(e->set_live("group_band:1", Json(1.0)), KeyError);
    EXPECT_THROW(e->set_live("group_gain:9", Json(1.0)), KeyError);
    EXPECT_THROW(e->set_live("group_gain:1", Json("loud")), ValueError);
    // Each refusal must happen before anything is stored.
    EXPECT_TRUE(EngineProbe::overrides(*e).empty());
}

TEST_F(OverrideFixture, BarOverridesReachEveryChain) {
    e->set_live("bars:hold_s", Json(0.25));
    for (auto &c : EngineProbe::groups(*e))
        EXPECT_EQ(c->bars.settings().hold_s, 0.25);
}

// Without a generator the value is only stored, hence zero pushes. Enabling the test signal later
// starts the generator with the effective level of -12, and from then on a change reaches it
// directly.
TEST_F(OverrideFixture, TestOverridesGoToARunningGeneratorOnly) {
    e->set_live("test:level_dbfs", Json(-12.0));
    EXPECT_EQ(EngineProbe::test_param_pushes(*e), 0);
    Settings s = e->settings();
    s.test_signal.enabled = true;
    e->apply_settings(s);
    EXPECT_EQ(rig.generator()->level_dbfs(), -12.0);
    e->set_choice("test:kind", "pink");
    EXPECT_EQ(rig.generator()->kind(), "pink");
}

TEST_F(OverrideFixture, ChoicesAndTheirRefusals) {
    // Custom is a valid saved band, but it cannot be picked as a live choice.
    EXPECT_EQ(error_text<ValueError>([&] { e->set_choice("group_band:2", "custom"); }),
              "group_band:2 の選択肢ではありません: 'custom'");
    EXPECT_THROW(e->set_choice("group_gain:1", "low"), KeyError);
    rig.feed_sine(200);
    ASSERT_GT(chain(0)->meter.elapsed_seconds(), 0.0);
    // The saved band is already full, but no override exists yet, so this call stores one and
    // applies it, which restarts the integration.
    EXPECT_EQ(e->set_choice("group_band:1", "full"), "full");
    EXPECT_EQ(chain(0)->meter.elapsed_seconds(), 0.0) << "stored and applied though saved alike";
    // Feeding again gives the meter something to lose; without it the check on the repeated choice
    // could not tell a restart from no change.
    rig.feed_sine(100);
    e->set_choice("group_band:1", "full");
    EXPECT_GT(chain(0)->meter.elapsed_seconds(), 0.0) << "the same choice again changes nothing";
}

TEST_F(OverrideFixture, EffectiveChoiceFallsBackToTheSavedValue) {
    Settings s = e->settings();
    // Group 4 is beyond the two active groups, and its saved band can still be asked for.
    s.groups[3].band = "custom";
    e->apply_settings(s);
    EXPECT_EQ(e->effective_choice("group_band:4"), "custom");
    EXPECT_EQ(e->effective_choice("test:kind"), "sine");
    e->set_choice("test:kind", "kick");
    EXPECT_EQ(e->effective_choice("test:kind"), "kick");
    EXPECT_THROW(e->effective_choice("group_gain:1"), KeyError);
}

TEST_F(OverrideFixture, ClearingOneReordersBarsAndPushesThem) {
    Settings s = e->settings();
    s.bars.lufs_hi = -10.0;
    s.bars.lufs_lo = -60.0;
    e->apply_settings(s);
    // The high end has to be raised first. Against the saved high of -10, a low of -5 would be
    // held down at once, and clearing would have nothing to reorder.
    e->set_live("bars:lufs_hi", Json(0.0));
    e->set_live("bars:lufs_lo", Json(-5.0));
    // A known key without an override returns false, while an unknown key, as at the end of this
    // test, throws.
    EXPECT_FALSE(e->clear_override("bars:smooth_ms"));
    // With the high override gone the effective high is -10 again, so the remaining low of -5 is
    // out of order and moves to -11. The chains must get both new ends.
    EXPECT_TRUE(e->clear_override("bars:lufs_hi"));
    const auto items = EngineProbe::overrides(*e);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<double>(items[0].second), -11.0);
    for (auto &c : EngineProbe::groups(*e)) {
        EXPECT_EQ(c->bars.settings().lufs_lo, -11.0);
        EXPECT_EQ(c->bars.settings().lufs_hi, -10.0);
    }
    EXPECT_THROW(e->clear_override("bars:volume"), KeyError);
}

TEST_F(OverrideFixture, ClearAllReturnsChainsToSavedValues) {
    e->set_live("group_gain:2", Json(6.0));
    e->set_choice("group_band:2", "low");
    e->clear_overrides();
    EXPECT_TRUE(EngineProbe::overrides(*e).empty());
    // The saved gain of 0 dB is a factor of exactly 1, and the saved full band runs without a
    // bandpass.
    EXPECT_EQ(chain(1)->map.gain(), 1.0);
    EXPECT_FALSE(chain(1)->bandpass.has_value());
    e->clear_overrides(); // empty: nothing applied
}

TEST_F(OverrideFixture, CommitMovesTheValueIntoTheSavedSettings) {
    // Committing a key that has no override is refused and must not raise the revision.
    EXPECT_THROW(e->commit_override("group_gain:3"), KeyError);
    EXPECT_EQ(e->settings_rev(), 0);

    Settings s = e->settings();
    s.bars.lufs_hi = -20.0;
    e->apply_settings(s);
    // Read after apply_settings, so that only the commit is counted below.
    const long long rev = e->settings_rev();
    e->set_live("bars:lufs_hi", Json(0.0));
    e->set_live("bars:lufs_lo", Json(-15.0));
    // The saved low becomes -15, which is above the saved high of -20, so the saved high is moved
    // to -14. The override of the high end stays in the store, and both saved changes together
    // raise the revision once.
    EXPECT_EQ(e->commit_override("bars:lufs_lo"), Json(-15.0));
    EXPECT_EQ(e->settings().bars.lufs_lo, -15.0);
    EXPECT_EQ(e->settings().bars.lufs_hi, -14.0);
    const auto items = EngineProbe::overrides(*e);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, "bars:lufs_hi");
    EXPECT_EQ(e->settings_rev(), rev + 1);
}

// The effective band is mid before and after the commit; only its source changes. The chain must
// therefore not restart, or saving would throw away a running measurement.
TEST_F(OverrideFixture, CommittedBandKeepsTheChainMeasuring) {
    e->set_choice("group_band:2", "mid");
    rig.feed_sine(100);
    const double elapsed = chain(1)->meter.elapsed_seconds();
    EXPECT_EQ(e->commit_override("group_band:2"), Json("mid"));
    EXPECT_EQ(e->settings().groups[1].band, "mid");
    EXPECT_EQ(chain(1)->meter.elapsed_seconds(), elapsed);
}

// Each call returns the new value and raises the revision, even the first one, which sets what is
// already set. Turning the flag off does not stop a meter that is running.
TEST_F(OverrideFixture, AutoStartIsSavedOnly) {
    EXPECT_TRUE(e->set_auto_start(true));
    EXPECT_FALSE(e->set_auto_start(false));
    EXPECT_EQ(e->settings_rev(), 2);
    EXPECT_FALSE(e->settings().meter.auto_start);
    EXPECT_TRUE(chain(0)->meter.running());
}

TEST_F(OverrideFixture, MidiStateCopiesOverridesAndSlots) {
    EXPECT_EQ(e->midi_state(), Json::parse(R"({"overrides": {}, "slots": [0.0, 0.0, 0.0, 0.0,
        0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]})"));
    e->set_live("meter:tp_limit_dbtp", Json(-2.0));
    e->set_choice("group_band:1", "high");
    // Setting a key again replaces its value in place, so the expected text below lists it first.
    e->set_live("meter:tp_limit_dbtp", Json(-3.0)); // keeps its place
    // Slots count from 1 here and from 0 in the reported array, so slot 2 appears at index 1.
    e->set_midi_slot(2, 0.5);
    Json m = e->midi_state();
    EXPECT_EQ(m["overrides"].dump(), R"({"meter:tp_limit_dbtp":-3.0,"group_band:1":"high"})");
    EXPECT_EQ(m["slots"][1], 0.5);
    m["extra"] = 1;
    EXPECT_FALSE(e->midi_state().contains("extra"));
    EXPECT_EQ(e->snapshot()["midi"]["overrides"], e->midi_state()["overrides"]);
}

} // namespace
} // namespace brenvik
