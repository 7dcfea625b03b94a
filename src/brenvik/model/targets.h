#pragma once
// The vocabulary of control targets that MIDI mappings, OSC mappings and fixed addresses, the MIDI
// parameter list and the page's override requests share: the target with its validation, text
// key and class, the value ranges of number targets, the option lists of cycle targets, the live
// override keys, labels for the page and availability.
// Constant tables and pure functions: any thread, no lock, no I/O.
#include "brenvik/base/json.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/model/config.h"
#include "brenvik/model/payload.h"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvik::midi {

// ---- Key lists ----

inline constexpr std::array<std::string_view, 8> BARS_KEYS{
    "lufs_lo", "lufs_hi", "smooth_ms", "fall_ms", "pk_lo", "pk_hi", "fall_db_s", "hold_s"};
// The two beat settings (not the frame payload's beat values).
inline constexpr std::array<std::string_view, 2> BEAT_KEYS{"beat_pulse_ms", "hit_decay_ms"};
inline constexpr std::array<std::string_view, 3> METER_KEYS{"target_lufs", "tp_limit_dbtp",
                                                            "tpover_hold_s"};
inline constexpr std::array<std::string_view, 2> TEST_CYCLE_KEYS{"enabled", "kind"};
inline constexpr std::array<std::string_view, 3> TEST_NUMBER_KEYS{"level_dbfs", "freq_hz",
                                                                  "kick_bpm"};
inline constexpr std::array<std::string_view, 5> TEST_KEYS{"enabled", "kind", "level_dbfs",
                                                           "freq_hz", "kick_bpm"};
// The test-signal fields that can be overridden live.
inline constexpr std::array<std::string_view, 4> TEST_LIVE_KEYS{"kind", "level_dbfs", "freq_hz",
                                                                "kick_bpm"};
// The bands live controls offer; a saved band may also be "custom".
inline constexpr std::array<std::string_view, 4> BAND_CHOICES{"full", "low", "mid", "high"};
inline constexpr std::array<std::string_view, 5> BPM_ACTIONS{"tap", "sync", "double", "half",
                                                             "adopt"};
inline constexpr std::array<std::string_view, 3> CONTROL_ACTIONS{"start", "stop", "reset"};
inline constexpr std::array<std::string_view, 5> CYCLE_TYPES{"group_band", "bpm_auto", "bpm_bpb",
                                                             "bpm_source", "auto_start"};

// ---- Targets ----

enum class TargetType {
    group_gain,
    group_band,
    calibrate,
    bars,
    beat,
    meter,
    test,
    bpm,
    bpm_auto,
    bpm_bpb,
    bpm_source,
    auto_start,
    bpm_action,
    control,
    preset,
    slot,
};

// The "type" text of a target type ("group_gain", "bpm_action", ...).
std::string_view type_name(TargetType type);

// A normalised control target. Only the member its type carries is meaningful: `group` (1 to
// MAX_GROUPS) for group_gain, group_band and calibrate; `key` for bars, beat, meter and test (one
// of the key lists above); `action` for bpm_action and control; `name` (trimmed, not blank) for
// preset; `n` (1 to SLOT_COUNT) for slot. validate_target builds only such targets; the other
// functions expect one.
struct Target {
    TargetType type = TargetType::bpm;
    int group = 0;
    std::string key;
    std::string action;
    std::string name;
    int n = 0;

    bool operator==(const Target &) const = default;

    // The JSON form: {"type": ...} plus the one member of its type.
    Json to_dict() const;
};

// Targets of one type and the one member that type needs.
Target group_target(TargetType type, int group);
Target keyed_target(TargetType type, std::string_view key);
Target action_target(TargetType type, std::string_view action);
Target plain_target(TargetType type);
Target preset_target(std::string name);
Target slot_target(int n);

// An integer member: absent for a boolean, a non-number, a non-finite or fractional number (2.0
// passes as 2) and a value outside lo..hi.
std::optional<long long> int_in(const Json &v, long long lo, long long hi);

