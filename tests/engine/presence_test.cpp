// Watchdog timing and the device presence check.
#include "rig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::LogCapture;
using test::Rig;

// Checks how the engine notices a lost input and gets it back, by two means: the watchdog judges
// the age of the last block, and the presence check looks for the configured device in the list of
// devices. Time is the rig's clock, moved by hand, so limits are tested at their exact edges. The
// rig counts open attempts and listings, and log lines are captured to show that repeated trouble
// is not logged each time. Except in the thread test, the check runs on the test's own thread.
struct WatchdogFixture : ::testing::Test {
    Rig rig;
    LogCapture logs;
    Engine *e = nullptr;
    // Audio is left closed so that a test can start without a source; tests that need one open it
    // themselves.
    void SetUp() override {
        rig.devices = Rig::desk();
        e = &rig.make(Rig::device_settings());
    }
};

// The limit is strict: a block exactly 0.5 s old still counts as alive. Noticing the loss does not
// reopen at once, so the open count stays at 1.
TEST_F(WatchdogFixture, StaleOnlyStrictlyAfterHalfASecond) {
    e->open_audio();
    rig.feed_sine(1);
    const double last = rig.clock.now();
    rig.clock.set(last + 0.5);
    e->watchdog();
    EXPECT_EQ(e->status(), "ok");
    rig.clock.set(last + 0.5001);
    e->watchdog();
    EXPECT_EQ(e->status(), "nosignal");
    EXPECT_EQ(e->warning(), no_signal_warning());
    EXPECT_EQ(rig.audio_calls, 1) << "the first reopen waits REOPEN_SEC";
}

// Before the first block a longer grace of 2.5 s applies, counted from the opening. Unlike the
// limit for stale blocks, this one includes its edge: at exactly 2.5 s the signal counts as
// missing.
TEST_F(WatchdogFixture, FirstBlockGraceLastsTwoAndAHalfSeconds) {
    e->open_audio();
    const double opened = rig.clock.now();
    rig.clock.set(opened + 2.4999);
    e->watchdog();
    EXPECT_EQ(e->status(), "ok");
    rig.clock.set(opened + 2.5);
    e->watchdog();
    EXPECT_EQ(e->status(), "nosignal");
    EXPECT_EQ(e->warning().code, "no_signal");
}

TEST_F(WatchdogFixture, ReopensEveryTwoSecondsWhileTheSourceIsGone) {
    e->open_audio();
    rig.feed_sine(1);
    // This absolute time must be more than 0.5 s after the fed block, so that this call is the one
    // that notices the loss. The steps below count from it.
    rig.clock.set(1002.0);
    e->watchdog(); // notices the loss: warning, reopen postponed by 2 s
    EXPECT_EQ(e->warning(), no_signal_warning());
    ASSERT_EQ(rig.audio_calls, 1);
    // Each attempt fails, so the source stays gone and the retry interval can be measured over
    // several rounds.
    rig.open_hook = [](const std::string &, const std::string &) {
        throw std::runtime_error("busy");
    };
    std::vector<int> reopened_at;
    for (int k = 1; k <= 65; ++k) {
        const int before = rig.audio_calls;
        // The time is worked out from the step number instead of being added up, so rounding
        // errors do not build up. Steps 20, 40 and 60 are 2, 4 and 6 s after the loss.
        rig.clock.set(1002.0 + k / 10.0);
        e->watchdog();
        if (rig.audio_calls != before)
            reopened_at.push_back(k);
    }
    EXPECT_EQ(reopened_at, (std::vector<int>{20, 40, 60}));
    EXPECT_EQ(e->warning().code, "device_open_failed");
}

// With no source ever opened there is no wait: the first watchdog call opens one at once.
TEST_F(WatchdogFixture, NoSourceAtStartReopensAtTheFirstCall) {
    e->watchdog();
    EXPECT_EQ(rig.audio_calls, 1);
    EXPECT_EQ(e->status(), "ok");
}

TEST_F(WatchdogFixture, BlocksResumingWithoutAReopenSetOkButKeepTheWarning) {
    e->open_audio();
    rig.feed_sine(1);
    // 0.6 s is past the stale limit but well before the first reopen, so the blocks resume on the
    // same source. Status recovers with the block, while the warning stays even after another
    // watchdog call.
    rig.clock.advance(0.6);
    e->watchdog();
    rig.feed_sine(1);
    EXPECT_EQ(e->status(), "ok");
    EXPECT_EQ(e->warning().code, "no_signal");
    e->watchdog();
    EXPECT_EQ(e->warning().code, "no_signal");
}

