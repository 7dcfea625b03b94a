#pragma once
// One metering frame as plain records, and the flat payload every consumer reads: 181 keys in a
// fixed order, levels already written as text. Constant data and pure functions only: any thread,
// no lock, no I/O.
#include "brenvik/base/json.h"
#include "brenvik/dsp/ballistics.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// Channel groups are numbered 1 to MAX_GROUPS everywhere.
inline constexpr int MAX_GROUPS = 8;
// Free value slots that MIDI, OSC and the page can set, numbered 1 to SLOT_COUNT.
inline constexpr int SLOT_COUNT = 16;

// The six bar-meter values of a group, in the order of BAR_KEYS, each 0 to 1.
using BarValues = std::array<double, BAR_KEYS.size()>;

// One group's values in one frame. Levels in LUFS / LU / dBTP; minus infinity when there is none.
struct GroupValues {
    std::string name;
    double m = 0.0;
    double s = 0.0;
    double i = 0.0;
    double lra = 0.0;
    double tp = 0.0;
    double tpmax = 0.0;
    BarValues bars{};
    bool tpover = false;
    std::string band = "full";

    bool operator==(const GroupValues &) const = default;
};

// One frame as the engine produces it.
struct FrameValues {
    std::vector<GroupValues> groups; // active groups, group 1 first; at most MAX_GROUPS
    bool running = false;
    double elapsed = 0.0; // seconds measured since the last reset
    std::string status;
    Json beat = Json::object(); // beat values under the names of BEAT_KEYS
    std::vector<double> midi = std::vector<double>(SLOT_COUNT, 0.0); // slots 1 to 16

    bool operator==(const FrameValues &) const = default;
};

inline constexpr std::array<std::string_view, 6> COMMON_KEYS{"seq",     "time",    "status",
                                                             "running", "elapsed", "target"};
inline constexpr std::array<std::string_view, 18> GROUP_KEYS{
    "on",     "name", "m",    "s",     "i",      "lra",  "tp",   "tpmax",  "diff_i",
    "diff_s", "mbar", "sbar", "pkbar", "pkhold", "pk_l", "pk_r", "tpover", "band"};
inline constexpr std::array<std::string_view, 10> GROUP_STRING_KEYS{
    "name", "m", "s", "i", "lra", "tp", "tpmax", "diff_i", "diff_s", "band"};
// The fifteen beat values of the payload (not the two beat settings of the control targets).
inline constexpr std::array<std::string_view, 15> BEAT_KEYS{
    "bpm",       "beats_per_bar", "beat",         "beat_phase",   "beat_tri",
    "beat_sine", "beat_hit",      "beat_square",  "beat_count",   "downbeat",
    "bar_phase", "half_phase",    "double_phase", "bpm_detected", "bpm_confidence"};
inline constexpr std::array<std::string_view, 5> BEAT_INT_KEYS{
    "beats_per_bar", "beat", "beat_square", "beat_count", "downbeat"};
struct BeatRound {
    std::string_view key;
    int decimals;
};
// Decimals of the beat reals; every beat key not listed here and not an integer key gets 4.
inline constexpr std::array<BeatRound, 3> BEAT_ROUND{
    {{"bpm", 2}, {"bpm_detected", 1}, {"bpm_confidence", 3}}};
inline constexpr std::array<std::string_view, 16> MIDI_KEYS{
    "midi_s1", "midi_s2",  "midi_s3",  "midi_s4",  "midi_s5",  "midi_s6",  "midi_s7",  "midi_s8",
    "midi_s9", "midi_s10", "midi_s11", "midi_s12", "midi_s13", "midi_s14", "midi_s15", "midi_s16"};

