// Control target actions called inside a trace, as the routing and the fixed addresses call them.
#include "midi_service/app_rig.h"

#include "support/eventually.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::AppRig;
using Probe = MidiServiceRouteProbe;

// value() throws when the validator refuses the JSON, so a bad literal fails the test there
// instead of running on with no target.
Target target(const Json &t) {
    return validate_target(t).value();
}

// One rig with one event. The service looks a trace up by the address of its event, so every
// action called here must be given this object's ev; an equal copy would record nothing.
struct Actions {
    std::unique_ptr<AppRig> rig;
    MidiEvent ev = test::osc_msg("/x", 1.0);

    explicit Actions(Settings s = test::app_settings()) : rig(std::make_unique<AppRig>(s)) {}
    // f runs with the service lock held and calls the underscored actions directly. The trace
    // comes back as a copy, so state is probed only after the lock is released.
    template <class F> Trace act(F f) { return Probe::with_trace(*rig->service, ev, f); }
    MidiService &s() { return *rig->service; }
    // Turns the recorded pairs into JSON so one comparison covers keys, values, ok flags, their
    // order and the number of records.
    Json entries(const Trace &tr) {
        Json out = Json::array();
        for (const auto &[entry, ok] : tr.targets)
            out.push_back(Json{{"entry", entry}, {"ok", ok}});
        return out;
    }
};

// The expected list has exactly one element, so an action that recorded itself twice would fail
// too.
Json ok_entry(const std::string &key, const Json &value) {
    return Json::array({Json{{"entry", {{"key", key}, {"value", value}}}, {"ok", true}}});
}
Json failed_entry(const std::string &key) {
    return Json::array({Json{{"entry", {{"key", key}, {"value", nullptr}}}, {"ok", false}}});
}

