/*
 * Translates an OSC address with one argument into an operation on a target, and a target back
 * into its address. interpret cuts off the prefix and splits the rest at slashes; interpret_parts
 * picks a reader from the part names and their number, and the reader checks the argument. The
 * answer is a Fixed, a Reject with a reason code, or an empty optional, which means a valid
 * message that asks for nothing, such as a button release. The address is judged before the
 * argument, so a wrong path is reported as unknown_address whatever its value. No state is kept
 * between calls.
 */
#include "brenvik/osc/fixed.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/model/payload.h"

#include <algorithm>
#include <cmath>

namespace brenvik::osc {

namespace {

using midi::preset_target;
using midi::slot_target;
using midi::Target;
using midi::TargetType;
using Result = std::optional<FixedResult>;

// The reason is a code, and the details travel as name and text pairs, so numbers are turned into
// text before they get here.
Result reject(std::string reason, std::vector<std::pair<std::string, std::string>> args = {}) {
    return FixedResult{Reject{std::move(reason), std::move(args)}};
}
Result unknown_address() {
    return reject("unknown_address");
}
Result bad_args() {
    return reject("bad_args");
}
// op can be a view into the incoming address, as for "save" and "clear", so the result takes its
// own copy.
Result accept(const Target &t, std::string_view op, std::optional<FixedValue> value = {}) {
    return FixedResult{Fixed{t, std::string(op), std::move(value)}};
}

// An exact, case-sensitive comparison.
template <class List> bool listed(const List &list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string limit_text(double x) {
    return general_text(x);
}

Result out_of_range(double lo, double hi) {
    return reject("out_of_range", {{"lo", limit_text(lo)}, {"hi", limit_text(hi)}});
}

// Joins the permitted values into one text for the rejection: 3 and 4 become "3・4".
template <class List> Result bad_choice(const List &choices) {
    std::string text;
    for (const auto &c : choices) {
        if (!text.empty())
            text += "・";
        // Integers need to_string: appending an int to a string would add one character with that
        // code.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, int>)
            text += std::to_string(c);
        else
            text += c;
    }
    return reject("bad_choice", {{"choices", text}});
}

// An integer or real number, never a switch, and finite.
std::optional<double> number_of(const Json &arg) {
    if (!arg.is_number())
        return std::nullopt;
    const double x = arg.get<double>();
    // NaN must stop here: it compares false with both limits, so the range check in read_number
    // would let it through.
    if (!std::isfinite(x))
        return std::nullopt;
    return x;
}

// The whole number within EPS of arg, still as a double so that range checks never cast an
// out-of-range value.
std::optional<double> int_of(const Json &arg) {
    const std::optional<double> x = number_of(arg);
    if (!x)
        return std::nullopt;
    // The result is the rounded value, not the one received, so callers can compare it exactly and
    // use it as an index.
    const double r = std::nearbyint(*x);
    if (!(std::fabs(*x - r) < EPS))
        return std::nullopt;
    return r;
}

// The value of an ASCII digit run from 1 to max; leading zeros allowed, any length.
std::optional<int> digits_in(std::string_view s, int max) {
    // Signs, spaces and an empty part are refused, so "+3" is no number here.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Zeros go first so that the length test counts significant digits: "007" becomes "7", while
    // "000" is refused because the range starts at 1.
    const std::size_t first = s.find_first_not_of('0');
    if (first == std::string_view::npos)
        return std::nullopt; // all zeros
    s.remove_prefix(first);
    // Nine digits reach at most 999999999, which fits a 32-bit int; a tenth could overflow the sum
    // below.
    if (s.size() > 9)
        return std::nullopt;
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    if (v > max)
        return std::nullopt;
    return v;
}

// "g3" gives 3, and so does "g03"; a lone "g" or a number above MAX_GROUPS gives nothing.
std::optional<int> group_no(std::string_view part) {
    if (part.size() < 2 || part[0] != 'g')
        return std::nullopt;
    return digits_in(part.substr(1), MAX_GROUPS);
}

// Must know each section named in SET_NUMBER, because item_target dereferences the result for
// those.
std::optional<TargetType> section_type(std::string_view section) {
    if (section == "bars")
        return TargetType::bars;
    if (section == "meter")
        return TargetType::meter;
    if (section == "beat")
        return TargetType::beat;
    if (section == "test")
        return TargetType::test;
    return std::nullopt;
}

// The target of the two parts after "set", "save" or "clear".
std::optional<Target> item_target(std::string_view first, std::string_view second) {
    // Once the first part is a group, only gain and band are possible; the sections below are not
    // tried.
    if (const std::optional<int> g = group_no(first)) {
        if (second == "gain")
            return group_target(TargetType::group_gain, *g);
        if (second == "band")
            return group_target(TargetType::group_band, *g);
        return std::nullopt;
    }
    for (const SetNumberSection &s : SET_NUMBER)
        if (s.section == first && listed(s.keys, second))
            return keyed_target(*section_type(first), second);
    // The kind of test signal is chosen by name or position, not set as a plain number, so it is
    // handled apart from the SET_NUMBER table.
    if (first == "test" && second == "kind")
        return keyed_target(TargetType::test, "kind");
    return std::nullopt;
}

// ---- argument readers ----

Result read_press(const Target &t, const Json &arg, std::string_view op = "press") {
    // A message without an argument counts as a press.
    if (arg.is_null())
        return accept(t, op);
    const std::optional<double> x = number_of(arg);
    if (!x)
        return bad_args();
    // A button that sends 1 when pressed and 0 when released acts once: the 0 falls through to the
    // empty result and is not an error.
    if (*x >= 0.5)
        return accept(t, op);
    return std::nullopt;
}

// Unlike a press, a switch needs an argument, since without one there is no state to set; 0.5 and
// above means on.
Result read_onoff(const Target &t, const Json &arg) {
    const std::optional<double> x = number_of(arg);
    if (!x)
        return bad_args();
    // The alternative is named outright, so the value is held as a bool and not as one of the
    // number types.
    return accept(t, "choice", FixedValue(std::in_place_type<bool>, *x >= 0.5));
}

Result read_number(const Target &t, const Json &arg, double lo, double hi) {
    const std::optional<double> x = number_of(arg);
    if (!x)
        return bad_args();
    // Values up to EPS outside are let in and then clamped: with limits 0 and 1, an input of 1 +
    // EPS / 2 is stored as exactly 1. The rejection quotes the plain limits, without the
    // tolerance.
    if (*x < lo - EPS || *x > hi + EPS)
        return out_of_range(lo, hi);
    return accept(t, "number", FixedValue(std::in_place_type<double>, std::clamp(*x, lo, hi)));
}

// t must have a number spec, since the lookup is dereferenced; read_item sends the choice targets
// elsewhere first.
Result read_saved_number(const Target &t, const Json &arg) {
    const midi::NumberSpec spec = *midi::number_spec(t);
    return read_number(t, arg, spec.saved_lo, spec.saved_hi);
}

Result read_int_choice(const Target &t, const Json &arg, std::span<const int> choices) {
    const std::optional<double> n = int_of(arg);
    if (!n)
        return bad_args();
    // Compared as doubles, so a huge input is never cast to int; the value passed on comes from
    // the list.
    for (int c : choices)
        if (static_cast<double>(c) == *n)
            return accept(t, "choice", FixedValue(std::in_place_type<int>, c));
    return bad_choice(choices);
}

// Takes the name itself or its position counted from 1: of three names, 2 selects the second,
// while 0 and 4 are answered with the list of choices.
Result read_named_choice(const Target &t, const Json &arg,
                         std::span<const std::string_view> names) {
    if (arg.is_string()) {
        const std::string &s = arg.get_ref<const std::string &>();
        if (listed(names, s))
            return accept(t, "choice", FixedValue(std::in_place_type<std::string>, s));
        return bad_choice(names);
    }
    const std::optional<double> n = int_of(arg);
    if (!n)
        return bad_args();
    // The range is checked before the cast below, as converting a negative double to an unsigned
    // type is undefined.
    if (*n < 1.0 || *n > static_cast<double>(names.size()))
        return bad_choice(names);
    return accept(t, "choice",
                  FixedValue(std::in_place_type<std::string>,
                             std::string(names[static_cast<std::size_t>(*n) - 1])));
}

// Shared by the "set" addresses: two targets are choices from a list, the others are numbers
// within their saved limits.
Result read_item(const Target &t, const Json &arg) {
    if (t.type == TargetType::group_band)
        return read_named_choice(t, arg, midi::BAND_CHOICES);
    if (t.type == TargetType::test && t.key == "kind")
        return read_named_choice(t, arg, TEST_SIGNAL_KINDS);
    return read_saved_number(t, arg);
}

Result read_source_group(const Json &arg, int group_count) {
    const std::optional<double> n = int_of(arg);
    if (!n)
        return bad_args();
    // The limit is the current number of groups, not MAX_GROUPS: with 4 groups, 5 is refused with
    // the range 1 to 4.
    if (*n < 1.0 || *n > static_cast<double>(group_count))
        return reject("out_of_range", {{"lo", "1"}, {"hi", std::to_string(group_count)}});
    return accept(plain_target(TargetType::bpm_source), "choice",
                  FixedValue(std::in_place_type<int>, static_cast<int>(*n)));
}

Result read_preset_name(const Json &arg) {
    if (!arg.is_string())
        return bad_args();
    // Outer spaces are dropped and a blank name is refused. Whether such a preset exists is not
    // checked at this point.
    std::string name = strip_space(arg.get_ref<const std::string &>());
    if (name.empty())
        return bad_args();
    return accept(preset_target(std::move(name)), "press");
}

Result read_preset_index(const Json &arg, const FixedContext &ctx) {
    const std::optional<double> n = int_of(arg);
    if (!n)
        return bad_args();
    // One copy of the list serves both the check and the pick, so the index cannot go stale
    // between them. With no presets, any number is refused and the upper limit reads 0.
    const std::vector<std::string> names = ctx.preset_names();
    if (*n < 1.0 || *n > static_cast<double>(names.size()))
        return reject("out_of_range", {{"lo", "1"}, {"hi", std::to_string(names.size())}});
    // The position is resolved to a name now, so the result is the same kind of target as from the
    // address that takes a name.
    return accept(preset_target(names[static_cast<std::size_t>(*n) - 1]), "press");
}

// The parts are views into the address and last no longer than it does. Empty parts are kept:
// "set/g1/gain" gives three, "bpm/" gives "bpm" and an empty one, and an empty text gives one
// empty part.
std::vector<std::string_view> split_parts(std::string_view rest) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(rest.substr(start));
            return parts;
        }
        parts.push_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
}

Result interpret_parts(const std::vector<std::string_view> &p, const Json &arg,
                       const FixedContext &ctx) {
    // Always present, as split_parts returns at least one part.
    const std::string_view head = p[0];
    // Most branches test the exact number of parts, so a path with a part too many falls through
    // to unknown_address.
    const std::size_t n = p.size();
    if (head == "control" && n == 2 && listed(midi::CONTROL_ACTIONS, p[1]))
        return read_press(action_target(TargetType::control, p[1]), arg);
    if (head == "bpm" && n == 1)
        return read_number(plain_target(TargetType::bpm), arg, bpm::BPM_MIN, bpm::BPM_MAX);
    if (head == "bpm" && n == 2) {
        if (listed(midi::BPM_ACTIONS, p[1]))
            return read_press(action_target(TargetType::bpm_action, p[1]), arg);
        if (p[1] == "auto")
            return read_onoff(plain_target(TargetType::bpm_auto), arg);
        if (p[1] == "bpb")
            return read_int_choice(plain_target(TargetType::bpm_bpb), arg,
                                   bpm::BEATS_PER_BAR_CHOICES);
        if (p[1] == "source")
            return read_source_group(arg, ctx.group_count);
        return unknown_address();
    }
    if ((head == "set" || head == "save" || head == "clear") && n == 3) {
        const std::optional<Target> item = item_target(p[1], p[2]);
        if (!item)
            return unknown_address();
        if (head == "set")
            return read_item(*item, arg);
        // "save" and "clear" behave like buttons, and the word itself becomes the operation:
        // "save/g1/gain" with 1 asks for "save" on the gain of group 1.
        return read_press(*item, arg, head);
    }
    if (head == "calibrate" && n == 2) {
        // The group is a bare number here, "calibrate/2", without the "g" used in the "set"
        // addresses.
        const std::optional<int> g = digits_in(p[1], MAX_GROUPS);
        if (!g)
            return unknown_address();
        return read_press(group_target(TargetType::calibrate, *g), arg);
    }
    if (head == "preset" && n == 1)
        return read_preset_name(arg);
    if (head == "preset" && n == 2 && p[1] == "number")
        return read_preset_index(arg, ctx);
    // The switch has its own two-part address, while the other test items are under "set/test/".
    if (head == "test" && n == 2 && p[1] == "enabled")
        return read_onoff(keyed_target(TargetType::test, "enabled"), arg);
    if (head == "auto_start" && n == 1)
        return read_onoff(plain_target(TargetType::auto_start), arg);
    if (head == "slot" && n == 2) {
        const std::optional<int> s = digits_in(p[1], SLOT_COUNT);
        if (!s)
            return unknown_address();
        return read_number(slot_target(*s), arg, midi::SLOT_SPEC.saved_lo,
                           midi::SLOT_SPEC.saved_hi);
    }
    return unknown_address();
}

// ---- address_of ----

const Json &field(const Json &target, const char *key) {
    // find, because operator[] on a const object must not be used with a missing key.
    const auto it = target.find(key);
    if (it == target.end())
        throw KeyError(key);
    return *it;
}

std::string field_text(const Json &target, const char *key) {
    return plain_text(field(target, key));
}

} // namespace