// Adds an open source to the watchdog setup. The base SetUp is called by hand because the test
// framework runs only the most derived one, and the engine must exist before audio is opened.
struct PresenceFixture : WatchdogFixture {
    void SetUp() override {
        WatchdogFixture::SetUp();
        e->open_audio();
    }
    // One check a second later, as the presence thread would run it.
    void check() {
        // A full second passes before each check, since a check that comes sooner is skipped and
        // would not list.
        rig.clock.advance(1.0);
        EngineProbe::check_presence(*e, rig.clock.now());
    }
};

// A single miss may be a passing gap in the listing, so the source is muted but stays open. Seeing
// the device again lifts the mute and sets the count back to 0.
TEST_F(PresenceFixture, OneMissMutesUntilTheDeviceIsListedAgain) {
    rig.devices = Rig::desk("Other");
    check();
    EXPECT_TRUE(EngineProbe::input_muted(*e));
    EXPECT_EQ(EngineProbe::presence_misses(*e), 1);
    rig.devices = Rig::desk();
    check();
    EXPECT_FALSE(EngineProbe::input_muted(*e));
    EXPECT_EQ(EngineProbe::presence_misses(*e), 0);
    EXPECT_NE(EngineProbe::installed(*e), nullptr);
    EXPECT_EQ(e->warning(), EngineWarning{});
}

// The second miss in a row closes the source, sets the count back to 0 and logs one line.
TEST_F(PresenceFixture, TwoMissesCloseAndShowTheDeviceMissing) {
    rig.devices = Rig::desk("Other");
    check();
    check();
    EXPECT_EQ(EngineProbe::installed(*e), nullptr);
    EXPECT_EQ(e->warning(), device_missing_warning("Desk"));
    EXPECT_EQ(e->status(), "nosignal");
    EXPECT_EQ(EngineProbe::presence_misses(*e), 0);
    EXPECT_EQ(
        logs.count("入力デバイス（Desk）が見つかりません。取り込みを止め、挿し直しを待ちます"), 1u);
    // The first reopen comes 2.0 s after the close.
    const double closed = rig.clock.now();
    rig.open_hook = [](const std::string &n, const std::string &a) { throw DeviceNotFound(n, a); };
    // At 1.9 s no attempt is made and the open count remains 1; at 2.0 s the first reopen runs.
    rig.clock.set(closed + 1.9);
    e->watchdog();
    EXPECT_EQ(rig.audio_calls, 1);
    rig.clock.set(closed + 2.0);
    e->watchdog();
    EXPECT_EQ(rig.audio_calls, 2);
    EXPECT_EQ(logs.count("見つかりません。取り込みを止め"), 1u) << "a refused reopen logs nothing";
}

// An empty list says nothing about this device, so it neither adds a miss nor clears the count,
// but it does lift the mute. The next real miss is therefore the second one and closes the source.
TEST_F(PresenceFixture, EmptyListingUnmutesButKeepsTheCount) {
    rig.devices = Rig::desk("Other");
    check();
    rig.devices = {};
    check();
    EXPECT_FALSE(EngineProbe::input_muted(*e));
    EXPECT_EQ(EngineProbe::presence_misses(*e), 1);
    rig.devices = Rig::desk("Other");
    check();
    EXPECT_EQ(EngineProbe::installed(*e), nullptr);
}

TEST_F(PresenceFixture, AnotherConfiguredDeviceStartsTheCountAgain) {
    // The name matches but the host API does not, which counts as a miss: a device is identified
    // by both.
    rig.devices = {DeviceInfo{0, "Desk", "JACK", 2, 48000}};
    check();
    EXPECT_EQ(EngineProbe::presence_misses(*e), 1);
    Settings s = e->settings();
    s.input.host_api = "JACK";
    rig.devices = {};
    e->apply_settings(s); // reopens: count 0
    // Now the configured JACK device is the one not listed. The count stands at 1 and not 2
    // because the reopen cleared it, so the source stays installed.
    rig.devices = Rig::desk();
    check();
    EXPECT_EQ(EngineProbe::presence_misses(*e), 1);
    EXPECT_NE(EngineProbe::installed(*e), nullptr);
}