// 120.125 is exact in binary and so a true tie: to even it gives 120.12, where rounding away from
// zero would give 120.13. The bar case asks for -10 while the high end is live at -14, and is held
// at -15, one below it.
TEST(MidiServiceActions, NumbersAreClampedRoundedAndKeptApartByTheEngine) {
    struct Case {
        const char *what;
        Json target;
        double value;
        Json recorded;
        std::function<void(AppRig &)> setup = {};
    };
    const std::vector<Case> cases{
        {"gain beyond its range", {{"type", "group_gain"}, {"group", 1}}, 60.0, 40.0},
        {"tempo tie to even", {{"type", "bpm"}}, 120.125, 120.12},
        {"tempo", {{"type", "bpm"}}, 120.456, 120.46},
        {"bar low end below the high end",
         {{"type", "bars"}, {"key", "lufs_lo"}},
         -10.0,
         -15.0,
         [](AppRig &r) { r.engine->set_live("bars:lufs_hi", Json(-14.0)); }},
        {"slot", {{"type", "slot"}, {"n", 4}}, 0.75, 0.75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Actions a;
        if (c.setup)
            c.setup(*a.rig);
        const Target t = target(c.target);
        const Trace tr = a.act([&] { a.s()._apply_number(t, a.ev, c.value); });
        EXPECT_EQ(a.entries(tr), ok_entry(target_key(t), c.recorded));
        EXPECT_TRUE(a.rig->hot(target_key(t)));
        // Among these targets only the tempo sets the mark for a later save.
        EXPECT_EQ(Probe::bpm_dirty(a.s()), t.type == TargetType::bpm);
    }
    // The trace could be right while the engine got the raw number, so a fresh rig checks the
    // tempo the engine holds.
    Actions a;
    a.act([&] { a.s()._apply_number(target({{"type", "bpm"}}), a.ev, 120.125); });
    EXPECT_EQ(a.rig->engine->bpm(), 120.12);
}

TEST(MidiServiceActions, StepsGoToTheNextOptionAndFromCustomToTheFirst) {
    Settings s = test::app_settings(3);
    // "custom" is not a step of the cycle, so a press has no current position to advance from and
    // lands on the first option.
    s.groups[0].band = "custom";
    s.bpm.source_group = 1;
    Actions a(s);
    const Target band = target({{"type", "group_band"}, {"group", 1}});
    Trace tr = a.act([&] { a.s()._apply_press(band, a.ev); });
    EXPECT_EQ(a.entries(tr), ok_entry("group_band:1", "full"));
    EXPECT_EQ(a.rig->engine->effective_choice("group_band:1"), "full");
    EXPECT_TRUE(a.rig->hot("group_band:1"));

    const Target source = target({{"type", "bpm_source"}});
    // Three groups, starting from group 1: two presses reach 3 and the third wraps to 1.
    for (const int want : {2, 3, 1}) {
        tr = a.act([&] { a.s()._apply_press(source, a.ev); });
        EXPECT_EQ(a.entries(tr), ok_entry("bpm_source", want));
        EXPECT_EQ(a.rig->engine->settings().bpm.source_group, want);
    }
    EXPECT_TRUE(Probe::bpm_dirty(a.s()));

    // The same option again: recorded, but neither changed nor touched.
    Actions b;
    // This rig has the default settings, whose band is already "full". The target is a plain value
    // and can be used with either rig.
    const Trace same = b.act([&] { b.s()._apply_select(band, b.ev, std::string("full")); });
    EXPECT_EQ(b.entries(same), ok_entry("group_band:1", "full"));
    EXPECT_FALSE(b.rig->hot("group_band:1"));
    EXPECT_TRUE(b.rig->engine->midi_state()["overrides"].empty());
}

// Adopt fails because no tempo has been detected, and double because 200 would become 400, above
// the limit of 300. The failure shows in the trace and the log, not as an exception to the caller.
TEST(MidiServiceActions, FailedTempoActionsAreRecordedAndLeaveTheTempo) {
    test::LogCapture logs;
    struct Case {
        const char *action;
        double bpm;
        const char *log;
    };
    const std::vector<Case> cases{
        {"adopt", 120.0,
         "MIDI の操作を反映できませんでした（bpm_action:adopt）: まだ BPM を検出"
         "できていません"},
        {"double", 200.0, "MIDI の操作を反映できませんでした（bpm_action:double）: BPM は 30〜300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        Actions a;
        a.rig->engine->bpm_set(Json(c.bpm));
        const Target t = target({{"type", "bpm_action"}, {"action", c.action}});
        const Trace tr = a.act([&] { a.s()._apply_press(t, a.ev); });
        EXPECT_EQ(a.entries(tr), failed_entry(target_key(t)));
        EXPECT_EQ(tr.reason, "bpm_action_failed");
        EXPECT_EQ(a.rig->engine->bpm(), c.bpm);
        // The whole map is empty, so a failed action does not count as a touch of its control.
        EXPECT_TRUE(Probe::hot(a.s()).empty());
        EXPECT_FALSE(Probe::bpm_dirty(a.s()));
        // The capture spans both cases, but the messages contain the action's key, so the counts
        // do not mix.
        EXPECT_EQ(logs.count(c.log), 1u);
    }
}

TEST(MidiServiceActions, SyncLeavesNoSaveMarkWhileTapSetsOne) {
    Actions a;
    const Trace tr = a.act([&] {
        a.s()._apply_press(target({{"type", "bpm_action"}, {"action", "sync"}}), a.ev);
    });
    // Sync has no value to report, so its successful entry holds null, as a failed one does; only
    // the ok flag tells them apart.
    EXPECT_EQ(a.entries(tr), ok_entry("bpm_action:sync", nullptr));
    EXPECT_TRUE(a.rig->hot("bpm_action:sync"));
    EXPECT_FALSE(Probe::bpm_dirty(a.s()));
    // The first tap gives no tempo yet and still marks the save.
    a.act([&] { a.s()._apply_press(target({{"type", "bpm_action"}, {"action", "tap"}}), a.ev); });
    EXPECT_TRUE(Probe::bpm_dirty(a.s()));
}

TEST(MidiServiceActions, ATestSignalPressRequestsAToggle) {
    Actions a;
    // With the gate closed the switch cannot complete, so the recorded true is the requested
    // state, not one read back from the engine.
    a.rig->test_gate.close();
    const Target t = target({{"type", "test"}, {"key", "enabled"}});
    const Trace tr = a.act([&] { a.s()._apply_press(t, a.ev); });
    EXPECT_EQ(a.entries(tr), ok_entry("test:enabled", true));
    EXPECT_TRUE(a.rig->hot("test:enabled"));
    // A wish to switch on while that toggle is in flight is stored; another one is not.
    Actions b;
    b.rig->test_gate.close();
    b.act([&] { b.s()._apply_select(t, b.ev, true); });
    EXPECT_TRUE(b.rig->hot("test:enabled"));
    const auto before = Probe::hot(b.s())["test:enabled"];
    // Without this step a second touch would carry the same time as the first, and the comparison
    // below could not notice it.
    b.rig->clock.advance(1.0);
    const Trace on2 = b.act([&] { b.s()._apply_select(t, b.ev, true); });
    EXPECT_EQ(b.entries(on2), ok_entry("test:enabled", true));
    EXPECT_EQ(Probe::hot(b.s())["test:enabled"], before);
    a.rig->test_gate.open();
    b.rig->test_gate.open();
    // The switch runs on another thread, so its effect is awaited rather than read at once.
    EXPECT_TRUE(test::eventually([&] { return b.rig->engine->settings().test_signal.enabled; }));
}

} // namespace
} // namespace brenvik::midi
