/*
 * Turns the JSON description of something controllable into a checked Target and answers questions
 * about it: its text key, class, range or options, label, and whether it can be used now.
 * validate_target applies the checks; Targets from the small builders skip them, so later
 * functions can throw on those. target_key joins the type and its detail into the text under which
 * number and override specs are looked up. Numbers go through number_spec and clamp_saved, cycles
 * through cycle_options and then next_option or select_option. The functions here keep no changing
 * state between calls.
 */
#include "brenvik/model/targets.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brenvik::midi {
namespace {

struct TypeName {
    TargetType type;
    std::string_view name;
};

// One table serves both directions, type_of and type_name, so a new type needs a row here and the
// array size raised with it. A size larger than the row count would leave an entry with an empty
// name that type_of("") matches.
constexpr std::array<TypeName, 16> TYPE_NAMES{{
    {TargetType::group_gain, "group_gain"},
    {TargetType::group_band, "group_band"},
    {TargetType::calibrate, "calibrate"},
    {TargetType::bars, "bars"},
    {TargetType::beat, "beat"},
    {TargetType::meter, "meter"},
    {TargetType::test, "test"},
    {TargetType::bpm, "bpm"},
    {TargetType::bpm_auto, "bpm_auto"},
    {TargetType::bpm_bpb, "bpm_bpb"},
    {TargetType::bpm_source, "bpm_source"},
    {TargetType::auto_start, "auto_start"},
    {TargetType::bpm_action, "bpm_action"},
    {TargetType::control, "control"},
    {TargetType::preset, "preset"},
    {TargetType::slot, "slot"},
}};

std::optional<TargetType> type_of(std::string_view name) {
    for (const auto &e : TYPE_NAMES)
        if (e.name == name)
            return e.type;
    return std::nullopt;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N> &list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The member as text when it is one of list.
template <std::size_t N>
std::optional<std::string> listed_text(const Json &t, const char *member,
                                       const std::array<std::string_view, N> &list) {
    const auto it = t.find(member);
    if (it == t.end() || !it->is_string())
        return std::nullopt;
    // get_ref throws on a value of another type, so the is_string test above has to come first.
    const std::string &s = it->get_ref<const std::string &>();
    if (!in_list(list, s))
        return std::nullopt;
    return s;
}

bool is_group_type(TargetType type) {
    return type == TargetType::group_gain || type == TargetType::group_band ||
           type == TargetType::calibrate;
}

bool is_keyed_type(TargetType type) {
    return type == TargetType::bars || type == TargetType::beat || type == TargetType::meter ||
           type == TargetType::test;
}

bool is_action_type(TargetType type) {
    return type == TargetType::bpm_action || type == TargetType::control;
}

// Python's truth of an option: a set switch, a non-zero number, a non-empty text.
bool truthy(const Option &o) {
    if (const bool *b = std::get_if<bool>(&o))
        return *b;
    if (const int *i = std::get_if<int>(&o))
        return *i != 0;
    // Option must hold a bool, an int or a text here; a further alternative needs its own branch
    // above, or this std::get throws.
    return !std::get<std::string>(o).empty();
}

// Options compare by value: numbers numerically, false / true as 0 / 1.
bool option_equals(const Option &o, const Json &v) {
    // A text option matches only a JSON text, so the text "4" does not equal the number 4.
    if (const std::string *s = std::get_if<std::string>(&o))
        return v.is_string() && v.get_ref<const std::string &>() == *s;
    if (!v.is_number() && !v.is_boolean())
        return false;
    const double ov = std::holds_alternative<bool>(o) ? (std::get<bool>(o) ? 1.0 : 0.0)
                                                      : static_cast<double>(std::get<int>(o));
    if (v.is_boolean())
        return ov == (v.get<bool>() ? 1.0 : 0.0);
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // reading one above the int64 range as signed would wrap it to a negative number. The sign
    // test guards the cast, as converting a negative double to unsigned is undefined.
    if (v.is_number_unsigned())
        return ov >= 0.0 && static_cast<std::uint64_t>(ov) == v.get<std::uint64_t>();
    if (v.is_number_integer())
        return static_cast<std::int64_t>(ov) == v.get<std::int64_t>();
    // A real matches only when exactly equal: 4.0 matches the option 4, 4.5 matches nothing.
    return ov == v.get<double>();
}

std::string option_text(const Option &o) {
    return plain_text(option_json(o));
}

} // namespace

std::string_view type_name(TargetType type) {
    for (const auto &e : TYPE_NAMES)
        if (e.type == type)
            return e.name;
    return "";
}

// Writes the type plus only the one member that type uses, under the names validate_target reads
// back. Types without a detail, such as bpm or auto_start, give just "type".
Json Target::to_dict() const {
    Json d = Json::object();
    d["type"] = std::string(type_name(type));
    if (is_group_type(type))
        d["group"] = group;
    else if (is_keyed_type(type))
        d["key"] = key;
    else if (is_action_type(type))
        d["action"] = action;
    else if (type == TargetType::preset)
        d["name"] = name;
    else if (type == TargetType::slot)
        d["n"] = n;
    return d;
}

// Reads a JSON number as a whole number within lo to hi, both inclusive. Reals count when they
// have no fraction: for 1 to 8, 3.0 gives 3, while 3.5, 9, true and "3" give nothing.
std::optional<long long> int_in(const Json &v, long long lo, long long hi) {
    if (v.is_boolean() || !v.is_number())
        return std::nullopt;
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        // The comparison is done unsigned, so a negative hi must be ruled out before its cast
        // would turn it into a huge limit. A lo of 0 or below is met by any unsigned value and
        // needs no test.
        if (hi < 0 || u > static_cast<std::uint64_t>(hi) ||
            (lo > 0 && u < static_cast<std::uint64_t>(lo)))
            return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i < lo || i > hi)
            return std::nullopt;
        return static_cast<long long>(i);
    }
    const double d = v.get<double>();
    // floor leaves infinity unchanged, so the fraction test alone would let it through.
    if (!std::isfinite(d) || std::floor(d) != d)
        return std::nullopt;
    // The range test comes before the cast because converting a double that does not fit in long
    // long is undefined.
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
        return std::nullopt;
    return static_cast<long long>(d);
}

