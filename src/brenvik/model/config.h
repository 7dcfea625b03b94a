#pragma once
// The saved state: one Settings record of eight sections, its JSON form, the tolerant reader that
// turns any JSON value into valid settings, and the test-signal edit check. Plain records and pure
// functions: no lock (the owner guards a shared record), no I/O.
#include "brenvik/base/json.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/dsp/ballistics.h"
#include "brenvik/model/payload.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brenvik {

inline constexpr double BAND_HZ_MIN = 10.0;
inline constexpr double BAND_HZ_MAX = 24000.0;
inline constexpr double BEAT_PULSE_MIN_MS = 40.0;
inline constexpr double BEAT_PULSE_MAX_MS = 500.0;
inline constexpr double HIT_DECAY_MIN_MS = 20.0;
inline constexpr double HIT_DECAY_MAX_MS = 2000.0;
inline constexpr double TEST_FREQ_MIN = 20.0;
inline constexpr double TEST_FREQ_MAX = 20000.0;
inline constexpr double TEST_LEVEL_MIN = -60.0;
inline constexpr double TEST_LEVEL_MAX = 0.0;
inline constexpr double TEST_SWEEP_MIN = 1.0;
inline constexpr double TEST_SWEEP_MAX = 60.0;

// DataLinq framing names and page languages the reader accepts.
inline constexpr std::array<std::string_view, 3> SOM_CHOICES{"none", "stx", "soh"};
inline constexpr std::array<std::string_view, 6> EOM_CHOICES{"null", "etx",  "lf",
                                                             "cr",   "crlf", "eot"};
inline constexpr std::array<std::string_view, 2> LANGUAGE_CHOICES{"ja", "en"};

struct InputSettings {
    std::string device_name;
    std::string host_api = preferred_host_api(); // "" on Linux: every host API
    int group_count = 1;                         // 1 to MAX_GROUPS

    bool operator==(const InputSettings &) const = default;
};

struct MeterSettings {
    double target_lufs = -24.0;       // -40 to 0
    double tp_limit_dbtp = -1.0;      // -20 to 3
    double tpover_hold_s = 3.0;       // 0 to 30
    std::string inf_text = "-\u221E"; // hyphen-minus + infinity sign
    bool auto_start = false;

    bool operator==(const MeterSettings &) const = default;
};

struct OutputSettings {
    std::string host = "127.0.0.1"; // literal IPv4 or IPv6 address
    int port = 7327;
    int rate_hz = 60; // 10 to 60
    std::string som = "none";
    std::string eom = "null";
    bool file_enabled = false;
    std::string file_path;
    int file_rate_hz = 5; // 1 to 60

    bool operator==(const OutputSettings &) const = default;
};

struct UiSettings {
    std::string language; // "ja", "en" or "" (none chosen)
    bool light_mode = false;

    bool operator==(const UiSettings &) const = default;
};

struct GroupSettings {
    std::string name; // empty: the engine shows default_group_name
    int left_ch = 1;  // 1 to 64
    int right_ch = 2; // 1 to 64
    double gain_db = 0.0;
    std::string band = "full";
    double band_lo_hz = 20.0;
    double band_hi_hz = 20000.0;

    bool operator==(const GroupSettings &) const = default;
};

struct BpmSettings {
    double bpm = 120.0;
    int beats_per_bar = 4; // one of BEATS_PER_BAR_CHOICES
    bool auto_ = false;    // "auto" in JSON
    int source_group = 1;  // 1 to MAX_GROUPS
    double beat_pulse_ms = 100.0;
    double hit_decay_ms = 300.0;

    bool operator==(const BpmSettings &) const = default;
};

struct TestSignalSettings {
    bool enabled = false;
    std::string kind = "sine"; // one of TEST_SIGNAL_KINDS
    double freq_hz = 997.0;
    double level_dbfs = -23.0;
    double sweep_s = 10.0;
    double kick_bpm = 120.0;

    bool operator==(const TestSignalSettings &) const = default;
};

using GroupList = std::array<GroupSettings, MAX_GROUPS>;

// Group n (1..8) on channels 2n - 1 and 2n, everything else at its default.
GroupList default_groups();

