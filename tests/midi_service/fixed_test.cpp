// Fixed OSC control addresses, queued with enqueue_osc and processed by one pump each.
#include "midi_service/app_rig.h"

#include "support/eventually.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace brenvik::midi {
namespace {

using test::AppRig;
using test::osc_msg;
using Probe = MidiServiceRouteProbe;

// Drives the service with one OSC message per case and checks what it shows, which key it marks as
// touched and what changed in the engine, settings or state file. Each test holds a table of rows
// and hands them one by one to run, which builds a new rig, applies the row's setup, queues the
// message, pumps once and compares the shown event before calling the row's check. As no rig is
// shared, a row can't depend on an earlier one. Rows may leave out trailing fields, which then
// expect no reason and no touched key.
struct Case {
    const char *address;
    // A nullptr in a row becomes JSON null: the start and clear rows act on it, while
    // /quorvel/test/enabled answers bad_args.
    Json arg;
    // The shown event's "targets" as JSON text; nullptr: the message is ignored (nothing shown).
    const char *targets;
    const char *reason = "";
    // Compared as parsed JSON, so spacing doesn't matter, but types do: the limits are strings
    // such as "30", not numbers.
    const char *reason_args = "{}";
    const char *hot = ""; // the key touched, if any
    // Runs before the message is queued, to give the engine or preset store the state the row
    // needs.
    std::function<void(AppRig &)> setup = {};
    std::function<void(AppRig &)> check = {};
};

// A missing key yields NaN, which equals nothing, so an EXPECT_EQ on the result fails instead of
// throwing.
double override_of(AppRig &r, const std::string &key) {
    return r.engine->midi_state()["overrides"].value(key, Json(std::nan(""))).get<double>();
}
bool has_override(AppRig &r, const std::string &key) {
    return r.engine->midi_state()["overrides"].contains(key);
}

// Setup must come before the message and check after the pump, because the expected state is the
// one a single pump leaves behind. The rig is destroyed on return.
void run(const Case &c) {
    SCOPED_TRACE(std::string(c.address) + " " + c.arg.dump());
    auto rig = std::make_unique<AppRig>();
    if (c.setup)
        c.setup(*rig);
    rig->service->enqueue_osc(osc_msg(c.address, c.arg));
    EXPECT_EQ(rig->service->pump(), 1);
    const auto last = Probe::last(*rig->service);
    if (!c.targets) {
        // The streamed dump is evaluated only when the expectation fails, so an empty result is
        // not dereferenced.
        EXPECT_FALSE(last) << last->dump();
    } else {
        // A failed ASSERT leaves only this function: the touched-key test and the row's check are
        // skipped, and the caller's loop goes on with the next row.
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)["address"], c.address);
        EXPECT_EQ((*last)["targets"], Json::parse(c.targets));
        EXPECT_EQ((*last)["reason"], c.reason);
        EXPECT_EQ((*last)["reason_args"], Json::parse(c.reason_args));
        // A listed target alone doesn't mean success. For /quorvel/set/g3/gain the list has one
        // entry but the reason is group_unused, so applied must be false; with "[]" it is false as
        // well.
        const bool applied = !Json::parse(c.targets).empty() && !*c.reason;
        EXPECT_EQ((*last)["applied"], applied);
    }
    const auto hot = Probe::hot(*rig->service);
    if (*c.hot) {
        // Exactly one key may be touched; a second one would mean the message had a side effect on
        // another control.
        EXPECT_EQ(hot.size(), 1u);
        EXPECT_TRUE(hot.count(c.hot));
    } else {
        EXPECT_TRUE(hot.empty());
    }
    if (c.check)
        c.check(*rig);
}

// Shared by refused tempo rows: the rig starts at 120, and a refusal must neither move the tempo
// nor mark it for saving.
void no_tempo_change(AppRig &r) {
    EXPECT_EQ(r.engine->bpm(), 120.0);
    EXPECT_FALSE(Probe::bpm_dirty(*r.service));
}

