// The automatic tempo follow and the adoption of the detected tempo, with the detector's results
// set directly.
#include "brenvik/base/error.h"
#include "brenvik/bpm/detect.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <optional>

namespace brenvik {
namespace test {

struct BpmDetectorProbe {
    static void set(bpm::BpmDetector &d, std::optional<double> estimate, double confidence,
                    std::optional<double> beat_time) {
        d._estimate_bpm = estimate;
        d._confidence = confidence;
        d._beat_time = beat_time;
    }
};

} // namespace test

namespace {

using test::BpmDetectorProbe;
using test::EngineProbe;
using test::Rig;

struct FollowFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    double t0 = 0.0; // the beat clock's sync time: beat 0 at t0, 2 beats per second at 120

    void make(bool automatic) {
        Settings s = Rig::device_settings();
        s.bpm.auto_ = automatic;
        t0 = rig.clock.now();
        e = &rig.make(s);
        e->open_audio();
        ASSERT_TRUE(EngineProbe::has_detector(*e));
    }
    void detected(std::optional<double> estimate, double confidence,
                  std::optional<double> beat_time = std::nullopt) {
        BpmDetectorProbe::set(*EngineProbe::detector(*e), estimate, confidence, beat_time);
    }
    double phase_at(double t) {
        rig.clock.set(t);
        return e->osc_frame().first.beat["beat_phase"].get<double>();
    }
};

TEST_F(FollowFixture, AdoptsFromHalfConfidenceOnly) {
    make(true);
    detected(128.0, 0.49);
    EngineProbe::auto_follow(*e, t0);
    EXPECT_EQ(e->bpm(), 120.0);
    EXPECT_EQ(e->settings().bpm.bpm, 120.0);

    detected(128.0, 0.5);
    EngineProbe::auto_follow(*e, t0);
    EXPECT_EQ(e->bpm(), 128.0);
    EXPECT_EQ(e->settings().bpm.bpm, 128.0);
    EXPECT_EQ(e->settings_rev(), 0);
}

TEST_F(FollowFixture, OffLeavesTheTempoAndKeepsTheEstimateForAdoption) {
    make(false);
    detected(128.0, 1.0, t0 + 0.1);
    EngineProbe::auto_follow(*e, t0);
    EXPECT_EQ(e->bpm(), 120.0);
    EXPECT_EQ(e->bpm_adopt(), 128.0);
}

TEST_F(FollowFixture, PhaseErrorUpToAQuarterBeatIsNudgedLargerIsRemoved) {
    struct Case {
        double beat; // where the clock puts the detected beat before the follow
        std::optional<double> phase_after;
    };
    const Case cases[] = {
        {10.25, 0.175}, // nudged by 0.3 x 0.25 = 0.075 beats
        {9.75, 0.825},  // the same from the other side
        {10.3, 0.0},    // jumps onto the whole beat
        {10.2, 0.14},   // 0.7 x 0.2 left
        {10.25, 0.25},  // no beat time: the phase is left alone
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        make(true);
        const double bt = t0 + c.beat / 2.0;
        detected(120.0, 0.9, i == 4 ? std::nullopt : std::optional<double>(bt));
        EngineProbe::auto_follow(*e, t0);
        EXPECT_NEAR(phase_at(bt), *c.phase_after, 1e-9);
    }
}

TEST_F(FollowFixture, AdoptionNeedsConfidenceOfATwoDecimalFifth) {
    make(false);
    detected(128.0, 0.199);
    EXPECT_EQ(test::error_text<ValueError>([&] { e->bpm_adopt(); }),
              "検出の信頼が低すぎます（0.20）");
    EXPECT_EQ(e->bpm(), 120.0);
    detected(128.0, 0.2);
    EXPECT_EQ(e->bpm_adopt(), 128.0);
}

} // namespace
} // namespace brenvik
