/*
 * Turns the values of one frame into the outgoing payload, either as a Json tree or directly as
 * JSON text, and each of these flat or nested by group, beat and slot. The key tables steer
 * everything: KEYS holds the common keys and then one block of GROUP_KEYS length per group, and
 * the group code pairs keys with values by position. The append_* helpers build the tree and the
 * write_* helpers write the text for the same fields, so a change to a field, its order or its
 * rounding has to be made in both. Groups beyond those supplied still appear, filled with neutral
 * values.
 */
#include "brenvik/model/payload.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/bpm/clock.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brenvik {

namespace {

// Keys are unique by construction, so members are appended without the map's duplicate search
// (which would make a 181-key build quadratic).
void append(Json &obj, std::string_view key, Json value) {
    // The cast reaches the plain sequence under the ordered map, whose emplace_back does not look
    // for an equal key. Passing a key that obj already has would leave two members of that name.
    auto &members = static_cast<Json::object_t::Container &>(obj.get_ref<Json::object_t &>());
    members.emplace_back(std::string(key), std::move(value));
}

constexpr bool contains(const auto &list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

std::string diff_text(double value, double target) {
    // A level that is not finite has no distance to the target, so the field stays empty instead
    // of showing the inf_text that fmt_level uses. A value of -21.5 against a target of -23 gives
    // "+1.5".
    if (!std::isfinite(value))
        return "";
    return fmt_signed(value - target);
}

// The beat clock's values lead the payload's beat keys, in the same order.
constexpr bool clock_keys_lead_beat_keys() {
    for (std::size_t i = 0; i < bpm::BEAT_CLOCK_KEYS.size(); ++i)
        if (bpm::BEAT_CLOCK_KEYS[i] != BEAT_KEYS[i])
            return false;
    return true;
}
// Reordering either table alone stops the build here, before values could land under the wrong
// beat keys.
static_assert(clock_keys_lead_beat_keys());

static_assert(GROUP_KEYS[2] == "m" && GROUP_KEYS[10] == BAR_KEYS[0] &&
              GROUP_KEYS[15] == BAR_KEYS[5] && GROUP_KEYS[16] == "tpover");

// The 18 group fields, appended in GROUP_KEYS order under the group's full keys.
void append_group_fields(Json &out, const std::string_view *keys, const GroupValues &g,
                         double target, std::string_view inf_text) {
    // k is the only link between a value and its key, so these lines must follow GROUP_KEYS
    // exactly. The six bars take positions 10 to 15, which puts tpover at 16 and band at 17; a bar
    // more or less would shift both. The assertion above pins some of these positions.
    std::size_t k = 0;
    append(out, keys[k++], 1);
    append(out, keys[k++], g.name);
    append(out, keys[k++], fmt_level(g.m, inf_text));
    append(out, keys[k++], fmt_level(g.s, inf_text));
    append(out, keys[k++], fmt_level(g.i, inf_text));
    append(out, keys[k++], fixed_text(g.lra, 1));
    append(out, keys[k++], fmt_level(g.tp, inf_text));
    append(out, keys[k++], fmt_level(g.tpmax, inf_text));
    append(out, keys[k++], diff_text(g.i, target));
    append(out, keys[k++], diff_text(g.s, target));
    for (const double bar : g.bars)
        append(out, keys[k++], bar);
    append(out, keys[k++], g.tpover ? 1 : 0);
    append(out, keys[k++], g.band);
}

void append_unused_group_fields(Json &out, const std::string_view *keys) {
    for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k) {
        // Chosen by key name, not position, so that each field has the same JSON type as in an
        // active group: integer, real or text.
        const std::string_view key = GROUP_KEYS[k];
        if (key == "on" || key == "tpover")
            append(out, keys[k], 0);
        else if (contains(BAR_KEYS, key))
            append(out, keys[k], 0.0);
        else
            append(out, keys[k], "");
    }
}

// The entry as a number; 0 when absent, null, false or not a number at all.
double beat_number(const Json &b, std::string_view key) {
    if (!b.is_object())
        return 0.0;
    const auto it = b.find(key);
    if (it == b.end())
        return 0.0;
    // A JSON boolean is not a number to is_number, so without this branch true would come out as 0
    // instead of 1.
    if (it->is_boolean())
        return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number())
        return it->get<double>();
    return 0.0;
}