// Gives nothing for any malformed input instead of throwing. The result is built afresh from the
// type and its one detail; other members of t are ignored. Only the fixed limits are checked here:
// a group up to MAX_GROUPS passes even if it is not in use, and a preset name need not exist,
// which unavailable_reason reports separately.
std::optional<Target> validate_target(const Json &t) {
    if (!t.is_object())
        return std::nullopt;
    const auto type_it = t.find("type");
    if (type_it == t.end() || !type_it->is_string())
        return std::nullopt;
    const std::optional<TargetType> type = type_of(type_it->get_ref<const std::string &>());
    if (!type)
        return std::nullopt;
    Target out;
    out.type = *type;
    auto member = [&](const char *name) -> const Json & {
        // Static because the lambda returns a reference that must outlive the call. A missing
        // member thus reads as null, which both int_in and is_string reject.
        static const Json missing;
        const auto it = t.find(name);
        return it == t.end() ? missing : *it;
    };

    if (is_group_type(*type)) {
        const auto n = int_in(member("group"), 1, MAX_GROUPS);
        if (!n)
            return std::nullopt;
        out.group = static_cast<int>(*n);
        return out;
    }
    if (is_keyed_type(*type)) {
        std::optional<std::string> key;
        switch (*type) {
        case TargetType::bars:
            key = listed_text(t, "key", BARS_KEYS);
            break;
        case TargetType::beat:
            key = listed_text(t, "key", BEAT_KEYS);
            break;
        case TargetType::meter:
            key = listed_text(t, "key", METER_KEYS);
            break;
        // Only test can arrive here, since is_keyed_type let just four types in and the other
        // three have their own case.
        default:
            key = listed_text(t, "key", TEST_KEYS);
            break;
        }
        if (!key)
            return std::nullopt;
        out.key = std::move(*key);
        return out;
    }
    if (is_action_type(*type)) {
        std::optional<std::string> action = *type == TargetType::bpm_action
                                                ? listed_text(t, "action", BPM_ACTIONS)
                                                : listed_text(t, "action", CONTROL_ACTIONS);
        if (!action)
            return std::nullopt;
        out.action = std::move(*action);
        return out;
    }
    if (*type == TargetType::preset) {
        const Json &name = member("name");
        if (!name.is_string())
            return std::nullopt;
        // The stripped name is what gets stored, so names differing only in the stripped space
        // share one target_key. A name with nothing left is rejected.
        std::string trimmed = strip_space(name.get_ref<const std::string &>());
        if (trimmed.empty())
            return std::nullopt;
        out.name = std::move(trimmed);
        return out;
    }
    if (*type == TargetType::slot) {
        const auto n = int_in(member("n"), 1, SLOT_COUNT);
        if (!n)
            return std::nullopt;
        out.n = static_cast<int>(*n);
        return out;
    }
    return out; // bpm, bpm_auto, bpm_bpb, bpm_source, auto_start
}

