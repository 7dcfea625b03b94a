/*
 * Turns decoded MIDI messages into control events, decides which mappings an event drives, and
 * converts controller positions into target values. Stored rows enter through mapping_from_dict,
 * which checks and repairs them so that later steps can rely on their ranges. An event is then
 * tested with matches, brought to 0..1 by to_unit, and spread over the target's bounds by
 * number_value or judged as an edge by is_press and is_release. The functions keep no state: the
 * caller remembers each mapping's previous value and passes it in for edge detection.
 */
#include "brenvik/midi/mapping.h"

#include "brenvik/base/error.h"
#include "brenvik/base/utf8.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brenvik::midi {

namespace {

// Indexed by the numeric value of EventKind, so the order must follow the enum. The words are also
// written to and read from stored rows, so changing one makes existing rows unreadable.
constexpr std::array<std::string_view, 8> KIND_NAMES{"cc",    "note",  "pitchbend", "osc",
                                                     "clock", "start", "stop",      "continue"};
// Same order as Mode, which serves as the index.
constexpr std::array<std::string_view, 4> MODE_NAMES{"toggle", "momentary", "step", "select"};
// Same order as MessageType; here "continue" comes before "stop", unlike in KIND_NAMES.
constexpr std::array<std::string_view, 18> MESSAGE_NAMES{
    "note_off",   "note_on", "polytouch",     "control_change", "program_change", "aftertouch",
    "pitchwheel", "sysex",   "quarter_frame", "songpos",        "song_select",    "tune_request",
    "clock",      "start",   "continue",      "stop",           "active_sensing", "reset"};

// The white space of strip_space (str.isspace).
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Unicode 14 category Nd, the digits a regular expression's \d takes in a text.
constexpr std::array<std::pair<char32_t, char32_t>, 62> DIGIT_RANGES{{
    {0x30, 0x39},       {0x660, 0x669},     {0x6f0, 0x6f9},     {0x7c0, 0x7c9},
    {0x966, 0x96f},     {0x9e6, 0x9ef},     {0xa66, 0xa6f},     {0xae6, 0xaef},
    {0xb66, 0xb6f},     {0xbe6, 0xbef},     {0xc66, 0xc6f},     {0xce6, 0xcef},
    {0xd66, 0xd6f},     {0xde6, 0xdef},     {0xe50, 0xe59},     {0xed0, 0xed9},
    {0xf20, 0xf29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17e0, 0x17e9},
    {0x1810, 0x1819},   {0x1946, 0x194f},   {0x19d0, 0x19d9},   {0x1a80, 0x1a89},
    {0x1a90, 0x1a99},   {0x1b50, 0x1b59},   {0x1bb0, 0x1bb9},   {0x1c40, 0x1c49},
    {0x1c50, 0x1c59},   {0xa620, 0xa629},   {0xa8d0, 0xa8d9},   {0xa900, 0xa909},
    {0xa9d0, 0xa9d9},   {0xa9f0, 0xa9f9},   {0xaa50, 0xaa59},   {0xabf0, 0xabf9},
    {0xff10, 0xff19},   {0x104a0, 0x104a9}, {0x10d30, 0x10d39}, {0x11066, 0x1106f},
    {0x110f0, 0x110f9}, {0x11136, 0x1113f}, {0x111d0, 0x111d9}, {0x112f0, 0x112f9},
    {0x11450, 0x11459}, {0x114d0, 0x114d9}, {0x11650, 0x11659}, {0x116c0, 0x116c9},
    {0x11730, 0x11739}, {0x118e0, 0x118e9}, {0x11950, 0x11959}, {0x11c50, 0x11c59},
    {0x11d50, 0x11d59}, {0x11da0, 0x11da9}, {0x16a60, 0x16a69}, {0x16ac0, 0x16ac9},
    {0x16b50, 0x16b59}, {0x1d7ce, 0x1d7ff}, {0x1e140, 0x1e149}, {0x1e2f0, 0x1e2f9},
    {0x1e950, 0x1e959}, {0x1fbf0, 0x1fbf9},
}};

bool is_digit(char32_t cp) {
    for (const auto &[lo, hi] : DIGIT_RANGES)
        if (cp >= lo && cp <= hi)
            return true;
    return false;
}

// One decoded character and the byte position where it starts, so a match found by character can
// be cut out of the original bytes.
struct CodePoint {
    std::size_t offset;
    char32_t cp; // 0xFFFFFFFF for a byte that starts no well-formed sequence
};

// A malformed byte becomes one entry of its own and the scan moves on by one byte. This keeps the
// loop advancing, and the marker value matches neither a digit nor a space.
std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        out.push_back({i, len == 0 ? char32_t(0xFFFFFFFF) : cp});
        i += len == 0 ? 1 : len;
    }
    return out;
}