TEST(MidiServiceFixed, Tempo) {
    // The rows also fix the rounding tolerance: 300.0000005 is taken as the upper limit 300 and
    // 3.0000001 as the integer 3, while 500 is out of range and 2.5 beats is bad_args. A whole
    // number outside the allowed set, such as 5 beats, gives bad_choice instead.
    const std::vector<Case> cases{
        {"/quorvel/bpm",
         128,
         R"([{"key": "bpm", "value": 128.0}])",
         "",
         "{}",
         "bpm",
         {},
         [](AppRig &r) {
             EXPECT_EQ(r.engine->bpm(), 128.0);
             EXPECT_EQ(r.engine->settings().bpm.bpm, 128.0);
             EXPECT_TRUE(Probe::bpm_dirty(*r.service));
             EXPECT_TRUE(r.recorded().empty()); // saved later, not at once
         }},
        {"/quorvel/bpm",
         500,
         "[]",
         "out_of_range",
         R"({"lo": "30", "hi": "300"})",
         "",
         {},
         no_tempo_change},
        {"/quorvel/bpm",
         300.0000005,
         R"([{"key": "bpm", "value": 300.0}])",
         "",
         "{}",
         "bpm",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->bpm(), 300.0); }},
        {"/quorvel/bpm", "fast", "[]", "bad_args", "{}", "", {}, no_tempo_change},
        {"/quorvel/bpm/bpb",
         3.0000001,
         R"([{"key": "bpm_bpb", "value": 3}])",
         "",
         "{}",
         "bpm_bpb",
         {},
         [](AppRig &r) {
             // Beats per bar share the dirty flag with the tempo, so they are saved later by the
             // same route.
             EXPECT_EQ(r.engine->settings().bpm.beats_per_bar, 3);
             EXPECT_TRUE(Probe::bpm_dirty(*r.service));
         }},
        {"/quorvel/bpm/bpb",
         5,
         "[]",
         "bad_choice",
         R"({"choices": "2・3・4・6"})",
         "",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->settings().bpm.beats_per_bar, 4); }},
        {"/quorvel/bpm/bpb", 2.5, "[]", "bad_args"},
        {"/quorvel/bpm/source", 3, "[]", "out_of_range", R"({"lo": "1", "hi": "2"})"},
        {"/quorvel/bpm/", 1, "[]", "unknown_address"},
        {"/quorvel/nothing", 1, "[]", "unknown_address"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(MidiServiceFixed, MeterControl) {
    auto running = [](AppRig &r) { return r.engine->snapshot()["running"] == 1; };
    auto started = [=](AppRig &r) { EXPECT_TRUE(running(r)); };
    auto idle = [=](AppRig &r) { EXPECT_FALSE(running(r)); };
    const char *entry = R"([{"key": "control:start", "value": null}])";
    // Start acts like a button: 1.0 or no value triggers it, 0.0 counts as the release and shows
    // nothing at all, and text is shown as bad_args.
    const std::vector<Case> cases{
        {"/quorvel/control/start", 1.0, entry, "", "{}", "control:start", {}, started},
        {"/quorvel/control/start", nullptr, entry, "", "{}", "control:start", {}, started},
        {"/quorvel/control/start", 0.0, nullptr, "", "{}", "", {}, idle},
        {"/quorvel/control/start", "go", "[]", "bad_args", "{}", "", {}, idle},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(MidiServiceFixed, GroupsAndTestSignal) {
    // Numbers in addresses and choices count from 1. Group 3 is known but unused in this rig, so
    // it is named with a null value, whereas group 9 has no address. A choice can come as text or
    // as its position: 2 in full, low, mid, high gives "low". Text must match in case, so "LOW" is
    // refused.
    const std::vector<Case> cases{
        {"/quorvel/set/g2/gain",
         -6,
         R"([{"key": "group_gain:2", "value": -6.0}])",
         "",
         "{}",
         "group_gain:2",
         {},
         [](AppRig &r) { EXPECT_EQ(override_of(r, "group_gain:2"), -6.0); }},
        {"/quorvel/set/g3/gain",
         -6,
         R"([{"key": "group_gain:3", "value": null}])",
         "group_unused",
         "{}",
         "",
         {},
         [](AppRig &r) { EXPECT_FALSE(has_override(r, "group_gain:3")); }},
        {"/quorvel/set/g9/gain", -6, "[]", "unknown_address"},
        {"/quorvel/set/g1/band",
         "low",
         R"([{"key": "group_band:1", "value": "low"}])",
         "",
         "{}",
         "group_band:1",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->effective_choice("group_band:1"), "low"); }},
        {"/quorvel/set/g1/band",
         2,
         R"([{"key": "group_band:1", "value": "low"}])",
         "",
         "{}",
         "group_band:1",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->effective_choice("group_band:1"), "low"); }},
        {"/quorvel/set/g1/band",
         "LOW",
         "[]",
         "bad_choice",
         R"({"choices": "full・low・mid・high"})",
         "",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->effective_choice("group_band:1"), "full"); }},
        {"/quorvel/set/g3/band", "low", R"([{"key": "group_band:3", "value": null}])",
         "group_unused"},
        {"/quorvel/set/test/kind",
         3,
         R"([{"key": "test:kind", "value": "kick"}])",
         "",
         "{}",
         "test:kind",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->effective_test_signal_kind(), "kick"); }},
        {"/quorvel/set/test/freq_hz", 440, R"([{"key": "test:freq_hz", "value": null}])",
         "kind_mismatch", "{}", "", [](AppRig &r) { r.engine->set_choice("test:kind", "pink"); },
         [](AppRig &r) { EXPECT_FALSE(has_override(r, "test:freq_hz")); }},
        {"/quorvel/slot/3",
         0.25,
         R"([{"key": "slot:3", "value": 0.25}])",
         "",
         "{}",
         "slot:3",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->midi_state()["slots"][2], 0.25); }},
        {"/quorvel/slot/3",
         1.5,
         "[]",
         "out_of_range",
         R"({"lo": "0", "hi": "1"})",
         "",
         {},
         [](AppRig &r) { EXPECT_EQ(r.engine->midi_state()["slots"][2], 0.0); }},
        {"/quorvel/slot/17", 0.25, "[]", "unknown_address"},
        {"/quorvel/test/enabled", nullptr, "[]", "bad_args"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(MidiServiceFixed, SaveAndClear) {
    auto gain_override = [](AppRig &r) { r.engine->set_live("group_gain:1", Json(-3.5)); };
    auto lufs_override = [](AppRig &r) { r.engine->set_live("bars:lufs_lo", Json(-50.0)); };
    // Both are needed: the file must not exist and no save may have been recorded.
    auto unsaved = [](AppRig &r) {
        EXPECT_FALSE(std::filesystem::exists(r.state_file()));
        EXPECT_TRUE(r.recorded().empty());
    };
    // Save moves the live value into the settings and writes it; clear only drops the live value
    // and writes nothing. Neither touches a key. With no live value, both name the target with
    // null and give no_override. An argument of 0.3 counts as a release, so the save row shows
    // nothing.
    const std::vector<Case> cases{
        {"/quorvel/save/g1/gain", 1, R"([{"key": "group_gain:1", "value": -3.5}])", "", "{}", "",
         gain_override,
         [](AppRig &r) {
             EXPECT_FALSE(has_override(r, "group_gain:1"));
             // Address g1 maps to index 0. The value must show up here as the override goes, or
             // the gain would jump back on saving.
             EXPECT_EQ(r.engine->settings().groups[0].gain_db, -3.5);
             EXPECT_EQ(r.recorded(), std::vector<std::string>{"save_state"});
             EXPECT_EQ(r.config_store->load_state().groups[0].gain_db, -3.5);
         }},
        {"/quorvel/save/g1/gain",
         1,
         R"([{"key": "group_gain:1", "value": null}])",
         "no_override",
         "{}",
         "",
         {},
         unsaved},
        {"/quorvel/save/g1/gain", 0.3, nullptr, "", "{}", "", gain_override,
         [&](AppRig &r) {
             EXPECT_TRUE(has_override(r, "group_gain:1"));
             unsaved(r);
         }},
        {"/quorvel/clear/bars/lufs_lo", nullptr, R"([{"key": "bars:lufs_lo", "value": null}])", "",
         "{}", "", lufs_override,
         [&](AppRig &r) {
             EXPECT_FALSE(has_override(r, "bars:lufs_lo"));
             unsaved(r);
         }},
        {"/quorvel/clear/bars/lufs_lo", nullptr, R"([{"key": "bars:lufs_lo", "value": null}])",
         "no_override"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(MidiServiceFixed, PresetsCalibrationAndAutoStart) {
    // Writes straight to the store, which leaves the recorded list empty, so the later check sees
    // the load alone.
    auto with_preset = [](AppRig &r) {
        r.config_store->save_preset("Show A", r.engine->settings());
    };
    auto loads_show_a = [](AppRig &r) {
        // The load may finish after the pump returns, so wait for the first record before
        // comparing the whole list.
        EXPECT_TRUE(test::eventually([&] { return !r.recorded().empty(); }));
        EXPECT_EQ(r.recorded(), std::vector<std::string>{"load_preset:Show A"});
    };
    test::LogCapture logs;
    // Names are trimmed before lookup: "  Show A " finds "Show A", and three spaces leave nothing,
    // hence bad_args. Preset numbers count from 1 up to the number of stored presets, so with one
    // preset 2 is refused with lo and hi both "1".
    const std::vector<Case> cases{
        {"/quorvel/preset", "  Show A ", R"([{"key": "preset:Show A", "value": null}])", "", "{}",
         "preset:Show A", with_preset, loads_show_a},
        {"/quorvel/preset", "   ", "[]", "bad_args", "{}", "", with_preset},
        {"/quorvel/preset", "Show B", R"([{"key": "preset:Show B", "value": null}])",
         "preset_missing", "{}", "", with_preset},
        {"/quorvel/preset/number", 1, R"([{"key": "preset:Show A", "value": null}])", "", "{}",
         "preset:Show A", with_preset, loads_show_a},
        {"/quorvel/preset/number", 2, "[]", "out_of_range", R"({"lo": "1", "hi": "1"})", "",
         with_preset},
        {"/quorvel/calibrate/2",
         1,
         R"([{"key": "calibrate:2", "value": null}])",
         "silent",
         "{}",
         "",
         {},
         [&](AppRig &r) {
             // The capture spans the whole table, so a count of one holds only while a single row
             // calibrates this output; another such row would need its own capture.
             EXPECT_EQ(logs.count("MIDI の操作を反映できませんでした（calibrate:2）: "
                                  "音が入っていません（Short-term が -∞）"),
                       1u);
             EXPECT_FALSE(std::filesystem::exists(r.state_file()));
         }},
        {"/quorvel/auto_start", 0.2, R"([{"key": "auto_start", "value": false}])", "", "{}",
         "auto_start", [](AppRig &r) { r.engine->set_auto_start(true); },
         [](AppRig &r) {
             // Setup turned it on first, so false can only come from the message: 0.2 is read as
             // off.
             EXPECT_FALSE(r.engine->settings().meter.auto_start);
             // Written at once, on the worker.
             EXPECT_EQ(r.recorded(), std::vector<std::string>{"save_state"});
             EXPECT_FALSE(r.config_store->load_state().meter.auto_start);
         }},
    };
    for (const auto &c : cases)
        run(c);
}

} // namespace
} // namespace brenvik::midi