// Builds keys such as "group_gain:3", "slot:5" or plain "bpm". The detail is not checked, so an
// unchecked Target can give a key that no spec table holds.
std::string target_key(const Target &t) {
    const std::string type(type_name(t.type));
    if (is_group_type(t.type))
        return type + ":" + std::to_string(t.group);
    if (is_keyed_type(t.type))
        return type + ":" + t.key;
    if (is_action_type(t.type))
        return type + ":" + t.action;
    if (t.type == TargetType::preset)
        return "preset:" + t.name;
    if (t.type == TargetType::slot)
        return "slot:" + std::to_string(t.n);
    return type;
}

std::string_view class_name(TargetClass c) {
    switch (c) {
    case TargetClass::number:
        return "number";
    case TargetClass::cycle:
        return "cycle";
    case TargetClass::press:
        return "press";
    case TargetClass::slot:
        return "slot";
    }
    return "";
}

// The number and slot classes cover the same targets for which number_spec gives a range, so
// change both switches together. The default takes calibrate, bpm_action, control and preset.
TargetClass target_class(const Target &t) {
    switch (t.type) {
    case TargetType::slot:
        return TargetClass::slot;
    case TargetType::group_gain:
    case TargetType::bars:
    case TargetType::beat:
    case TargetType::bpm:
    case TargetType::meter:
        return TargetClass::number;
    case TargetType::test:
        if (in_list(TEST_NUMBER_KEYS, t.key))
            return TargetClass::number;
        if (in_list(TEST_CYCLE_KEYS, t.key))
            return TargetClass::cycle;
        // A test key in neither list counts as a press.
        return TargetClass::press;
    case TargetType::group_band:
    case TargetType::bpm_auto:
    case TargetType::bpm_bpb:
    case TargetType::bpm_source:
    case TargetType::auto_start:
        return TargetClass::cycle;
    default:
        return TargetClass::press;
    }
}

// This and the builders below set the type and one detail without any check, so the caller must
// pass a fitting type and value. For example, group_target accepts group 9, and label_of then
// throws IndexError.
Target group_target(TargetType type, int group) {
    Target t;
    t.type = type;
    t.group = group;
    return t;
}

Target keyed_target(TargetType type, std::string_view key) {
    Target t;
    t.type = type;
    t.key = std::string(key);
    return t;
}

Target action_target(TargetType type, std::string_view action) {
    Target t;
    t.type = type;
    t.action = std::string(action);
    return t;
}

Target plain_target(TargetType type) {
    Target t;
    t.type = type;
    return t;
}

// Keeps the name exactly as given, whereas validate_target strips it first.
Target preset_target(std::string name) {
    Target t;
    t.type = TargetType::preset;
    t.name = std::move(name);
    return t;
}

Target slot_target(int n) {
    Target t;
    t.type = TargetType::slot;
    t.n = n;
    return t;
}