// The normalised target of any JSON value, or absent when it names no valid target. Members other
// than the one the type needs are dropped. Never throws.
std::optional<Target> validate_target(const Json &t);

// The target's text key: "group_gain:2", "bars:lufs_lo", "control:start", "preset:" + name,
// "slot:3", or the type alone ("bpm").
std::string target_key(const Target &t);

enum class TargetClass { number, cycle, press, slot };

// "number", "cycle", "press" or "slot".
std::string_view class_name(TargetClass c);

TargetClass target_class(const Target &t);

// ---- Value specs ----

// The values of one number target.
struct NumberSpec {
    double saved_lo = 0.0; // range of the saved setting and of a live override
    double saved_hi = 0.0;
    double default_lo = 0.0; // output range a new mapping starts with
    double default_hi = 0.0;
    std::string_view scale = "linear"; // "linear" or "log"
    std::string_view unit;

    bool operator==(const NumberSpec &) const = default;
};

// The values a choice target may take, in order.
struct ChoiceSpec {
    std::span<const std::string_view> choices;
};

struct NumberSpecEntry {
    std::string_view key;
    NumberSpec spec;
};

inline constexpr std::array<NumberSpecEntry, 18> NUMBER_SPECS{{
    {"group_gain", {-40.0, 40.0, -20.0, 20.0, "linear", "dB"}},
    {"bars:lufs_lo", {-100.0, 10.0, -60.0, -20.0, "linear", "dB"}},
    {"bars:lufs_hi", {-100.0, 10.0, -20.0, 6.0, "linear", "dB"}},
    {"bars:smooth_ms", {0.0, 5000.0, 0.0, 1000.0, "linear", "ms"}},
    {"bars:fall_ms", {0.0, 10000.0, 0.0, 3000.0, "linear", "ms"}},
    {"bars:pk_lo", {-100.0, 10.0, -60.0, -20.0, "linear", "dB"}},
    {"bars:pk_hi", {-100.0, 10.0, -20.0, 6.0, "linear", "dB"}},
    {"bars:fall_db_s", {1.0, 200.0, 1.0, 100.0, "linear", "dB/s"}},
    {"bars:hold_s", {0.0, 30.0, 0.0, 5.0, "linear", "s"}},
    {"beat:beat_pulse_ms", {BEAT_PULSE_MIN_MS, BEAT_PULSE_MAX_MS, 40.0, 500.0, "linear", "ms"}},
    {"beat:hit_decay_ms", {HIT_DECAY_MIN_MS, HIT_DECAY_MAX_MS, 20.0, 2000.0, "linear", "ms"}},
    {"bpm", {bpm::BPM_MIN, bpm::BPM_MAX, 60.0, 180.0, "linear", ""}},
    {"meter:target_lufs", {-40.0, 0.0, -30.0, -14.0, "linear", "LUFS"}},
    {"meter:tp_limit_dbtp", {-20.0, 3.0, -6.0, 0.0, "linear", "dBTP"}},
    {"meter:tpover_hold_s", {0.0, 30.0, 0.0, 10.0, "linear", "s"}},
    {"test:level_dbfs", {-60.0, 0.0, -60.0, 0.0, "linear", "dBFS"}},
    {"test:freq_hz", {20.0, 20000.0, 20.0, 20000.0, "log", "Hz"}},
    {"test:kick_bpm", {bpm::BPM_MIN, bpm::BPM_MAX, 60.0, 180.0, "linear", ""}},
}};

// The value spec of every slot target.
inline constexpr NumberSpec SLOT_SPEC{0.0, 1.0, 0.0, 1.0, "linear", ""};

struct ChoiceSpecEntry {
    std::string_view key;
    ChoiceSpec spec;
};

