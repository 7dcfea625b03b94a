/*
 * Builds a complete service for the tests and lets them look inside it. AppRig constructs the
 * stores, engine and ports, then the service, and passes it operations that change the engine and
 * finish by noting themselves in a call list. Preset and test signal operations first pass a gate
 * and then run an optional fault, so a test can hold or break them midway. The probe takes the
 * service's own locks to read private state or to call methods that expect the lock. Since an
 * operation may still be waiting on another thread at the end, the gates must open before the
 * service is destroyed.
 */
#pragma once
// A MIDI service wired as the application wires it: a real engine, a real ConfigStore writing
// "state.json" in a temporary folder, application operations that load presets and switch the
// test signal on the engine (each may be held on a gate the test opens), ports over the fake
// back end and the fake clock.
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"

#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brenvik::midi {

// Reads the service's state for the tests (a friend of MidiService).
struct MidiServiceRouteProbe {
    // The map is copied under the lock, so the result is a snapshot that later events do not
    // change.
    static std::map<std::string, double> hot(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._hot;
    }
    static std::optional<Json> last(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s._last;
    }
    // NaN means that no tempo change awaits saving; any other value is the time of the mark. The
    // field is atomic, so no lock is taken.
    static bool bpm_dirty(MidiService &s) { return !std::isnan(s._bpm_dirty_at.load()); }
    // The queue of operations and its running flag have a lock of their own, separate from the one
    // around mappings and traces.
    static std::vector<std::pair<std::string, Json>> pending(MidiService &s) {
        std::lock_guard lock(s._ops_lock);
        return s._pending;
    }
    static bool ops_running(MidiService &s) {
        std::lock_guard lock(s._ops_lock);
        return s._ops_running;
    }
    // Appends directly to the configuration, without checks or a save. The returned pointer
    // matters: its address is the key under which press and toggle state is kept.
    static std::shared_ptr<Mapping> add(MidiService &s, Mapping m) {
        std::lock_guard lock(s._lock);
        auto p = std::make_shared<Mapping>(std::move(m));
        s.config.mappings.push_back(p);
        return p;
    }
    static std::vector<std::shared_ptr<Mapping>> mappings(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s.config.mappings;
    }
    static std::vector<std::string> disabled(MidiService &s) {
        std::lock_guard lock(s._lock);
        return s.config.disabled_devices;
    }
    static std::optional<double> prev(MidiService &s, const Mapping *m) {
        std::lock_guard lock(s._lock);
        // find() rather than [] keeps the probe from creating the entry it is asking about; no
        // entry yields nullopt.
        const auto it = s._prev.find(m);
        return it == s._prev.end() ? std::nullopt : std::optional<double>(it->second);
    }
    static std::optional<bool> toggle(MidiService &s, const Mapping *m) {
        std::lock_guard lock(s._lock);
        const auto it = s._toggle.find(m);
        return it == s._toggle.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    // Runs f under the service lock with a trace for ev in the table, as inside a batch.
    template <class F> static Trace with_trace(MidiService &s, const MidiEvent &ev, F f) {
        std::lock_guard lock(s._lock);
        // The key is the address of ev, so f must pass on this same object and not a copy.
        s._traces[&ev].ev = &ev;
        try {
            f();
        } catch (...) {
            // The table holds a pointer to the caller's event, so it is emptied on failure too;
            // otherwise the entry could outlive the event.
            s._traces.clear();
            throw;
        }
        // The trace is copied out before the table is cleared, which would destroy it.
        Trace tr = s._traces.at(&ev);
        s._traces.clear();
        return tr;
    }
    static bool request_test_signal(MidiService &s, std::optional<bool> enabled) {
        std::lock_guard lock(s._lock);
        return s._request_test_signal(enabled);
    }
    static void request_preset(MidiService &s, const std::string &name) {
        std::lock_guard lock(s._lock);
        s._request_preset(name);
    }
};

} // namespace brenvik::midi

namespace brenvik::test {

// A test signal that renders only when asked: no thread of its own.
class QuietGenerator : public TestSignalInput {
public:
    QuietGenerator(BlockHandler on_block, const TestSignalOptions &options, MonotonicClock clock)
        : TestSignalInput(std::move(on_block), options, std::move(clock)) {}
    // Fills in the format and time stamp that the base class keeps and returns the same format,
    // but starts nothing. close() therefore has nothing to stop.
    std::pair<int, int> open(const std::string &, const std::string &) override {
        _fs.store(TEST_SIGNAL_FS);
        _channels.store(2);
        _stamp();
        return {TEST_SIGNAL_FS, 2};
    }
    void close() override {}
};

// Holds the threads that pass() it until open(); counts who arrived.
class Gate {
public:
    void close() {
        std::lock_guard lock(_mutex);
        _open = false;
    }
    // The flag changes under the mutex, so a thread between its check and its wait cannot miss the
    // wake-up.
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _cv.notify_all();
    }
    // The arrival is counted before the wait, so arrived() includes threads still held. When the
    // gate is open the wait returns at once.
    void pass() {
        std::unique_lock lock(_mutex);
        ++_arrived;
        _cv.notify_all();
        _cv.wait(lock, [&] { return _open; });
    }
    int arrived() {
        std::lock_guard lock(_mutex);
        return _arrived;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    // Gates start open, so only a test that closes one has its operations held.
    bool _open = true;
    int _arrived = 0;
};

inline Settings app_settings(int groups = 2) {
    Settings s = Settings::defaults();
    s.input.group_count = groups;
    s.input.device_name = "Fake In";
    return s;
}

// Members are destroyed in reverse order, so the folder and clock, declared first, outlast what
// uses them. The service holds references to the engine, store and ports and is declared last.
struct AppRig {
    TempDir dir;
    // Engine, ports and service all read this one clock; advancing it moves time for the three
    // together.
    FakeClock clock;
    std::unique_ptr<ConfigStore> config_store;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<midi::MidiStore> store;
    std::shared_ptr<midi::FakeBackend> fb;
    std::unique_ptr<midi::Ports> ports;
    Gate preset_gate;
    Gate test_gate;
    // Both faults are read without a lock on the thread that runs the operation, so set them
    // before requesting it.
    std::function<void()> preset_fault; // runs inside load_preset, after the gate
    std::function<void()> test_fault;   // runs inside set_test_signal, after the gate
    std::mutex calls_mutex;
    // Operations append from another thread; read the list through recorded(), which copies it
    // under calls_mutex.
    std::vector<std::string> calls; // "save_state", "load_preset:<name>", "set_test_signal:true"
    std::unique_ptr<midi::MidiService> service;

