// The deferred operations thread: merging per kind, order, toggles, failures and stop.
#include "midi_service/app_rig.h"

#include "support/eventually.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::AppRig;
using test::eventually;
using Probe = MidiServiceRouteProbe;
using Calls = std::vector<std::string>;

struct Ops {
    std::unique_ptr<AppRig> rig = std::make_unique<AppRig>();
    MidiService &s() { return *rig->service; }
    void preset(const std::string &name) { Probe::request_preset(s(), name); }
    bool test_signal(std::optional<bool> on) { return Probe::request_test_signal(s(), on); }
    // Waits until the operations thread has ended.
    bool idle() {
        return eventually([&] { return !Probe::ops_running(s()); });
    }
    // The thread is held inside a preset load of "Busy".
    void hold_thread() {
        // The preset has to exist and the gate has to be shut before the request. The load then
        // stops at the gate, and once one arrival is counted "Busy" is under way and no longer
        // waiting, so whatever a test asks for next stays pending.
        rig->config_store->save_preset("Busy", rig->engine->settings());
        rig->preset_gate.close();
        preset("Busy");
        ASSERT_TRUE(eventually([&] { return rig->preset_gate.arrived() == 1; }));
    }
    void save_presets(std::initializer_list<const char *> names) {
        for (const char *n : names)
            rig->config_store->save_preset(n, rig->engine->settings());
    }
};

TEST(MidiServiceOps, WaitingRequestsMergePerKindAndKeepTheirPlace) {
    {
        Ops o;
        o.save_presets({"A", "B"});
        o.hold_thread();
        o.preset("A");
        o.preset("B");
        // Two requests of one kind leave one entry with the later argument, so "A" is not loaded
        // at all. "Busy" is in flight and does not show as pending.
        EXPECT_EQ(Probe::pending(o.s()),
                  (std::vector<std::pair<std::string, Json>>{{"preset", "B"}}));
        o.rig->preset_gate.open();
        ASSERT_TRUE(o.idle());
        EXPECT_EQ(o.rig->recorded(), (Calls{"load_preset:Busy", "load_preset:B"}));
    }
    {
        Ops o;
        o.save_presets({"A", "B"});
        o.hold_thread();
        // Replacing keeps the place: "B" takes over the position "A" held ahead of the test
        // signal, so the order is Busy, B, signal and not Busy, signal, B.
        o.preset("A");
        EXPECT_TRUE(o.test_signal(true));
        o.preset("B");
        o.rig->preset_gate.open();
        ASSERT_TRUE(o.idle());
        EXPECT_EQ(o.rig->recorded(),
                  (Calls{"load_preset:Busy", "load_preset:B", "set_test_signal:true"}));
        EXPECT_TRUE(o.rig->engine->settings().test_signal.enabled);
    }
}

TEST(MidiServiceOps, TogglesAreResolvedOnTheThreadAndWishesCompared) {
    Ops o;
    // Nothing in flight, the signal off: a wish for off asks for nothing and starts no thread.
    EXPECT_FALSE(o.test_signal(false));
    EXPECT_FALSE(Probe::ops_running(o.s()));
    EXPECT_TRUE(Probe::pending(o.s()).empty());

    // With this gate shut the first switch is held in flight, so the second wish has something
    // under way to match and is turned down without an entry.
    o.rig->test_gate.close();
    EXPECT_TRUE(o.test_signal(true));
    ASSERT_TRUE(eventually([&] { return o.rig->test_gate.arrived() == 1; }));
    EXPECT_FALSE(o.test_signal(true)); // the same wish is on its way
    EXPECT_TRUE(Probe::pending(o.s()).empty());
    o.rig->test_gate.open();
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rig->recorded(), (Calls{"set_test_signal:true"}));

    // A toggle while a toggle is performed: a second switch, judged against the first's result.
    o.rig->test_gate.close();
    EXPECT_TRUE(o.test_signal(std::nullopt));
    ASSERT_TRUE(eventually([&] { return o.rig->test_gate.arrived() == 2; }));
    EXPECT_TRUE(o.test_signal(std::nullopt));
    // While a toggle is in flight a wish is always stored; it replaces the waiting toggle.
    EXPECT_TRUE(o.test_signal(true));
    // The first switch left the signal on, so the held toggle turns it off and the wish for on
    // behind it is still needed: true, false, true in the record.
    EXPECT_EQ(Probe::pending(o.s()),
              (std::vector<std::pair<std::string, Json>>{{"test_signal", {{"enabled", true}}}}));
    o.rig->test_gate.open();
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rig->recorded(),
              (Calls{"set_test_signal:true", "set_test_signal:false", "set_test_signal:true"}));

    o.rig->test_gate.close();
    EXPECT_TRUE(o.test_signal(std::nullopt));
    // The gate counts arrivals over its whole life; three switches have passed, so this is the
    // fourth. The second toggle waits without a value of its own and is resolved once the first
    // has ended, which turns the off into on again.
    ASSERT_TRUE(eventually([&] { return o.rig->test_gate.arrived() == 4; }));
    EXPECT_TRUE(o.test_signal(std::nullopt));
    o.rig->test_gate.open();
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rig->recorded().size(), 5u);
    EXPECT_TRUE(o.rig->engine->settings().test_signal.enabled); // ends where it started
}