std::optional<FixedResult> interpret(std::string_view address, const Json &arg,
                                     const FixedContext &ctx) {
    if (!address.starts_with(PREFIX))
        return unknown_address();
    // An address that is just the prefix yields one empty part and so ends as unknown_address.
    return interpret_parts(split_parts(address.substr(PREFIX.size())), arg, ctx);
}

// The reverse of interpret. Throws KeyError with the name of a missing member, or with the type
// itself when it is not known. The second value is an argument the address needs to name its
// target.
FixedAddress address_of(const Json &target) {
    if (!target.is_object())
        throw KeyError("type");
    const std::string type = field_text(target, "type");
    const std::string prefix(PREFIX);
    if (type == "control")
        return {prefix + "control/" + field_text(target, "action"), std::nullopt};
    if (type == "bpm_action")
        return {prefix + "bpm/" + field_text(target, "action"), std::nullopt};
    if (type == "bpm")
        return {prefix + "bpm", std::nullopt};
    // substr(4) drops "bpm_", so "bpm_auto" becomes "bpm/auto".
    if (type == "bpm_auto" || type == "bpm_bpb" || type == "bpm_source")
        return {prefix + "bpm/" + type.substr(4), std::nullopt};
    if (type == "group_gain")
        return {prefix + "set/g" + field_text(target, "group") + "/gain", std::nullopt};
    if (type == "group_band")
        return {prefix + "set/g" + field_text(target, "group") + "/band", std::nullopt};
    if (type == "bars" || type == "meter" || type == "beat")
        return {prefix + "set/" + type + "/" + field_text(target, "key"), std::nullopt};
    if (type == "test") {
        const std::string key = field_text(target, "key");
        // Mirrors the split in interpret_parts: "enabled" sits directly under "test/", other keys
        // under "set/test/".
        if (key == "enabled")
            return {prefix + "test/enabled", std::nullopt};
        return {prefix + "set/test/" + key, std::nullopt};
    }
    if (type == "calibrate")
        return {prefix + "calibrate/" + field_text(target, "group"), std::nullopt};
    // The one target whose name travels as the argument, so a slash inside a preset name cannot
    // break the path.
    if (type == "preset")
        return {prefix + "preset", field_text(target, "name")};
    if (type == "auto_start")
        return {prefix + "auto_start", std::nullopt};
    if (type == "slot")
        return {prefix + "slot/" + field_text(target, "n"), std::nullopt};
    throw KeyError(type);
}

} // namespace brenvik::osc
