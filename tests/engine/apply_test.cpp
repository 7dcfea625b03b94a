// Applying new settings: when the source is reopened and what is rebuilt in place.
#include "rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

using test::INF;

// Opens an engine on the rig's fake device or generator, hands it an edited settings record, and
// checks what was reopened, rebuilt or left alone. The usual path is make(), a copy of
// e->settings(), a change to that copy, then apply_settings(). Results are read through the rig's
// open counters, EngineProbe and chain pointers compared before and after. make() or rig.make()
// has to run before e is used, and chains are looked up once the audio is open.
struct ApplyFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    // Adds both kinds of open, so a switch between device and generator counts as well. make() has
    // already opened a source, so tests compare against a count taken after it.
    int opens() const { return rig.audio_calls + rig.test_calls; }
    void make(Settings s) {
        e = &rig.make(std::move(s));
        e->open_audio();
    }
    // A plain pointer, good for checking identity across an apply. It has to be fetched again
    // afterwards if the chain may have been replaced, and at() throws when the group does not
    // exist.
    GroupChain *chain(std::size_t i) { return EngineProbe::groups(*e).at(i).get(); }
    Settings generator_settings() {
        Settings s = Rig::device_settings("Desk", 1);
        s.test_signal.enabled = true;
        return s;
    }
};

TEST_F(ApplyFixture, SameRecordTouchesNothingButTheRevision) {
    make(Rig::device_settings("Desk", 2));
    rig.feed_sine(20);
    GroupChain *c0 = chain(0);
    // Planted by hand: an apply that rebuilt the map warning would overwrite it, so its survival
    // shows that step was skipped.
    EngineProbe::set_warning(*e, startup_failed_warning("x"));
    const int before = opens();
    e->apply_settings(e->settings());
    EXPECT_EQ(opens(), before);
    EXPECT_EQ(e->settings_rev(), 1);
    EXPECT_EQ(chain(0), c0);
    EXPECT_EQ(e->warning(), startup_failed_warning("x")) << "the map warning was not rebuilt";
}

TEST_F(ApplyFixture, GeneratorChangesGoToTheRunningGeneratorOnce) {
    make(generator_settings());
    ASSERT_TRUE(e->test_signal_on());
    const int before = opens();
    // Read after the open, so values pushed while the generator was starting do not count.
    const long long pushes = EngineProbe::test_param_pushes(*e);
    e->apply_settings(e->settings());
    EXPECT_EQ(EngineProbe::test_param_pushes(*e), pushes) << "unchanged live values";

    Settings s = e->settings();
    s.test_signal.kind = "pink";
    s.test_signal.level_dbfs = -30.0;
    e->apply_settings(s);
    EXPECT_EQ(opens(), before);
    // Two fields changed in one record still make a single push, and the running generator takes
    // both without a reopen.
    EXPECT_EQ(EngineProbe::test_param_pushes(*e), pushes + 1);
    EXPECT_EQ(rig.generator()->kind(), "pink");
    EXPECT_EQ(rig.generator()->level_dbfs(), -30.0);
}