// Walks back over one or more code points of a class; the index of the first one, or `end` when
// none matched.
template <class Pred>
std::size_t back_over(const std::vector<CodePoint> &cps, std::size_t end, Pred pred) {
    std::size_t i = end;
    while (i > 0 && pred(cps[i - 1].cp))
        --i;
    return i;
}

// The name without a trailing (space+)(digit+), or with with_colon (space+)(digit+):(digit+).
std::string strip_suffix(std::string_view name, bool with_colon) {
    const auto cps = code_points(name);
    std::size_t i = cps.size();
    std::size_t j = back_over(cps, i, is_digit);
    if (j == i)
        return std::string(name);
    if (with_colon) {
        // The test for j == 0 comes first because a name made of digits alone has no character
        // before them.
        if (j == 0 || cps[j - 1].cp != U':')
            return std::string(name);
        i = j - 1;
        j = back_over(cps, i, is_digit);
        if (j == i)
            return std::string(name);
    }
    const std::size_t k = back_over(cps, j, is_space);
    // Digits joined directly to the name belong to it: "Pad2" stays whole, while "Pad 2" becomes
    // "Pad" without the colon form.
    if (k == j)
        return std::string(name);
    return std::string(name.substr(0, k == cps.size() ? name.size() : cps[k].offset));
}

bool contains(std::span<const Mode> modes, Mode m) {
    return std::find(modes.begin(), modes.end(), m) != modes.end();
}

} // namespace

std::string_view kind_name(EventKind kind) {
    return KIND_NAMES[static_cast<std::size_t>(kind)];
}

// An exact, case-sensitive match; "CC" is not found.
std::optional<EventKind> kind_from_name(std::string_view word) {
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i)
        if (KIND_NAMES[i] == word)
            return static_cast<EventKind>(i);
    return std::nullopt;
}

