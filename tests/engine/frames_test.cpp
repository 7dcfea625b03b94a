// Frames, OSC frames and snapshots.
#include "rig.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

// Checks what the engine reports to its readers: the flat frame, the values for OSC, the snapshot
// with its extra state, and the frame written straight to text. A test calls make first, then may
// open audio, feed a sine and move the rig's clock by hand, because the age of the last block
// decides whether a frame shows levels or silence. Overrides and muting are set through
// EngineProbe to see them in the next frame. The constant is the text shown for a level of minus
// infinity under the default settings.
const std::string INF_TEXT = "-\u221E";

// The engine pointer is null until make runs, so each test calls make before using it. The engine
// is reached through the rig that built it and must not be deleted here.
struct FrameFixture : ::testing::Test {
    Rig rig;
    Engine *e = nullptr;
    void make(Settings s) { e = &rig.make(std::move(s)); }
};

// Pins the snapshot as a contract with its readers: which keys exist, in what order, and whether
// each number is an integer or a float.
TEST_F(FrameFixture, SnapshotKeysAndValueKinds) {
    make(Rig::device_settings("Desk", 2));
    e->open_audio();
    rig.feed_sine(5);
    const Json d = e->snapshot();
    std::vector<std::string> keys;
    // Iteration follows insertion order, so comparing the two lists fails on a moved key as well
    // as on a missing one.
    for (auto it = d.begin(); it != d.end(); ++it)
        keys.push_back(it.key());
    // The snapshot starts with the frame's own keys and appends its extras, so a new extra key has
    // to be added at its place in the list below.
    std::vector<std::string> expected(KEYS.begin(), KEYS.end());
    for (const char *k : {"warning", "warning_code", "warning_args", "device", "fs", "audio_alive",
                          "group_count", "test_signal_on", "test_signal", "test_signal_enabled",
                          "bpm_auto", "bpm_source", "auto_start", "settings_rev", "midi"})
        expected.emplace_back(k);
    ASSERT_EQ(keys, expected);
    // The 15 extra keys leave 181 for the frame itself. A change to either part has to change this
    // total.
    EXPECT_EQ(d.size(), 196u);

    for (std::string_view k : STRING_KEYS)
        EXPECT_TRUE(d[std::string(k)].is_string()) << k;
    for (std::string_view k : NUMBER_KEYS)
        EXPECT_TRUE(d[std::string(k)].is_number()) << k;
    EXPECT_TRUE(d["seq"].is_number_integer());
    EXPECT_EQ(d["seq"], 0);
    EXPECT_EQ(d["time"], "");
    // A float holding a whole number must remain a float, or readers would see its type change
    // with its value. Flags and counters are integers instead.
    EXPECT_TRUE(d["target"].is_number_float());
    EXPECT_TRUE(d["g1_on"].is_number_integer());
    EXPECT_TRUE(d["g1_mbar"].is_number_float());
    EXPECT_TRUE(d["bpm"].is_number_float());
    EXPECT_TRUE(d["beat_count"].is_number_integer());
    EXPECT_TRUE(d["midi_s1"].is_number_float());

    EXPECT_TRUE(d["warning"].is_string());
    EXPECT_TRUE(d["warning_code"].is_string());
    EXPECT_TRUE(d["warning_args"].is_object());
    EXPECT_EQ(d["device"], "Desk");
    EXPECT_TRUE(d["fs"].is_number_integer());
    EXPECT_EQ(d["fs"], 48000);
    EXPECT_EQ(d["audio_alive"], true);
    EXPECT_EQ(d["group_count"], 2);
    EXPECT_EQ(d["test_signal_on"], false);
    std::vector<std::string> ts_keys;
    for (auto it = d["test_signal"].begin(); it != d["test_signal"].end(); ++it)
        ts_keys.push_back(it.key());
    EXPECT_EQ(ts_keys, (std::vector<std::string>{"enabled", "kind", "freq_hz", "level_dbfs",
                                                 "sweep_s", "kick_bpm"}));
    EXPECT_TRUE(d["test_signal"]["freq_hz"].is_number_float());
    EXPECT_EQ(d["test_signal_enabled"], false);
    EXPECT_EQ(d["bpm_auto"], false);
    EXPECT_TRUE(d["bpm_source"].is_number_integer());
    EXPECT_EQ(d["auto_start"], false);
    EXPECT_TRUE(d["settings_rev"].is_number_integer());
    EXPECT_EQ(d["midi"], Json::parse(R"({"overrides": {}, "slots": [0.0, 0.0, 0.0, 0.0, 0.0,
        0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]})"));
    // Comparing Json numbers treats 0 and 0.0 as equal, so the comparison above cannot tell the
    // kinds apart and the float kind is checked here.
    EXPECT_TRUE(d["midi"]["slots"][0].is_number_float());
}