TEST_F(ApplyFixture, ReopenRules) {
    struct Case {
        const char *name;
        bool start_with_generator;
        std::function<void(Settings &)> change;
        // Whether applying the change must open a source exactly once, or not at all.
        bool reopens;
    };
    const Case cases[] = {
        {"sweep of a running generator", true, [](Settings &s) { s.test_signal.sweep_s = 3.0; },
         true},
        {"sweep of a stopped generator", false, [](Settings &s) { s.test_signal.sweep_s = 3.0; },
         false},
        {"switch on", false, [](Settings &s) { s.test_signal.enabled = true; }, true},
        {"switch off", true, [](Settings &s) { s.test_signal.enabled = false; }, true},
        {"device while generating", true, [](Settings &s) { s.input.device_name = "B"; }, true},
        {"host api", false, [](Settings &s) { s.input.host_api = "JACK"; }, true},
        {"gain", false, [](Settings &s) { s.groups[0].gain_db = 3.0; }, false},
        {"meter", false, [](Settings &s) { s.meter.target_lufs = -16.0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(c.start_with_generator ? generator_settings() : Rig::device_settings());
        // Taken after make(), so the difference below holds just the opens caused by the apply.
        const int before = opens();
        const long long rev = e->settings_rev();
        Settings s = e->settings();
        c.change(s);
        e->apply_settings(s);
        EXPECT_EQ(opens() - before, c.reopens ? 1 : 0);
        // The revision moves by one per applied record, whether or not the source was reopened.
        EXPECT_EQ(e->settings_rev(), rev + 1);
        EXPECT_EQ(e->settings(), s);
    }
}

TEST_F(ApplyFixture, WithoutASourceEveryApplyTriesToOpen) {
    // The hook makes each device open fail, so no source gets installed.
    rig.open_hook = [](const std::string &n, const std::string &a) { throw DeviceNotFound(n, a); };
    make(Rig::device_settings());
    ASSERT_EQ(EngineProbe::installed(*e), nullptr);
    e->apply_settings(e->settings());
    e->apply_settings(e->settings());
    // One attempt from make() and one from each of the two applies. The record is unchanged, so it
    // is the missing source that triggers the retries.
    EXPECT_EQ(rig.audio_calls, 3);
    EXPECT_EQ(e->warning().code, "device_missing");
}

TEST_F(ApplyFixture, ChannelChangeKeepsIntegrationBandChangeRestartsIt) {
    Settings s = Rig::device_settings("Desk", 2);
    s.meter.auto_start = true;
    rig.channels = 4;
    make(s);
    // 200 blocks of 10 ms are 2 s, enough for several 400 ms gating blocks and so a finite
    // integrated value.
    rig.feed_sine(200, 997.0, 0.5);
    ASSERT_TRUE(std::isfinite(chain(1)->meter.integrated()));
    const double elapsed = chain(1)->meter.elapsed_seconds();

    s = e->settings();
    // Channel numbers in the settings count from 1 and the map's from 0, so 1 here becomes left()
    // == 0 below. Only the map changes; the meter keeps its history.
    s.groups[1].left_ch = 1;
    e->apply_settings(s);
    EXPECT_EQ(chain(1)->map.left(), 0);
    EXPECT_EQ(chain(1)->meter.elapsed_seconds(), elapsed);
    EXPECT_TRUE(std::isfinite(chain(1)->meter.integrated()));

    // Loudness integrated through another filter cannot be continued, so the new band starts the
    // meter and the peak maximum afresh, for this group alone.
    s.groups[1].band = "high";
    e->apply_settings(s);
    EXPECT_TRUE(chain(1)->bandpass.has_value());
    EXPECT_EQ(chain(1)->meter.integrated(), -INF);
    EXPECT_EQ(chain(1)->meter.elapsed_seconds(), 0.0);
    EXPECT_EQ(chain(1)->tpmax, -INF);
    EXPECT_EQ(chain(0)->meter.elapsed_seconds(), elapsed) << "group 1 untouched";
}

TEST_F(ApplyFixture, GainUnderALiveOverrideLeavesTheChainAlone) {
    e = &rig.make(Rig::device_settings());
    // Set between building and opening, which is why make() is not used: the chain must be built
    // with the override in place.
    EngineProbe::set_override(*e, "group_gain:1", -6.0);
    e->open_audio();
    const double gain = chain(0)->map.gain();
    EXPECT_DOUBLE_EQ(gain, std::pow(10.0, -6.0 / 20.0));
    Settings s = e->settings();
    s.groups[0].gain_db = 9.0;
    e->apply_settings(s);
    // The override of -6 dB still wins, a factor of about 0.501. The saved 9 dB would have given
    // about 2.818.
    EXPECT_EQ(chain(0)->map.gain(), gain);
}

TEST_F(ApplyFixture, GroupCountChangeAddsAndDropsChains) {
    Settings s = Rig::device_settings("Desk", 2);
    rig.channels = 4;
    make(s);
    // The run wish is set before the groups are added, so the new chains must pick it up and start
    // running.
    e->control("start");
    GroupChain *c0 = chain(0);
    s = e->settings();
    s.input.group_count = 4;
    e->apply_settings(s);
    ASSERT_EQ(EngineProbe::groups(*e).size(), 4u);
    EXPECT_EQ(chain(0), c0);
    EXPECT_TRUE(chain(3)->meter.running());
    EXPECT_EQ(e->warning().code, "channel_missing") << "groups 3 and 4 ask for channels 5..8";
    s.input.group_count = 2;
    e->apply_settings(s);
    // Groups 1 and 2 fit the four channels, so dropping the other two also takes the channel
    // warning away.
    EXPECT_EQ(EngineProbe::groups(*e).size(), 2u);
    EXPECT_EQ(e->warning(), EngineWarning{});
}

TEST_F(ApplyFixture, RecordTempoGoesToTheClockWithoutAPhaseJump) {
    make(Rig::device_settings());
    // At 120 BPM a beat lasts 0.5 s, so 0.37 s moves the phase by 0.74 of a beat. The same time
    // counted at 128 BPM would give about 0.789, a jump the tolerance below would catch.
    rig.clock.advance(0.37);
    const double phase_before = e->snapshot()["beat_phase"].get<double>();
    Settings s = e->settings();
    s.bpm.bpm = 128.0;
    s.bpm.beats_per_bar = 3;
    e->apply_settings(s);
    EXPECT_EQ(e->bpm(), 128.0);
    EXPECT_EQ(e->settings().bpm.bpm, 128.0);
    EXPECT_EQ(e->settings_rev(), 1);
    const Json snap = e->snapshot();
    EXPECT_NEAR(snap["beat_phase"].get<double>(), phase_before, 1e-4);
    EXPECT_EQ(snap["beats_per_bar"], 3);
}

TEST_F(ApplyFixture, LiveTempoSurvivesOnlyWhenTheRecordCarriesIt) {
    make(Rig::device_settings());
    Settings s = e->settings();
    // s was copied before this call and still carries 120, so applying it puts the old tempo back.
    e->bpm_set(Json(90.0));
    e->apply_settings(s); // the record still says 120
    EXPECT_EQ(e->bpm(), 120.0);
    e->bpm_set(Json(90.0));
    // Read again after bpm_set(), the record now carries 90, and applying it keeps the live tempo.
    s = e->settings();
    e->apply_settings(s);
    EXPECT_EQ(e->bpm(), 90.0);
}

TEST_F(ApplyFixture, MovedSavedBarEndReordersTheOverrideAndReachesTheChains) {
    make(Rig::device_settings());
    EngineProbe::set_override(*e, "bars:lufs_hi", -20.0);
    Settings s = e->settings();
    // The saved low end now lies above the live high end of -20. The override is kept but moved to
    // 1 above the low end: -10 + 1 = -9.
    s.bars.lufs_lo = -10.0;
    e->apply_settings(s);
    auto items = EngineProbe::overrides(*e);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<double>(items[0].second), -9.0);
    EXPECT_EQ(chain(0)->bars.settings().lufs_lo, -10.0);
    EXPECT_EQ(chain(0)->bars.settings().lufs_hi, -9.0);
}

TEST_F(ApplyFixture, OverridesSlotsAndRunWishSurvive) {
    make(Rig::device_settings());
    EngineProbe::set_override(*e, "meter:target_lufs", -18.0);
    e->set_midi_slot(3, 0.5);
    e->control("start");
    Settings s = e->settings();
    // A new device name forces a reopen, the harder case for live state to survive.
    s.input.device_name = "Other";
    e->apply_settings(s);
    EXPECT_EQ(EngineProbe::overrides(*e).size(), 1u);
    // Slots are numbered from 1, so slot 3 is at index 2.
    EXPECT_EQ(EngineProbe::slots(*e)[2], 0.5);
    EXPECT_TRUE(chain(0)->meter.running());
}

TEST_F(ApplyFixture, SourceGroupChangeResetsTheDetector) {
    Settings s = generator_settings();
    s.input.group_count = 2;
    s.test_signal.kind = "kick";
    make(s);
    rig.generator()->deliver(800);
    ASSERT_TRUE(EngineProbe::detector(*e)->estimate().has_value());
    s = e->settings();
    // The same record must not cost the detector what it has gathered so far.
    e->apply_settings(s);
    EXPECT_TRUE(EngineProbe::detector(*e)->estimate().has_value()) << "same source group";
    // An estimate drawn from one group says nothing about another, so the detector has to start
    // over.
    s.bpm.source_group = 2;
    e->apply_settings(s);
    EXPECT_FALSE(EngineProbe::detector(*e)->estimate().has_value());
}

} // namespace
} // namespace brenvik
