#pragma once
// What can be sent over OSC: the value keys and their order, their addresses under a prefix, the
// catalogue of numeric values with labels and ranges, the flat value map built from a frame, the
// offline messages, and route conversion. Tables are built once at load and never change; every
// function is pure except address_map, whose cache is shared by all threads.
#include "brenvik/base/json.h"
#include "brenvik/model/config.h"
#include "brenvik/model/payload.h"
#include "brenvik/osc/store.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik::osc {

// The payload's KEYS without "seq": every key OSC can send, in send and refresh order.
inline constexpr std::size_t OSC_KEY_COUNT = KEYS.size() - 1;
inline constexpr std::array<std::string_view, OSC_KEY_COUNT> OSC_KEYS = [] {
    std::array<std::string_view, OSC_KEY_COUNT> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = KEYS[i + 1];
    return keys;
}();
static_assert(OSC_KEY_COUNT == 180 && OSC_KEYS.front() == "time" && OSC_KEYS.back() == "midi_s16");

// Where OSC_KEYS holds key, or nullopt.
std::optional<std::size_t> osc_key_index(std::string_view key);

// Level in dB that stands for silence or a missing level.
inline constexpr double SILENT_DB = -120.0;
// Below this difference two reals count as the same value.
inline constexpr double FLOAT_EPS = 1e-06;

inline constexpr std::array<std::string_view, 5> TYPES{"float", "int", "str_number", "str_text",
                                                       "none"};
inline constexpr std::array<std::string_view, 3> SENDS{"change", "always", "trigger"};
inline constexpr std::array<std::string_view, 2> TRIGGERS{"pulse", "high"};
// Output types allowed only with the send mode "trigger".
inline constexpr std::array<std::string_view, 2> TRIGGER_ONLY_TYPES{"str_text", "none"};
// The "int" output range is that of INT32_MIN and INT32_MAX of <cstdint> (-2147483648 and
// 2147483647); those standard macros are the names used here.

bool is_trigger_only(std::string_view type);

// One value of the flat map or of a route's output: none (a route of type "none"), a whole number,
// a real or a text. The kind is part of the value: 1 and 1.0 differ.
using OscValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// The values of a group slot that is not active, in GROUP_KEYS order.
extern const std::array<OscValue, GROUP_KEYS.size()> UNUSED_GROUP;

// One numeric value of the catalogue.
struct ValueSpec {
    std::string key;
    std::string label_key; // the page holds the label texts
    // ("n", group or slot number) and, for group values, ("name", "") in the catalogue.
    std::vector<std::pair<std::string, Json>> label_args;
    double lo = 0.0; // normal range, lo < hi
    double hi = 1.0;
    bool int_like = false; // flags and counts

    bool operator==(const ValueSpec &) const = default;
};

struct BeatRange {
    std::string_view key;
    double lo;
    double hi;
    bool int_like;
};
inline constexpr std::array<BeatRange, BEAT_KEYS.size()> BEAT_RANGES{{
    {"bpm", 30.0, 300.0, false},
    {"beats_per_bar", 2.0, 6.0, true},
    {"beat", 0.0, 1.0, true},
    {"beat_phase", 0.0, 1.0, false},
    {"beat_tri", 0.0, 1.0, false},
    {"beat_sine", 0.0, 1.0, false},
    {"beat_hit", 0.0, 1.0, false},
    {"beat_square", 0.0, 1.0, true},
    {"beat_count", 1.0, 6.0, true},
    {"downbeat", 0.0, 1.0, true},
    {"bar_phase", 0.0, 1.0, false},
    {"half_phase", 0.0, 1.0, false},
    {"double_phase", 0.0, 1.0, false},
    {"bpm_detected", 30.0, 300.0, false},
    {"bpm_confidence", 0.0, 1.0, false},
}};

// running, target, 16 values for each of the 8 groups, the beat values, the 16 slots.
inline constexpr std::size_t SPEC_COUNT = 2 + MAX_GROUPS * 16 + BEAT_KEYS.size() + MIDI_KEYS.size();
extern const std::array<ValueSpec, SPEC_COUNT> SPECS;