long long truncate_to_int(double x) {
    // Never convert a value a long long cannot hold.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
        return 0;
    return static_cast<long long>(std::trunc(x));
}

void append_beat_fields(Json &out, const Json &b) {
    for (const auto key : BEAT_KEYS) {
        const double x = beat_number(b, key);
        const int decimals = beat_decimals(key);
        if (decimals < 0)
            append(out, key, truncate_to_int(x));
        else
            append(out, key, round_to(x, decimals));
    }
}

void append_midi_fields(Json &out, const std::vector<double> &values) {
    // The key list sets the length: missing slots become 0.0 and values beyond the last key are
    // ignored.
    for (std::size_t i = 0; i < MIDI_KEYS.size(); ++i)
        append(out, MIDI_KEYS[i], i < values.size() ? round_to(values[i], 3) : 0.0);
}

// n (1..8) and the group key when key is "g" + n + "_" + a group key, else n = 0.
std::pair<int, std::string_view> split_group_key(std::string_view key) {
    // Four characters are the three of the prefix plus at least one of the group key. "g3_tp"
    // gives 3 and "tp"; "g9_tp" gives 0. The caller uses n - 1 as an index into MAX_GROUPS
    // entries, so the digit range must not exceed that.
    if (key.size() < 4 || key[0] != 'g' || key[1] < '1' || key[1] > '8' || key[2] != '_')
        return {0, {}};
    const std::string_view k = key.substr(3);
    if (!contains(GROUP_KEYS, k))
        return {0, {}};
    return {key[1] - '0', k};
}

void check_group_count(const FrameValues &v) {
    // The builders call this before they produce output, so a caller's text buffer is untouched
    // when it throws.
    if (v.groups.size() > static_cast<std::size_t>(MAX_GROUPS))
        throw ValueError("系統は最大 " + std::to_string(MAX_GROUPS) +
                         " です: " + std::to_string(v.groups.size()));
}

// beat_decimals of each key of BEAT_KEYS, in order.
constexpr std::array<int, BEAT_KEYS.size()> BEAT_DECIMALS = [] {
    std::array<int, BEAT_KEYS.size()> out{};
    for (std::size_t i = 0; i < BEAT_KEYS.size(); ++i) {
        out[i] = 4;
        for (const auto k : BEAT_INT_KEYS)
            if (k == BEAT_KEYS[i])
                out[i] = -1;
        // This runs after the whole-number test and so overrides it, whereas beat_decimals asks
        // for whole numbers first. The two agree as long as no key stands in both lists.
        for (const auto &r : BEAT_ROUND)
            if (r.key == BEAT_KEYS[i])
                out[i] = r.decimals;
    }
    return out;
}();

// Pieces of one-line JSON text, as dump_json writes the values build_payload makes.
struct TextWriter {
    // Both members are references: the buffer and the style must outlive the writer.
    std::string &out;
    const JsonStyle &style;

    void key(std::string_view k) {
        out.push_back('"');
        out.append(k); // every key is plain ASCII
        out.push_back('"');
        out.append(style.key);
    }
    void integer(long long x) {
        // The longest long long takes 20 characters with its sign, so the conversion cannot run
        // out of room. to_chars writes no terminator; r.ptr marks the end.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, x);
        out.append(buf, r.ptr);
    }
    void real(double x) { append_json_real(out, x, style.non_finite); }
    void text(std::string_view s) { append_json_quote(out, s); }
    void next() { out.append(style.item); }
};

// The 18 group fields under keys (GROUP_KEYS order), the first without a separator before it.
void write_group(TextWriter &w, const std::string_view *keys, const GroupValues &g, double target,
                 std::string_view inf_text) {
    std::size_t k = 0;
    // Starts the next field: k serves both as the position in keys and as the test for the first
    // field, which gets no separator. Each call must be followed by exactly one value, in
    // GROUP_KEYS order.
    const auto field = [&] {
        if (k)
            w.next();
        w.key(keys[k++]);
    };
    field();
    w.integer(1);
    field();
    w.text(g.name);
    for (const double x : {g.m, g.s, g.i}) {
        field();
        w.text(fmt_level(x, inf_text));
    }
    field();
    w.text(fixed_text(g.lra, 1));
    field();
    w.text(fmt_level(g.tp, inf_text));
    field();
    w.text(fmt_level(g.tpmax, inf_text));
    field();
    w.text(diff_text(g.i, target));
    field();
    w.text(diff_text(g.s, target));
    for (const double bar : g.bars) {
        field();
        w.real(bar);
    }
    field();
    w.integer(g.tpover ? 1 : 0);
    field();
    w.text(g.band);
}

