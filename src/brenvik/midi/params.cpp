/*
 * Turns settings, live overrides and mapping rows into the JSON rows of the parameter page.
 * build_params first validates the mapping rows and groups their indices by target key; targets
 * then decides which rows exist and in what order, and one row is built for each. The text from
 * target_key joins the parts, since both indices and overrides are looked up by it. saved_value
 * reads the numeric keyed settings through tables of member pointers. No state is kept between
 * calls.
 */
#include "brenvik/midi/params.h"

#include <algorithm>
#include <map>
#include <set>

namespace brenvik::midi {

namespace {

// One table entry: the key as it appears in Target::key, and a pointer to the member that holds
// its value. field_of searches arrays of these.
template <class R> struct Field {
    std::string_view key;
    R member;
};

// targets makes a row for each entry of BARS_KEYS. A key listed there but absent here makes
// saved_value return nothing, and the row then shows null as its saved value, so the two lists
// have to be kept in step.
constexpr std::array<Field<double BarSettings::*>, 8> BAR_FIELDS{{
    {"lufs_lo", &BarSettings::lufs_lo},
    {"lufs_hi", &BarSettings::lufs_hi},
    {"smooth_ms", &BarSettings::smooth_ms},
    {"fall_ms", &BarSettings::fall_ms},
    {"pk_lo", &BarSettings::pk_lo},
    {"pk_hi", &BarSettings::pk_hi},
    {"fall_db_s", &BarSettings::fall_db_s},
    {"hold_s", &BarSettings::hold_s},
}};
constexpr std::array<Field<double MeterSettings::*>, 3> METER_FIELDS{{
    {"target_lufs", &MeterSettings::target_lufs},
    {"tp_limit_dbtp", &MeterSettings::tp_limit_dbtp},
    {"tpover_hold_s", &MeterSettings::tpover_hold_s},
}};
constexpr std::array<Field<double BpmSettings::*>, 2> BEAT_FIELDS{{
    {"beat_pulse_ms", &BpmSettings::beat_pulse_ms},
    {"hit_decay_ms", &BpmSettings::hit_decay_ms},
}};
// The keys "enabled" and "kind" are not in this table because saved_value answers them before
// searching it.
constexpr std::array<Field<double TestSignalSettings::*>, 3> TEST_FIELDS{{
    {"level_dbfs", &TestSignalSettings::level_dbfs},
    {"freq_hz", &TestSignalSettings::freq_hz},
    {"kick_bpm", &TestSignalSettings::kick_bpm},
}};

// Rec is deduced from both the record and the table, so passing a table made for another settings
// struct does not compile. An unknown key gives nullopt, not an error.
template <class Rec, std::size_t N>
std::optional<Json> field_of(const Rec &rec, const std::array<Field<double Rec::*>, N> &fields,
                             std::string_view key) {
    for (const auto &f : fields)
        if (f.key == key)
            return Json(rec.*f.member);
    return std::nullopt;
}

// When has is false the two numbers are ignored, so callers may pass placeholders such as 0.0.
Json pair_or_null(bool has, double lo, double hi) {
    if (!has)
        return nullptr;
    return Json::array({lo, hi});
}

// Present means an entry that is not null; 0 and false count.
const Json *present(const Json &overrides, const std::string &key) {
    if (!overrides.is_object())
        return nullptr;
    const auto it = overrides.find(key);
    if (it == overrides.end() || it->is_null())
        return nullptr;
    // The pointer refers into overrides, so it is valid only while the caller's object lives and
    // stays unchanged.
    return &*it;
}

} // namespace

std::vector<SectionTarget> targets(const Settings &s, const std::vector<std::string> &preset_names,
                                   const std::vector<Target> &mapped) {
    const int gc = s.input.group_count;
    // Targets are compared by their key text, so several mappings of one target collapse into one
    // entry here.
    std::set<std::string> mapped_keys;
    for (const auto &t : mapped)
        mapped_keys.insert(target_key(t));
    const auto is_mapped = [&](const Target &t) { return mapped_keys.contains(target_key(t)); };
    // Presets that are mapped but not stored, each once and in mapping order: with A stored and
    // mappings to B, A, C, B this becomes B, C.
    std::vector<std::string> missing;
    for (const auto &t : mapped) {
        if (t.type != TargetType::preset)
            continue;
        const bool stored =
            std::find(preset_names.begin(), preset_names.end(), t.name) != preset_names.end();
        if (!stored && std::find(missing.begin(), missing.end(), t.name) == missing.end())
            missing.push_back(t.name);
    }

    std::vector<SectionTarget> out;
    const auto add = [&](std::string_view section, Target t) {
        out.push_back({section, std::move(t)});
    };
    // Group numbers start at 1, and gain and band alternate: gain 1, band 1, gain 2, band 2.
    for (int n = 1; n <= gc; ++n) {
        add("gain", group_target(TargetType::group_gain, n));
        add("gain", group_target(TargetType::group_band, n));
    }
    // Groups beyond the configured count get a row only for the type that is mapped. With two
    // groups configured and a mapping to the band of group 4, one row for that band follows group
    // 2, and group 4 has no gain row.
    for (int n = gc + 1; n <= MAX_GROUPS; ++n)
        for (TargetType type : {TargetType::group_gain, TargetType::group_band})
            if (Target t = group_target(type, n); is_mapped(t))
                add("gain", std::move(t));
    for (auto k : BARS_KEYS)
        add("bars", keyed_target(TargetType::bars, k));
    for (auto k : METER_KEYS)
        add("meter", keyed_target(TargetType::meter, k));
    add("bpm", plain_target(TargetType::bpm));
    for (auto a : BPM_ACTIONS)
        add("bpm", action_target(TargetType::bpm_action, a));
    add("bpm", plain_target(TargetType::bpm_auto));
    add("bpm", plain_target(TargetType::bpm_bpb));
    add("bpm", plain_target(TargetType::bpm_source));
    for (auto k : BEAT_KEYS)
        add("bpm", keyed_target(TargetType::beat, k));
    for (auto a : CONTROL_ACTIONS)
        add("control", action_target(TargetType::control, a));
    for (int n = 1; n <= MAX_GROUPS; ++n)
        if (Target t = group_target(TargetType::calibrate, n); n <= gc || is_mapped(t))
            add("control", std::move(t));
    add("control", plain_target(TargetType::auto_start));
    for (const auto &name : preset_names)
        add("control", preset_target(name));
    // Mappings reach the result only through a row, so without these rows the mappings of a
    // missing preset would not appear in it.
    for (const auto &name : missing)
        add("control", preset_target(name));
    for (auto k : TEST_KEYS)
        add("test", keyed_target(TargetType::test, k));
    for (int n = 1; n <= SLOT_COUNT; ++n)
        add("slot", slot_target(n));
    return out;
}

// The switch has no default, so a compiler can warn when a new target type is not handled; the
// return after it covers values outside the enumeration.
std::optional<Json> saved_value(const Target &t, const Settings &s) {
    switch (t.type) {
    case TargetType::group_gain:
        // Groups count from 1 and the array from 0. A group of 0 becomes a huge index after the
        // cast, so at() throws std::out_of_range for it just as for a number past the end.
        return Json(s.groups.at(static_cast<std::size_t>(t.group - 1)).gain_db);
    case TargetType::group_band:
        return Json(s.groups.at(static_cast<std::size_t>(t.group - 1)).band);
    case TargetType::bars:
        return field_of(s.bars, BAR_FIELDS, t.key);
    case TargetType::meter:
        return field_of(s.meter, METER_FIELDS, t.key);
    case TargetType::beat:
        return field_of(s.bpm, BEAT_FIELDS, t.key);
    case TargetType::bpm:
        return Json(s.bpm.bpm);
    case TargetType::bpm_auto:
        return Json(s.bpm.auto_);
    case TargetType::bpm_bpb:
        return Json(s.bpm.beats_per_bar);
    case TargetType::bpm_source:
        return Json(s.bpm.source_group);
    case TargetType::auto_start:
        return Json(s.meter.auto_start);
    case TargetType::test:
        if (t.key == "enabled")
            return Json(s.test_signal.enabled);
        if (t.key == "kind")
            return Json(s.test_signal.kind);
        return field_of(s.test_signal, TEST_FIELDS, t.key);
    case TargetType::calibrate:
    case TargetType::bpm_action:
    case TargetType::control:
    case TargetType::preset:
    case TargetType::slot:
        return std::nullopt;
    }
    return std::nullopt;
}

Json build_params(const Settings &s, const Json &overrides, const Json &slots,
                  const TestSignalSettings &eff_ts, const Json &mappings,
                  const std::vector<std::string> &preset_names) {
    const int gc = s.input.group_count;
    // Mapping indices by target key. Two rows for one target with index 0 and 3 give [0, 3], and a
    // row without an index adds null, so each accepted mapping leaves one entry.
    std::map<std::string, Json> indices;
    std::vector<Target> mapped;
    if (mappings.is_array()) {
        for (const auto &row : mappings) {
            if (!row.is_object() || !row.contains("target"))
                continue;
            const auto t = validate_target(row["target"]);
            if (!t)
                continue;
            // operator[] creates a null value for a new key, which is turned into an array before
            // the first push.
            auto &list = indices[target_key(*t)];
            if (list.is_null())
                list = Json::array();
            list.push_back(row.contains("index") ? row["index"] : Json(nullptr));
            mapped.push_back(*t);
        }
    }
    const std::vector<std::string> names = preset_names;
    // The lambda refers to names, so names has to outlive the provider; both last until the
    // function returns.
    const PresetNames provider = [&names] { return names; };

    Json rows = Json::array();
    for (const auto &[section, t] : targets(s, names, mapped)) {
        const std::string key = target_key(t);
        const TargetClass cls = target_class(t);
        const auto spec = number_spec(t);
        Label label = label_of(t, s);
        const auto saved = saved_value(t, s);
        const Json *ovr = present(overrides, key);

        // Stays null for targets that are not cycles, which tells them apart from a cycle with an
        // empty option list.
        Json options = nullptr;
        if (cls == TargetClass::cycle) {
            options = Json::array();
            for (const auto &o : cycle_options(t, gc)) {
                Label ol = cycle_option_label(t, o);
                Json entry = Json::object();
                entry["value"] = option_json(o);
                entry["label_key"] = std::move(ol.key);
                entry["label_args"] = std::move(ol.args);
                options.push_back(std::move(entry));
            }
        }

        Json value = nullptr;
        switch (cls) {
        case TargetClass::cycle:
            // The test kind comes from the effective signal and ignores both override and saved
            // setting here. For the other cycles an override wins over the saved value.
            if (t.type == TargetType::test && t.key == "kind")
                value = eff_ts.kind;
            else if (ovr)
                value = *ovr;
            else if (saved)
                value = *saved;
            break;
        case TargetClass::number:
            if (ovr)
                value = *ovr;
            else if (saved)
                value = *saved;
            break;
        case TargetClass::slot: {
            const std::size_t i = static_cast<std::size_t>(t.n - 1);
            // Slots count from 1. One beyond the end of the list, or a list that is no array,
            // reads as 0.0.
            value = slots.is_array() && i < slots.size() ? slots[i] : Json(0.0);
            break;
        }
        case TargetClass::press:
            break;
        }

        const std::string reason(unavailable_reason(t, gc, provider, eff_ts.kind));
        const auto mapped_it = indices.find(key);

        Json row = Json::object();
        row["target"] = t.to_dict();
        row["key"] = key;
        row["section"] = std::string(section);
        row["label_key"] = std::move(label.key);
        row["label_args"] = std::move(label.args);
        row["kind"] = std::string(class_name(cls));
        row["unit"] = spec ? std::string(spec->unit) : std::string();
        // The arguments are evaluated before pair_or_null runs, so its own test cannot protect
        // them; each use of spec has to be guarded here.
        row["range"] = pair_or_null(spec.has_value(), spec ? spec->saved_lo : 0.0,
                                    spec ? spec->saved_hi : 0.0);
        row["midi_default"] = pair_or_null(spec.has_value(), spec ? spec->default_lo : 0.0,
                                           spec ? spec->default_hi : 0.0);
        row["scale"] = spec ? Json(std::string(spec->scale)) : Json(nullptr);
        row["value"] = std::move(value);
        // Saved and override are reported beside the value, so a saved 0 with an override of 3
        // gives value 3, saved 0 and override 3.
        row["saved"] = saved ? *saved : Json(nullptr);
        row["override"] = ovr ? *ovr : Json(nullptr);
        row["options"] = std::move(options);
        row["mappings"] = mapped_it == indices.end() ? Json::array() : mapped_it->second;
        row["available"] = reason.empty();
        row["reason"] = reason;
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace brenvik::midi