// The interval is 1 s and includes its edge: a call 0.5 s after a listing is skipped, and one
// exactly 1.0 s after it lists again.
TEST_F(PresenceFixture, ListsAtMostOncePerInterval) {
    const int before = rig.lister_calls;
    rig.clock.advance(1.0);
    EngineProbe::check_presence(*e, rig.clock.now());
    EngineProbe::check_presence(*e, rig.clock.now() + 0.5);
    EXPECT_EQ(rig.lister_calls, before + 1);
    EngineProbe::check_presence(*e, rig.clock.now() + 1.0);
    EXPECT_EQ(rig.lister_calls, before + 2);
}

TEST_F(PresenceFixture, NoListingForTheTestSignalOrWithoutADevice) {
    Settings s = e->settings();
    s.test_signal.enabled = true;
    e->apply_settings(s);
    ASSERT_TRUE(e->test_signal_on());
    const int before = rig.lister_calls;
    // Muted by hand to show that the check lifts a leftover mute even when it has no device to
    // look for.
    EngineProbe::set_input_muted(*e, true);
    check();
    EXPECT_EQ(rig.lister_calls, before);
    EXPECT_FALSE(EngineProbe::input_muted(*e));
    EXPECT_EQ(EngineProbe::presence_misses(*e), 0);
}

TEST_F(PresenceFixture, FailingListerLogsOncePerTenSecondsAndUnmutes) {
    rig.lister = []() -> std::vector<DeviceInfo> { throw std::runtime_error("no audio"); };
    EngineProbe::set_input_muted(*e, true);
    // The checks are 1 s apart and the log line is held back for 10 s, so checks 1, 11 and 21
    // write it: three lines for 25 failures. The source stays open throughout.
    for (int i = 0; i < 25; ++i)
        check();
    EXPECT_FALSE(EngineProbe::input_muted(*e));
    EXPECT_EQ(logs.count("入力デバイスの一覧を取得できません（存在の確認を飛ばします）"), 3u);
    EXPECT_NE(EngineProbe::installed(*e), nullptr);
}

// Without the presence thread the watchdog makes the check itself, so one call causes one listing.
TEST_F(PresenceFixture, WatchdogRunsTheCheckWhenNotOnItsOwnThread) {
    const int before = rig.lister_calls;
    rig.feed_sine(1);
    rig.clock.advance(1.0);
    e->watchdog();
    EXPECT_EQ(rig.lister_calls, before + 1);
}

TEST(PresenceThread, StuckListingIsLoggedOnceAndItsMuteLifted) {
    Rig rig;
    LogCapture logs;
    Event entered, release;
    std::atomic<int> calls{0};
    rig.lister = [&]() -> std::vector<DeviceInfo> {
        // Only the first listing blocks, until it is released or 10 s pass, so a failing test
        // cannot hang for good.
        if (calls.fetch_add(1) == 0) {
            entered.set();
            release.wait_for(10.0);
        }
        return Rig::desk();
    };
    Engine &e = rig.make(Rig::device_settings(), true, /*presence_async=*/true);
    e.open_audio();
    rig.clock.advance(1.0);
    e.watchdog();
    // Waits until the thread is really inside the listing; otherwise the clock could move on
    // before there is anything stuck.
    ASSERT_TRUE(entered.wait_for(10.0));
    // Stands for a mute left by an earlier miss. Nobody else would lift it while the listing
    // hangs, so the watchdog has to.
    EngineProbe::set_input_muted(e, true);
    // 6 s is past the 5 s limit. The watchdog runs twice to show that the line is logged once per
    // stuck listing.
    rig.clock.advance(6.0);
    e.watchdog();
    e.watchdog();
    EXPECT_FALSE(EngineProbe::input_muted(e));
    EXPECT_EQ(
        logs.count("入力デバイスの一覧の確認が 5 秒以上戻りません（戻るまで存在の確認を止めます）"),
        1u);
    // The listing is released before the stop so that it can return. The lister uses this test's
    // local variables by reference, so the thread must be finished before they go out of scope.
    release.set();
    e.stop_presence();
    e.stop_presence();
}

// No thread is started in this mode, and stopping must return quietly, also when repeated.
TEST(PresenceThread, StopWithoutAThreadIsHarmless) {
    Rig rig;
    Engine &e = rig.make(Rig::device_settings());
    e.stop_presence();
    e.stop_presence();
}

} // namespace
} // namespace brenvik