    explicit AppRig(Settings settings = app_settings()) {
        config_store = std::make_unique<ConfigStore>(dir.path());
        engine = std::make_unique<Engine>(
            std::move(settings),
            [](BlockHandler on_block, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2,
                                                        std::move(c));
            },
            DeviceLister{}, false, clock.clock(),
            [](BlockHandler h, MonotonicClock c,
               const TestSignalOptions &o) -> std::unique_ptr<TestSignalInput> {
                return std::make_unique<QuietGenerator>(std::move(h), o, std::move(c));
            });
        engine->open_audio();
        store = std::make_unique<midi::MidiStore>(dir.path());
        fb = std::make_shared<midi::FakeBackend>();
        ports = std::make_unique<midi::Ports>(fb, "linux", clock.clock());
        // The operations capture this, so the rig must stay at the address where it was built; its
        // mutex members already rule out a move.
        midi::AppOps ops;
        ops.load_preset = [this](const std::string &name) {
            preset_gate.pass();
            if (preset_fault)
                preset_fault();
            // Raises KeyError before anything changes, as the web server's load does.
            Settings s = config_store->load_preset(name);
            // Tempo, its automatic mode and the test signal switch are taken from the running
            // engine, not the preset. A preset stored at 120 and loaded while the engine runs at
            // 128 leaves it at 128.
            const Settings now = engine->settings();
            s.bpm.bpm = now.bpm.bpm;
            s.bpm.auto_ = now.bpm.auto_;
            s.test_signal.enabled = now.test_signal.enabled;
            engine->clear_overrides();
            engine->apply_settings(s);
            // What is saved is what the engine holds after applying, not the local copy s.
            config_store->save_state(engine->settings());
            // The note comes last, so a listed call has completed; one that threw in the fault or
            // the load leaves no entry.
            note("load_preset:" + name);
        };
        ops.save_state = [this] {
            config_store->save_state(engine->settings());
            note("save_state");
        };
        ops.calibrate = [this](int g) {
            engine->calibrate(g);
            config_store->save_state(engine->settings());
            note("calibrate:" + std::to_string(g));
        };
        // Unlike the other operations this one writes no state file. A body without a boolean
        // "enabled" throws before the engine is touched.
        ops.set_test_signal = [this](const Json &fields) {
            test_gate.pass();
            if (test_fault)
                test_fault();
            Settings s = engine->settings();
            s.test_signal.enabled = fields.at("enabled").get<bool>();
            engine->apply_settings(s);
            note(std::string("set_test_signal:") + (s.test_signal.enabled ? "true" : "false"));
        };
        service = std::make_unique<midi::MidiService>(
            *engine, *store, *ports, std::move(ops),
            [this] { return config_store->list_presets(); }, clock.clock());
    }
    ~AppRig() {
        // A thread held in a gate could keep the service from shutting down, so both are opened
        // before the reset. The ports go after the service, which refers to them.
        preset_gate.open();
        test_gate.open();
        service.reset();
        ports.reset();
    }

    void note(std::string call) {
        std::lock_guard lock(calls_mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(calls_mutex);
        return calls;
    }
    std::filesystem::path state_file() const { return dir.path() / "state.json"; }
    // One event processed in a batch of its own; the last-event record afterwards.
    Json pump_one(midi::MidiEvent ev) {
        if (ev.kind == midi::EventKind::osc)
            service->enqueue_osc(std::move(ev));
        else
            service->enqueue(std::move(ev));
        service->pump();
        // An event that matched but did not act leaves the record alone, so this may describe an
        // earlier event; it is null if nothing was ever recorded.
        return midi::MidiServiceRouteProbe::last(*service).value_or(Json());
    }
    bool hot(const std::string &key) {
        return midi::MidiServiceRouteProbe::hot(*service).count(key) > 0;
    }
};

inline midi::MidiEvent osc_msg(std::string address, const Json &arg = nullptr,
                               std::string sender = "10.0.0.5") {
    // A number or a string fills its own field. Null, a boolean, an array or an object fills
    // neither, which makes a message without a usable argument.
    std::optional<double> number;
    std::optional<std::string> text;
    if (arg.is_number())
        number = arg.get<double>();
    else if (arg.is_string())
        text = arg.get<std::string>();
    return {midi::EventKind::osc, 0,      0,   0, std::move(sender), 0.0,
            std::move(address),   number, text};
}

} // namespace brenvik::test