// COMMON_KEYS, then "g" + n + "_" + k for n = 1..8 and k of GROUP_KEYS, then BEAT_KEYS, then
// MIDI_KEYS.
inline constexpr std::array<std::string_view, 181> KEYS{
    "seq",          "time",          "status",         "running",    "elapsed",   "target",
    "g1_on",        "g1_name",       "g1_m",           "g1_s",       "g1_i",      "g1_lra",
    "g1_tp",        "g1_tpmax",      "g1_diff_i",      "g1_diff_s",  "g1_mbar",   "g1_sbar",
    "g1_pkbar",     "g1_pkhold",     "g1_pk_l",        "g1_pk_r",    "g1_tpover", "g1_band",
    "g2_on",        "g2_name",       "g2_m",           "g2_s",       "g2_i",      "g2_lra",
    "g2_tp",        "g2_tpmax",      "g2_diff_i",      "g2_diff_s",  "g2_mbar",   "g2_sbar",
    "g2_pkbar",     "g2_pkhold",     "g2_pk_l",        "g2_pk_r",    "g2_tpover", "g2_band",
    "g3_on",        "g3_name",       "g3_m",           "g3_s",       "g3_i",      "g3_lra",
    "g3_tp",        "g3_tpmax",      "g3_diff_i",      "g3_diff_s",  "g3_mbar",   "g3_sbar",
    "g3_pkbar",     "g3_pkhold",     "g3_pk_l",        "g3_pk_r",    "g3_tpover", "g3_band",
    "g4_on",        "g4_name",       "g4_m",           "g4_s",       "g4_i",      "g4_lra",
    "g4_tp",        "g4_tpmax",      "g4_diff_i",      "g4_diff_s",  "g4_mbar",   "g4_sbar",
    "g4_pkbar",     "g4_pkhold",     "g4_pk_l",        "g4_pk_r",    "g4_tpover", "g4_band",
    "g5_on",        "g5_name",       "g5_m",           "g5_s",       "g5_i",      "g5_lra",
    "g5_tp",        "g5_tpmax",      "g5_diff_i",      "g5_diff_s",  "g5_mbar",   "g5_sbar",
    "g5_pkbar",     "g5_pkhold",     "g5_pk_l",        "g5_pk_r",    "g5_tpover", "g5_band",
    "g6_on",        "g6_name",       "g6_m",           "g6_s",       "g6_i",      "g6_lra",
    "g6_tp",        "g6_tpmax",      "g6_diff_i",      "g6_diff_s",  "g6_mbar",   "g6_sbar",
    "g6_pkbar",     "g6_pkhold",     "g6_pk_l",        "g6_pk_r",    "g6_tpover", "g6_band",
    "g7_on",        "g7_name",       "g7_m",           "g7_s",       "g7_i",      "g7_lra",
    "g7_tp",        "g7_tpmax",      "g7_diff_i",      "g7_diff_s",  "g7_mbar",   "g7_sbar",
    "g7_pkbar",     "g7_pkhold",     "g7_pk_l",        "g7_pk_r",    "g7_tpover", "g7_band",
    "g8_on",        "g8_name",       "g8_m",           "g8_s",       "g8_i",      "g8_lra",
    "g8_tp",        "g8_tpmax",      "g8_diff_i",      "g8_diff_s",  "g8_mbar",   "g8_sbar",
    "g8_pkbar",     "g8_pkhold",     "g8_pk_l",        "g8_pk_r",    "g8_tpover", "g8_band",
    "bpm",          "beats_per_bar", "beat",           "beat_phase", "beat_tri",  "beat_sine",
    "beat_hit",     "beat_square",   "beat_count",     "downbeat",   "bar_phase", "half_phase",
    "double_phase", "bpm_detected",  "bpm_confidence", "midi_s1",    "midi_s2",   "midi_s3",
    "midi_s4",      "midi_s5",       "midi_s6",        "midi_s7",    "midi_s8",   "midi_s9",
    "midi_s10",     "midi_s11",      "midi_s12",       "midi_s13",   "midi_s14",  "midi_s15",
    "midi_s16",
};
inline constexpr std::array<std::string_view, 83> STRING_KEYS{
    "time",      "status",    "elapsed",   "g1_name",   "g1_m",      "g1_s",      "g1_i",
    "g1_lra",    "g1_tp",     "g1_tpmax",  "g1_diff_i", "g1_diff_s", "g1_band",   "g2_name",
    "g2_m",      "g2_s",      "g2_i",      "g2_lra",    "g2_tp",     "g2_tpmax",  "g2_diff_i",
    "g2_diff_s", "g2_band",   "g3_name",   "g3_m",      "g3_s",      "g3_i",      "g3_lra",
    "g3_tp",     "g3_tpmax",  "g3_diff_i", "g3_diff_s", "g3_band",   "g4_name",   "g4_m",
    "g4_s",      "g4_i",      "g4_lra",    "g4_tp",     "g4_tpmax",  "g4_diff_i", "g4_diff_s",
    "g4_band",   "g5_name",   "g5_m",      "g5_s",      "g5_i",      "g5_lra",    "g5_tp",
    "g5_tpmax",  "g5_diff_i", "g5_diff_s", "g5_band",   "g6_name",   "g6_m",      "g6_s",
    "g6_i",      "g6_lra",    "g6_tp",     "g6_tpmax",  "g6_diff_i", "g6_diff_s", "g6_band",
    "g7_name",   "g7_m",      "g7_s",      "g7_i",      "g7_lra",    "g7_tp",     "g7_tpmax",
    "g7_diff_i", "g7_diff_s", "g7_band",   "g8_name",   "g8_m",      "g8_s",      "g8_i",
    "g8_lra",    "g8_tp",     "g8_tpmax",  "g8_diff_i", "g8_diff_s", "g8_band",
};
inline constexpr std::array<std::string_view, 98> NUMBER_KEYS{
    "seq",        "running",      "target",        "g1_on",          "g1_mbar",    "g1_sbar",
    "g1_pkbar",   "g1_pkhold",    "g1_pk_l",       "g1_pk_r",        "g1_tpover",  "g2_on",
    "g2_mbar",    "g2_sbar",      "g2_pkbar",      "g2_pkhold",      "g2_pk_l",    "g2_pk_r",
    "g2_tpover",  "g3_on",        "g3_mbar",       "g3_sbar",        "g3_pkbar",   "g3_pkhold",
    "g3_pk_l",    "g3_pk_r",      "g3_tpover",     "g4_on",          "g4_mbar",    "g4_sbar",
    "g4_pkbar",   "g4_pkhold",    "g4_pk_l",       "g4_pk_r",        "g4_tpover",  "g5_on",
    "g5_mbar",    "g5_sbar",      "g5_pkbar",      "g5_pkhold",      "g5_pk_l",    "g5_pk_r",
    "g5_tpover",  "g6_on",        "g6_mbar",       "g6_sbar",        "g6_pkbar",   "g6_pkhold",
    "g6_pk_l",    "g6_pk_r",      "g6_tpover",     "g7_on",          "g7_mbar",    "g7_sbar",
    "g7_pkbar",   "g7_pkhold",    "g7_pk_l",       "g7_pk_r",        "g7_tpover",  "g8_on",
    "g8_mbar",    "g8_sbar",      "g8_pkbar",      "g8_pkhold",      "g8_pk_l",    "g8_pk_r",
    "g8_tpover",  "bpm",          "beats_per_bar", "beat",           "beat_phase", "beat_tri",
    "beat_sine",  "beat_hit",     "beat_square",   "beat_count",     "downbeat",   "bar_phase",
    "half_phase", "double_phase", "bpm_detected",  "bpm_confidence", "midi_s1",    "midi_s2",
    "midi_s3",    "midi_s4",      "midi_s5",       "midi_s6",        "midi_s7",    "midi_s8",
    "midi_s9",    "midi_s10",     "midi_s11",      "midi_s12",       "midi_s13",   "midi_s14",
    "midi_s15",   "midi_s16",
};