bool is_mapping_kind(EventKind kind) {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

bool is_realtime_kind(EventKind kind) {
    return std::find(REALTIME_KINDS.begin(), REALTIME_KINDS.end(), kind) != REALTIME_KINDS.end();
}

std::string_view message_type_name(MessageType type) {
    return MESSAGE_NAMES[static_cast<std::size_t>(type)];
}

// Channels move from 0..15 to 1..16, the numbering that mappings store.
std::optional<MidiEvent> event_from_message(const MidiMessage &msg, const std::string &port,
                                            double now) {
    switch (msg.type) {
    case MessageType::control_change:
        return MidiEvent{EventKind::cc, msg.channel + 1, msg.control, msg.value, port, now};
    case MessageType::note_on:
        return MidiEvent{EventKind::note, msg.channel + 1, msg.note, msg.velocity, port, now};
    case MessageType::note_off:
        // The release velocity is dropped and value is 0, so a note_off looks the same as a
        // note_on with velocity 0, and is_release accepts both.
        return MidiEvent{EventKind::note, msg.channel + 1, msg.note, 0, port, now};
    case MessageType::pitchwheel:
        // Shifts the signed pitch to 0..16383: -8192 becomes 0, the centre 0 becomes 8192 and 8191
        // becomes 16383.
        return MidiEvent{EventKind::pitchbend, msg.channel + 1, 0, msg.pitch + 8192, port, now};
    case MessageType::clock:
        return MidiEvent{EventKind::clock, 0, 0, 0, port, now};
    case MessageType::start:
        return MidiEvent{EventKind::start, 0, 0, 0, port, now};
    case MessageType::stop:
        return MidiEvent{EventKind::stop, 0, 0, 0, port, now};
    case MessageType::continue_:
        return MidiEvent{EventKind::continue_, 0, 0, 0, port, now};
    default:
        return std::nullopt;
    }
}

std::string_view mode_name(Mode mode) {
    return MODE_NAMES[static_cast<std::size_t>(mode)];
}

std::optional<Mode> mode_from_name(std::string_view word) {
    for (std::size_t i = 0; i < MODE_NAMES.size(); ++i)
        if (MODE_NAMES[i] == word)
            return static_cast<Mode>(i);
    return std::nullopt;
}

// Only cc, note and pitchbend have an entry. OSC and the realtime kinds throw, so to_unit handles
// OSC before it calls this.
int raw_max(EventKind kind) {
    for (const auto &[k, v] : RAW_MAX)
        if (k == kind)
            return v;
    throw KeyError(std::string(kind_name(kind)));
}

std::string normalize_port_name(std::string_view name, std::string_view platform) {
    // Only the last number goes, so ports that differ just in that index share one device name.
    if (platform == "win32")
        return strip_suffix(name, false);
    if (platform == "linux")
        return strip_suffix(name, true);
    return std::string(name);
}

// The kind, mode and target are written in the form mapping_from_dict reads back. Absent bounds
// are stored as null, which the reader treats like a missing key.
Json Mapping::to_dict() const {
    Json d = Json::object();
    d["port"] = port;
    d["kind"] = std::string(kind_name(kind));
    d["channel"] = channel;
    d["number"] = number;
    d["target"] = target.to_dict();
    d["min"] = min ? Json(*min) : Json(nullptr);
    d["max"] = max ? Json(*max) : Json(nullptr);
    d["invert"] = invert;
    d["mode"] = std::string(mode_name(mode));
    d["address"] = address;
    d["in_min"] = in_min;
    d["in_max"] = in_max;
    return d;
}

bool Mapping::matches(const MidiEvent &ev) const {
    if (kind != ev.kind)
        return false;
    // OSC events are told apart by address and sender; channel and number play no part.
    if (kind == EventKind::osc)
        return address == ev.address && (port == "*" || port == ev.port);
    if (channel != ev.channel)
        return false;
    // A pitch wheel has no controller number, so the channel alone identifies it within a port.
    if (kind != EventKind::pitchbend && number != ev.number)
        return false;
    return port == "*" || port == ev.port;
}

// Compares identity, not reach: a mapping on "*" and one on a named port are different controls
// here, even though one event can match both.
bool Mapping::same_control(const Mapping &other) const {
    if (kind != other.kind)
        return false;
    if (kind == EventKind::osc)
        return port == other.port && address == other.address;
    if (port != other.port || channel != other.channel)
        return false;
    return kind == EventKind::pitchbend || number == other.number;
}

std::span<const Mode> modes_for(const Target &t) {
    switch (target_class(t)) {
    case TargetClass::slot:
        return SLOT_MODES;
    case TargetClass::cycle:
        return CYCLE_MODES;
    default:
        // An empty span means no restriction, not that no mode is allowed; mapping_from_dict skips
        // its check in that case.
        return {};
    }
}

Mode default_mode(const Target &t, std::optional<EventKind> kind) {
    // An absent kind compares unequal to pitchbend, so a cycle target then gets step.
    if (target_class(t) == TargetClass::cycle)
        return kind == EventKind::pitchbend ? Mode::select : Mode::step;
    return Mode::toggle;
}

// Keeps "not given" apart from "given but wrong": mapping_from_dict accepts the first and refuses
// the row for the second, while in_range treats both alike.
FiniteOrNone finite_or_none(const Json &v) {
    if (v.is_null())
        return {};
    if (v.is_boolean() || !v.is_number())
        return {true, std::nullopt};
    const double x = v.get<double>();
    if (!std::isfinite(x))
        return {true, std::nullopt};
    return {false, x};
}

// Guards the division in to_unit. Equal bounds would divide by zero, and two finite bounds far
// apart, such as -1e308 and 1e308, overflow to infinity when subtracted. A reversed pair is
// allowed.
bool usable_range(double lo, double hi) {
    return lo != hi && std::isfinite(hi - lo);
}

std::pair<double, double> in_range(const Json &row) {
    const FiniteOrNone lo = finite_or_none(row.value("in_min", Json()));
    const FiniteOrNone hi = finite_or_none(row.value("in_max", Json()));
    // One bad bound discards both, so a stored bound is never paired with a default one.
    if (!lo.value || !hi.value || !usable_range(*lo.value, *hi.value))
        return {0.0, 1.0};
    return {*lo.value, *hi.value};
}

namespace {

// A strict integer member: no flag, no real (1.0 is refused), within lo..hi.
std::optional<int> strict_int(const Json &v, int lo, int hi) {
    if (!v.is_number_integer())
        return std::nullopt;
    // Unsigned values take their own path because one above the int64 range would change its value
    // when read as signed. The comparison with hi comes first and makes the later casts harmless;
    // hi must not be negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi) || static_cast<long long>(u) < lo)
            return std::nullopt;
        return static_cast<int>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < lo || i > hi)
        return std::nullopt;
    return static_cast<int>(i);
}

} // namespace

