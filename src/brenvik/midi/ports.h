#pragma once
// MIDI input: back ends (RtMidi over ALSA, JACK's own MIDI, an in-memory fake), the decoder from
// raw MIDI bytes to decoded messages, the library probe and the port manager that keeps every
// present, enabled input open and turns its messages into events.
#include "brenvik/base/clock.h"
#include "brenvik/base/log.h"
#include "brenvik/midi/mapping.h"

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::midi {

// ---- Byte decoding ----

// Reads the bytes of each buffer a port delivers as one MIDI byte stream, with a small state per
// port. Over JACK a buffer is an event exactly as it was sent (bare data bytes, cut or doubled
// messages, a clock inside a CC), so nothing is assumed about where messages start:
// - running status continues the port's last channel status, also across buffers;
// - a realtime byte is its own message and leaves the message around it whole;
// - system-common bytes end running status; system exclusive is skipped;
// - a new status byte, or the end of the buffer, drops an unfinished message; data bytes with no
//   status are dropped.
// One decoder per port; not thread-safe (a port's buffers arrive on one thread).
class MidiDecoder {
public:
    // Calls out(message) for each complete message of the buffer, in order.
    template <class Out> void feed(const std::uint8_t *data, std::size_t size, Out &&out) {
        for (std::size_t i = 0; i < size; ++i) {
            MidiMessage m;
            if (step(data[i], m))
                out(static_cast<const MidiMessage &>(m));
        }
        end_buffer();
    }
    std::vector<MidiMessage> decode(const std::uint8_t *data, std::size_t size);

private:
    // Takes one byte; true with m set when it completed a message.
    bool step(std::uint8_t byte, MidiMessage &m);
    void end_buffer();
    bool finish(MidiMessage &m);

    std::uint8_t _running = 0; // channel status that bare data bytes continue; 0: none
    std::uint8_t _status = 0;  // status of the message being read; 0: none
    int _need = 0;             // data bytes the message takes
    int _have = 0;
    std::uint8_t _data[2] = {0, 0};
    bool _sysex = false;
};

// ---- Back ends ----

// One decoded message of an open port, on that port's input thread.
using MessageCallback = std::function<void(const MidiMessage &)>;

// The brief's reason while the JACK back end finds no server: MIDI is available, with no devices.
inline constexpr std::string_view NO_JACK_SERVER = "no_jack_server";

// A MIDI input back end. Each call reports failure by throwing; none logs. The port manager calls
// them one at a time, under its lock; callbacks run on the back end's own threads.
class Backend {
public:
    virtual ~Backend() = default;
    // The raw names of the input ports present now.
    virtual std::vector<std::string> list_names() = 0;
    // Opens the port of exactly that raw name; each message then goes to callback. The handle is
    // understood only by this back end's close.
    virtual std::any open(const std::string &raw_name, MessageCallback callback) = 0;
    // Closes what open returned; no callback of that port runs after it returns.
    virtual void close(const std::any &handle) = 0;
    // False once the handle's server went away: it is then dropped without close, which would
    // reach a client the library has freed. Default: always alive.
    virtual bool alive(const std::any &handle);
    // The identity of the port that the last list_names listed under raw_name; another value
    // than at open means the port was re-created. "" when the back end has none (default).
    virtual std::string port_id(const std::string &raw_name);
    // The platform word normalize_port_name gets for the names listed here (default PLATFORM).
    virtual std::string_view name_platform() const;
    // notify runs on the back end's own thread at once when a server of its ports (or of any
    // client of the process that shares its fate) goes away; it must not call the back end.
    // An empty function ends the calls; none runs once this returns. Default: never called.
    virtual void on_server_gone(std::function<void()> notify);
    // Why no device can be listed although the back end works ("" when devices can be), as of
    // the last list_names. Default "".
    virtual std::string reason();
};

// An in-memory back end driven by calls. Handles are the raw names. Takes no lock: tests drive
// it from one thread.
class FakeBackend : public Backend {
public:
    explicit FakeBackend(std::vector<std::string> names = {}) : names(std::move(names)) {}

    std::vector<std::string> names;                   // what list_names reports
    std::set<std::string> busy;                       // names whose open fails as if held elsewhere
    std::map<std::string, MessageCallback> callbacks; // the open ports
    std::vector<std::string> closed;                  // every handle given to close, in order
    std::set<std::string> dead;             // handles whose server went away; a new open clears it
    std::map<std::string, std::string> ids; // port identities; a new one re-creates the port
    std::function<void()> gone;             // what on_server_gone was given
    // Runs inside each open before it succeeds or fails (a slow open, a port that goes away).
    std::function<void(const std::string &raw)> on_open;

    std::vector<std::string> list_names() override { return names; }
    void on_server_gone(std::function<void()> notify) override { gone = std::move(notify); }
    // Throws std::system_error (EBUSY) for a busy name; any other name opens.
    std::any open(const std::string &raw_name, MessageCallback callback) override;
    // Never throws.
    void close(const std::any &handle) override;
    bool alive(const std::any &handle) override;
    std::string port_id(const std::string &raw_name) override;

    // Deliver a message to an open port on the calling thread; channel 1..16, pitch bend on the
    // event scale 0..16383. Throw KeyError "<raw> は開いていません" when the port is not open;
    // an error of the callback passes through.
    void cc(const std::string &raw_name, int channel, int number, int value);
    void note_on(const std::string &raw_name, int channel, int note, int velocity = 100);
    void note_off(const std::string &raw_name, int channel, int note);
    void pitchbend(const std::string &raw_name, int channel, int value);
    // Any decoded message, as a real port would deliver it.
    void deliver(const std::string &raw_name, const MidiMessage &msg);
};

// The MIDI message layer over RtMidi with the API it runs on (defined where RtMidi is included).
class MidiLayer;

// The three loading steps of the probe; each throws on failure.
struct MidiLoader {
    std::function<std::shared_ptr<MidiLayer>()> load_layer;
    std::function<void()> load_binding;
    std::function<void(MidiLayer &)> select_backend;
};

// The real steps. Selecting "auto" tries the ALSA sequencer, then takes JACK, whose own back end
// works with or without a server (a server that starts later brings its ports); QUORVEL_MIDI_API
// "alsa" narrows it to the ALSA sequencer (RtMidiError when it cannot be opened), "jack" takes
// JACK, and any other non-empty value fails.
MidiLoader default_loader();

struct ProbeResult {
    std::shared_ptr<MidiLayer> layer; // null when MIDI is unusable
    std::string reason;               // "" on success, else "TypeName: text"
};

// Runs the loader's steps in order; any ordinary error ends the probe with no layer and the
// error's type name and text as the reason. Never throws for an ordinary error.
ProbeResult probe_backend(const MidiLoader &loader = default_loader());

// Input ports over RtMidi. Each port is opened by index, looked up by name in a fresh listing,
// with an error callback and sysex and active sensing ignored (the clock is kept); an open
// counts as failed when RtMidi reported an error, the port is not open, or the name at that index
// changed meanwhile. Failures throw RtMidiError.
class RtMidiBackend : public Backend {
public:
    explicit RtMidiBackend(std::shared_ptr<MidiLayer> layer);
    ~RtMidiBackend() override;

    std::vector<std::string> list_names() override;
    std::any open(const std::string &raw_name, MessageCallback callback) override;
    void close(const std::any &handle) override;

private:
    std::shared_ptr<MidiLayer> _layer;
};

// Input ports over JACK's own MIDI, for the JACK API (RtMidi's JACK ports cannot be given up when
// the server dies). One client lists the ports and is kept while its server lives; each open
// port is a client of its own whose process callback copies the events into a lock-free ring
// that a thread of the port reads and decodes. A client whose server went away is abandoned
// through the JACK client registry, never closed. Without a server the listing is empty. A port's
// identity is its client's uuid with its own. Names are JACK's whole "client:port" names. A
// death notice of any JACK client of the process reaches on_server_gone's function.
class JackMidiBackend : public Backend {
public:
    JackMidiBackend();
    ~JackMidiBackend() override;

    std::vector<std::string> list_names() override;
    // Throws std::runtime_error when the port is not listed or cannot be connected.
    std::any open(const std::string &raw_name, MessageCallback callback) override;
    void close(const std::any &handle) override;
    bool alive(const std::any &handle) override;
    std::string port_id(const std::string &raw_name) override;
    std::string_view name_platform() const override;
    void on_server_gone(std::function<void()> notify) override;
    // NO_JACK_SERVER while the last listing found no server.
    std::string reason() override;

private:
    struct Lister;
    std::unique_ptr<Lister> _lister;
};

// The back end for a probed layer: JACK's own MIDI for the JACK API, RtMidi otherwise.
std::shared_ptr<Backend> make_backend(std::shared_ptr<MidiLayer> layer);

// ---- Port manager ----

enum class DeviceStatus { open, in_use, disabled, missing };

// "open", "in_use", "disabled", "missing".
std::string_view status_name(DeviceStatus status);

// One MIDI input device: its normalised name, the first raw port name seen for it, whether it is
// enabled, and its status.
struct DeviceState {
    std::string name;
    std::string raw;
    bool enabled = true;
    DeviceStatus status = DeviceStatus::missing;

    bool operator==(const DeviceState &) const = default;
};

// The consumer of all events; called on the ports' input threads at once, so it must be
// thread-safe.
using EventSink = std::function<void(const MidiEvent &)>;

// Keeps every present, enabled input port open and hands each message on as a MidiEvent stamped
// with the device's normalised name and the clock. Devices are known by normalised name; raw
// names only open and close ports. A name that is not UTF-8 is used in its U+FFFD form except to
// open and close the port.
//
// Lock: `_lock` (plain) is held by refresh, devices, reason and close_all for their whole work,
// back end calls included, so a back end blocked in its library blocks them all: the MIDI service
// calls them on its device thread only, with no lock of its own held. The per-message path takes
// no lock: it reads the clock and the sink and calls the sink.
class Ports {
public:
    // backend may be null (MIDI unavailable). Opens nothing. An empty platform takes the back
    // end's name_platform() (PLATFORM without a back end).
    explicit Ports(std::shared_ptr<Backend> backend, std::string platform = {},
                   MonotonicClock clock = steady_clock());
    // Closes every open port, so that no callback outlives the object.
    ~Ports();
    Ports(const Ports &) = delete;
    Ports &operator=(const Ports &) = delete;

    // A back end is present. Any thread.
    bool available() const { return _backend != nullptr; }

    // Replaces the consumer; the next message of any port goes to the new one. Any thread; set it
    // before ports open so that no event is lost.
    void set_sink(EventSink sink);

    // Lists the ports, closes those gone or disabled, opens the new ones and returns every device
    // ever seen, sorted by code point. disabled: normalised names. A port whose server went away
    // is dropped unclosed (one warning) and one re-created under its name is closed; both are
    // opened again when listed. A port whose open fails is "in_use" while a second listing
    // still has it, else "missing". A failed listing is logged and returns the last statuses
    // (enabled worked out afresh). Empty without a back end.
    std::vector<DeviceState> refresh(const std::set<std::string> &disabled);
    // The current list without listing, opening or closing anything.
    std::vector<DeviceState> devices(const std::set<std::string> &disabled);
    // Closes every open port (dropping those whose server went away); statuses and known names
    // stay.
    void close_all();
    // The back end's reason as of the last refresh ("" when devices can be listed).
    std::string reason();
    // Passes notify to the back end's on_server_gone (nothing without a back end). Any thread.
    void on_server_gone(std::function<void()> notify);

    // The per-message function of a port of device norm.
    MessageCallback _callback(const std::string &norm);
    // Caller holds _lock.
    std::vector<DeviceState> _devices_locked(const std::set<std::string> &disabled) const;

private:
    struct OpenPort {
        std::string raw;
        std::any handle;
        std::string id; // the port's identity when it was opened
    };
    // Closes the port, or drops it with a warning when its server went away.
    void _close_locked(const OpenPort &port);

    std::shared_ptr<Backend> _backend;
    std::string _platform;
    MonotonicClock _clock;
    std::atomic<std::shared_ptr<const EventSink>> _sink;
    // The callback's error line, at most once per 10 s (a clock stream gives 48 a second).
    RateLimit _callback_error_log{10.0};

    std::mutex _lock;
    std::vector<OpenPort> _open;                 // in opening order
    std::map<std::string, DeviceStatus> _status; // norm -> status of the last refresh
    std::map<std::string, std::string> _known;   // norm -> first raw name (display form)
    std::set<std::string> _open_failed_logged;   // raw names
    std::string _reason;
};

} // namespace brenvik::midi