inline constexpr std::array<ChoiceSpecEntry, 2> CHOICE_SPECS{{
    {"group_band", {BAND_CHOICES}},
    {"test:kind", {TEST_SIGNAL_KINDS}},
}};

// The NUMBER_SPECS / CHOICE_SPECS entry of key, or nullptr.
constexpr const NumberSpec *find_number_spec(std::string_view key) {
    for (const auto &e : NUMBER_SPECS)
        if (e.key == key)
            return &e.spec;
    return nullptr;
}
constexpr const ChoiceSpec *find_choice_spec(std::string_view key) {
    for (const auto &e : CHOICE_SPECS)
        if (e.key == key)
            return &e.spec;
    return nullptr;
}

// The value spec of an override key: exactly one of the two is set. Specs are shared with
// NUMBER_SPECS and CHOICE_SPECS.
struct OverrideSpec {
    std::string_view key;
    const NumberSpec *number = nullptr;
    const ChoiceSpec *choice = nullptr;
    // Kept beside the pointers: GCC's null-pointer sanitizer makes a pointer test non-constant.
    bool numeric = false;

    constexpr bool is_number() const { return numeric; }
    constexpr bool is_choice() const { return !numeric; }
};

namespace detail {
constexpr OverrideSpec num(std::string_view key, std::string_view spec_key) {
    return {key, find_number_spec(spec_key), nullptr, true};
}
constexpr OverrideSpec choice(std::string_view key, std::string_view spec_key) {
    return {key, nullptr, find_choice_spec(spec_key), false};
}
} // namespace detail

// Every setting that can be overridden live without being saved, in this order.
inline constexpr std::array<OverrideSpec, 33> OVERRIDE_SPECS{{
    detail::num("group_gain:1", "group_gain"),
    detail::num("group_gain:2", "group_gain"),
    detail::num("group_gain:3", "group_gain"),
    detail::num("group_gain:4", "group_gain"),
    detail::num("group_gain:5", "group_gain"),
    detail::num("group_gain:6", "group_gain"),
    detail::num("group_gain:7", "group_gain"),
    detail::num("group_gain:8", "group_gain"),
    detail::choice("group_band:1", "group_band"),
    detail::choice("group_band:2", "group_band"),
    detail::choice("group_band:3", "group_band"),
    detail::choice("group_band:4", "group_band"),
    detail::choice("group_band:5", "group_band"),
    detail::choice("group_band:6", "group_band"),
    detail::choice("group_band:7", "group_band"),
    detail::choice("group_band:8", "group_band"),
    detail::num("bars:lufs_lo", "bars:lufs_lo"),
    detail::num("bars:lufs_hi", "bars:lufs_hi"),
    detail::num("bars:smooth_ms", "bars:smooth_ms"),
    detail::num("bars:fall_ms", "bars:fall_ms"),
    detail::num("bars:pk_lo", "bars:pk_lo"),
    detail::num("bars:pk_hi", "bars:pk_hi"),
    detail::num("bars:fall_db_s", "bars:fall_db_s"),
    detail::num("bars:hold_s", "bars:hold_s"),
    detail::num("beat:beat_pulse_ms", "beat:beat_pulse_ms"),
    detail::num("beat:hit_decay_ms", "beat:hit_decay_ms"),
    detail::num("meter:target_lufs", "meter:target_lufs"),
    detail::num("meter:tp_limit_dbtp", "meter:tp_limit_dbtp"),
    detail::num("meter:tpover_hold_s", "meter:tpover_hold_s"),
    detail::num("test:level_dbfs", "test:level_dbfs"),
    detail::num("test:freq_hz", "test:freq_hz"),
    detail::num("test:kick_bpm", "test:kick_bpm"),
    detail::choice("test:kind", "test:kind"),
}};

// The OVERRIDE_SPECS entry of key, or nullptr when key is no override key.
constexpr const OverrideSpec *find_override_spec(std::string_view key) {
    for (const auto &e : OVERRIDE_SPECS)
        if (e.key == key)
            return &e;
    return nullptr;
}