TEST(MidiServiceOps, AMissingPresetIsLoggedAndTheSwitchBehindItStillRuns) {
    test::LogCapture logs;
    Ops o;
    o.rig->preset_gate.close();
    o.preset("Nope");
    // The load reaches the gate even for an unknown name, which gives the switch time to queue up
    // behind it.
    ASSERT_TRUE(eventually([&] { return o.rig->preset_gate.arrived() == 1; }));
    EXPECT_TRUE(o.test_signal(true));
    o.rig->preset_gate.open();
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rig->recorded(), (Calls{"set_test_signal:true"}));
    const auto records = logs.records();
    const auto it = std::find_if(records.begin(), records.end(), [](const auto &r) {
        return r.message == "MIDI: プリセット「Nope」はありません";
    });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, LogLevel::info);
}

TEST(MidiServiceOps, FailuresAreLoggedByKindAndTheThreadGoesOn) {
    test::LogCapture logs;
    Ops o;
    o.save_presets({"A"});
    // Two kinds of failure: a runtime_error is logged as an error under a message naming the
    // operation, a ValueError as info with its own text appended.
    o.rig->preset_fault = [] { throw std::runtime_error("disk gone"); };
    o.rig->test_fault = [] { throw ValueError("テスト信号の周波数が不正です: 0.0"); };
    o.rig->preset_gate.close();
    o.preset("A");
    ASSERT_TRUE(eventually([&] { return o.rig->preset_gate.arrived() == 1; }));
    EXPECT_TRUE(o.test_signal(true));
    o.rig->preset_gate.open();
    // The thread has to be over before test_fault is replaced below, as it could otherwise be
    // calling the old function.
    ASSERT_TRUE(o.idle());
    auto level_of = [&](const std::string &message) {
        // Gives the level of the first matching record, or nullopt when there is none; nullopt
        // equals no LogLevel, so a missing message fails the comparison.
        for (const auto &r : logs.records())
            if (r.message == message)
                return std::optional<LogLevel>(r.level);
        return std::optional<LogLevel>();
    };
    EXPECT_EQ(level_of("MIDI: プリセット「A」の呼び出しでエラー"), LogLevel::error);
    EXPECT_EQ(
        level_of("MIDI: テスト信号を切り替えられませんでした: テスト信号の周波数が不正です: 0.0"),
        LogLevel::info);
    // After a failed switch the wish is judged against the engine again.
    o.rig->test_fault = [] { throw std::runtime_error("device"); };
    EXPECT_TRUE(o.test_signal(true));
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(level_of("MIDI: 操作（test_signal: {'enabled': True}）でエラー"), LogLevel::error);
    EXPECT_TRUE(o.rig->recorded().empty());
}

TEST(MidiServiceOps, NothingIsAcceptedAfterStopAndStopWaitsAtMostTwoSeconds) {
    Ops o;
    o.save_presets({"A", "B"});
    o.hold_thread();
    o.preset("A");
    // The gate is still shut, so returning from here at all means that stop does not wait for the
    // load to finish.
    o.s().stop();
    // stop gave up on the load under way and dropped the waiting one.
    EXPECT_EQ(o.rig->recorded(), Calls{});
    EXPECT_TRUE(Probe::pending(o.s()).empty());
    // The signal is off, so this wish would otherwise be accepted; it is refused because of the
    // stop.
    EXPECT_FALSE(o.test_signal(true));
    o.preset("B");
    EXPECT_TRUE(Probe::pending(o.s()).empty());
    // The held thread still uses the rig, so it is let go and waited for before the rig is
    // destroyed. Its load completes late and is the one entry in the record.
    o.rig->preset_gate.open();
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rig->recorded(), (Calls{"load_preset:Busy"}));
}

} // namespace
} // namespace brenvik::midi
