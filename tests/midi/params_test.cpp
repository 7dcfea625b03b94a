// The MIDI page's parameter list: which rows, in which order, and what each row says.
#include "brenvik/midi/params.h"

#include <gtest/gtest.h>

#include <map>

namespace brenvik::midi {
namespace {

// Builds the parameter list from small settings and checks its rows by key. build_params takes the
// settings, the overrides, the slot values, the effective test signal, the mapping rows and the
// preset names, and returns one JSON array; the helpers fill in empty inputs and find rows in the
// result. The tests cover the row order, the rows added for mappings whose target is not
// configured, and where value, saved and override come from. saved_value is also called directly,
// on a validated target.
Settings with_groups(int n) {
    Settings s;
    s.input.group_count = n;
    return s;
}

// The index is given by the caller, not taken from the position in the array; it is the number
// that a parameter row lists under mappings.
Json mapping_row(Json target, int index) {
    Json row = Json::object();
    row["port"] = "Pad";
    row["target"] = std::move(target);
    row["index"] = index;
    return row;
}

// The argument order differs from that of build_params. Without eff, the effective test signal is
// the saved one, so the two differ only when a test passes its own.
Json build(const Settings &s, const Json &mappings = Json::array(),
           const std::vector<std::string> &presets = {}, const Json &overrides = Json::object(),
           const Json &slots = Json::array(), std::optional<TestSignalSettings> eff = {}) {
    return build_params(s, overrides, slots, eff ? *eff : s.test_signal, mappings, presets);
}

// Returns a reference into rows, so the array must outlive it; a call on a temporary from build
// would leave the reference dangling. A missing key throws, which fails the test and names the
// key.
const Json &row_of(const Json &rows, const std::string &key) {
    for (const auto &r : rows)
        if (r["key"] == key)
            return r;
    throw std::out_of_range("no row " + key);
}

// Keeps the list order, so comparing the result also checks the order within a section.
std::vector<std::string> keys_of(const Json &rows, std::string_view section) {
    std::vector<std::string> out;
    for (const auto &r : rows)
        if (r["section"] == section)
            out.push_back(r["key"].get<std::string>());
    return out;
}

TEST(MidiParams, PlainListHasThePageSectionsInOrder) {
    const Json rows = build(with_groups(1));
    // One group and no presets give 2 + 8 + 3 + 11 + 5 + 5 + 16 = 50 rows.
    ASSERT_EQ(rows.size(), 50u);
    std::vector<std::pair<std::string, int>> sections;
    // Counts runs of neighbouring rows, not totals per name: a section split by another would
    // appear twice and fail the comparison.
    for (const auto &r : rows) {
        const std::string sec = r["section"];
        if (sections.empty() || sections.back().first != sec)
            sections.emplace_back(sec, 0);
        ++sections.back().second;
    }
    const std::vector<std::pair<std::string, int>> want{{"gain", 2}, {"bars", 8},    {"meter", 3},
                                                        {"bpm", 11}, {"control", 5}, {"test", 5},
                                                        {"slot", 16}};
    EXPECT_EQ(sections, want);
    EXPECT_EQ(
        keys_of(rows, "bpm"),
        (std::vector<std::string>{"bpm", "bpm_action:tap", "bpm_action:sync", "bpm_action:double",
                                  "bpm_action:half", "bpm_action:adopt", "bpm_auto", "bpm_bpb",
                                  "bpm_source", "beat:beat_pulse_ms", "beat:hit_decay_ms"}));
    for (const auto &r : rows) {
        // A row has the same number of members whatever its kind; those that do not apply are null
        // or empty, not left out.
        EXPECT_EQ(r.size(), 17u);
        EXPECT_EQ(r["mappings"], Json::array());
    }

    // A group adds three rows (gain, band and calibration) and a preset adds one. Two groups with
    // three presets give 3 * 2 + 47 + 3 = 56.
    for (int gc = 1; gc <= MAX_GROUPS; ++gc) {
        for (const std::vector<std::string> &presets :
             {std::vector<std::string>{}, {"A"}, {"A", "B", "C"}}) {
            SCOPED_TRACE(testing::Message() << gc << " groups, " << presets.size() << " presets");
            EXPECT_EQ(build(with_groups(gc), Json::array(), presets).size(),
                      static_cast<std::size_t>(3 * gc + 47) + presets.size());
        }
    }
}

// A mapping can point to a group or preset that is not configured. Its target still gets a row,
// marked unavailable with a reason; without that row the list would not show the mapping at all.
TEST(MidiParams, MappedTargetsBeyondTheConfigurationAreListedOnce) {
    // Groups 5 and 4 lie beyond the two configured, and "Gone" is not among the presets and is
    // mapped twice. Group 1 and preset "B" have rows already, so their mappings must not add any.
    Json mappings = Json::array({
        mapping_row({{"type", "group_gain"}, {"group", 5}}, 0),
        mapping_row({{"type", "calibrate"}, {"group", 4}}, 1),
        mapping_row({{"type", "preset"}, {"name", "Gone"}}, 2),
        mapping_row({{"type", "group_gain"}, {"group", 1}}, 3),
        mapping_row({{"type", "preset"}, {"name", "Gone"}}, 4),
        mapping_row({{"type", "preset"}, {"name", "B"}}, 5),
    });
    const Json rows = build(with_groups(2), mappings, {"A", "B"});
    // Just the mapped gain of group 5 is added, after the configured groups and without a band
    // row.
    EXPECT_EQ(keys_of(rows, "gain"),
              (std::vector<std::string>{"group_gain:1", "group_band:1", "group_gain:2",
                                        "group_band:2", "group_gain:5"}));
    // Added rows go after the others of their own type, not to the end of the section: calibrate:4
    // comes before auto_start.
    EXPECT_EQ(keys_of(rows, "control"),
              (std::vector<std::string>{"control:start", "control:stop", "control:reset",
                                        "calibrate:1", "calibrate:2", "calibrate:4", "auto_start",
                                        "preset:A", "preset:B", "preset:Gone"}));
    const Json &g5 = row_of(rows, "group_gain:5");
    EXPECT_EQ(g5["reason"], "group_unused");
    EXPECT_EQ(g5["available"], false);
    EXPECT_EQ(g5["mappings"], Json::array({0}));
    EXPECT_EQ(row_of(rows, "calibrate:4")["reason"], "group_unused");
    EXPECT_EQ(row_of(rows, "group_gain:1")["mappings"], Json::array({3}));
    EXPECT_EQ(row_of(rows, "group_gain:1")["available"], true);
    const Json &gone = row_of(rows, "preset:Gone");
    EXPECT_EQ(gone["reason"], "preset_missing");
    // One row collects both mappings of the same target, by index.
    EXPECT_EQ(gone["mappings"], Json::array({2, 4}));
    EXPECT_EQ(row_of(rows, "preset:B")["reason"], "");
    EXPECT_EQ(row_of(rows, "preset:B")["mappings"], Json::array({5}));
    EXPECT_EQ(row_of(rows, "preset:B")["label_args"], (Json{{"name", "B"}}));
}

// The value is the override when there is one and the saved setting otherwise. The kind of the
// test signal follows the effective signal, and slots read the slot array.
TEST(MidiParams, ValuesComeFromOverridesSavedSettingsAndSlots) {
    Settings s = with_groups(2);
    s.groups[0].gain_db = 3.5;
    s.groups[1].name = "Stage";
    s.test_signal.kind = "sine";
    TestSignalSettings eff = s.test_signal;
    eff.kind = "pink";
    const Json overrides = {{"group_gain:1", 0.0}, {"test:kind", "pink"}, {"bars:hold_s", nullptr}};
    const Json rows = build(s, Json::array(), {}, overrides, Json::array({0.25, 0.5}), eff);

    const Json &g1 = row_of(rows, "group_gain:1");
    // An override of 0.0 is still an override: a check for zero instead of null would show the
    // saved 3.5 here.
    EXPECT_EQ(g1["value"], 0.0);
    EXPECT_EQ(g1["override"], 0.0);
    EXPECT_EQ(g1["saved"], 3.5);
    const Json &g2 = row_of(rows, "group_gain:2");
    EXPECT_EQ(g2["value"], 0.0);
    // The type is checked as well as the value, so an integer 0 does not pass for a gain.
    EXPECT_TRUE(g2["value"].is_number_float());
    EXPECT_EQ(g2["override"], nullptr);
    EXPECT_EQ(g2["label_args"], (Json{{"n", 2}, {"name", "Stage"}}));
    // A null entry is no override.
    EXPECT_EQ(row_of(rows, "bars:hold_s")["value"], 1.5);
    EXPECT_EQ(row_of(rows, "bars:hold_s")["override"], nullptr);

    const Json &kind = row_of(rows, "test:kind");
    EXPECT_EQ(kind["value"], "pink");
    EXPECT_EQ(kind["override"], "pink");
    EXPECT_EQ(kind["saved"], "sine");
    // The effective kind decides, not the saved one: under pink neither the frequency nor the kick
    // tempo applies, while the level stays usable.
    EXPECT_EQ(row_of(rows, "test:freq_hz")["reason"], "kind_mismatch");
    EXPECT_EQ(row_of(rows, "test:freq_hz")["available"], false);
    EXPECT_EQ(row_of(rows, "test:kick_bpm")["reason"], "kind_mismatch");
    EXPECT_EQ(row_of(rows, "test:level_dbfs")["reason"], "");
    // With sine still saved and no overrides passed, the value becomes kick and the override stays
    // null, so the value can only come from eff.
    eff.kind = "kick";
    const Json kick = build(s, Json::array(), {}, Json::object(), Json::array(), eff);
    EXPECT_EQ(row_of(kick, "test:kick_bpm")["reason"], "");
    EXPECT_EQ(row_of(kick, "test:kind")["value"], "kick");
    EXPECT_EQ(row_of(kick, "test:kind")["override"], nullptr);
    EXPECT_EQ(row_of(rows, "test:enabled")["value"], false);
    EXPECT_EQ(row_of(rows, "bpm_bpb")["value"], 4);
    EXPECT_EQ(row_of(rows, "bpm")["value"], 120.0);

    // Array position 0 is slot 1. The array may be shorter than the number of slots: two entries
    // fill slots 1 and 2, and the rest read 0.0.
    EXPECT_EQ(row_of(rows, "slot:1")["value"], 0.25);
    EXPECT_EQ(row_of(rows, "slot:2")["value"], 0.5);
    for (int n = 3; n <= SLOT_COUNT; ++n)
        EXPECT_EQ(row_of(rows, "slot:" + std::to_string(n))["value"], 0.0) << n;
    EXPECT_EQ(row_of(rows, "slot:3")["saved"], nullptr);
}

TEST(MidiParams, PressRowsCarryNoValues) {
    const Json rows = build(with_groups(2), Json::array(), {"A"});
    // Counted because the loop would check nothing, and still pass, if no row were of this kind.
    int press = 0;
    for (const auto &r : rows) {
        if (r["kind"] != "press")
            continue;
        ++press;
        SCOPED_TRACE(r["key"].get<std::string>());
        for (const char *k :
             {"value", "saved", "override", "options", "range", "midi_default", "scale"})
            EXPECT_EQ(r[k], nullptr) << k;
        // The unit is empty text on these rows, not null like the members above.
        EXPECT_EQ(r["unit"], "");
    }
    // Five tempo actions, three control actions, two calibrations, one preset.
    EXPECT_EQ(press, 11);
}

TEST(MidiParams, CycleRowsListTheirOptionsWithLabels) {
    const Json rows = build(with_groups(2));
    const Json &band = row_of(rows, "group_band:1");
    EXPECT_EQ(band["range"], nullptr);
    EXPECT_EQ(band["scale"], nullptr);
    EXPECT_EQ(band["value"], "full");
    Json want = Json::array();
    // The expected options follow BAND_CHOICES, so a new band needs no change here, but its label
    // key must be band_ followed by its value.
    for (auto b : BAND_CHOICES)
        want.push_back({{"value", std::string(b)},
                        {"label_key", "band_" + std::string(b)},
                        {"label_args", Json::object()}});
    EXPECT_EQ(band["options"], want);
    // The choices follow the group count, and their values are integers from 1, the way targets
    // number groups.
    EXPECT_EQ(row_of(rows, "bpm_source")["options"],
              Json::parse(R"([{"value": 1, "label_key": "group_n", "label_args": {"n": 1}},)"
                          R"( {"value": 2, "label_key": "group_n", "label_args": {"n": 2}}])"));
    // The values are JSON booleans, not the text or numbers a label might suggest.
    EXPECT_EQ(row_of(rows, "test:enabled")["options"],
              Json::parse(R"([{"value": false, "label_key": "midi_opt_off", "label_args": {}},)"
                          R"( {"value": true, "label_key": "midi_opt_on", "label_args": {}}])"));
    EXPECT_EQ(row_of(rows, "test:kind")["options"].size(), 5u);
}

// One row each of the number, cycle, press and slot kinds is compared as text, which also fixes
// the member order and the number format.
TEST(MidiParams, GoldenRowPerClass) {
    Settings s = with_groups(1);
    // The override -30 replaces the saved -60 in the value of bars:lufs_lo, while the third slot
    // value and the mapping with index 0 both land in slot:3.
    const Json rows = build(s, Json::array({mapping_row({{"type", "slot"}, {"n", 3}}, 0)}), {},
                            {{"bars:lufs_lo", -30.0}}, Json::array({0.0, 0.0, 0.75}));
    const std::map<std::string, std::string> golden{
        {"bars:lufs_lo",
         R"({"target": {"type": "bars", "key": "lufs_lo"}, "key": "bars:lufs_lo", )"
         R"("section": "bars", "label_key": "midi_target_bars_lufs_lo", "label_args": {}, )"
         R"("kind": "number", "unit": "dB", "range": [-100.0, 10.0], )"
         R"("midi_default": [-60.0, -20.0], "scale": "linear", "value": -30.0, )"
         R"("saved": -60.0, "override": -30.0, "options": null, "mappings": [], )"
         R"("available": true, "reason": ""})"},
        {"bpm_bpb",
         R"({"target": {"type": "bpm_bpb"}, "key": "bpm_bpb", "section": "bpm", )"
         R"("label_key": "midi_target_bpm_bpb", "label_args": {}, "kind": "cycle", "unit": "", )"
         R"("range": null, "midi_default": null, "scale": null, "value": 4, "saved": 4, )"
         R"("override": null, "options": [)"
         R"({"value": 2, "label_key": "midi_opt_bpb_2", "label_args": {}}, )"
         R"({"value": 3, "label_key": "midi_opt_bpb_3", "label_args": {}}, )"
         R"({"value": 4, "label_key": "midi_opt_bpb_4", "label_args": {}}, )"
         R"({"value": 6, "label_key": "midi_opt_bpb_6", "label_args": {}}], )"
         R"("mappings": [], "available": true, "reason": ""})"},
        {"control:start",
         R"({"target": {"type": "control", "action": "start"}, "key": "control:start", )"
         R"("section": "control", "label_key": "midi_target_control_start", "label_args": {}, )"
         R"("kind": "press", "unit": "", "range": null, "midi_default": null, "scale": null, )"
         R"("value": null, "saved": null, "override": null, "options": null, "mappings": [], )"
         R"("available": true, "reason": ""})"},
        {"slot:3",
         R"({"target": {"type": "slot", "n": 3}, "key": "slot:3", "section": "slot", )"
         R"("label_key": "", "label_args": {"n": 3}, "kind": "slot", "unit": "", )"
         R"("range": [0.0, 1.0], "midi_default": [0.0, 1.0], "scale": "linear", "value": 0.75, )"
         R"("saved": null, "override": null, "options": null, "mappings": [0], )"
         R"("available": true, "reason": ""})"},
    };
    for (const auto &[key, text] : golden)
        EXPECT_EQ(dump_reply_json(row_of(rows, key)), text) << key;
}

TEST(MidiParams, SavedValuesFollowTheSettings) {
    Settings s = with_groups(3);
    // Position 2 in groups is group 3, since targets count groups from 1.
    s.groups[2].band = "custom";
    s.bars.fall_db_s = 33.0;
    s.meter.tpover_hold_s = 7.0;
    s.meter.auto_start = true;
    s.bpm.hit_decay_ms = 250.0;
    s.bpm.auto_ = true;
    s.bpm.source_group = 3;
    s.test_signal.kick_bpm = 128.0;
    // The target must be a valid one, as the result of validate_target is dereferenced unchecked.
    const auto saved = [&](Json target) { return saved_value(*validate_target(target), s); };
    EXPECT_EQ(saved({{"type", "group_band"}, {"group", 3}}), Json("custom"));
    EXPECT_EQ(saved({{"type", "bars"}, {"key", "fall_db_s"}}), Json(33.0));
    EXPECT_EQ(saved({{"type", "meter"}, {"key", "tpover_hold_s"}}), Json(7.0));
    EXPECT_EQ(saved({{"type", "beat"}, {"key", "hit_decay_ms"}}), Json(250.0));
    EXPECT_EQ(saved({{"type", "bpm_auto"}}), Json(true));
    EXPECT_EQ(saved({{"type", "bpm_source"}}), Json(3));
    EXPECT_EQ(saved({{"type", "auto_start"}}), Json(true));
    EXPECT_EQ(saved({{"type", "test"}, {"key", "kick_bpm"}}), Json(128.0));
    // Presses and slots have nothing saved, which saved_value tells by nullopt; in the built rows
    // the same thing appears as a null under saved.
    for (const Json &press :
         {Json{{"type", "calibrate"}, {"group", 1}}, Json{{"type", "preset"}, {"name", "A"}},
          Json{{"type", "slot"}, {"n", 1}}, Json{{"type", "control"}, {"action", "stop"}}})
        EXPECT_EQ(saved(press), std::nullopt) << press.dump();
}

} // namespace
} // namespace brenvik::midi