struct OverrideRange {
    std::string_view key;
    double lo = 0.0; // saved_lo
    double hi = 0.0; // saved_hi
};

namespace detail {
constexpr std::array<OverrideRange, 24> override_ranges() {
    std::array<OverrideRange, 24> out{};
    std::size_t i = 0;
    for (const auto &e : OVERRIDE_SPECS)
        if (e.is_number())
            out[i++] = {e.key, e.number->saved_lo, e.number->saved_hi};
    return out;
}
} // namespace detail

// (saved_lo, saved_hi) of every override key with a number spec, in the order of OVERRIDE_SPECS.
inline constexpr std::array<OverrideRange, 24> OVERRIDE_RANGES = detail::override_ranges();

// The OVERRIDE_RANGES entry of key, or nullptr (not an override key, or a choice key).
constexpr const OverrideRange *find_override_range(std::string_view key) {
    for (const auto &e : OVERRIDE_RANGES)
        if (e.key == key)
            return &e;
    return nullptr;
}

// The value spec of a number or slot target; absent for every other target. Throws KeyError for a
// bars, beat or meter target whose key has no entry (a target that was never validated).
std::optional<NumberSpec> number_spec(const Target &t);

// The target key when it is an override key, else absent.
std::optional<std::string> override_key(const Target &t);

// An override key split at its first colon: the section and, for "group_gain" and
// "group_band", the group number, else the field name. Views into OVERRIDE_SPECS.
struct OverrideKey {
    std::string_view section;
    int group = 0;          // group_gain, group_band: 1..MAX_GROUPS
    std::string_view field; // bars, beat, meter, test: the settings field

    bool operator==(const OverrideKey &) const = default;
};

// Throws KeyError, whose what() is the key itself, when key is not in OVERRIDE_SPECS.
OverrideKey parse_override_key(std::string_view key);

// ---- Options, labels, availability ----

// An option of a cycle target: a switch, a number (beats per bar, a group) or a text (band, kind).
using Option = std::variant<bool, int, std::string>;

Json option_json(const Option &o);

// The options of a cycle target, in order; "bpm_source" offers the groups 1..max(1, group_count).
// Throws ValueError "切り替えの先ではありません: " + the target's debug form for a target that
// is no cycle target.
std::vector<Option> cycle_options(const Target &t, int group_count);

// The option after current, the first again after the last, the first when current is not among
// them. Numbers compare by value (4.0 equals 4) and false / true equal 0 / 1. options must not
// be empty.
Option next_option(std::span<const Option> options, const Option &current);
Option next_option(std::span<const Option> options, const Json &current);

// The option a controller position selects in equal bins; unit is clamped into 0..1, NaN counts
// as 1. options must not be empty.
Option select_option(std::span<const Option> options, double unit);

// A label key for the page and the arguments it puts into the text.
struct Label {
    std::string key;
    Json args = Json::object();

    bool operator==(const Label &) const = default;
};

// The label of one option of a cycle target.
Label cycle_option_label(const Target &t, const Option &value);

// The label of a target; group targets carry the group's current name from settings. Throws
// IndexError for a group number outside 1..MAX_GROUPS.
Label label_of(const Target &t, const Settings &settings);

// Provider of the preset names, called only for a preset target (listing reads the folder).
using PresetNames = std::function<std::vector<std::string>()>;

// Why the target cannot act now: "" when it can, else "group_unused", "preset_missing" or
// "kind_mismatch". test_kind is the effective test-signal kind, empty when not given. Errors of
// preset_names propagate.
std::string_view unavailable_reason(const Target &t, int group_count,
                                    const PresetNames &preset_names,
                                    std::string_view test_kind = "");

// value clamped into the saved range of the target's number spec (NaN gives saved_hi); unchanged
// for a target without one.
double clamp_saved(const Target &t, double value);

} // namespace brenvik::midi