// Key -> ValueSpec for every member of SPECS; iteration follows SPECS.
class SpecMap {
public:
    SpecMap();
    // nullptr when key has no spec (the text keys and anything outside OSC_KEYS).
    const ValueSpec *find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Throws KeyError with the key.
    const ValueSpec &at(std::string_view key) const;
    std::size_t size() const { return SPECS.size(); }
    auto begin() const { return SPECS.begin(); }
    auto end() const { return SPECS.end(); }

private:
    std::array<int, OSC_KEY_COUNT> _spec_of{}; // index into SPECS per OSC key, -1 for none
};
extern const SpecMap SPEC_BY_KEY;

// The group number of "g" + digits + "_" + rest; nullopt for any other text (and for a number too
// large for an int).
std::optional<int> group_of(std::string_view key);

// GROUP_OF[i] is the group of OSC_KEYS[i], 0 for the keys of no group.
inline constexpr std::array<int, OSC_KEY_COUNT> GROUP_OF = [] {
    std::array<int, OSC_KEY_COUNT> out{};
    for (std::size_t i = 0; i < OSC_KEYS.size(); ++i) {
        const std::string_view k = OSC_KEYS[i];
        if (k.size() > 3 && k[0] == 'g' && k[1] >= '1' && k[1] <= '9' && k[2] == '_')
            out[i] = k[1] - '0';
    }
    return out;
}();

// The OSC address of key under prefix (stored form: leading "/", no trailing "/"): slots go to
// prefix/midi/sN, beat values to prefix/beat/key, group keys to prefix/gN/rest, anything else to
// prefix/key.
std::string osc_address(std::string_view prefix, std::string_view key);

// The 180 addresses of OSC_KEYS under prefix, in OSC_KEYS order.
using AddressMap = std::array<std::string, OSC_KEY_COUNT>;
// Cached for the 64 most recently used prefixes. The mapping handed out never changes and stays
// valid while held, also after the cache has dropped it. Any thread.
std::shared_ptr<const AddressMap> address_map(std::string_view prefix);

// One description per member of SPECS, group values named after settings.groups: objects with
// "key", "label_key", "label_args", "range" and "int_like".
Json describe_values(const Settings &settings);

// ---- Flattening ----

// The flat OSC value map: one value per key of OSC_KEYS, at the key's index.
using FlatMap = std::array<OscValue, OSC_KEY_COUNT>;

// v when finite, else dflt.
double finite(double v, double dflt);
// v + 0.0: a negative zero becomes 0.0; infinities and NaN pass.
double f(double v);
// The 18 values of a group present in the frame, in GROUP_KEYS order; target in LUFS.
std::array<OscValue, GROUP_KEYS.size()> group_fields(const GroupValues &g, double target);

// The flat map of one frame. Levels as numbers (SILENT_DB for silence), flags and beat counts as
// whole numbers, texts as texts; groups beyond the frame's take UNUSED_GROUP, groups beyond the
// eighth are ignored. A beat value of BEAT_INT_KEYS that is no whole number throws ValueError
// (NaN or a text that is no integer) or OverflowError (an infinity, or beyond 64 bits); another
// beat value that is no number throws ValueError.
FlatMap flatten(const FrameValues &fv, double target, std::string_view now_text);

// The (address, value) pairs sent to a send-all destination when the output stops: 23 plus 10 per
// group, groups clamped to 0..MAX_GROUPS.
std::vector<std::pair<std::string, OscValue>> offline_messages(std::string_view prefix,
                                                               long long groups);

// ---- Route conversion ----

// value normalised over spec's range and clamped to 0..1; a value that is not finite gives 0.
double unit_of(const ValueSpec &spec, double value);
// out typed after route.type: "int" rounds half up and clamps to the int32 range ("int" throws
// ValueError for NaN and OverflowError for an infinity), "str_number" is the text with two
// decimals ("-0.00" written "0.00"), anything else a real with negative zero made 0.0.
OscValue typed(const Route &route, double out);
// The value a route sends for a flat map entry (an integer or a real): none for "none", the text
// for "str_text", otherwise the value scaled into out_min..out_max and typed. Throws KeyError for
// a key without spec and ValueError for a value that is no number.
OscValue convert(const Route &route, const OscValue &value);
// The same with route.key's catalogue entry already found (nullptr: looked up here).
OscValue convert(const Route &route, const ValueSpec *spec, const OscValue &value);
// What a trigger route sends at a rising edge (high) or at the end of a pulse.
OscValue edge_value(const Route &route, bool high);
// True when b would not count as a change from a: reals closer than FLOAT_EPS (NaN never the
// same), other kinds equal in kind and value.
bool same(const OscValue &a, const OscValue &b);

} // namespace brenvik::osc
