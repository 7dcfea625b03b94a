/*
 * Converts between JSON and the Settings record, and checks edits before they are taken over.
 * Settings::from_dict hands each section to its own reader, which goes through member and the
 * read_ functions and replaces a bad field with its default without failing the rest.
 * Settings::to_dict writes the same keys back, so a key changed on one side must change on the
 * other. The strict functions, check_text_lengths and check_test_signal, throw ValueError instead.
 * Length checks have to run on the raw JSON, because the record from from_dict already holds the
 * cut texts.
 */
#include "brenvik/model/config.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/base/utf8.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/dsp/bandpass.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <limits>

namespace brenvik {

namespace {

// Compares exactly: case matters and surrounding spaces are not removed.
bool contains(const auto &list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Returns nullptr both for a missing key and for a d that is no object, so callers need no type
// check of their own. A member holding JSON null still gives a valid pointer. The pointer refers
// into d and must not outlive it.
const Json *member(const Json &d, std::string_view key) {
    if (!d.is_object())
        return nullptr;
    const auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

// The raw value converted to the kind, before the range check; nullopt when it does not convert.
std::optional<double> convert(const Json &v, NumKind kind) {
    if (v.is_boolean())
        return std::nullopt;
    // Unsigned values are fetched as their own type, since one above the long long range would
    // otherwise turn negative and could slip under an upper bound.
    if (v.is_number_integer()) {
        // Above 2^53 a double is no longer exact, but every bounded field rejects such values.
        return v.is_number_unsigned() ? static_cast<double>(v.get<unsigned long long>())
                                      : static_cast<double>(v.get<long long>());
    }
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // The fraction is cut before read_num checks the range: for a channel of 1 to 64, 64.9
        // becomes 64 and passes, while 0.9 becomes 0 and is refused.
        return kind == NumKind::integer ? std::trunc(x) : x;
    }
    if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        if (kind == NumKind::integer) {
            const auto n = parse_int_text(s);
            if (!n)
                return std::nullopt;
            return static_cast<double>(*n);
        }
        return parse_float_text(s);
    }
    return std::nullopt;
}

// The default is returned without being looked up in choices, so a caller may pass a value outside
// the list, as ui_from does with an empty language.
std::string read_choice(const Json &d, std::string_view key, const auto &choices,
                        std::string_view def) {
    const Json *v = member(d, key);
    if (v && v->is_string() && contains(choices, v->get_ref<const std::string &>()))
        return v->get<std::string>();
    return std::string(def);
}

// A section member when it is an object, else an empty object.
const Json &section(const Json &d, std::string_view key) {
    // Static because a reference to it is returned; a local object would be gone by the time the
    // caller reads it.
    static const Json empty = Json::object();
    const Json *v = member(d, key);
    return v && v->is_object() ? *v : empty;
}

// The cast cannot overflow: read_num returns either def, which came from an int, or a whole number
// no larger in size than the int maximum.
int read_int(const Json &d, std::string_view key, int def, double lo, double hi) {
    return static_cast<int>(read_num(d, key, def, lo, hi, NumKind::integer));
}

// The default-constructed record supplies every fallback, so default values are kept in the struct
// definitions alone. The section readers below follow the same pattern.
InputSettings input_from(const Json &d) {
    const InputSettings def;
    InputSettings s;
    s.device_name = read_str(d, "device_name", def.device_name, DEVICE_NAME_MAX);
    s.host_api = read_str(d, "host_api", def.host_api, HOST_API_MAX);
    // Out of range means the default, not the nearest bound: a count of 0 or of MAX_GROUPS + 1
    // both give 1.
    s.group_count = read_int(d, "group_count", def.group_count, 1, MAX_GROUPS);
    return s;
}

// Each field falls back alone: a target_lufs of -50 becomes -24, not -40, and the other members
// keep their stored values.
MeterSettings meter_from(const Json &d) {
    const MeterSettings def;
    MeterSettings s;
    s.target_lufs = read_num(d, "target_lufs", def.target_lufs, -40, 0);
    s.tp_limit_dbtp = read_num(d, "tp_limit_dbtp", def.tp_limit_dbtp, -20, 3);
    s.tpover_hold_s = read_num(d, "tpover_hold_s", def.tpover_hold_s, 0, 30);
    s.inf_text = read_str(d, "inf_text", def.inf_text, INF_TEXT_MAX);
    s.auto_start = read_bool(d, "auto_start", def.auto_start);
    return s;
}

BarSettings bars_from(const Json &d) {
    const BarSettings def;
    BarSettings s;
    s.lufs_lo = read_num(d, "lufs_lo", def.lufs_lo, -100, 10);
    s.lufs_hi = read_num(d, "lufs_hi", def.lufs_hi, -100, 10);
    s.pk_lo = read_num(d, "pk_lo", def.pk_lo, -100, 10);
    s.pk_hi = read_num(d, "pk_hi", def.pk_hi, -100, 10);
    s.smooth_ms = read_num(d, "smooth_ms", def.smooth_ms, 0, 5000);
    s.fall_ms = read_num(d, "fall_ms", def.fall_ms, 0, 10000);
    s.fall_db_s = read_num(d, "fall_db_s", def.fall_db_s, 1, 200);
    s.hold_s = read_num(d, "hold_s", def.hold_s, 0, 30);
    // Both ends can be in range and still be crossed or equal, such as lo -10 with hi -30. The
    // pair is then reset together, because replacing one end could leave it crossed against the
    // other.
    if (!(s.lufs_lo < s.lufs_hi)) {
        s.lufs_lo = def.lufs_lo;
        s.lufs_hi = def.lufs_hi;
    }
    // Judged apart from the LUFS pair, so a bad peak scale does not discard a good loudness scale.
    if (!(s.pk_lo < s.pk_hi)) {
        s.pk_lo = def.pk_lo;
        s.pk_hi = def.pk_hi;
    }
    return s;
}

OutputSettings output_from(const Json &d) {
    const OutputSettings def;
    OutputSettings s;
    // Host names are not resolved: "localhost" is no address literal and gives the default host.
    s.host = read_ip(d, "host", def.host);
    s.port = read_int(d, "port", def.port, 1, 65535);
    s.rate_hz = read_int(d, "rate_hz", def.rate_hz, 10, 60);
    s.som = read_choice(d, "som", SOM_CHOICES, def.som);
    s.eom = read_choice(d, "eom", EOM_CHOICES, def.eom);
    s.file_enabled = read_bool(d, "file_enabled", def.file_enabled);
    // The limit counts bytes here, unlike the other texts, so a path in Japanese reaches it with
    // fewer characters.
    s.file_path = read_str_bytes(d, "file_path", def.file_path, FILE_PATH_MAX_BYTES);
    s.file_rate_hz = read_int(d, "file_rate_hz", def.file_rate_hz, 1, 60);
    return s;
}

UiSettings ui_from(const Json &d) {
    UiSettings s;
    // An unknown language becomes empty, meaning none chosen, rather than one of the two
    // languages.
    s.language = read_choice(d, "language", LANGUAGE_CHOICES, "");
    s.light_mode = read_bool(d, "light_mode", false);
    return s;
}

// The defaults are passed in because they depend on the group's position: a bad left_ch in the
// third group falls back to 5, not 1.
GroupSettings group_from(const Json &g, const GroupSettings &def) {
    if (!g.is_object())
        return def;
    GroupSettings s;
    s.band_lo_hz = read_num(g, "band_lo_hz", def.band_lo_hz, BAND_HZ_MIN, BAND_HZ_MAX);
    s.band_hi_hz = read_num(g, "band_hi_hz", def.band_hi_hz, BAND_HZ_MIN, BAND_HZ_MAX);
    // Runs after the single fallbacks, which can cross the pair themselves: a stored low of 21000
    // with an unreadable high meets the default 20000, and both ends return to their defaults.
    if (!(s.band_lo_hz < s.band_hi_hz)) {
        s.band_lo_hz = def.band_lo_hz;
        s.band_hi_hz = def.band_hi_hz;
    }
    s.name = read_str(g, "name", def.name, GROUP_NAME_MAX);
    // The two channels are checked separately and not against each other, so the same channel on
    // both sides is accepted.
    s.left_ch = read_int(g, "left_ch", def.left_ch, 1, 64);
    s.right_ch = read_int(g, "right_ch", def.right_ch, 1, 64);
    s.gain_db = read_num(g, "gain_db", def.gain_db, -40, 40);
    s.band = read_choice(g, "band", dsp::BANDS, def.band);
    return s;
}

BpmSettings bpm_from(const Json &b) {
    const BpmSettings def;
    BpmSettings s;
    s.bpm = read_num(b, "bpm", def.bpm, bpm::BPM_MIN, bpm::BPM_MAX);
    // Read as a real and without bounds, so that 4.5 stays 4.5 and matches no choice. Integer kind
    // would cut it to 4 and accept it.
    const double bpb = read_num(b, "beats_per_bar", def.beats_per_bar, std::nullopt, std::nullopt);
    s.beats_per_bar = def.beats_per_bar;
    for (const int choice : bpm::BEATS_PER_BAR_CHOICES)
        if (bpb == choice)
            s.beats_per_bar = choice;
    s.auto_ = read_bool(b, "auto", def.auto_);
    s.source_group = read_int(b, "source_group", def.source_group, 1, MAX_GROUPS);
    s.beat_pulse_ms =
        read_num(b, "beat_pulse_ms", def.beat_pulse_ms, BEAT_PULSE_MIN_MS, BEAT_PULSE_MAX_MS);
    s.hit_decay_ms =
        read_num(b, "hit_decay_ms", def.hit_decay_ms, HIT_DECAY_MIN_MS, HIT_DECAY_MAX_MS);
    return s;
}

Json group_to_dict(const GroupSettings &g) {
    Json o = Json::object();
    o["name"] = g.name;
    o["left_ch"] = g.left_ch;
    o["right_ch"] = g.right_ch;
    o["gain_db"] = g.gain_db;
    o["band"] = g.band;
    o["band_lo_hz"] = g.band_lo_hz;
    o["band_hi_hz"] = g.band_hi_hz;
    return o;
}

} // namespace

GroupList default_groups() {
    GroupList groups;
    for (int n = 1; n <= MAX_GROUPS; ++n) {
        // Group numbers start at 1 and array indexes at 0: group 3 sits at index 2 and gets
        // channels 5 and 6.
        auto &g = groups[static_cast<std::size_t>(n - 1)];
        g.left_ch = 2 * n - 1;
        g.right_ch = 2 * n;
    }
    return groups;
}

// Any language other than "en" gives the Japanese name, including the empty one that stands for no
// choice. The number shown is index + 1, and index 0 has a name without a number.
std::string default_group_name(int index, std::string_view lang) {
    if (lang == "en")
        return index == 0 ? "Main" : "Group " + std::to_string(index + 1);
    return index == 0 ? "メイン" : "系統 " + std::to_string(index + 1);
}

std::span<GroupSettings> Settings::active_groups() {
    // group_count is a plain field that code can set without the reader's range check. The clamp
    // keeps first(n) inside the array, and it comes before the cast because a negative count would
    // become a huge size.
    const auto n = static_cast<std::size_t>(std::clamp(input.group_count, 0, MAX_GROUPS));
    return std::span<GroupSettings>(groups).first(n);
}

// The same view for a const record, with entries that cannot be changed. As with the other
// overload, the span is valid only as long as the record exists.
std::span<const GroupSettings> Settings::active_groups() const {
    const auto n = static_cast<std::size_t>(std::clamp(input.group_count, 0, MAX_GROUPS));
    return std::span<const GroupSettings>(groups).first(n);
}

Json Settings::to_dict() const {
    Json d = Json::object();
    d["input"] = {{"device_name", input.device_name},
                  {"host_api", input.host_api},
                  {"group_count", input.group_count}};
    d["meter"] = {{"target_lufs", meter.target_lufs},
                  {"tp_limit_dbtp", meter.tp_limit_dbtp},
                  {"tpover_hold_s", meter.tpover_hold_s},
                  {"inf_text", meter.inf_text},
                  {"auto_start", meter.auto_start}};
    d["bars"] = {{"lufs_lo", bars.lufs_lo},     {"lufs_hi", bars.lufs_hi},
                 {"pk_lo", bars.pk_lo},         {"pk_hi", bars.pk_hi},
                 {"smooth_ms", bars.smooth_ms}, {"fall_ms", bars.fall_ms},
                 {"fall_db_s", bars.fall_db_s}, {"hold_s", bars.hold_s}};
    d["output"] = {{"host", output.host},
                   {"port", output.port},
                   {"rate_hz", output.rate_hz},
                   {"som", output.som},
                   {"eom", output.eom},
                   {"file_enabled", output.file_enabled},
                   {"file_path", output.file_path},
                   {"file_rate_hz", output.file_rate_hz}};
    d["ui"] = {{"language", ui.language}, {"light_mode", ui.light_mode}};
    // All groups are written, not just the active ones, so lowering group_count and raising it
    // again does not lose their settings across a save.
    Json gs = Json::array();
    for (const auto &g : groups)
        gs.push_back(group_to_dict(g));
    d["groups"] = std::move(gs);
    d["bpm"] = {{"bpm", bpm.bpm},
                {"beats_per_bar", bpm.beats_per_bar},
                {"auto", bpm.auto_},
                {"source_group", bpm.source_group},
                {"beat_pulse_ms", bpm.beat_pulse_ms},
                {"hit_decay_ms", bpm.hit_decay_ms}};
    d["test_signal"] = test_signal_to_dict(test_signal);
    return d;
}

// Works on any JSON value: when d is no object, member finds nothing and every section comes out
// at its defaults.
Settings Settings::from_dict(const Json &d) {
    Settings s;
    s.input = input_from(section(d, "input"));
    s.meter = meter_from(section(d, "meter"));
    s.bars = bars_from(section(d, "bars"));
    s.output = output_from(section(d, "output"));
    s.ui = ui_from(section(d, "ui"));
    const GroupList defaults = default_groups();
    const Json *list = member(d, "groups");
    for (std::size_t n = 0; n < defaults.size(); ++n) {
        // A list shorter than the record leaves the remaining groups at their own defaults, and
        // entries beyond the record's size are not read.
        const bool have = list && list->is_array() && n < list->size();
        s.groups[n] = have ? group_from((*list)[n], defaults[n]) : defaults[n];
    }
    const Json *b = member(d, "bpm");
    // A missing section is passed as JSON null, in which member finds no keys, so each field takes
    // its default.
    s.bpm = bpm_from(b ? *b : Json());
    const Json *t = member(d, "test_signal");
    s.test_signal = test_signal_from_dict(t ? *t : Json());
    return s;
}

// Works in a fixed order: find the member, convert it, require a finite value, then compare it
// with the bounds given. A failure at any step returns def, which is not checked itself.
double read_num(const Json &d, std::string_view key, double def, std::optional<double> lo,
                std::optional<double> hi, NumKind kind) {
    const Json *raw = member(d, key);
    if (!raw)
        return def;
    const auto v = convert(*raw, kind);
    // The finite test must come before the bounds, because NaN compares false with both and would
    // pass as in range.
    if (!v || !std::isfinite(*v))
        return def;
    if ((lo && *v < *lo) || (hi && *v > *hi))
        return def;
    // An integer must also fit the int fields it goes to.
    if (kind == NumKind::integer && std::fabs(*v) > std::numeric_limits<int>::max())
        return def;
    return *v;
}

// The cut applies to the stored text and not to def. Numbers are not turned into text, so a name
// stored as 5 gives def.
std::string read_str(const Json &d, std::string_view key, std::string_view def, std::size_t max) {
    const Json *v = member(d, key);
    if (v && v->is_string())
        return std::string(utf8::head(v->get_ref<const std::string &>(), max));
    return std::string(def);
}

std::string read_str_bytes(const Json &d, std::string_view key, std::string_view def,
                           std::size_t max) {
    const Json *v = member(d, key);
    if (!v || !v->is_string())
        return std::string(def);
    const auto &s = v->get_ref<const std::string &>();
    if (s.size() <= max)
        return s;
    // Back off to the start of the character that the cut would split.
    std::size_t end = max;
    // s[end] is the first byte dropped, and it exists because s is longer than max. If a
    // three-byte character fills bytes 4094 to 4096 and max is 4096, end moves back over two
    // continuation bytes to 4094 and the whole character goes.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

// Repeats the keys and limits that from_dict uses for its texts. A new text field or a changed
// limit has to be entered here too, or the cut would go unreported.
std::vector<OverlongText> overlong_texts(const Json &d) {
    std::vector<OverlongText> out;
    const auto check = [&out](const Json &sec, const char *key, std::string field, std::size_t max,
                              bool bytes = false) {
        const Json *v = member(sec, key);
        if (!v || !v->is_string())
            return;
        const auto &s = v->get_ref<const std::string &>();
        // Strictly greater, so a text of exactly max is allowed. The unit must match the reader's:
        // bytes for the file path, code points for the rest.
        if ((bytes ? s.size() : utf8::code_points(s)) > max)
            out.push_back({std::move(field), max, bytes});
    };
    check(section(d, "input"), "device_name", "input.device_name", DEVICE_NAME_MAX);
    check(section(d, "input"), "host_api", "input.host_api", HOST_API_MAX);
    check(section(d, "meter"), "inf_text", "meter.inf_text", INF_TEXT_MAX);
    check(section(d, "output"), "file_path", "output.file_path", FILE_PATH_MAX_BYTES, true);
    const Json *list = member(d, "groups");
    // Stops at MAX_GROUPS because from_dict ignores later entries, and a long name there should
    // not cause a refusal.
    if (list && list->is_array())
        for (std::size_t n = 0; n < std::min<std::size_t>(list->size(), MAX_GROUPS); ++n)
            check((*list)[n], "name", "groups[" + std::to_string(n) + "].name", GROUP_NAME_MAX);
    return out;
}

// Reports the first text found too long; further ones show up after that one has been shortened.
void check_text_lengths(const Json &d) {
    const auto over = overlong_texts(d);
    if (!over.empty())
        throw ValueError(over.front().field + " は " + std::to_string(over.front().max) +
                         (over.front().bytes ? " バイトまでです" : " 文字までです"));
}

// Nothing is converted: 1, 0 and "true" all give def.
bool read_bool(const Json &d, std::string_view key, bool def) {
    const Json *v = member(d, key);
    if (v && v->is_boolean())
        return v->get<bool>();
    return def;
}

bool is_ip_literal(std::string_view s) {
    // inet_pton stops at the first NUL, so a text with one inside would be judged by its beginning
    // alone.
    if (s.empty() || s.find('\0') != std::string_view::npos)
        return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used; just the return value counts.
    unsigned char buf[16];
    const std::string v4(s);
    if (inet_pton(AF_INET, v4.c_str(), buf) == 1)
        return true;
    // IPv6 with an optional zone: a non-empty name after the first "%", holding no other "%".
    const std::size_t pct = s.find('%');
    // Without a "%", pct is npos and the whole text is taken. For "fe80::1%eth0" the address part
    // is "fe80::1" and the zone "eth0"; the zone is not compared with the existing interfaces.
    std::string addr(s.substr(0, pct));
    if (pct != std::string_view::npos) {
        const std::string_view zone = s.substr(pct + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos)
            return false;
    }
    return addr.find(':') != std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

std::string read_ip(const Json &d, std::string_view key, std::string_view def) {
    // Read without a length limit, so an overlong text is rejected as a whole instead of being cut
    // into something that might parse.
    std::string s = read_str(d, key, def);
    return is_ip_literal(s) ? s : std::string(def);
}

// One table serves both the tolerant reader and the strict edit check, so their limits cannot
// drift apart. A field added here also needs its branch in number_field.
std::array<TestSignalRange, 4> test_signal_ranges() {
    return {{{"freq_hz", TEST_FREQ_MIN, TEST_FREQ_MAX},
             {"level_dbfs", TEST_LEVEL_MIN, TEST_LEVEL_MAX},
             {"sweep_s", TEST_SWEEP_MIN, TEST_SWEEP_MAX},
             {"kick_bpm", bpm::BPM_MIN, bpm::BPM_MAX}}};
}

namespace {

// Maps a field name to a member pointer, so that loops over the range table can read and write the
// field. Both callers use the result without a null test, which holds as long as every name in the
// table has a branch here.
double TestSignalSettings::*number_field(std::string_view name) {
    if (name == "freq_hz")
        return &TestSignalSettings::freq_hz;
    if (name == "level_dbfs")
        return &TestSignalSettings::level_dbfs;
    if (name == "sweep_s")
        return &TestSignalSettings::sweep_s;
    if (name == "kick_bpm")
        return &TestSignalSettings::kick_bpm;
    return nullptr;
}

} // namespace

TestSignalSettings test_signal_from_dict(const Json &t) {
    static const Json empty = Json::object();
    const Json &d = t.is_object() ? t : empty;
    const TestSignalSettings def;
    TestSignalSettings s;
    for (const auto &r : test_signal_ranges()) {
        const auto field = number_field(r.field);
        s.*field = read_num(d, r.field, def.*field, r.lo, r.hi);
    }
    s.kind = read_choice(d, "kind", TEST_SIGNAL_KINDS, def.kind);
    // Set explicitly and not read from d, so a stored true does not switch the signal on when
    // settings are loaded.
    s.enabled = false;
    return s;
}

Json test_signal_to_dict(const TestSignalSettings &t) {
    return Json{{"enabled", t.enabled},       {"kind", t.kind},       {"freq_hz", t.freq_hz},
                {"level_dbfs", t.level_dbfs}, {"sweep_s", t.sweep_s}, {"kick_bpm", t.kick_bpm}};
}

// Stricter than test_signal_from_dict: unknown names, wrong types and values out of range throw
// here instead of giving a default.
TestSignalSettings check_test_signal(const Json &body, const TestSignalSettings &current) {
    if (!body.is_object())
        throw ValueError("テスト信号の設定が不正です: " + debug_text(body));
    // Edits go into a copy, so fields accepted before a later one throws are discarded with it.
    // Fields absent from body keep their current value.
    TestSignalSettings out = current;
    const auto ranges = test_signal_ranges();
    for (const auto &[name, value] : body.items()) {
        if (name == "enabled") {
            if (!value.is_boolean())
                throw ValueError("enabled は true / false です: " + debug_text(value));
            out.enabled = value.get<bool>();
            continue;
        }
        if (name == "kind") {
            if (!value.is_string() ||
                !contains(TEST_SIGNAL_KINDS, value.get_ref<const std::string &>()))
                throw ValueError("テスト信号の種類が不正です: " + debug_text(value));
            out.kind = value.get<std::string>();
            continue;
        }
        // "enabled" and "kind" were handled above, so whatever is left must be one of the numeric
        // fields in the table.
        const auto range =
            std::find_if(ranges.begin(), ranges.end(),
                         [&field = name](const TestSignalRange &r) { return r.field == field; });
        if (range == ranges.end())
            throw ValueError("不明な項目: " + name);
        const bool number = value.is_number();
        // The value is fetched only from a real number, since get<double>() throws its own error
        // on a text. The 0.0 is never stored, because the next test rejects a non-number. A text
        // such as "440" is refused here, though the tolerant reader would convert it.
        const double x = number ? value.get<double>() : 0.0;
        if (!number || !std::isfinite(x) || x < range->lo || x > range->hi)
            throw ValueError(name + " は " + general_text(range->lo) + "〜" +
                             general_text(range->hi) + " です: " + debug_text(value));
        // The name was found in the table above, so number_field has a member for it.
        out.*number_field(name) = x;
    }
    return out;
}

} // namespace brenvik
