// Opening and closing the audio source, with every warning path.
#include "brenvik/base/error.h"
#include "rig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::LogCapture;
using test::Rig;

// The hook reads both flags at every open, so a test can unplug or return the device after the
// engine exists. GoogleTest builds a new fixture for each test, so neither flags nor logs carry
// over.
struct SourceFixture : ::testing::Test {
    Rig rig;
    LogCapture logs;
    bool device_present = true;
    bool open_fails = false;

    void SetUp() override {
        rig.open_hook = [this](const std::string &name, const std::string &api) {
            // Checked first, so an absent device wins over a busy one. The two exception types
            // matter: DeviceNotFound leads to the missing-device warning, while the runtime_error
            // ends in the general open failure.
            if (!device_present)
                throw DeviceNotFound(name, api);
            if (open_fails)
                throw std::runtime_error("busy");
        };
    }
};

TEST_F(SourceFixture, NoDeviceSelectedIsLoggedOnce) {
    Engine &e = rig.make(Rig::device_settings(""));
    e.open_audio();
    // The repeated open is what shows that the log line is written once, while the warning stays
    // up.
    e.open_audio();
    EXPECT_EQ(e.warning(), no_device_selected_warning());
    EXPECT_EQ(e.warning().text, "入力デバイスを選んでください（設定タブ → デバイスと系統）");
    EXPECT_EQ(e.status(), "nosignal");
    EXPECT_EQ(logs.count("入力デバイスが未選択です（設定タブで選んでください）"), 1u);
    // The engine gives up before it asks the factory for a source.
    EXPECT_EQ(rig.audio_calls, 0);
    EXPECT_EQ(EngineProbe::installed(e), nullptr);
}

TEST_F(SourceFixture, OpenInstallsChainsAndDetector) {
    // Must be set before open_audio, because the factory reads the channel count when it builds
    // the source.
    rig.channels = 4;
    Engine &e = rig.make(Rig::device_settings("Desk", 2));
    e.open_audio();
    EXPECT_EQ(e.status(), "ok");
    EXPECT_EQ(e.fs(), 48000);
    EXPECT_EQ(e.device_channels(), 4);
    EXPECT_EQ(EngineProbe::groups(e).size(), 2u);
    EXPECT_TRUE(EngineProbe::has_detector(e));
    EXPECT_EQ(e.warning(), EngineWarning{});
    EXPECT_EQ(EngineProbe::settle_blocks(e), 0);
    EXPECT_FALSE(e.test_signal_on());
}

TEST_F(SourceFixture, TestSignalOpensWithoutADevice) {
    Settings s = Rig::device_settings("");
    s.test_signal.enabled = true;
    s.test_signal.kind = "kick";
    s.test_signal.sweep_s = 7.0;
    Engine &e = rig.make(s);
    // Planted before the open, so the generator is already constructed with -12 dBFS. The kind and
    // sweep time come from the settings, which shows both origins merged into one set of options.
    EngineProbe::set_override(e, "test:level_dbfs", -12.0);
    e.open_audio();
    EXPECT_EQ(e.status(), "ok");
    EXPECT_EQ(e.fs(), 48000);
    EXPECT_EQ(e.device_channels(), 2);
    EXPECT_TRUE(e.test_signal_on());
    EXPECT_EQ(EngineProbe::settle_blocks(e), 0);
    ASSERT_EQ(rig.generator_options.size(), 1u);
    EXPECT_EQ(rig.generator_options[0].kind, "kick");
    EXPECT_EQ(rig.generator_options[0].level_dbfs, -12.0);
    EXPECT_EQ(rig.generator_options[0].sweep_s, 7.0);
    EXPECT_EQ(rig.generator()->level_dbfs(), -12.0);
    EXPECT_EQ(rig.audio_calls, 0);
}

