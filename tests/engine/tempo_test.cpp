// Construction and tempo operations.
#include "brenvik/base/error.h"
#include "rig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

TEST(EngineConstruction, TouchesNoDeviceAndStartsQuiet) {
    Rig rig;
    Engine &e = rig.make(Rig::device_settings(), /*with_lister=*/false);
    EXPECT_EQ(e.fs(), 0);
    EXPECT_EQ(e.device_channels(), 0);
    EXPECT_TRUE(EngineProbe::groups(e).empty());
    EXPECT_FALSE(EngineProbe::has_detector(e));
    EXPECT_EQ(e.status(), "nosignal");
    EXPECT_EQ(e.warning(), EngineWarning{});
    // Zero factory and lister calls show that construction alone reaches neither a device nor the
    // device list.
    EXPECT_EQ(rig.audio_calls, 0);
    EXPECT_EQ(rig.lister_calls, 0);
    // A custom capture factory without a lister: no presence checks, no thread.
    EXPECT_FALSE(EngineProbe::presence_enabled(e));
    EXPECT_FALSE(EngineProbe::has_presence_thread(e));
    for (double s : EngineProbe::slots(e))
        EXPECT_EQ(s, 0.0);
    EXPECT_EQ(e.settings_rev(), 0);
}

TEST(EngineConstruction, ListerEnablesPresenceAndAutoStartIsTheRunWish) {
    Rig rig;
    Settings s = Rig::device_settings();
    s.meter.auto_start = true;
    Engine &e = rig.make(s);
    EXPECT_TRUE(EngineProbe::presence_enabled(e));
    EXPECT_TRUE(EngineProbe::running_wanted(e));
    // The run wish exists from construction, but there are no chains yet; the meter can only be
    // seen running once the open has built them.
    e.open_audio();
    EXPECT_TRUE(EngineProbe::groups(e).at(0)->meter.running());
}

TEST(EngineConstruction, ConstantsAsDocumented) {
    // Ties the block count to the settle time and the block length, so changing one of these
    // constants alone fails here.
    EXPECT_EQ(RECOVER_SETTLE_BLOCKS, static_cast<int>(RECOVER_SETTLE_SEC * 1000 / BLOCK_MS));
    EXPECT_EQ(RECOVER_SETTLE_BLOCKS, 50);
    for (double v : ZERO_BARS)
        EXPECT_EQ(v, 0.0);
}

TEST(EngineConstruction, BeatClockTakesSavedTempoSyncedAtConstruction) {
    Rig rig;
    Settings s = Rig::device_settings();
    s.bpm.bpm = 128.0;
    s.bpm.beats_per_bar = 3;
    Engine &e = rig.make(s);
    EXPECT_EQ(e.bpm(), 128.0);
    Json snap = e.snapshot();
    // The rig's clock has not moved since construction, so the snapshot still falls on beat one.
    EXPECT_EQ(snap["beat_count"], 1);
    EXPECT_EQ(snap["beats_per_bar"], 3);
}

struct TempoFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    // The pointer refers to the engine owned by the rig, so calling make() again in a test would
    // leave it dangling.
    void SetUp() override { e = &rig.make(Rig::device_settings()); }
    double saved_bpm() { return e->settings().bpm.bpm; }
};