// Reads identity, target, bounds, flag and mode in turn, and returns absent at the first member
// that is refused. Some flaws are repaired instead: an unusable OSC input range, step on a pitch
// wheel, and bounds unfit for a log scale.
std::optional<Mapping> mapping_from_dict(const Json &d) {
    if (!d.is_object())
        return std::nullopt;
    // A missing key reads as null here, so absent and null members are handled by the same test.
    const Json port = d.value("port", Json());
    const Json kind_word = d.value("kind", Json());
    if (!port.is_string() || port.get<std::string>().empty() || !kind_word.is_string())
        return std::nullopt;
    const auto kind = kind_from_name(kind_word.get<std::string>());
    // Realtime words such as "clock" are valid kind names but cannot be mapped.
    if (!kind || !is_mapping_kind(*kind))
        return std::nullopt;

    Mapping m;
    m.port = port.get<std::string>();
    m.kind = *kind;
    if (*kind == EventKind::osc) {
        const Json address = d.value("address", Json());
        if (!address.is_string() || !address.get<std::string>().starts_with("/"))
            return std::nullopt;
        m.address = address.get<std::string>();
        // Never refuses the row: a bad range falls back to 0..1.
        std::tie(m.in_min, m.in_max) = in_range(d);
    } else {
        const auto channel = strict_int(d.value("channel", Json()), 1, 16);
        if (!channel)
            return std::nullopt;
        const auto number = strict_int(d.value("number", Json()), 0, 127);
        if (!number)
            return std::nullopt;
        m.channel = *channel;
        // A pitchbend row still needs a valid number to get this far, but it is stored as 0, so
        // equal pitch wheel mappings compare equal.
        m.number = *kind == EventKind::pitchbend ? 0 : *number;
    }

    const auto target = validate_target(d.value("target", Json()));
    if (!target)
        return std::nullopt;
    m.target = *target;

    const FiniteOrNone lo = finite_or_none(d.value("min", Json()));
    const FiniteOrNone hi = finite_or_none(d.value("max", Json()));
    // An absent bound is fine and stays empty, whereas a string or a flag refuses the row.
    if (lo.invalid || hi.invalid)
        return std::nullopt;
    m.min = lo.value;
    m.max = hi.value;

    // A missing "invert" is false; a present null is not a flag.
    const auto inv = d.find("invert");
    if (inv != d.end()) {
        if (!inv->is_boolean())
            return std::nullopt;
        m.invert = inv->get<bool>();
    }
    const Json mode_word = d.value("mode", Json());
    if (mode_word.is_null()) {
        // Needs target and kind, so both must be set before the mode is read.
        m.mode = default_mode(m.target, m.kind);
    } else {
        if (!mode_word.is_string())
            return std::nullopt;
        const auto mode = mode_from_name(mode_word.get<std::string>());
        if (!mode)
            return std::nullopt;
        m.mode = *mode;
    }
    const auto allowed = modes_for(m.target);
    // For example, a slot target with "step" is refused, while a number target accepts every known
    // mode.
    if (!allowed.empty() && !contains(allowed, m.mode))
        return std::nullopt;
    // Runs after the check above, so a cycle target with a stored "step" is first accepted and
    // then changed to select, the same mode default_mode gives a pitch wheel.
    if (m.kind == EventKind::pitchbend && m.mode == Mode::step)
        m.mode = Mode::select;

    if (const auto spec = number_spec(m.target); spec && spec->scale == "log") {
        // A logarithmic range needs two positive ends. If either is missing or not positive, both
        // are replaced, so a stored end is not mixed with a default.
        if (!m.min || *m.min <= 0.0 || !m.max || *m.max <= 0.0) {
            m.min = spec->default_lo;
            m.max = spec->default_hi;
        }
    }
    return m;
}

