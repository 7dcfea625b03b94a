// Meter control, value slots and calibration.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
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

// Drives the engine's live controls: value slots, start, stop and reset of the meters, and
// calibration of a group's gain. Slots and meter control leave the settings revision alone, while
// a successful calibration writes the gain into the record and raises it. Calibration works from
// the chain's short-term loudness, so it needs an open source and sound already fed. Refused calls
// are checked by error type and, mostly, by their text.
TEST(Slots, ClampIntoZeroToOneAndRefuseBadNumbers) {
    Rig rig;
    Engine &e = rig.make(Rig::device_settings());
    struct Case {
        int n;
        double in, out;
    };
    // The last case takes the highest valid slot and shows that NaN is stored as 1.0 instead of
    // being passed on.
    for (Case c : {Case{1, 0.25, 0.25}, Case{2, 1.7, 1.0}, Case{3, -0.2, 0.0},
                   Case{16, std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(e.set_midi_slot(c.n, c.in), c.out);
        EXPECT_EQ(EngineProbe::slots(e)[static_cast<std::size_t>(c.n - 1)], c.out);
    }
    EXPECT_EQ(error_text<ValueError>([&] { e.set_midi_slot(0, 0.5); }), "枠は 1〜16 です: 0");
    EXPECT_EQ(error_text<ValueError>([&] { e.set_midi_slot(17, 0.5); }), "枠は 1〜16 です: 17");
    // The frame carries the clamped value, not the 1.7 that was sent.
    EXPECT_EQ(e.frame(1, "")["midi_s2"], 1.0);
    EXPECT_EQ(e.settings_rev(), 0);
}

TEST(Control, StartStopResetAndTheRunWish) {
    Rig rig;
    Engine &e = rig.make(Rig::device_settings("Desk", 2));
    // The error text is just the unknown command itself.
    EXPECT_EQ(error_text<ValueError>([&] { e.control("pause"); }), "pause");
    // Sent before the audio is open, when there is no chain to stop. The wish is remembered and
    // applied to the chains built by the open.
    e.control("stop");
    EXPECT_FALSE(EngineProbe::running_wanted(e));
    e.open_audio();
    EXPECT_FALSE(EngineProbe::groups(e)[0]->meter.running()) << "chains follow the run wish";
    EXPECT_EQ(e.frame(1, "")["running"], 0);
    e.control("start");
    // A second start on a running meter must do no harm.
    e.control("start");
    rig.feed_sine(200, 997.0, 0.5);
    for (auto &c : EngineProbe::groups(e)) {
        EXPECT_TRUE(c->meter.running());
        EXPECT_TRUE(std::isfinite(c->meter.integrated()));
        EXPECT_TRUE(std::isfinite(c->tpmax));
    }
    // Momentary loudness and bars are noted before the reset, because they show the present sound
    // and must come through it unchanged.
    const double m = EngineProbe::groups(e)[0]->meter.momentary();
    const auto bars = EngineProbe::groups(e)[0]->bar_values;
    e.control("reset");
    for (auto &c : EngineProbe::groups(e)) {
        EXPECT_EQ(c->meter.integrated(), -INF);
        EXPECT_EQ(c->meter.lra(), 0.0);
        EXPECT_EQ(c->meter.elapsed_seconds(), 0.0);
        EXPECT_EQ(c->tpmax, -INF);
        // Reset clears what was accumulated but does not stop the meter.
        EXPECT_TRUE(c->meter.running());
    }
    EXPECT_EQ(EngineProbe::groups(e)[0]->meter.momentary(), m);
    EXPECT_EQ(EngineProbe::groups(e)[0]->bar_values, bars);
    EXPECT_TRUE(EngineProbe::running_wanted(e));
    EXPECT_EQ(e.settings_rev(), 0);
}

struct CalibrateFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    // Builds the engine but leaves the audio closed, so a test can set overrides first or call
    // calibrate() while no chain exists.
    void SetUp() override {
        Settings s = Rig::device_settings("Desk", 2);
        s.meter.target_lufs = -23.0;
        s.groups[0].gain_db = 2.0;
        e = &rig.make(s);
    }
    double short_term() { return EngineProbe::groups(*e)[0]->meter.short_term(); }
};

TEST_F(CalibrateFixture, KnownSineGivesTheGainThatMeetsTheTarget) {
    e->open_audio();
    rig.feed_sine(300, 997.0, 0.05);
    const double s = short_term();
    ASSERT_TRUE(std::isfinite(s));
    // The measured value already includes the present gain of 2 dB, so the missing amount is added
    // to it. Amplitude 0.05 reads about -26 + 2 = -24 LUFS, 1 dB short of -23, which gives about
    // 3.0 dB.
    const double expected = round_to(2.0 + (-23.0 - s), 1);
    EXPECT_EQ(e->calibrate(0), expected);
    EXPECT_EQ(e->settings().groups[0].gain_db, expected);
    EXPECT_EQ(e->settings_rev(), 1);
    EXPECT_DOUBLE_EQ(EngineProbe::groups(*e)[0]->map.gain(), std::pow(10.0, expected / 20.0));
    // Measured with the new gain from the next 3 s on, the group meets the target.
    rig.feed_sine(300, 997.0, 0.05);
    // Rounding the gain to 0.1 dB can leave an error of up to 0.05 dB, hence the tolerance. 300
    // blocks fill the 3 s window with sound at the new gain.
    EXPECT_NEAR(short_term(), -23.0, 0.06);
}

TEST_F(CalibrateFixture, LiveGainOverrideIsTheStartingPointAndGoesAway) {
    EngineProbe::set_override(*e, "group_gain:1", 5.0);
    EngineProbe::set_override(*e, "meter:target_lufs", -18.0);
    e->open_audio();
    rig.feed_sine(300, 997.0, 0.05);
    const double s = short_term();
    // Both overrides replace the saved values: about -26 + 5 = -21 LUFS against -18 is 3 dB short,
    // so the result is about 8.0 dB.
    const double expected = round_to(5.0 + (-18.0 - s), 1);
    EXPECT_EQ(e->calibrate(0), expected);
    // The gain override has to go, or it would keep hiding the gain just saved.
    for (const auto &[k, v] : EngineProbe::overrides(*e))
        EXPECT_NE(k, "group_gain:1");
}

TEST_F(CalibrateFixture, ResultIsLimitedToFortyDecibels) {
    e->open_audio();
    rig.feed_sine(300, 997.0, 0.0001); // about -80 dBFS: short-term below -70 is refused
    EXPECT_THROW(e->calibrate(0), ValueError);
    rig.feed_sine(300, 997.0, 0.0005); // about -66 LUFS: needs +43 dB
    // With 2 dB of gain the group reads about -64 LUFS. It would need 2 + 41 = 43 dB, which is cut
    // to 40.
    EXPECT_EQ(e->calibrate(0), 40.0);
}

TEST_F(CalibrateFixture, RefusesMissingChainsAndSilence) {
    // No chain exists before the open, so even the first group is refused. The argument counts
    // from 0 and the message from 1.
    EXPECT_EQ(error_text<IndexError>([&] { e->calibrate(0); }), "系統 1 はありません");
    e->open_audio();
    EXPECT_EQ(error_text<IndexError>([&] { e->calibrate(2); }), "系統 3 はありません");
    EXPECT_EQ(error_text<IndexError>([&] { e->calibrate(-1); }), "系統 0 はありません");
    rig.feed_silence(300);
    EXPECT_EQ(error_text<ValueError>([&] { e->calibrate(1); }),
              "音が入っていません（Short-term が -∞）");
    // A refused calibration leaves both the revision and the saved gain as they were.
    EXPECT_EQ(e->settings_rev(), 0);
    EXPECT_EQ(e->settings().groups[0].gain_db, 2.0);
}

} // namespace
} // namespace brenvik