// The value text of each field of a group that is not active, in GROUP_KEYS order: the values
// append_unused_group_fields puts there.
constexpr std::array<std::string_view, GROUP_KEYS.size()> UNUSED_GROUP_TEXT = [] {
    std::array<std::string_view, GROUP_KEYS.size()> out{};
    for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k) {
        const std::string_view key = GROUP_KEYS[k];
        // These are finished pieces of JSON, the empty text with its quotes included, because
        // write_unused_group copies them into the output as they are.
        out[k] = key == "on" || key == "tpover" ? "0" : contains(BAR_KEYS, key) ? "0.0" : "\"\"";
    }
    return out;
}();

void write_unused_group(TextWriter &w, const std::string_view *keys) {
    for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k) {
        if (k)
            w.next();
        w.key(keys[k]);
        w.out.append(UNUSED_GROUP_TEXT[k]);
    }
}

void write_common(TextWriter &w, const FrameValues &v, double target, long long seq,
                  std::string_view now_text) {
    // The common fields are spelled out here and again in build_payload. A new one has to go into
    // both and into COMMON_KEYS, whose size tells where the first group's keys begin in KEYS. No
    // separator follows the last field; the caller adds it.
    w.key("seq");
    w.integer(seq);
    w.next();
    w.key("time");
    w.text(now_text);
    w.next();
    w.key("status");
    w.text(v.status);
    w.next();
    w.key("running");
    w.integer(v.running ? 1 : 0);
    w.next();
    w.key("elapsed");
    w.text(fmt_elapsed(v.elapsed));
    w.next();
    w.key("target");
    w.real(target);
}

// The beat and slot fields under keys of BEAT_KEYS and under midi_keys, each list without a
// separator before its first field.
void write_beat(TextWriter &w, const BeatNumbers &beat) {
    for (std::size_t i = 0; i < BEAT_KEYS.size(); ++i) {
        const std::string_view key = BEAT_KEYS[i];
        if (i)
            w.next();
        w.key(key);
        const double x = beat[i];
        // Read by position from the table made at compile time, which spares a search through the
        // key lists for each field of each frame.
        const int decimals = BEAT_DECIMALS[i];
        if (decimals < 0)
            w.integer(truncate_to_int(x));
        else
            w.real(round_to(x, decimals));
    }
}

void write_midi(TextWriter &w, const FrameValues &v, std::size_t key_offset) {
    for (std::size_t i = 0; i < MIDI_KEYS.size(); ++i) {
        if (i)
            w.next();
        // An offset of 0 keeps the full key for the flat form; 5 drops the prefix for the nested
        // one, the same cut that to_nested makes.
        w.key(MIDI_KEYS[i].substr(key_offset));
        w.real(i < v.midi.size() ? round_to(v.midi[i], 3) : 0.0);
    }
}

} // namespace

bool is_string_key(std::string_view key) {
    return contains(STRING_KEYS, key);
}

int beat_decimals(std::string_view key) {
    // -1 marks a whole number, which the writers truncate instead of rounding; a key in neither
    // list gets 4 decimals.
    if (contains(BEAT_INT_KEYS, key))
        return -1;
    for (const auto &r : BEAT_ROUND)
        if (r.key == key)
            return r.decimals;
    return 4;
}

std::string fmt_signed(double value) {
    // The one-decimal text of the exact value is the text of the rounded value; only a negative
    // zero needs mending.
    std::string out = fixed_text(value, 1);
    // -0.04 becomes "-0.0", loses its minus here and gets a plus below, so it reads "+0.0". Zero
    // thus has a single spelling.
    if (out == "-0.0")
        out.erase(0, 1);
    if (out.front() != '-')
        out.insert(out.begin(), '+');
    return out;
}

std::string fmt_level(double value_db, std::string_view inf_text) {
    // NaN takes this way too, not just the infinities.
    if (!std::isfinite(value_db))
        return std::string(inf_text);
    return fmt_signed(value_db);
}

