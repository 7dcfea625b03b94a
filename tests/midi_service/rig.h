/*
 * Gives tests a complete MidiService that they drive by hand, and a way to look at its state from
 * outside. ServiceRig builds the engine, the store and the ports first and hands them to the
 * service, together with callbacks that write each requested operation into the rig's own list
 * instead of carrying it out. One fake clock feeds the engine, the ports and the service, so a
 * test decides when time moves. The probe reaches the service's fields under the service's own
 * mutexes and hands back copies, so a test can compare them at leisure.
 */
#pragma once
// A MIDI service over a real engine on a caller-fed input, "midi.json" in a temporary folder,
// ports over the fake back end, recording application operations and the fake clock. Objects
// holding mutexes live on the heap (ThreadSanitizer takes reused stack addresses for one mutex).
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"

#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brenvik::test {

struct MidiServiceProbe {
    using MidiService = midi::MidiService;
    // This count has its own mutex, separate from the queue's, so it and queued() are two readings
    // and not one snapshot.
    static long long osc_pending(MidiService &s) {
        std::lock_guard lock(s._osc_lock);
        return s._osc_pending;
    }
    static std::size_t queued(MidiService &s) {
        std::lock_guard lock(s._queue_lock);
        return s._queue.size();
    }
    static std::optional<Json> last(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._last;
    }
    static long long processed(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s.processed_count;
    }
    static std::map<std::string, double> activity(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._activity;
    }
    static bool traces_empty(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._traces.empty();
    }
    static midi::MidiConfig config(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s.config;
    }
    static void add_mapping(MidiService &s, midi::Mapping m) {
        std::lock_guard lock(s._lock);
        s.config.mappings.push_back(std::make_shared<midi::Mapping>(std::move(m)));
    }
    static int learn_seq(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._learn_seq;
    }
    static bool learning(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._learn.has_value();
    }
    static std::optional<Json> learn_result(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._learn_result;
    }
    static std::vector<midi::DeviceState> devices(MidiService &s) { return s._published_devices(); }
    // Runs f with a trace for ev in the table, as inside a batch; returns that trace.
    template <class F>
    static midi::Trace with_trace(MidiService &s, const midi::MidiEvent &ev, F f) {
        std::lock_guard lock(s._lock);
        // The table is keyed by the address of ev, so f has to work on this very object; a copy of
        // it would find no trace.
        s._traces[&ev].ev = &ev;
        f();
        midi::Trace tr = s._traces.at(&ev);
        // Emptied before ev can go out of scope, since the keys are bare addresses.
        s._traces.clear();
        return tr;
    }
};

inline midi::MidiEvent cc_event(std::string port, int ch, int number, int value, double t = 0.0) {
    return {midi::EventKind::cc, ch, number, value, std::move(port), t};
}

// The sender travels in the field that holds the port for MIDI, and channel, number and value stay
// 0. Pass nullopt for a message without a number.
inline midi::MidiEvent osc_event(std::string address, std::optional<double> number = 1.0,
                                 std::string sender = "10.0.0.5", double t = 0.0) {
    return {midi::EventKind::osc, 0, 0, 0, std::move(sender), t, std::move(address), number};
}

// The service with its parts. S: MidiService or a subclass taking the same arguments.
template <class S = midi::MidiService> struct ServiceRig {
    TempDir dir;
    FakeClock clock;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<midi::MidiStore> store;
    // Stays null when the caller brings a backend or asks for none.
    std::shared_ptr<midi::FakeBackend> fb;
    std::unique_ptr<midi::Ports> ports;
    // Guards calls and presets. It does not cover on_save, so set that hook before anything can
    // trigger a save.
    std::mutex calls_mutex;
    std::vector<std::string> calls;   // "save_state", "load_preset:<name>", ...
    std::function<void()> on_save;    // runs inside save_state
    std::vector<std::string> presets; // what the preset-name provider returns (calls_mutex)
    std::unique_ptr<S> service;

    explicit ServiceRig(bool with_backend = true, std::string reason = "",
                        std::shared_ptr<midi::Backend> backend = nullptr) {
        engine = std::make_unique<Engine>(
            Settings::defaults(),
            [](BlockHandler on_block, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2,
                                                        std::move(c));
            },
            DeviceLister{}, false, clock.clock());
        store = std::make_unique<midi::MidiStore>(dir.path());
        if (!backend && with_backend)
            backend = fb = std::make_shared<midi::FakeBackend>();
        ports = std::make_unique<midi::Ports>(backend, "linux", clock.clock());
        midi::AppOps ops;
        ops.load_preset = [this](const std::string &n) { note("load_preset:" + n); };
        ops.save_state = [this] {
            // Noted before the hook runs, so a save that throws still leaves its entry.
            note("save_state");
            if (on_save)
                on_save();
        };
        ops.calibrate = [this](int g) { note("calibrate:" + std::to_string(g)); };
        // The service receives references to the parts and callbacks that capture this, so the rig
        // has to stay at one address while the service lives.
        service = std::make_unique<S>(
            *engine, *store, *ports, std::move(ops), [this] { return preset_names(); },
            clock.clock(), std::move(reason));
    }
    ~ServiceRig() {
        // The service goes first, since it was given the ports, the store and the engine and can
        // still call back into the rig while stopping. The ports go next, and the rest follows in
        // reverse order of declaration.
        service.reset();
        ports.reset();
    }

    void note(std::string call) {
        std::lock_guard lock(calls_mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> preset_names() {
        std::lock_guard lock(calls_mutex);
        return presets;
    }
    // Shares the mutex with preset_names, so a provider call gets the old list or the new one, not
    // a mix.
    void set_presets(std::vector<std::string> names) {
        std::lock_guard lock(calls_mutex);
        presets = std::move(names);
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(calls_mutex);
        return calls;
    }
};

} // namespace brenvik::test
