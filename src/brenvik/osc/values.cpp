/*
 * Turns a frame of measured values into a flat row of OSC values, and single values into what a
 * route sends. flatten fills its row by position and address_map builds addresses by index in
 * OSC_KEYS, so both must keep one order for a value to meet its address. SPECS holds the value
 * ranges and SPEC_BY_KEY finds them by key; convert uses them to scale a value onto the ends of a
 * route and then gives it the route's type. The tables are only read once built, and the address
 * cache changes under its own lock.
 */
#include "brenvik/osc/values.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

namespace brenvik::osc {

namespace {

bool contains(const auto &list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// One range row; key is what follows "g1_" in the full key. hi must lie above lo, because unit_of
// divides by their difference.
struct GroupRange {
    std::string_view key;
    double lo;
    double hi;
    bool int_like;
};

// The ranges of the catalogued group keys (all but "name" and "band"), in GROUP_KEYS order.
constexpr std::array<GroupRange, 16> GROUP_RANGES{{
    {"on", 0.0, 1.0, true},
    {"m", -60.0, 0.0, false},
    {"s", -60.0, 0.0, false},
    {"i", -60.0, 0.0, false},
    {"lra", 0.0, 30.0, false},
    {"tp", -60.0, 3.0, false},
    {"tpmax", -60.0, 3.0, false},
    {"diff_i", -20.0, 20.0, false},
    {"diff_s", -20.0, 20.0, false},
    {"mbar", 0.0, 1.0, false},
    {"sbar", 0.0, 1.0, false},
    {"pkbar", 0.0, 1.0, false},
    {"pkhold", 0.0, 1.0, false},
    {"pk_l", 0.0, 1.0, false},
    {"pk_r", 0.0, 1.0, false},
    {"tpover", 0.0, 1.0, true},
}};

// Compares the two tables row by row at compile time, so a key moved or renamed in only one of
// them stops the build.
constexpr bool beat_ranges_follow_beat_keys() {
    for (std::size_t i = 0; i < BEAT_KEYS.size(); ++i)
        if (BEAT_RANGES[i].key != BEAT_KEYS[i])
            return false;
    return true;
}
static_assert(beat_ranges_follow_beat_keys());

// Rows are written one after another through k, so SPEC_COUNT must equal 2 + 16 * MAX_GROUPS + the
// beat and MIDI keys. More rows would run past the array, and fewer would leave empty keys that
// SpecMap cannot place.
std::array<ValueSpec, SPEC_COUNT> build_specs() {
    std::array<ValueSpec, SPEC_COUNT> out;
    std::size_t k = 0;
    out[k++] = {"running", "osc_value_running", {}, 0.0, 1.0, true};
    out[k++] = {"target", "osc_value_target", {}, -40.0, 0.0, false};
    // Group 3 with the row "m" gives the key "g3_m", the label "osc_value_group_m" and the range
    // -60 to 0. The empty "name" argument marks the rows into which describe_values puts the
    // group's current name.
    for (int n = 1; n <= MAX_GROUPS; ++n)
        for (const auto &r : GROUP_RANGES)
            out[k++] = {"g" + std::to_string(n) + "_" + std::string(r.key),
                        "osc_value_group_" + std::string(r.key),
                        {{"n", n}, {"name", ""}},
                        r.lo,
                        r.hi,
                        r.int_like};
    for (const auto &r : BEAT_RANGES)
        out[k++] = {std::string(r.key), "osc_value_beat_" + std::string(r.key), {}, r.lo, r.hi,
                    r.int_like};
    // The MIDI rows share one label key; the argument n, counted from 1, tells them apart.
    for (std::size_t i = 0; i < MIDI_KEYS.size(); ++i)
        out[k++] = {std::string(MIDI_KEYS[i]),
                    "osc_value_midi_slot",
                    {{"n", static_cast<int>(i + 1)}},
                    0.0,
                    1.0,
                    false};
    return out;
}

// The alternative is named because a string_view does not convert to std::string by itself. The
// text is copied, so s need not outlive the call.
OscValue text_value(std::string_view s) {
    return OscValue(std::in_place_type<std::string>, s);
}

// Naming the alternative makes a plain 0 a 64-bit integer instead of leaving the choice between
// integer and real open.
OscValue int_value(std::int64_t v) {
    return OscValue(std::in_place_type<std::int64_t>, v);
}

// Python's int() of a real: truncation toward zero, refused where no 64-bit integer results.
std::int64_t trunc_to_int(double x) {
    if (std::isnan(x))
        throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x))
        throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(x);
    // Both bounds are exact doubles: -2^63 still fits and 2^63 does not, hence < on one side and
    // >= on the other. 2.9 gives 2 and -2.9 gives -2.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        throw OverflowError("integer out of 64-bit range: " + float_text(x));
    return static_cast<std::int64_t>(t);
}

bool truthy(const Json &v) {
    switch (v.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return v.get<bool>();
    case Json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return v.get<double>() != 0.0;
    default:
        // Json::empty() is false for any string, so an empty text needs its own test; arrays and
        // objects count as true when they hold something.
        return !v.empty() && !(v.is_string() && v.get_ref<const std::string &>().empty());
    }
}

// One beat entry: 0 when missing or false-like, else the number in the key's kind.
OscValue beat_value(const Json &beat, std::string_view key, bool whole) {
    // Stays null when beat is JSON null or lacks the key, which gives 0. A beat of any other kind
    // than object or null throws, and flatten passes that on.
    const Json *v = nullptr;
    if (beat.is_object()) {
        const auto it = beat.find(key);
        if (it != beat.end())
            v = &*it;
    } else if (!beat.is_null()) {
        throw ValueError("beat values are not an object");
    }
    if (v == nullptr || !truthy(*v))
        return whole ? int_value(0) : OscValue(0.0);
    // false has already left as 0 above, so a boolean here is true.
    if (v->is_boolean())
        return whole ? int_value(1) : OscValue(1.0);
    // is_number_integer also holds for unsigned numbers; they are left to the next branch, which
    // can refuse a whole value above INT64_MAX.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return whole ? int_value(v->get<std::int64_t>())
                     : OscValue(f(static_cast<double>(v->get<std::int64_t>())));
    if (v->is_number_unsigned()) {
        const std::uint64_t u = v->get<std::uint64_t>();
        if (!whole)
            return f(static_cast<double>(u));
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            throw OverflowError("integer out of 64-bit range: " + std::to_string(u));
        return int_value(static_cast<std::int64_t>(u));
    }
    if (v->is_number_float())
        return whole ? int_value(trunc_to_int(v->get<double>())) : OscValue(f(v->get<double>()));
    // An empty text has already become 0 through truthy. One that does not parse in the key's kind
    // falls through to the throw at the end.
    if (v->is_string()) {
        const std::string &s = v->get_ref<const std::string &>();
        if (whole) {
            if (const auto n = parse_int_text(s))
                return int_value(*n);
        } else if (const auto x = parse_float_text(s)) {
            return f(*x);
        }
    }
    throw ValueError("beat value " + std::string(key) + " is not a number: " + debug_text(*v));
}

double number_of(const OscValue &v) {
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    if (const auto *x = std::get_if<double>(&v))
        return *x;
    throw ValueError("route value is not a number");
}

} // namespace