std::string fmt_elapsed(double seconds) {
    long long s = 0;
    // Written so that NaN, negative values and anything below one second leave s at 0, and huge
    // values are capped before the conversion. 3725.9 becomes 3725 and then "01:02:05"; hours have
    // no upper limit of two digits.
    if (seconds >= 1.0)
        s = seconds < 9.2e18 ? static_cast<long long>(seconds)
                             : std::numeric_limits<long long>::max();
    // "%02lld:%02lld:%02lld" written by hand: this runs for every frame.
    char buf[32];
    const long long hours = s / 3600;
    char *p = buf;
    if (hours < 10)
        *p++ = '0';
    p = std::to_chars(p, buf + sizeof buf, hours).ptr;
    for (const long long part : {(s % 3600) / 60, s % 60}) {
        *p++ = ':';
        *p++ = static_cast<char>('0' + part / 10);
        *p++ = static_cast<char>('0' + part % 10);
    }
    return std::string(buf, p);
}

Json build_payload(const FrameValues &v, double target, std::string_view inf_text, long long seq,
                   std::string_view now_text) {
    check_group_count(v);
    Json out = Json::object();
    out.get_ref<Json::object_t &>().reserve(KEYS.size());
    append(out, "seq", seq);
    append(out, "time", std::string(now_text));
    append(out, "status", v.status);
    append(out, "running", v.running ? 1 : 0);
    append(out, "elapsed", fmt_elapsed(v.elapsed));
    append(out, "target", target);
    for (int n = 1; n <= MAX_GROUPS; ++n) {
        const std::size_t idx = static_cast<std::size_t>(n - 1);
        // Points at this group's first full key. With 18 keys to a group, the third group starts
        // 36 entries after the common keys.
        const std::string_view *keys = &KEYS[COMMON_KEYS.size() + idx * GROUP_KEYS.size()];
        if (idx < v.groups.size())
            append_group_fields(out, keys, v.groups[idx], target, inf_text);
        else
            append_unused_group_fields(out, keys);
    }
    append_beat_fields(out, v.beat);
    append_midi_fields(out, v.midi);
    return out;
}

Json to_nested(const Json &flat) {
    if (!flat.is_object())
        return to_nested(Json::object());
    // One pass sorts every flat member into its place.
    std::array<const Json *, COMMON_KEYS.size()> common{};
    std::array<std::array<const Json *, GROUP_KEYS.size()>, MAX_GROUPS> groups{};
    std::array<const Json *, BEAT_KEYS.size()> beat{};
    std::array<const Json *, MIDI_KEYS.size()> midi{};
    std::vector<const Json::object_t::value_type *> rest;
    const auto index_of = [](const auto &list, std::string_view key) -> int {
        const auto it = std::find(list.begin(), list.end(), key);
        return it == list.end() ? -1 : static_cast<int>(it - list.begin());
    };
    for (const auto &member : flat.get_ref<const Json::object_t &>()) {
        const std::string_view key = member.first;
        int i;
        if ((i = index_of(COMMON_KEYS, key)) >= 0) {
            common[static_cast<std::size_t>(i)] = &member.second;
        } else if ((i = index_of(BEAT_KEYS, key)) >= 0) {
            beat[static_cast<std::size_t>(i)] = &member.second;
        } else if ((i = index_of(MIDI_KEYS, key)) >= 0) {
            midi[static_cast<std::size_t>(i)] = &member.second;
        } else if (const auto [n, k] = split_group_key(key); n != 0) {
            groups[static_cast<std::size_t>(n - 1)]
                  [static_cast<std::size_t>(index_of(GROUP_KEYS, k))] = &member.second;
        } else {
            rest.push_back(&member);
        }
    }
    Json out = Json::object();
    for (std::size_t i = 0; i < common.size(); ++i)
        if (common[i])
            append(out, COMMON_KEYS[i], *common[i]);
    // Each group gets its object even when flat has none of its keys; it is then empty, as are
    // "beat" and "midi" in that case.
    for (std::size_t n = 0; n < groups.size(); ++n) {
        Json g = Json::object();
        for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k)
            if (groups[n][k])
                append(g, GROUP_KEYS[k], *groups[n][k]);
        std::string name = "g";
        name += std::to_string(n + 1);
        append(out, name, std::move(g));
    }
    Json b = Json::object();
    for (std::size_t i = 0; i < beat.size(); ++i)
        if (beat[i])
            append(b, BEAT_KEYS[i], *beat[i]);
    append(out, "beat", std::move(b));
    Json m = Json::object();
    for (std::size_t i = 0; i < midi.size(); ++i)
        if (midi[i])
            append(m, MIDI_KEYS[i].substr(5), *midi[i]);
    append(out, "midi", std::move(m));
    // A leftover key named like a nested member ("midi", "g1") replaces it in place.
    for (const auto *member : rest)
        out[member->first] = member->second;
    return out;
}

