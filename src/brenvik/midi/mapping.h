#pragma once
// Control events from MIDI input and incoming OSC, the mappings that tie a control to a control
// target, and the arithmetic between a controller position and a target value.
// Records, constant tables and pure functions: any thread, no lock, no I/O, no logging.
// Kept free of the MIDI library: the OSC receiver builds events from this header.
#include "brenvik/base/json.h"
#include "brenvik/model/targets.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brenvik::midi {

// ---- Events ----

// The kinds of control event. `continue_` is MIDI's continue (the word is taken in C++).
enum class EventKind { cc, note, pitchbend, osc, clock, start, stop, continue_ };

// "cc", "note", "pitchbend", "osc", "clock", "start", "stop", "continue".
std::string_view kind_name(EventKind kind);
// The kind of a word above, or absent.
std::optional<EventKind> kind_from_name(std::string_view word);

// The kinds mappings listen to, in this order.
inline constexpr std::array<EventKind, 4> KINDS{EventKind::cc, EventKind::note,
                                                EventKind::pitchbend, EventKind::osc};
// MIDI realtime messages that become events of their own kind; they only mark a device active.
inline constexpr std::array<EventKind, 4> REALTIME_KINDS{EventKind::clock, EventKind::start,
                                                         EventKind::stop, EventKind::continue_};

bool is_mapping_kind(EventKind kind);
bool is_realtime_kind(EventKind kind);

// One incoming control event; never changed once built. MIDI: channel 1..16 (0 for realtime),
// number 0..127 (0 for pitchbend and realtime), value 0..127, or 0..16383 with centre 8192 for
// pitchbend; port is the normalised device name. OSC: kind osc, channel, number and value 0,
// port the sender's IPv4 text, address, and the first argument as number_value (a flag as 1.0 /
// 0.0, non-finite numbers kept) or as text, at most one of the two. time: seconds of the shared
// monotonic clock.
struct MidiEvent {
    MidiEvent() = default;
    MidiEvent(EventKind kind, int channel, int number, int value, std::string port, double time,
              std::string address = {}, std::optional<double> number_value = std::nullopt,
              std::optional<std::string> text = std::nullopt)
        : kind(kind), channel(channel), number(number), value(value), port(std::move(port)),
          time(time), address(std::move(address)), number_value(number_value),
          text(std::move(text)) {}

    EventKind kind = EventKind::cc;
    int channel = 0;
    int number = 0;
    int value = 0;
    std::string port;
    double time = 0.0;
    std::string address;
    std::optional<double> number_value;
    std::optional<std::string> text;

    bool operator==(const MidiEvent &) const = default;
};

// The type word of a decoded MIDI message.
enum class MessageType {
    note_off,
    note_on,
    polytouch,
    control_change,
    program_change,
    aftertouch,
    pitchwheel,
    sysex,
    quarter_frame,
    songpos,
    song_select,
    tune_request,
    clock,
    start,
    continue_,
    stop,
    active_sensing,
    reset,
};

// "note_on", "control_change", "pitchwheel", "continue", ...
std::string_view message_type_name(MessageType type);

// One decoded MIDI 1.0 message on the layer's numbering: channel 0..15, pitch -8192..8191.
// Fields a type does not carry stay 0 (program change and aftertouch use `value`, song position
// its 14-bit `value`, polytouch `note` and `value`).
struct MidiMessage {
    MessageType type = MessageType::clock;
    int channel = 0;
    int control = 0;
    int value = 0;
    int note = 0;
    int velocity = 0;
    int pitch = 0;

    bool operator==(const MidiMessage &) const = default;
};

// The event a message becomes, stamped with port and now as given; absent for the types the
// system does not use (program change, aftertouch, sysex, song position, active sensing, ...).
std::optional<MidiEvent> event_from_message(const MidiMessage &msg, const std::string &port,
                                            double now);

// ---- Mapping records ----

enum class Mode { toggle, momentary, step, select };

// "toggle", "momentary", "step", "select".
std::string_view mode_name(Mode mode);
std::optional<Mode> mode_from_name(std::string_view word);

inline constexpr std::array<Mode, 4> MODES{Mode::toggle, Mode::momentary, Mode::step, Mode::select};
inline constexpr std::array<Mode, 2> SLOT_MODES{Mode::toggle, Mode::momentary};
inline constexpr std::array<Mode, 2> CYCLE_MODES{Mode::step, Mode::select};

// Full-scale raw value per MIDI kind.
inline constexpr std::array<std::pair<EventKind, int>, 3> RAW_MAX{
    {{EventKind::cc, 127}, {EventKind::note, 127}, {EventKind::pitchbend, 16383}}};
// The RAW_MAX entry of kind; throws KeyError (the kind's word) for a kind without one.
int raw_max(EventKind kind);

// Raw CC value at and above which a CC control counts as pressed.
inline constexpr int PRESS_THRESHOLD = 64;
// Unit value at and above which an OSC control counts as pressed.
inline constexpr double OSC_PRESS_THRESHOLD = 0.5;