TEST_F(SourceFixture, GeneratorConstructionErrorIsAnOpenFailure) {
    Settings s = Rig::device_settings("");
    s.test_signal.enabled = true;
    Engine &e = rig.make(s);
    // Setting the hook after make() works because the factory lambda reads it at call time. The
    // throw comes from building the generator, before its open could run, and still ends in the
    // same warning as a failed open.
    rig.generator_hook = [] { throw ValueError("テスト信号の種類が不正です: 'noise'"); };
    e.open_audio();
    EXPECT_EQ(e.warning(), device_open_failed_warning("テスト信号の種類が不正です: 'noise'"));
    EXPECT_EQ(e.status(), "nosignal");
    EXPECT_FALSE(e.test_signal_on());
}

TEST_F(SourceFixture, OpenFailureShowsTheErrorAndLogsNothing) {
    open_fails = true;
    Engine &e = rig.make(Rig::device_settings());
    e.open_audio();
    EXPECT_EQ(e.warning().code, "device_open_failed");
    EXPECT_EQ(e.warning().text, "入力デバイスを開けません: busy");
    // The exception text appears twice, inside the sentence and as a separate argument, and both
    // must stay in step.
    EXPECT_EQ(e.warning().args, Json({{"error", "busy"}}));
    EXPECT_EQ(e.status(), "nosignal");
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(SourceFixture, MissingDeviceIsLoggedOnceAndItsReturnSettles) {
    device_present = false;
    Engine &e = rig.make(Rig::device_settings("Desk"));
    e.open_audio();
    // A second failed attempt must not add another log line, as the count of one below checks.
    e.open_audio();
    EXPECT_EQ(e.warning(), device_missing_warning("Desk"));
    EXPECT_EQ(e.warning().text,
              "入力デバイス（Desk）が見つかりません。挿し直すと自動でつなぎ直します");
    EXPECT_EQ(e.status(), "nosignal");
    EXPECT_EQ(
        logs.count("入力デバイス（Desk）が見つかりません。取り込みを止め、挿し直しを待ちます"), 1u);

    device_present = true;
    // The same device name opens again after being missing, which makes this a recovery: it is
    // logged once, clears the warning and starts the settle period.
    e.open_audio();
    EXPECT_EQ(logs.count("入力デバイス（Desk）が戻りました。つなぎ直しました"), 1u);
    EXPECT_EQ(EngineProbe::settle_blocks(e), RECOVER_SETTLE_BLOCKS);
    EXPECT_EQ(e.warning(), EngineWarning{});
    EXPECT_EQ(e.status(), "ok");
}

TEST_F(SourceFixture, AnotherDeviceAfterAMissingOneDoesNotSettle) {
    device_present = false;
    Engine &e = rig.make(Rig::device_settings("Desk"));
    e.open_audio();
    device_present = true;
    // Applying settings with a different device name opens the source again. Because the name
    // differs from the missing one, this counts as a fresh start, with no settle blocks.
    e.apply_settings(Rig::device_settings("Other"));
    EXPECT_EQ(logs.count("戻りました"), 0u);
    EXPECT_EQ(EngineProbe::settle_blocks(e), 0);
    EXPECT_EQ(e.status(), "ok");
}

TEST_F(SourceFixture, SettleOnlyWhenRecoveringACaptureSource) {
    struct Case {
        EngineWarning before;
        bool generator;
        int settle;
    };
    // Only a no-signal warning followed by a capture source gives settle blocks. The same warning
    // before a generator gives zero, as do the other warning codes before a capture source.
    const Case cases[] = {
        {no_signal_warning(), false, RECOVER_SETTLE_BLOCKS},
        {no_signal_warning(), true, 0},
        {device_open_failed_warning("x"), false, 0},
        {block_error_warning("x"), false, 0},
        {startup_failed_warning("x"), false, 0},
        {EngineWarning{"t", "channel_missing", Json::object()}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before.code + (c.generator ? " generator" : " device"));
        Settings s = Rig::device_settings();
        s.test_signal.enabled = c.generator;
        Engine &e = rig.make(s);
        // Plants the earlier state directly, so no real failure has to be staged for each row.
        EngineProbe::set_warning(e, c.before);
        e.open_audio();
        EXPECT_EQ(EngineProbe::settle_blocks(e), c.settle);
    }
}

TEST_F(SourceFixture, ChannelMissingNamesEveryFallingBackGroup) {
    rig.channels = 2;
    Settings s = Rig::device_settings("Desk", 3);
    // With two device channels, group 1 lacks both 3 and 4, group 2 fits and must not be named,
    // and group 3 lacks only 9. Group numbers in the warning start at 1, while the chain vector
    // starts at 0.
    s.groups[0].left_ch = 3;
    s.groups[0].right_ch = 4;
    s.groups[1].left_ch = 1;
    s.groups[1].right_ch = 2;
    s.groups[2].left_ch = 1;
    s.groups[2].right_ch = 9;
    Engine &e = rig.make(s);
    e.open_audio();
    const EngineWarning w = e.warning();
    const auto &maps = EngineProbe::groups(e);
    EXPECT_EQ(w.code, "channel_missing");
    EXPECT_EQ(w.text, "系統 1: " + maps[0]->map.warning() + " / 系統 3: " + maps[2]->map.warning());
    EXPECT_EQ(w.args, Json::parse(R"({"groups": [{"n": 1, "missing": [3, 4], "device_channels": 2},
                                                 {"n": 3, "missing": [9], "device_channels": 2}]})"));
    // Missing channels only raise a warning; the source keeps running.
    EXPECT_EQ(e.status(), "ok");
}