bool finite_number(const MidiEvent &ev) {
    return ev.number_value && std::isfinite(*ev.number_value);
}

double to_unit(const MidiEvent &ev, const Mapping *m) {
    if (ev.kind == EventKind::osc) {
        // Text, empty and non-finite OSC arguments count as position 0.
        if (!finite_number(ev))
            return 0.0;
        double lo = m ? m->in_min : 0.0;
        double hi = m ? m->in_max : 1.0;
        // Mappings can also be built without in_range, so the bounds are checked again before the
        // division.
        if (!usable_range(lo, hi)) {
            lo = 0.0;
            hi = 1.0;
        }
        // A reversed range works without a special case: with bounds 1 and 0, a value of 0.25
        // gives (0.25 - 1) / (0 - 1) = 0.75. Values outside the range are clamped to its ends.
        return std::clamp((*ev.number_value - lo) / (hi - lo), 0.0, 1.0);
    }
    return std::clamp(static_cast<double>(ev.value) / raw_max(ev.kind), 0.0, 1.0);
}

// With invert, unit 0.25 onto 0..10 gives 7.5 instead of 2.5.
double scale(double unit, double lo, double hi, bool invert) {
    const double u = invert ? 1.0 - unit : unit;
    return lo + (hi - lo) * u;
}

double unit_value(const Mapping &m, const MidiEvent &ev) {
    const double u = to_unit(ev, &m);
    return m.invert ? 1.0 - u : u;
}

double number_value(const Mapping &m, const MidiEvent &ev, const std::optional<NumberSpec> &spec) {
    std::optional<double> lo = m.min;
    std::optional<double> hi = m.max;
    const bool log_scale = spec && spec->scale == "log";
    // Repeats the rule of mapping_from_dict for mappings that did not come from a stored row.
    if (log_scale && (!lo || *lo <= 0.0 || !hi || *hi <= 0.0)) {
        lo = spec->default_lo;
        hi = spec->default_hi;
    }
    const double l = lo.value_or(0.0);
    const double h = hi.value_or(1.0);
    const double u = unit_value(m, ev);
    // Equal movements multiply the value by equal factors: from 20 to 20000, the middle position
    // gives 20 * sqrt(1000), about 632, where the linear form would give 10010.
    if (log_scale && l > 0.0 && h > 0.0)
        return l * std::pow(h / l, u);
    return l + (h - l) * u;
}

// Uses to_unit rather than unit_value, so an inverted mapping still presses on the upward
// movement. The caller must pass the previous value in the same unit: raw for cc, 0..1 for OSC.
bool is_press(const MidiEvent &ev, std::optional<double> prev_value, const Mapping *m) {
    switch (ev.kind) {
    case EventKind::osc: {
        if (!ev.number_value)
            return !ev.text;
        if (!finite_number(ev))
            return false;
        const double u = to_unit(ev, m);
        return u >= OSC_PRESS_THRESHOLD && (!prev_value || *prev_value < OSC_PRESS_THRESHOLD);
    }
    case EventKind::note:
        // Each note-on counts, whatever came before, so repeated hits without a release in between
        // all press.
        return ev.value >= 1;
    case EventKind::cc:
        // Only the crossing counts: 63 to 64 is a press, 64 to 100 is not. A first event at 64 or
        // above is a press too.
        return ev.value >= PRESS_THRESHOLD && (!prev_value || *prev_value < PRESS_THRESHOLD);
    default:
        return false;
    }
}

// Needs a known earlier value at or above the threshold for cc and OSC, so a control first seen at
// rest gives no release. An OSC message without a number never releases.
bool is_release(const MidiEvent &ev, std::optional<double> prev_value, const Mapping *m) {
    switch (ev.kind) {
    case EventKind::osc: {
        if (!finite_number(ev))
            return false;
        const double u = to_unit(ev, m);
        return u < OSC_PRESS_THRESHOLD && prev_value && *prev_value >= OSC_PRESS_THRESHOLD;
    }
    case EventKind::note:
        return ev.value == 0;
    case EventKind::cc:
        return ev.value < PRESS_THRESHOLD && prev_value && *prev_value >= PRESS_THRESHOLD;
    default:
        return false;
    }
}

} // namespace brenvik::midi