// Gives the range of a numeric target, or nothing for a cycle or press. An unknown bars, beat or
// meter key throws KeyError instead, and clamp_saved passes that on.
std::optional<NumberSpec> number_spec(const Target &t) {
    switch (t.type) {
    case TargetType::slot:
        return SLOT_SPEC;
    case TargetType::group_gain:
        // The result is dereferenced directly, so the spec table must keep a row for this key; the
        // same holds for the test and bpm rows below.
        return *find_number_spec("group_gain");
    case TargetType::bars:
    case TargetType::beat:
    case TargetType::meter: {
        const std::string key = target_key(t);
        const NumberSpec *spec = find_number_spec(key);
        if (!spec)
            throw KeyError(key);
        return *spec;
    }
    case TargetType::test:
        if (!in_list(TEST_NUMBER_KEYS, t.key))
            return std::nullopt;
        return *find_number_spec("test:" + t.key);
    case TargetType::bpm:
        return *find_number_spec("bpm");
    default:
        return std::nullopt;
    }
}

// Gives the target's key only when an override spec exists for it, so a returned key is one that
// parse_override_key accepts.
std::optional<std::string> override_key(const Target &t) {
    std::string key = target_key(t);
    if (!find_override_spec(key))
        return std::nullopt;
    return key;
}

OverrideKey parse_override_key(std::string_view key) {
    const OverrideSpec *spec = find_override_spec(key);
    if (!spec)
        throw KeyError(std::string(key));
    // The parts are cut from the spec's own key rather than the argument, so nothing in the result
    // refers to the caller's buffer.
    const std::string_view k = spec->key;
    // "group_gain:3" splits into section "group_gain" and group 3. With no colon, npos + 1 wraps
    // to 0, so the section and the field are both the whole key.
    const std::size_t colon = k.find(':');
    OverrideKey out;
    out.section = k.substr(0, colon);
    const std::string_view sub = k.substr(colon + 1);
    if (out.section == "group_gain" || out.section == "group_band")
        out.group = std::stoi(std::string(sub));
    else
        out.field = sub;
    return out;
}

Json option_json(const Option &o) {
    // The visitor sees the held type, so a switch stays a JSON boolean and does not become 0 or 1.
    return std::visit([](const auto &v) { return Json(v); }, o);
}

// Lists the values a cycle target steps through, in stepping order. group_count matters only for
// bpm_source; any target without such a list throws ValueError.
std::vector<Option> cycle_options(const Target &t, int group_count) {
    std::vector<Option> out;
    switch (t.type) {
    case TargetType::group_band:
        for (std::string_view b : BAND_CHOICES)
            out.emplace_back(std::string(b));
        return out;
    case TargetType::bpm_auto:
    case TargetType::auto_start:
        return {false, true};
    case TargetType::bpm_bpb:
        for (int n : bpm::BEATS_PER_BAR_CHOICES)
            out.emplace_back(n);
        return out;
    case TargetType::bpm_source:
        // At least group 1 is offered even when group_count is 0, so the list is never empty for
        // next_option and select_option.
        for (int g = 1; g <= std::max(1, group_count); ++g)
            out.emplace_back(g);
        return out;
    case TargetType::test:
        if (t.key == "enabled")
            return {false, true};
        if (t.key == "kind") {
            for (std::string_view k : TEST_SIGNAL_KINDS)
                out.emplace_back(std::string(k));
            return out;
        }
        break;
    default:
        break;
    }
    throw ValueError("切り替えの先ではありません: " + debug_text(t.to_dict()));
}

// Steps to the entry after the first one equal to current, wrapping at the end: with false and
// true, a current of true is index 1, and (1 + 1) % 2 gives false. A current value not in the list
// selects the first entry. options must not be empty.
Option next_option(std::span<const Option> options, const Json &current) {
    for (std::size_t i = 0; i < options.size(); ++i)
        if (option_equals(options[i], current))
            return options[(i + 1) % options.size()];
    return options.front();
}

Option next_option(std::span<const Option> options, const Option &current) {
    // Going through JSON lets both overloads share the comparison rules of option_equals.
    return next_option(options, option_json(current));
}