TEST_F(FrameFixture, SnapshotIsANewMapEachCall) {
    make(Rig::device_settings());
    Json a = e->snapshot();
    a["extra"] = 1;
    // A change inside the nested object shows that inner maps are not shared between calls either.
    a["midi"]["brief"] = "x";
    const Json b = e->snapshot();
    EXPECT_FALSE(b.contains("extra"));
    EXPECT_FALSE(b["midi"].contains("brief"));
}

TEST_F(FrameFixture, FrameGoesStaleStrictlyAfterAQuarterSecond) {
    make(Rig::device_settings());
    e->open_audio();
    rig.feed_sine(50);
    // The clock stands at the last block's time after the feed, so it serves as the base for both
    // ages.
    const double last = rig.clock.now();
    rig.clock.set(last + 0.25);
    EXPECT_EQ(e->frame(1, "t")["status"], "ok");
    rig.clock.set(last + 0.2501);
    const Json f = e->frame(2, "t");
    EXPECT_EQ(f["status"], "nosignal");
    EXPECT_EQ(f["g1_m"], INF_TEXT);
    EXPECT_EQ(f["g1_s"], INF_TEXT);
    EXPECT_EQ(f["g1_tp"], INF_TEXT);
    EXPECT_EQ(f["g1_mbar"], 0.0);
    EXPECT_EQ(e->status(), "ok") << "the engine's own status waits for the watchdog";
}

// Opening audio sets the engine's status to ok at once, but the frame stays nosignal until a block
// arrives. An empty measurement shows as minus infinity for integrated loudness and as the text
// 0.0 for loudness range.
TEST_F(FrameFixture, BeforeTheFirstBlockTheFrameIsSilentButShowsChainValues) {
    make(Rig::device_settings());
    e->open_audio();
    ASSERT_EQ(e->status(), "ok");
    const Json f = e->frame(7, "12:00:00.000");
    EXPECT_EQ(f["status"], "nosignal");
    EXPECT_EQ(f["seq"], 7);
    EXPECT_EQ(f["time"], "12:00:00.000");
    EXPECT_EQ(f["g1_m"], INF_TEXT);
    EXPECT_EQ(f["g1_i"], INF_TEXT);
    EXPECT_EQ(f["g1_lra"], "0.0");
    EXPECT_EQ(f["g1_pkhold"], 0.0);
}

TEST_F(FrameFixture, MutedInputIsNoSignalAndNotAlive) {
    make(Rig::device_settings());
    e->open_audio();
    rig.feed_sine(50);
    // Blocks have just arrived, so age cannot be the cause of the silence; muting alone must
    // produce it.
    EngineProbe::set_input_muted(*e, true);
    const Json d = e->snapshot();
    EXPECT_EQ(d["status"], "nosignal");
    EXPECT_EQ(d["audio_alive"], false);
    EXPECT_EQ(d["g1_m"], INF_TEXT);
}

TEST_F(FrameFixture, OverLimitFlagHoldsThroughSilentFrames) {
    Settings s = Rig::device_settings();
    // The limit is set low enough for the short sine to exceed it, which starts the 3 s hold.
    s.meter.tp_limit_dbtp = -10.0;
    s.meter.tpover_hold_s = 3.0;
    make(s);
    e->open_audio();
    rig.feed_sine(5, 997.0, 0.9);
    rig.clock.advance(1.0); // stale: a silent frame
    const Json f = e->frame(1, "");
    EXPECT_EQ(f["status"], "nosignal");
    EXPECT_EQ(f["g1_tpover"], 1);
    // The clock is now 1.0 + 2.1 = 3.1 s past the feed, beyond the 3 s hold, so the flag drops
    // although no new block came.
    rig.clock.advance(2.1);
    EXPECT_EQ(e->frame(2, "")["g1_tpover"], 0);
}