// The name shown for an unnamed group (index from 0): "Main" / "Group 2" for "en", otherwise
// "メイン" / "系統 2".
std::string default_group_name(int index, std::string_view lang);

struct Settings {
    InputSettings input;
    MeterSettings meter;
    BarSettings bars;
    OutputSettings output;
    UiSettings ui;
    GroupList groups = default_groups();
    BpmSettings bpm;
    TestSignalSettings test_signal;

    bool operator==(const Settings &) const = default;

    // Every section at its defaults.
    static Settings defaults() { return Settings{}; }

    // The first input.group_count groups: the record's own entries, not copies.
    std::span<GroupSettings> active_groups();
    std::span<const GroupSettings> active_groups() const;

    // The JSON form: eight sections in record order, members in field order, float fields always
    // written as reals.
    Json to_dict() const;

    // The tolerant reader: never throws; every bad, absent or unknown field takes its default, the
    // test signal always comes back off; a text over its limit is cut to it.
    static Settings from_dict(const Json &d);
};

// Longest texts, in code points: every state event carries them to every open page.
inline constexpr std::size_t GROUP_NAME_MAX = 64;
inline constexpr std::size_t DEVICE_NAME_MAX = 64;
inline constexpr std::size_t INF_TEXT_MAX = 16;
inline constexpr std::size_t HOST_API_MAX = 64;
// In bytes: the longest path the system takes.
inline constexpr std::size_t FILE_PATH_MAX_BYTES = 4096;

struct OverlongText {
    std::string field; // "groups[3].name", "input.device_name", "meter.inf_text"
    std::size_t max;
    bool bytes = false; // max counts UTF-8 bytes, not code points
    bool operator==(const OverlongText &) const = default;
};
// The texts of d that from_dict reads and would cut, in reading order (input, meter, output,
// groups).
std::vector<OverlongText> overlong_texts(const Json &d);
// The refusal of a settings change whose text is over its limit ("groups[3].name は 64 文字までで
// す", "output.file_path は 4096 バイトまでです"); nothing when every text fits.
void check_text_lengths(const Json &d);

// ---- The field readers, shared with the test-signal rules. ----

enum class NumKind { integer, real };

// One numeric field of d: the member key (default when absent), a JSON number or a text spelling
// one (white space around allowed); booleans never count. Integer kind cuts a real toward zero and
// takes texts of whole numbers only. Out of [lo, hi], not finite or too large for the kind: def.
// An integer result is returned as a whole double within range.
double read_num(const Json &d, std::string_view key, double def, std::optional<double> lo,
                std::optional<double> hi, NumKind kind = NumKind::real);
// The member when it is a JSON string (unchanged, or cut to max code points), else def.
std::string read_str(const Json &d, std::string_view key, std::string_view def,
                     std::size_t max = std::string::npos);
// The same, cut to at most max bytes at a character boundary.
std::string read_str_bytes(const Json &d, std::string_view key, std::string_view def,
                           std::size_t max);
// The member when it is a JSON boolean, else def.
bool read_bool(const Json &d, std::string_view key, bool def);
// The member when it is a text holding a literal IPv4 address (no leading zeros) or an IPv6
// address with an optional "%zone", nothing around it; else def.
std::string read_ip(const Json &d, std::string_view key, std::string_view def);
// True when s is such an address literal.
bool is_ip_literal(std::string_view s);

// ---- Test-signal rules. ----

struct TestSignalRange {
    std::string_view field;
    double lo;
    double hi;
};

// The four numeric test-signal fields with their closed ranges, in field order.
std::array<TestSignalRange, 4> test_signal_ranges();

// A stored "test_signal" section (any value) read tolerantly; enabled is always false.
TestSignalSettings test_signal_from_dict(const Json &t);
// The "test_signal" section's JSON form, members in field order.
Json test_signal_to_dict(const TestSignalSettings &t);

// Applies a partial edit (body: an object of field -> value) to a copy of current and returns it.
// Members are checked in arrival order; the first bad one throws ValueError with its Japanese text
// ("freq_hz は 20〜20000 です: 19.99", "不明な項目: volume", ...) and nothing takes effect.
TestSignalSettings check_test_signal(const Json &body, const TestSignalSettings &current);

} // namespace brenvik