// The map is built once, on the first call. As a local static it is also ready for the constructor
// of SPEC_BY_KEY, which asks for indices during start-up.
std::optional<std::size_t> osc_key_index(std::string_view key) {
    static const std::unordered_map<std::string_view, std::size_t> index = [] {
        std::unordered_map<std::string_view, std::size_t> m;
        for (std::size_t i = 0; i < OSC_KEYS.size(); ++i)
            m.emplace(OSC_KEYS[i], i);
        return m;
    }();
    const auto it = index.find(key);
    if (it == index.end())
        return std::nullopt;
    return it->second;
}

bool is_trigger_only(std::string_view type) {
    return contains(TRIGGER_ONLY_TYPES, type);
}

// What flatten puts in for a group the frame does not have. Levels and differences get SILENT_DB,
// the same as group_fields gives for a reading that is not finite; bars and "lra" get 0.
const std::array<OscValue, GROUP_KEYS.size()> UNUSED_GROUP = [] {
    std::array<OscValue, GROUP_KEYS.size()> out;
    for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k) {
        const std::string_view key = GROUP_KEYS[k];
        if (key == "on" || key == "tpover")
            out[k] = int_value(0);
        else if (key == "name" || key == "band")
            out[k] = text_value("");
        else if (key == "lra" || contains(BAR_KEYS, key))
            out[k] = 0.0;
        else
            out[k] = SILENT_DB;
    }
    return out;
}();