TEST_F(TempoFixture, CheckBpmRefusesNonNumbersAndOutOfRange) {
    struct Case {
        Json value;
        std::string text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Booleans, strings, NaN and infinity are refused as non-numbers, before any range check,
    // while 29.99 and 301 are numbers outside the range. The limits 30 and 300 themselves are
    // accepted, as checked after the loop.
    const Case cases[] = {
        {Json(true), "BPM が数値ではありません: True"},
        {Json("120"), "BPM が数値ではありません: '120'"},
        {Json(nan), "BPM が数値ではありません: nan"},
        {Json(inf), "BPM が数値ではありません: inf"},
        {Json(29.99), "BPM は 30〜300 です: 29.99"},
        {Json(301), "BPM は 30〜300 です: 301"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.dump());
        try {
            Engine::check_bpm(c.value);
            // Reached only if check_bpm did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &err) {
            EXPECT_EQ(std::string(err.what()), c.text);
        }
    }
    EXPECT_EQ(Engine::check_bpm(Json(30)), 30.0);
    EXPECT_EQ(Engine::check_bpm(Json(300.0)), 300.0);
}

TEST_F(TempoFixture, SetRoundsToTwoDecimalsHalfEven) {
    struct Case {
        double in, out;
    };
    // 120.125 is exact in binary, so it is a true tie and goes to the even digit, 120.12. The
    // expected results for 120.015 and 120.005 also end in an even digit: 120.02 and 120.00.
    for (Case c : {Case{120.125, 120.12}, Case{120.004, 120.0}, Case{120.015, 120.02},
                   Case{120.005, 120.0}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(e->bpm_set(Json(c.in)), c.out);
        EXPECT_EQ(e->bpm(), c.out);
        EXPECT_EQ(saved_bpm(), c.out);
    }
    // A tempo change is saved in the settings but does not raise the settings revision, unlike
    // bpm_configure.
    EXPECT_EQ(e->settings_rev(), 0);
}

TEST_F(TempoFixture, HalfAndDoubleRefuseOutOfRangeAndKeepTempo) {
    // Half of 40 is 20, below the lower limit; further down, twice 160 is 320, above the upper
    // one. Each refusal must leave both the running and the saved tempo untouched.
    e->bpm_set(Json(40.0));
    try {
        e->bpm_half();
        ADD_FAILURE();
    } catch (const ValueError &err) {
        EXPECT_EQ(std::string(err.what()), "BPM は 30〜300 です: 20.0");
    }
    EXPECT_EQ(e->bpm(), 40.0);
    e->bpm_set(Json(160.0));
    try {
        e->bpm_double();
        ADD_FAILURE();
    } catch (const ValueError &err) {
        EXPECT_EQ(std::string(err.what()), "BPM は 30〜300 です: 320.0");
    }
    EXPECT_EQ(e->bpm(), 160.0);
    EXPECT_EQ(saved_bpm(), 160.0);
}

TEST_F(TempoFixture, HalvingRoundsBeforeTheRangeCheck) {
    e->bpm_set(Json(59.99));
    // Checking the unrounded 29.995 would refuse it, as it is under 30. Doubling then gives 60.0
    // and not 59.99, since only the rounded value is kept.
    EXPECT_EQ(e->bpm_half(), 30.0); // 29.995 is stored just above and rounds up
    EXPECT_EQ(e->bpm_double(), 60.0);
    EXPECT_EQ(saved_bpm(), 60.0);
}

TEST_F(TempoFixture, TapSeriesSetsTempoAfterTheSecondTap) {
    const double t0 = rig.clock.now();
    EXPECT_FALSE(e->bpm_tap(t0).has_value());
    EXPECT_EQ(e->bpm(), 120.0);
    // Moves the tempo off its default of 120; otherwise the 120 from the taps could not be told
    // from no change. It also shows that setting a tempo does not break the tap series.
    e->bpm_set(Json(90.0));
    // Taps half a second apart give 60 / 0.5 = 120 BPM.
    auto tempo = e->bpm_tap(t0 + 0.5);
    ASSERT_TRUE(tempo.has_value());
    EXPECT_EQ(*tempo, 120.0);
    EXPECT_EQ(e->bpm(), 120.0);
    EXPECT_EQ(saved_bpm(), 120.0);
    EXPECT_FALSE(e->bpm_tap(t0 + 2.5).has_value()); // a gap of 2 s starts a new series
    EXPECT_EQ(e->settings_rev(), 0);
}

TEST_F(TempoFixture, SyncPutsBeatOneAtNowWithoutChangingTempo) {
    // At 120 BPM a beat lasts 0.5 s, so without the sync the phase would now be 0.6. The clock
    // stands still between sync and snapshot, which allows the exact comparison with 0.0.
    rig.clock.advance(0.3);
    e->bpm_sync();
    Json snap = e->snapshot();
    EXPECT_EQ(snap["beat_count"], 1);
    EXPECT_EQ(snap["beat_phase"], 0.0);
    EXPECT_EQ(e->bpm(), 120.0);
    EXPECT_EQ(e->settings_rev(), 0);
}

TEST_F(TempoFixture, AdoptNeedsAnEstimate) {
    // Fails for lack of a detector, as no source has been opened. The second attempt below has a
    // detector but no estimate yet, and must fail too.
    try {
        e->bpm_adopt();
        ADD_FAILURE();
    } catch (const ValueError &err) {
        EXPECT_EQ(std::string(err.what()), "まだ BPM を検出できていません");
    }
    e->open_audio();
    ASSERT_TRUE(EngineProbe::has_detector(*e));
    EXPECT_THROW(e->bpm_adopt(), ValueError); // a fresh detector has no estimate
    EXPECT_EQ(e->bpm(), 120.0);
}

TEST_F(TempoFixture, ConfigureValidatesEachAction) {
    struct Case {
        std::string action;
        Json value;
        std::string text;
    };
    // 5 lies between 2 and 6 yet is refused as a bar length, and its text carries no range,
    // whereas 7 and true get the text with the range. The auto switch takes a real boolean only,
    // so the number 1 is refused.
    const Case refused[] = {
        {"bpb", Json(5), "値が不正です: 5"},
        {"bpb", Json(4.5), "値が不正です: 4.5"},
        {"bpb", Json(7), "値が不正です: 7（2〜6）"},
        {"bpb", Json(true), "値が不正です: True（2〜6）"},
        {"source", Json(0), "値が不正です: 0（1〜8）"},
        {"auto", Json(1), "値が不正です: 1（true / false）"},
        {"pulse", Json(39.9), "値が不正です: 39.9（40〜500）"},
        {"decay", Json(2001), "値が不正です: 2001（20〜2000）"},
        {"swing", Json(1), "不明な操作: swing"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.action + " " + c.value.dump());
        try {
            e->bpm_configure(c.action, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &err) {
            EXPECT_EQ(std::string(err.what()), c.text);
        }
    }
    // None of the refused calls may raise the revision, so the count after the accepted ones is
    // exact.
    EXPECT_EQ(e->settings_rev(), 0);

    // A whole number written as a float is accepted, while 4.5 was refused above.
    e->bpm_configure("bpb", Json(4.0));
    e->bpm_configure("source", Json(8));
    e->bpm_configure("auto", Json(true));
    e->bpm_configure("pulse", Json(40));
    e->bpm_configure("decay", Json(2000.0));
    const BpmSettings b = e->settings().bpm;
    EXPECT_EQ(b.beats_per_bar, 4);
    EXPECT_EQ(b.source_group, 8);
    EXPECT_TRUE(b.auto_);
    EXPECT_EQ(b.beat_pulse_ms, 40.0);
    EXPECT_EQ(b.hit_decay_ms, 2000.0);
    // One step for each of the five accepted calls.
    EXPECT_EQ(e->settings_rev(), 5);
}

TEST_F(TempoFixture, ConfigureBeatsPerBarReachesTheClock) {
    e->bpm_configure("bpb", Json(3));
    EXPECT_EQ(e->snapshot()["beats_per_bar"], 3);
    e->bpm_configure("bpb", Json(3)); // the same value still counts as a change
    EXPECT_EQ(e->settings_rev(), 2);
}

} // namespace
} // namespace brenvik