// Audio is never opened here, so there are no chains. The frame still has to fill each group's
// keys, taking names and on flags from the settings and neutral values for the rest.
TEST_F(FrameFixture, GroupsWithoutChainsShowNamesAndNothingElse) {
    Settings s = Rig::device_settings("Desk", 3);
    s.ui.language = "en";
    // Only a group with its own saved name shows it; the others get a default name in the
    // interface language, as the switch to Japanese shows further down.
    s.groups[1].name = "Band";
    make(s);
    e->control("start");
    const Json f = e->frame(1, "");
    EXPECT_EQ(f["g1_name"], "Main");
    EXPECT_EQ(f["g2_name"], "Band");
    EXPECT_EQ(f["g3_name"], "Group 3");
    for (const char *k : {"g1_m", "g1_s", "g1_i", "g1_tp", "g1_tpmax"})
        EXPECT_EQ(f[k], INF_TEXT) << k;
    EXPECT_EQ(f["g1_lra"], "0.0");
    EXPECT_EQ(f["g1_tpover"], 0);
    // The on flags follow the configured group count of 3, not the number of chains, which is 0.
    EXPECT_EQ(f["g3_on"], 1);
    EXPECT_EQ(f["g4_on"], 0);
    EXPECT_EQ(f["running"], 1) << "the run wish while there is no chain";
    EXPECT_EQ(f["elapsed"], "00:00:00");
    EXPECT_EQ(f["bpm_detected"], 0.0);
    EXPECT_EQ(f["bpm_confidence"], 0.0);

    e->set_ui_language("ja");
    const Json g = e->frame(2, "");
    EXPECT_EQ(g["g1_name"], "メイン");
    EXPECT_EQ(g["g3_name"], "系統 3");
}

TEST_F(FrameFixture, OverridesShowInTheNextFrame) {
    make(Rig::device_settings("Desk", 2));
    e->open_audio();
    rig.feed_sine(50);
    // Both overrides are only stored, without being pushed to a chain, so the frame must read
    // effective values on its own.
    EngineProbe::set_override(*e, "meter:target_lufs", -18.0);
    EngineProbe::set_override(*e, "group_band:2", std::string("low"));
    const Json f = e->frame(1, "");
    EXPECT_EQ(f["target"], -18.0);
    EXPECT_EQ(f["g2_band"], "low");
    EXPECT_EQ(f["g1_band"], "full");
    auto [values, target] = e->osc_frame();
    EXPECT_EQ(target, -18.0);
    // The OSC groups count from 0, so index 1 is the group the frame calls g2.
    EXPECT_EQ(values.groups.at(1).band, "low");
    EXPECT_EQ(e->snapshot()["target"], -18.0);
}

TEST_F(FrameFixture, RunningAndElapsedFollowTheFirstChain) {
    make(Rig::device_settings());
    e->open_audio();
    e->control("start");
    rig.feed_sine(150);
    Json f = e->frame(1, "");
    EXPECT_EQ(f["running"], 1);
    EXPECT_EQ(f["elapsed"], "00:00:01");
    e->control("stop");
    // A second feed while stopped must not add to the elapsed time, which stays at one second
    // until the reset clears it.
    rig.feed_sine(150);
    f = e->frame(2, "");
    EXPECT_EQ(f["running"], 0);
    EXPECT_EQ(f["elapsed"], "00:00:01");
    e->control("reset");
    EXPECT_EQ(e->frame(3, "")["elapsed"], "00:00:00");
}

TEST_F(FrameFixture, FrameTextIsTheNestedTextOfTheFrame) {
    Settings s = Rig::device_settings("Desk", 3);
    // A different silence text and a non-default band make the comparison cover output that
    // depends on the settings.
    s.meter.inf_text = "--";
    s.groups[1].band = "low";
    make(s);
    // One storage across frames, as the sender keeps it: nothing of a frame carries over.
    Engine::FrameStorage storage;
    // The generic path, frame to nested Json to compact text, is the reference. The direct writer
    // must give the same characters, so a change to one path needs the same change in the other.
    const auto same = [this, &storage](long long seq, const std::string &now) {
        std::string direct;
        e->frame_text(storage, direct, seq, now);
        EXPECT_EQ(direct, dump_compact_json(to_nested(e->frame(seq, now)))) << seq;
    };
    // The three calls cover different states: no chains yet, running with an override, and stale.
    same(1, "");
    e->open_audio();
    e->control("start");
    rig.feed_sine(150);
    EngineProbe::set_override(*e, "meter:target_lufs", -18.0);
    same(2, "12:00:00.000");
    // One second is past the 0.25 s limit, so this frame is silent; levels left in the storage
    // from the previous frame would show up as a difference.
    rig.clock.advance(1.0);
    same(3, "12:00:01.000");
}

} // namespace
} // namespace brenvik