// Must stay above SPEC_BY_KEY: objects of one source file are initialised in the order of their
// definitions, and the constructor of SpecMap reads SPECS.
const std::array<ValueSpec, SPEC_COUNT> SPECS = build_specs();

SpecMap::SpecMap() {
    // -1 marks a key without a range, since 0 is a valid row.
    _spec_of.fill(-1);
    // Each spec key must occur in OSC_KEYS, because the index found is used directly.
    for (std::size_t i = 0; i < SPECS.size(); ++i)
        _spec_of[*osc_key_index(SPECS[i].key)] = static_cast<int>(i);
}

// nullptr covers both a key outside OSC_KEYS and one that has no range, such as "g1_name".
const ValueSpec *SpecMap::find(std::string_view key) const {
    const auto i = osc_key_index(key);
    if (!i || _spec_of[*i] < 0)
        return nullptr;
    return &SPECS[static_cast<std::size_t>(_spec_of[*i])];
}

const ValueSpec &SpecMap::at(std::string_view key) const {
    const ValueSpec *spec = find(key);
    if (spec == nullptr)
        throw KeyError(std::string(key));
    return *spec;
}

const SpecMap SPEC_BY_KEY;

// Reads the number between "g" and the first "_": "g12_m" gives 12, "g_m" and "gx_m" give nothing.
// The number is not compared with MAX_GROUPS, so a caller that indexes with it must do that.
std::optional<int> group_of(std::string_view key) {
    if (key.empty() || key[0] != 'g')
        return std::nullopt;
    const std::size_t us = key.find('_');
    if (us == std::string_view::npos || us < 2)
        return std::nullopt;
    const std::string_view digits = key.substr(1, us - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Too many digits for an int, as in "g99999999999_m", end here as no group key.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

// Five keys stand before the groups and 8 groups have 18 keys each, so the groups take the indices
// 5 to 148. flatten writes its values in the same layout.
static_assert(GROUP_OF[5] == 1 && GROUP_OF[4] == 0 && GROUP_OF[5 + 8 * 18 - 1] == 8 &&
              GROUP_OF[5 + 8 * 18] == 0);

// Only the first "_" of a group key splits it: "g3_pk_l" under "/quorvel" becomes
// "/quorvel/g3/pk_l". The prefix must not end in "/", or the address would hold "//"; check_prefix
// removes it.
std::string osc_address(std::string_view prefix, std::string_view key) {
    std::string out(prefix);
    if (contains(MIDI_KEYS, key)) {
        out += "/midi/";
        out += key.substr(5);
    } else if (contains(BEAT_KEYS, key)) {
        out += "/beat/";
        out += key;
    } else if (group_of(key)) {
        const std::size_t us = key.find('_');
        out += '/';
        out += key.substr(0, us);
        out += '/';
        out += key.substr(us + 1);
    } else {
        out += '/';
        out += key;
    }
    return out;
}

// Entry i belongs to OSC_KEYS[i]. The map is shared and never changed after it is built, and one
// dropped from the cache lives on until its last holder lets go.
std::shared_ptr<const AddressMap> address_map(std::string_view prefix) {
    static constexpr std::size_t CAPACITY = 64;
    static std::mutex lock;
    // Most recently used first; at most 64 entries, so a linear search is cheap.
    static std::list<std::pair<std::string, std::shared_ptr<const AddressMap>>> cache;
    std::lock_guard guard(lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == prefix) {
            // splice relinks the node without copying it, so front() is then the entry just found.
            cache.splice(cache.begin(), cache, it);
            return cache.front().second;
        }
    }
    auto map = std::make_shared<AddressMap>();
    for (std::size_t i = 0; i < OSC_KEYS.size(); ++i)
        (*map)[i] = osc_address(prefix, OSC_KEYS[i]);
    cache.emplace_front(std::string(prefix), map);
    // The new entry went in at the front, so the one dropped at the back is the one unused for
    // longest.
    if (cache.size() > CAPACITY)
        cache.pop_back();
    return map;
}

Json describe_values(const Settings &settings) {
    Json out = Json::array();
    for (const auto &spec : SPECS) {
        Json args = Json::object();
        for (const auto &[name, value] : spec.label_args)
            args[name] = value;
        // Only group rows carry "name". Their n runs from 1 to MAX_GROUPS and group 1 is read at
        // index 0, so settings.groups must hold at least MAX_GROUPS entries.
        if (args.contains("name")) {
            const int n = args["n"].get<int>();
            args["name"] = settings.groups[static_cast<std::size_t>(n - 1)].name;
        }
        Json d = Json::object();
        d["key"] = spec.key;
        d["label_key"] = spec.label_key;
        d["label_args"] = std::move(args);
        d["range"] = Json::array({spec.lo, spec.hi});
        d["int_like"] = spec.int_like;
        out.push_back(std::move(d));
    }
    return out;
}

double finite(double v, double dflt) {
    return std::isfinite(v) ? v : dflt;
}

// Adding 0.0 turns -0.0 into 0.0 and leaves other numbers as they are.
double f(double v) {
    return v + 0.0;
}

// The writes follow the order of GROUP_KEYS, with the six bars at 10 to 15; the static_assert
// below fixes the places around them. A new field needs its key at the same position.
std::array<OscValue, GROUP_KEYS.size()> group_fields(const GroupValues &g, double target) {
    const bool i_ok = std::isfinite(g.i);
    const bool s_ok = std::isfinite(g.s);
    std::array<OscValue, GROUP_KEYS.size()> out;
    std::size_t k = 0;
    out[k++] = int_value(1);
    out[k++] = text_value(g.name);
    out[k++] = f(finite(g.m, SILENT_DB));
    out[k++] = f(finite(g.s, SILENT_DB));
    out[k++] = f(finite(g.i, SILENT_DB));
    out[k++] = f(finite(g.lra, 0.0));
    out[k++] = f(finite(g.tp, SILENT_DB));
    out[k++] = f(finite(g.tpmax, SILENT_DB));
    // i = -20 against a target of -23 gives 3. Without a finite reading the result is SILENT_DB
    // itself, with no target taken off.
    out[k++] = i_ok ? f(g.i - target) : SILENT_DB;
    out[k++] = s_ok ? f(g.s - target) : SILENT_DB;
    for (const double bar : g.bars)
        out[k++] = f(bar);
    out[k++] = int_value(g.tpover ? 1 : 0);
    out[k++] = text_value(g.band);
    return out;
}

static_assert(GROUP_KEYS[8] == "diff_i" && GROUP_KEYS[10] == BAR_KEYS[0] &&
              GROUP_KEYS[16] == "tpover" && GROUP_KEYS[17] == "band");

// k passes the five single values, the groups, the beat keys and the MIDI keys. The group part has
// the same length for any frame: missing groups are filled from UNUSED_GROUP and those past
// MAX_GROUPS are ignored, so the later keys keep their index.
FlatMap flatten(const FrameValues &fv, double target, std::string_view now_text) {
    FlatMap out;
    std::size_t k = 0;
    out[k++] = text_value(now_text);
    out[k++] = text_value(fv.status);
    out[k++] = int_value(fv.running ? 1 : 0);
    out[k++] = text_value(fmt_elapsed(fv.elapsed));
    out[k++] = target;
    for (std::size_t n = 0; n < static_cast<std::size_t>(MAX_GROUPS); ++n) {
        if (n < fv.groups.size()) {
            for (auto &v : group_fields(fv.groups[n], target))
                out[k++] = std::move(v);
        } else {
            for (const auto &v : UNUSED_GROUP)
                out[k++] = v;
        }
    }
    for (const auto key : BEAT_KEYS)
        out[k++] = beat_value(fv.beat, key, contains(BEAT_INT_KEYS, key));
    for (std::size_t i = 0; i < MIDI_KEYS.size(); ++i)
        out[k++] = i < fv.midi.size() ? f(fv.midi[i]) : 0.0;
    return out;
}

std::vector<std::pair<std::string, OscValue>> offline_messages(std::string_view prefix,
                                                               long long groups) {
    // A negative or too large count is pulled into 0 to MAX_GROUPS before it enters the size
    // below.
    const long long g = std::clamp<long long>(groups, 0, MAX_GROUPS);
    std::vector<std::pair<std::string, OscValue>> out;
    // Ten per group are six bars, "tpover" and three levels, so two groups reserve 43 places. This
    // is capacity only; the messages added below decide the length.
    out.reserve(static_cast<std::size_t>(23 + 10 * g));
    const auto add = [&](std::string_view key, OscValue v) {
        out.emplace_back(osc_address(prefix, key), std::move(v));
    };
    add("status", text_value("offline"));
    add("running", int_value(0));
    add("elapsed", text_value(""));
    for (long long n = 1; n <= g; ++n) {
        const std::string head = "g" + std::to_string(n) + "_";
        for (const auto bar : BAR_KEYS)
            add(head + std::string(bar), 0.0);
        add(head + "tpover", int_value(0));
        for (const char *level : {"m", "s", "tp"})
            add(head + level, SILENT_DB);
    }
    for (const char *key : {"beat", "beat_hit", "beat_square", "downbeat"})
        add(key, contains(BEAT_INT_KEYS, key) ? int_value(0) : OscValue(0.0));
    for (const auto key : MIDI_KEYS)
        add(key, 0.0);
    return out;
}

// The place of value within the range as 0 to 1: -15 in the range -60 to 0 gives 45 / 60 = 0.75,
// and values outside stop at the ends. NaN and infinity count as SILENT_DB.
double unit_of(const ValueSpec &spec, double value) {
    const double v = finite(value, SILENT_DB);
    const double u = (v - spec.lo) / (spec.hi - spec.lo);
    return std::min(1.0, std::max(0.0, u));
}

OscValue typed(const Route &route, double out) {
    if (route.type == "int") {
        if (std::isnan(out))
            throw ValueError("cannot convert float NaN to integer");
        // Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
        const double r = std::floor(out + 0.5);
        // Tested before the clamp, which would turn infinity into an int32 end without an error.
        if (std::isinf(r))
            throw OverflowError("cannot convert float infinity to integer");
        return int_value(static_cast<std::int64_t>(std::clamp<double>(r, INT32_MIN, INT32_MAX)));
    }
    if (route.type == "str_number") {
        std::string s = fixed_text(out, 2);
        // A small negative such as -0.004 rounds to "-0.00"; dropping the first character sends
        // "0.00".
        if (s == "-0.00")
            s.erase(0, 1);
        return OscValue(std::move(s));
    }
    return f(out);
}

OscValue convert(const Route &route, const OscValue &value) {
    return convert(route, nullptr, value);
}

// A null spec is looked up by the route's key, and an unknown key throws KeyError. "none" and
// "str_text" return before value is read, so they also accept a text value, on which number_of
// throws.
OscValue convert(const Route &route, const ValueSpec *spec, const OscValue &value) {
    if (route.type == "none")
        return {};
    if (route.type == "str_text")
        return text_value(route.text);
    const double u = unit_of(spec ? *spec : SPEC_BY_KEY.at(route.key), number_of(value));
    // -30 in the range -60 to 0 gives u = 0.5; with ends 0 and 127 that is 63.5, which an "int"
    // route sends as 64. An out_min above out_max turns the direction round.
    const double out = route.out_min + (route.out_max - route.out_min) * u;
    return typed(route, out);
}

// Gives an end of the route the same typing as convert, so a value at the end of its range and the
// edge come out alike.
OscValue edge_value(const Route &route, bool high) {
    if (route.type == "none")
        return {};
    if (route.type == "str_text")
        return text_value(route.text);
    return typed(route, high ? route.out_max : route.out_min);
}

// Two reals are the same within FLOAT_EPS, and NaN is never the same as anything, itself included.
// Otherwise kind and value must both match: the integer 1 and the real 1.0 differ.
bool same(const OscValue &a, const OscValue &b) {
    const auto *x = std::get_if<double>(&a);
    const auto *y = std::get_if<double>(&b);
    if (x != nullptr && y != nullptr)
        return std::fabs(*x - *y) < FLOAT_EPS;
    return a == b;
}

} // namespace brenvik::osc