static_assert(KEYS.size() == COMMON_KEYS.size() + MAX_GROUPS * GROUP_KEYS.size() +
                                 BEAT_KEYS.size() + MIDI_KEYS.size());
static_assert(STRING_KEYS.size() + NUMBER_KEYS.size() == KEYS.size());

// True for the 83 keys whose payload value is a text.
bool is_string_key(std::string_view key);
// The decimals a real beat key is rounded to (4 unless BEAT_ROUND says otherwise); -1 for the
// integer beat keys.
int beat_decimals(std::string_view key);

// A level difference rounded to one decimal with a sign: 3.0 -> "+3.0", -0.04 -> "+0.0",
// -0.05 -> "-0.1".
std::string fmt_signed(double value);
// A level in dB as fmt_signed writes it, or inf_text when it is not finite.
std::string fmt_level(double value_db, std::string_view inf_text);
// Whole seconds as "HH:MM:SS", hours with at least two digits and no upper limit:
// 59.9 -> "00:00:59", 360000 -> "100:00:00". A negative or NaN time counts as 0.
std::string fmt_elapsed(double seconds);

// The flat payload of a frame: a new ordered object with exactly KEYS, in that order. target in
// LUFS; inf_text stands for levels that are not finite. Throws ValueError "系統は最大 8 です: N"
// when v holds more than MAX_GROUPS groups.
Json build_payload(const FrameValues &v, double target, std::string_view inf_text, long long seq,
                   std::string_view now_text);

// The nested DataLinq form of a flat payload: the common keys present, "g1".."g8" (always, each
// with the group keys present under their plain names), "beat", "midi" (slot keys without
// "midi_"), then every other key of flat in its order. Values are copied unchanged.
Json to_nested(const Json &flat);

// Appends the text of the flat payload to out: byte for byte
// dump_json(build_payload(v, target, inf_text, seq, now_text), style) for a one-line style (indent
// below 0), written straight from the values. Throws ValueError as build_payload does, before
// anything is appended.
void append_payload_text(std::string &out, const FrameValues &v, double target,
                         std::string_view inf_text, long long seq, std::string_view now_text,
                         const JsonStyle &style);

// The fifteen beat values as numbers, in BEAT_KEYS order.
using BeatNumbers = std::array<double, BEAT_KEYS.size()>;
// The beat values of a frame's beat object as the payload reads them: a number as it is, a
// boolean as 1 or 0, anything else (or no object at all) as 0.
BeatNumbers beat_numbers(const Json &beat);

// Appends the nested DataLinq text of a frame to out: byte for byte
// dump_compact_json(to_nested(build_payload(v, target, inf_text, seq, now_text))), written
// straight from the values without building either object. Throws ValueError as build_payload
// does, before anything is appended.
void append_nested_frame_text(std::string &out, const FrameValues &v, double target,
                              std::string_view inf_text, long long seq, std::string_view now_text);
// The same with the beat values given as numbers (v.beat is not read): what the DataLinq frame
// writes without a JSON tree anywhere.
void append_nested_frame_text(std::string &out, const FrameValues &v, const BeatNumbers &beat,
                              double target, std::string_view inf_text, long long seq,
                              std::string_view now_text);

// The flat payload of the last frame sent when the output stops: every group off, status
// "offline", "elapsed" empty, the given tempo and bar length. Does not fail for any number.
Json offline_payload(long long seq, std::string_view now_text, double target, double bpm = 120.0,
                     int beats_per_bar = 4);

} // namespace brenvik