void append_payload_text(std::string &out, const FrameValues &v, double target,
                         std::string_view inf_text, long long seq, std::string_view now_text,
                         const JsonStyle &style) {
    check_group_count(v);
    TextWriter w{out, style};
    out.push_back('{');
    write_common(w, v, target, seq, now_text);
    for (std::size_t idx = 0; idx < static_cast<std::size_t>(MAX_GROUPS); ++idx) {
        const std::string_view *keys = &KEYS[COMMON_KEYS.size() + idx * GROUP_KEYS.size()];
        w.next();
        if (idx < v.groups.size())
            write_group(w, keys, v.groups[idx], target, inf_text);
        else
            write_unused_group(w, keys);
    }
    w.next();
    // The entries are looked up and turned into numbers first; write_beat then rounds or truncates
    // them by position.
    write_beat(w, beat_numbers(v.beat));
    w.next();
    write_midi(w, v, 0);
    out.push_back('}');
}

BeatNumbers beat_numbers(const Json &beat) {
    BeatNumbers out{};
    for (std::size_t i = 0; i < BEAT_KEYS.size(); ++i)
        out[i] = beat_number(beat, BEAT_KEYS[i]);
    return out;
}

void append_nested_frame_text(std::string &out, const FrameValues &v, double target,
                              std::string_view inf_text, long long seq, std::string_view now_text) {
    append_nested_frame_text(out, v, beat_numbers(v.beat), target, inf_text, seq, now_text);
}

void append_nested_frame_text(std::string &out, const FrameValues &v, const BeatNumbers &beat,
                              double target, std::string_view inf_text, long long seq,
                              std::string_view now_text) {
    // In this overload the beat values come from the beat argument alone; v.beat is not read, so a
    // caller that already has the numbers need not put them into Json.
    check_group_count(v);
    TextWriter w{out, JSON_COMPACT};
    out.push_back('{');
    write_common(w, v, target, seq, now_text);
    for (std::size_t idx = 0; idx < static_cast<std::size_t>(MAX_GROUPS); ++idx) {
        // The array has no terminator, hence the explicit length of 2 below. One digit is enough
        // while MAX_GROUPS is at most 9.
        const char name[] = {'g', static_cast<char>('1' + idx)};
        w.next();
        w.key(std::string_view(name, 2));
        out.push_back('{');
        // The short keys are enough here because the enclosing "g1", "g2" and so on already names
        // the group; the flat form passes the full keys from KEYS.
        if (idx < v.groups.size())
            write_group(w, GROUP_KEYS.data(), v.groups[idx], target, inf_text);
        else
            write_unused_group(w, GROUP_KEYS.data());
        out.push_back('}');
    }
    w.next();
    w.key("beat");
    out.push_back('{');
    write_beat(w, beat);
    out.push_back('}');
    w.next();
    w.key("midi");
    out.push_back('{');
    write_midi(w, v, 5);
    out.append("}}");
}

Json offline_payload(long long seq, std::string_view now_text, double target, double bpm,
                     int beats_per_bar) {
    // No groups or slots are filled in, so build_payload gives them their neutral values, and beat
    // fields other than the two set below come out as 0.
    FrameValues v;
    v.running = false;
    v.elapsed = 0.0;
    v.status = "offline";
    v.beat = Json::object();
    append(v.beat, "bpm", bpm);
    append(v.beat, "beats_per_bar", beats_per_bar);
    Json out = build_payload(v, target, "", seq, now_text);
    // build_payload has written "00:00:00" for zero seconds. The assignment finds that member and
    // replaces its value, so the key keeps its place.
    out["elapsed"] = "";
    return out;
}

} // namespace brenvik