// The trailing port index Windows adds to input port names: white space, then digits, at the
// end, both in the Unicode sense (the spaces of strip_space, category Nd digits).
inline constexpr std::string_view WIN_PORT_SUFFIX = R"(\s+\d+$)";
// The trailing ALSA "client:port" numbers: white space, digits, ":", digits, at the end. The
// client number changes on every replug, so the name without it is the device's name.
inline constexpr std::string_view ALSA_PORT_SUFFIX = R"(\s+\d+:\d+$)";

// The platform word of this build, for names listed by the ALSA sequencer.
inline constexpr std::string_view PLATFORM = "linux";
// The platform word for JACK's port names, which are kept whole ("Pad 2:1" is not "Pad").
inline constexpr std::string_view JACK_PLATFORM = "jack";

// The device name used everywhere for a raw port name: "win32" drops WIN_PORT_SUFFIX, "linux"
// drops ALSA_PORT_SUFFIX ("Pad:Pad MIDI 1 20:0" -> "Pad:Pad MIDI 1"), any other platform
// ("jack" among them) keeps the name.
std::string normalize_port_name(std::string_view name, std::string_view platform = PLATFORM);

// One learnt mapping from a control to a control target. port: the normalised device name, the
// sender's IPv4 text, or "*" for any. channel 1..16 and number 0..127 for MIDI kinds (number 0
// for pitchbend); channel, number 0 and address "/..." for osc. min / max: output bounds, finite
// or absent. in_min / in_max: the OSC input range.
struct Mapping {
    std::string port;
    EventKind kind = EventKind::cc;
    int channel = 0;
    int number = 0;
    Target target;
    std::optional<double> min;
    std::optional<double> max;
    bool invert = false;
    Mode mode = Mode::toggle;
    std::string address;
    double in_min = 0.0;
    double in_max = 1.0;

    bool operator==(const Mapping &) const = default;

    // The twelve keys "port", "kind", "channel", "number", "target", "min", "max", "invert",
    // "mode", "address", "in_min", "in_max", in this order; min / max null when absent.
    Json to_dict() const;
    // This event drives this mapping ("*" is a wildcard on the mapping's side only).
    bool matches(const MidiEvent &ev) const;
    // Both listen to the same control ("*" compared as plain text).
    bool same_control(const Mapping &other) const;
};

// The modes a target allows: SLOT_MODES for slots, CYCLE_MODES for cycle targets, empty (any
// mode) for number and press targets.
std::span<const Mode> modes_for(const Target &t);

// The mode a new mapping gets: for a cycle target "select" from a pitch wheel, else "step";
// "toggle" for every other target.
Mode default_mode(const Target &t, std::optional<EventKind> kind = std::nullopt);

// A stored number read strictly: absent (null or missing), invalid (a flag, a non-number, a
// non-finite number) or a double.
struct FiniteOrNone {
    bool invalid = false;
    std::optional<double> value;

    bool operator==(const FiniteOrNone &) const = default;
};
FiniteOrNone finite_or_none(const Json &v);

// The pair can serve as an input range: the bounds differ and hi - lo is finite.
bool usable_range(double lo, double hi);

// A row's ("in_min", "in_max"), both falling back to (0.0, 1.0) together when either is absent
// or invalid or the pair is unusable.
std::pair<double, double> in_range(const Json &row);

// One stored row as a mapping, or absent when the row is refused. Never throws.
std::optional<Mapping> mapping_from_dict(const Json &row);

// ---- Value conversion and press detection ----

// The event carries a finite numeric argument.
bool finite_number(const MidiEvent &ev);

// The event's unit value 0..1, never inverted: OSC through the mapping's input range (0..1
// without a mapping; 0.0 without a finite number), MIDI as value / RAW_MAX. Throws KeyError for
// a MIDI kind without a RAW_MAX entry.
double to_unit(const MidiEvent &ev, const Mapping *m = nullptr);

// unit onto lo..hi, inverted first when invert is set; not clamped.
double scale(double unit, double lo, double hi, bool invert);

// to_unit with the mapping's invert applied.
double unit_value(const Mapping &m, const MidiEvent &ev);

// The value a number target receives: unit_value onto the mapping's bounds (0..1 when absent),
// geometric for a log spec; a log spec replaces both bounds by its defaults when either is
// absent or not positive. Not clamped.
double number_value(const Mapping &m, const MidiEvent &ev,
                    const std::optional<NumberSpec> &spec = std::nullopt);

// Press and release edges. prev_value: the mapping's previous raw value (MIDI) or previous unit
// value (OSC), absent before its first event. A mapping's invert never changes an edge.
bool is_press(const MidiEvent &ev, std::optional<double> prev_value, const Mapping *m = nullptr);
bool is_release(const MidiEvent &ev, std::optional<double> prev_value, const Mapping *m = nullptr);

} // namespace brenvik::midi