TEST_F(SourceFixture, ZeroSampleRateFailsTheRebuildAndGetsNoDetector) {
    rig.fs = 0;
    Engine &e = rig.make(Rig::device_settings());
    // Unlike a failed open, this error leaves open_audio. The source is already installed when the
    // rebuild throws, hence the non-null check below.
    EXPECT_THROW(e.open_audio(), ValueError); // no meter can run at 0 Hz
    EXPECT_FALSE(EngineProbe::has_detector(e));
    EXPECT_NE(EngineProbe::installed(e), nullptr);
}

TEST_F(SourceFixture, StartErrorKeepsStatusWhileASourceRuns) {
    Engine &e = rig.make(Rig::device_settings());
    e.report_start_error(std::runtime_error("port in use"));
    EXPECT_EQ(e.status(), "nosignal");
    e.open_audio();
    // With a source running, only the warning changes. The same report before the open left the
    // status at nosignal.
    e.report_start_error(std::runtime_error("port in use"));
    EXPECT_EQ(e.status(), "ok");
    EXPECT_EQ(e.warning(), startup_failed_warning("port in use"));
    EXPECT_EQ(e.warning().text, "音声・送信を開始できませんでした: port in use");
}

TEST_F(SourceFixture, CloseKeepsStatusWarningAndChains) {
    Engine &e = rig.make(Rig::device_settings());
    e.close_audio(); // nothing installed: nothing happens
    e.open_audio();
    auto *src = rig.source();
    e.close_audio();
    EXPECT_EQ(EngineProbe::installed(e), nullptr);
    // After closing, status, chains and sample rate still describe the last open; only the
    // installed source is gone.
    EXPECT_EQ(e.status(), "ok");
    EXPECT_EQ(EngineProbe::groups(e).size(), 1u);
    EXPECT_EQ(e.fs(), 48000);
    (void)src;
}

TEST_F(SourceFixture, EveryOpenBuildsANewSource) {
    Engine &e = rig.make(Rig::device_settings());
    e.open_audio();
    e.open_audio();
    // The settings did not change between the two calls, yet the factory ran again: an open never
    // reuses the earlier source.
    EXPECT_EQ(rig.audio_calls, 2);
}

} // namespace
} // namespace brenvik