// Splits 0 to 1 into equal parts, one per option, after limiting unit to that range. With three
// options, 0.5 gives floor(1.5) = 1, the middle one. options must not be empty, or the index would
// be negative.
Option select_option(std::span<const Option> options, double unit) {
    // min(1.0, NaN) is 1.0 in the rule this follows, so NaN selects the last option.
    double u = unit < 1.0 ? unit : 1.0;
    u = u > 0.0 ? u : 0.0;
    const double n = static_cast<double>(options.size());
    // A unit of exactly 1.0 gives u * n = n, one past the end, so the index is capped at the last
    // option.
    const double index = std::min(n - 1.0, std::floor(u * n));
    return options[static_cast<std::size_t>(index)];
}

Label cycle_option_label(const Target &t, const Option &value) {
    switch (t.type) {
    case TargetType::group_band:
        return {"band_" + option_text(value)};
    case TargetType::bpm_bpb:
        return {"midi_opt_bpb_" + option_text(value)};
    case TargetType::bpm_source:
        // The group number travels as an argument of one shared label, while the other lists have
        // a separate label key per value.
        return {"group_n", Json{{"n", option_json(value)}}};
    case TargetType::test:
        if (t.key == "kind")
            return {"ts_kind_" + option_text(value)};
        break;
    default:
        break;
    }
    // Reached by the on/off options: bpm_auto, auto_start and the test key "enabled".
    return {truthy(value) ? "midi_opt_on" : "midi_opt_off"};
}

Label label_of(const Target &t, const Settings &settings) {
    const std::string type(type_name(t.type));
    if (is_group_type(t.type)) {
        // The group indexes settings.groups below, and 0 would become a huge index after the cast
        // to size_t.
        if (t.group < 1 || t.group > MAX_GROUPS)
            throw IndexError("group " + std::to_string(t.group) + " out of range");
        Json args = Json::object();
        args["n"] = t.group;
        args["name"] = settings.groups[static_cast<std::size_t>(t.group - 1)].name;
        return {"midi_target_" + type, std::move(args)};
    }
    if (is_keyed_type(t.type))
        return {"midi_target_" + type + "_" + t.key};
    if (is_action_type(t.type))
        return {"midi_target_" + type + "_" + t.action};
    if (t.type == TargetType::preset)
        return {"midi_target_preset", Json{{"name", t.name}}};
    // A slot has an empty label key and carries only its number, so the caller has to handle that
    // case itself.
    if (t.type == TargetType::slot)
        return {"", Json{{"n", t.n}}};
    return {"midi_target_" + type};
}

// Gives a reason code, or an empty text when nothing stands in the way. With a group_count of 4, a
// target for group 5 gives "group_unused".
std::string_view unavailable_reason(const Target &t, int group_count,
                                    const PresetNames &preset_names, std::string_view test_kind) {
    if (is_group_type(t.type) && t.group > group_count)
        return "group_unused";
    if (t.type == TargetType::preset) {
        // The name list is fetched only for preset targets. Without a callback the list is empty,
        // so any preset counts as missing.
        const std::vector<std::string> names =
            preset_names ? preset_names() : std::vector<std::string>{};
        if (std::find(names.begin(), names.end(), t.name) == names.end())
            return "preset_missing";
        return "";
    }
    if (t.type == TargetType::test) {
        // These two test keys each belong to one signal kind: freq_hz to "sine" and kick_bpm to
        // "kick". Other test keys are available with any kind.
        if (t.key == "freq_hz" && test_kind != "sine")
            return "kind_mismatch";
        if (t.key == "kick_bpm" && test_kind != "kick")
            return "kind_mismatch";
    }
    return "";
}

// Limits a value to the saved range of its target; a target without a range gets the value back
// unchanged. With a range of 0 to 10, 12 becomes 10 and -3 becomes 0.
double clamp_saved(const Target &t, double value) {
    const std::optional<NumberSpec> spec = number_spec(t);
    if (!spec)
        return value;
    // min(hi, NaN) keeps hi in the rule this follows, so NaN lands on saved_hi.
    const double v = value < spec->saved_hi ? value : spec->saved_hi;
    return v > spec->saved_lo ? v : spec->saved_lo;
}

} // namespace brenvik::midi
