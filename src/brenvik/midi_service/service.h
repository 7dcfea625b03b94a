#pragma once
// The MIDI control service: one queue for MIDI and OSC control events, a worker that takes them
// in batches and applies them, the event trace behind the page's last-event record, MIDI learn,
// the delayed tempo save and the dropped-OSC warning.
//
// Locks, always taken in this order, never the other way round:
//
//   _lock (the service lock, re-entrant)
//     -> the web server's settings lock (AppOps.calibrate takes it)
//       -> the engine lock, the settings store lock, the MIDI store lock and _ops_lock
//          (_ops_lock before the engine lock)
//
// The ports lock is taken by the device thread alone, with no lock of the service held.
//
//   _lock         guards the service state: config, the learn state, the per-mapping state,
//                 activity, the last-event record, the hot table, the traces and the counters.
//                 The worker holds it for a whole batch; learn, the edits and the status views
//                 take it on web-server threads.
//   _osc_lock     a leaf: the OSC admission counters. Nothing else is taken while it is held.
//   _queue_lock   a leaf: held only for one push, one pop of the waiting worker, or the one swap
//                 with which pump drains the queue.
//   _ops_lock     the deferred operations; taken under _lock by the request side, alone by the
//                 operations thread and by stop.
//   _life_lock    a leaf: the worker handles (start, stop, running).
//   _dev_lock     a leaf: the published device list, the disabled names the device thread works
//                 with, and the device thread's requests. Held only for a copy or a flag.
//
// Device work (listing, opening and closing ports) runs on the device thread
// "quorvel-midi-dev" with no lock of the service held, since a back end may block in its library
// for as long as its server is frozen. The thread publishes each new list under _dev_lock; the
// status views read the last one. A server's death notice marks its devices "missing" in that
// list at once.
//
// The engine's device lock is never taken under _lock (preset loads and test-signal switches go
// to the operations thread), and nothing takes _lock under the settings lock. housekeeping
// (whose periodic device refresh is a request to the device thread), _flush_bpm_save and
// stop take no service lock, so the tempo save reaches AppOps.save_state
// with no service lock held. Times are seconds of the injected monotonic clock, shared with the
// port manager and the OSC receiver.
#include "brenvik/base/clock.h"
#include "brenvik/base/json.h"
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "brenvik/midi/mapping.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/model/targets.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {
class Engine;
namespace test {
struct MidiServiceProbe;
} // namespace test
} // namespace brenvik

namespace brenvik::midi {

inline constexpr double WAIT_SEC = 0.5;           // longest wait of the worker for an event
inline constexpr double BPM_SAVE_DELAY_SEC = 1.0; // a tempo change is saved this long after
inline constexpr double ACTIVITY_SEC = 0.3;       // a device counts as active this long
inline constexpr double HOT_SEC = 1.5;            // a target counts as recently changed
inline constexpr std::array<EventKind, 2> CONTINUOUS_KINDS{EventKind::cc, EventKind::pitchbend};
inline constexpr int OSC_QUEUE_MAX = 2048;         // OSC events that may wait
inline constexpr double OSC_DROP_LOG_SEC = 60.0;   // least time between two drop checks
inline constexpr double LOOP_ERROR_LOG_SEC = 10.0; // the worker's error line, at most this often
// The worker refreshes the devices this long after the last refresh, so that a controller
// plugged in, re-created or gone is seen without the page.
inline constexpr double DEVICE_REFRESH_SEC = 2.0;
// The refresh after a server's death notice comes this long after it.
inline constexpr double GONE_REFRESH_SEC = 0.5;
// refresh_devices waits this long for the device thread's new list; then the last one stands.
inline constexpr double DEVICE_WAIT_SEC = 1.0;
// stop waits this long for the device thread to close the ports; then it is abandoned.
inline constexpr double DEVICE_STOP_SEC = 0.5;

// Addresses under this prefix are fixed controls, never matched against mappings. The same
// text as the OSC layer's prefix.
inline constexpr std::string_view FIXED_PREFIX = "/quorvel/";

// Failures of MIDI learn and mapping edits; callers catch the three kinds one by one.
class MidiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A request member is wrong; what() names the members ("target", "min / max").
class BadRequest : public MidiError {
public:
    using MidiError::MidiError;
};
// No mapping at that index; what() is the index as text.
class NoMapping : public MidiError {
public:
    using MidiError::MidiError;
};
// Another learn waits.
class LearnBusy : public MidiError {
public:
    LearnBusy() : MidiError("") {}
};
// "midi.json" could not be written after an edit, which was undone; what() is the user text
// ("midi.json を保存できませんでした: " + the OS error).
class SaveFailed : public MidiError {
public:
    using MidiError::MidiError;
};

// The application operations the service calls; errors pass to the service unchanged.
struct AppOps {
    std::function<void(const std::string &name)> load_preset;
    std::function<void()> save_state;
    std::function<void(int group_index)> calibrate;
    std::function<void(const Json &fields)> set_test_signal = [](const Json &) {};
};

// What became of one mapping-kind event of the batch being processed.
struct Trace {
    const MidiEvent *ev = nullptr;
    bool matched = false;  // reached a fixed address or matched a mapping
    bool learning = false; // a waiting learn took it
    bool acted = false;    // something was done or attempted for it
    // {"key", "value"} per _record, with ok = no reason given.
    std::vector<std::pair<Json, bool>> targets;
    std::string reason; // the first reason given
    Json reason_args = Json::object();
};

// Continuous values of one batch, per target key in order of first appearance; a later event
// for a key replaces the pair but keeps the key's place.
class LatestTable {
public:
    struct Entry {
        std::string key;
        std::shared_ptr<Mapping> mapping;
        const MidiEvent *ev = nullptr;
    };
    void put(const std::string &key, std::shared_ptr<Mapping> mapping, const MidiEvent &ev);
    const std::vector<Entry> &entries() const { return _entries; }

private:
    std::vector<Entry> _entries;
};

class MidiService {
public:
    // Keeps the references (each must outlive the service) and installs enqueue as the ports'
    // sink last. reason is kept only when ports has no back end. Opens nothing.
    MidiService(Engine &engine, MidiStore &store, Ports &ports, AppOps ops,
                PresetNames preset_names, MonotonicClock clock = steady_clock(),
                std::string reason = "");
    // Stops the worker (as stop does, without the tempo save and the closing) and hands the ports
    // a sink that drops events.
    virtual ~MidiService();
    MidiService(const MidiService &) = delete;
    MidiService &operator=(const MidiService &) = delete;

    // ---- State. Any thread. ----

    // The ports have a back end.
    bool midi_available() const { return _ports.available(); }
    // Why MIDI input is unavailable; "" when it is available.
    const std::string &reason() const { return _reason; }
    // A worker runs (also one left running by a stop whose join timed out).
    bool running() const;
    // OSC events refused since construction (_osc_lock).
    long long osc_dropped() const;

    // ---- Life cycle. Start-up and shutdown threads. ----

    // Reads "midi.json", drops the per-mapping state (service lock), then refreshes the devices
    // (refresh_devices). Errors of the store or of the refresh pass to the caller. The caller
    // holds no service lock.
    void load();
    // Starts the device thread, loads once, then starts the worker "quorvel-midi"; a second start
    // while they run does nothing. Throws std::runtime_error while a worker or device thread of
    // an earlier stop is still running.
    void start();
    // Stops the worker (join 2 s), drops waiting deferred operations and joins their thread,
    // saves a pending tempo change, then has the device thread close every MIDI input and end
    // (DEVICE_STOP_SEC; a thread blocked in its library is abandoned, ports and all). Without a
    // device thread the inputs are closed on the calling thread. Safe without start and on the
    // worker itself. Takes no service lock.
    void stop();

    // ---- Entry points. ----

    // A MIDI event (the ports' input threads); never refused, never blocks beyond the push.
    void enqueue(MidiEvent ev);
    // An OSC event (the receiver's thread): dropped and counted while OSC_QUEUE_MAX wait.
    void enqueue_osc(MidiEvent ev);

    // ---- Worker steps; tests call them directly. ----

    // Drains the queue into one batch after first, gives the OSC room back, processes it.
    // Returns the batch size.
    int pump(std::optional<MidiEvent> first = std::nullopt);
    // The delayed tempo save, the dropped-OSC warning and, with MIDI available, the request of
    // the periodic device refresh; worker only. No service lock.
    void housekeeping(double now);
    // One pass of the worker: pump then housekeeping under one guard that logs (at most once
    // per LOOP_ERROR_LOG_SEC) and goes on; housekeeping is skipped when pump threw.
    void _pass(std::optional<MidiEvent> first);
    // The worker's body: waits up to WAIT_SEC for an event, then one pass, until stopped.
    void _loop(const Event &worker_stop);
    // Saves a pending tempo change now; the mark is taken atomically, so a save happens once.
    void _flush_bpm_save();
    // Marks a tempo change for the delayed save (the service clock).
    void _mark_bpm_dirty();
    // A fresh listing: asks the device thread and waits up to DEVICE_WAIT_SEC for a list made
    // after the call, or, without a device thread, refreshes on the calling thread. The caller
    // holds no service lock (the device thread never takes one).
    void refresh_devices();
    // Asks the device thread for a refresh; returns at once. Any thread.
    void _request_devices();
    // Runs the refresh asked for, if any, on the calling thread; true when one ran. The device
    // thread's step; tests call it in its place.
    bool _device_step();
    // The ports' refresh with the disabled devices, published with the ports' reason; restarts
    // the DEVICE_REFRESH_SEC period. No service lock.
    void _refresh_devices_now();
    // A server's death notice (the back end's thread): every device not disabled reads
    // "missing" in the published list, and the periodic refresh comes GONE_REFRESH_SEC later.
    void _server_gone();
    // Writes "midi.json"; false after a file-system error, which is logged (each one) and
    // swallowed: the change stays in memory. Caller holds _lock.
    bool _save();
    // The same for an edit that the page waits for: a file-system error is logged and thrown as
    // SaveFailed, so that the caller undoes the edit. Caller holds _lock.
    void _save_edit();

    // ---- Batches and the trace (worker, service lock). ----

    // One batch, in arrival order, not empty. Virtual as a seam for tests.
    virtual void _process(const std::vector<MidiEvent> &batch);
    // The trace of this very event, marked acted; null outside a batch or for another object.
    Trace *_mark_acted(const MidiEvent &ev);
    void _record(const MidiEvent &ev, const std::string &key, const Json &value,
                 const std::string &reason = "", const std::optional<Json> &args = std::nullopt);
    void _reject(const MidiEvent &ev, const std::string &reason,
                 const std::optional<Json> &args = std::nullopt);
    // The target key was just changed (the service clock).
    void _touch(const std::string &key);
    // The page's last-event record of a trace: thirteen keys.
    static Json _build_last(const Trace &tr);

    // A fixed OSC address, interpreted and applied at once.
    void _apply_fixed(const MidiEvent &ev);
    // One matched pair: stored in latest (continuous values), edge-handled at once (buttons),
    // or refused with "bad_args" (unusable OSC arguments).
    void _route(const std::shared_ptr<Mapping> &m, const MidiEvent &ev, LatestTable &latest);
    // A continuous value stored in latest, once per target key and batch.
    void _dispatch_number(const std::shared_ptr<Mapping> &m, const MidiEvent &ev);

    // ---- Control target actions (worker, service lock). Each action makes one trace write for
    // ev and touches the key when something changed; callers test _block_reason first. ----

    // A number or slot target set to value (clamped into its saved range first).
    void _apply_number(const Target &t, const MidiEvent &ev, double value);
    // A cycle target set to one of its options; recorded also when nothing changed.
    void _apply_select(const Target &t, const MidiEvent &ev, const Option &chosen);
    // Changes (or, for the test signal's switch, requests) the option; true when something was
    // changed or requested. chosen may be absent only with toggle.
    bool _apply_cycle(const Target &t, const std::optional<Option> &chosen, bool toggle = false);
    // The action of a press target, or the next option of a cycle target. Value and index
    // errors of the action are logged and recorded; any other error passes to the caller.
    void _apply_press(const Target &t, const MidiEvent &ev);
    // The option in effect of a cycle target other than the test signal's switch.
    Option _current_option(const Target &t);
    // "" when the target can be used now, else "group_unused", "preset_missing" or
    // "kind_mismatch". Errors of the preset-name provider pass to the caller.
    std::string _block_reason(const Target &t);

    // ---- Deferred operations: preset loads and test-signal switches on "quorvel-midi-ops".
    // The request side runs under _lock and takes _ops_lock; the thread takes only _ops_lock,
    // never while it performs an operation. ----

    void _request_preset(const std::string &name);
    void _request_op(const std::string &kind, Json payload);
    // Caller holds _ops_lock. False when stopping (nothing stored).
    bool _request_op_locked(const std::string &kind, Json payload);
    // enabled absent: a toggle, resolved on the thread. False when nothing was requested (the
    // wish is already in force or on its way, or stopping).
    bool _request_test_signal(std::optional<bool> enabled);
    // The thread's body: one waiting request at a time until none is left; never throws.
    void _run_ops();
    // Performs one request on the calling thread; errors of AppOps pass to the caller.
    void _run_op(const std::string &kind, const Json &payload);

    // ---- Routing of mapped events (worker, service lock). ----

    // Press and release edges against the mapping's previous value; slot on/off.
    void _dispatch_press(const std::shared_ptr<Mapping> &m, const MidiEvent &ev);
    // The option a text names, or absent (only bands, test kinds and beats per bar have texts).
    static std::optional<Option> _option_from_text(const Target &t, std::span<const Option> options,
                                                   const std::string &text);

    // ---- Mapping and device edits (web-server threads; service lock). Each saves
    // "midi.json" at once; a failed write is logged and the edit still counts. ----

    // The mapping at index itself. NoMapping (the index's plain text) for anything but an
    // integer within the list: a flag, a real, a text, null, a negative or too large number.
    // Caller holds _lock.
    Mapping &_mapping_at(const Json &index);
    // Edits "min", "max", "invert", "mode" and, for OSC mappings, "in_min", "in_max" and
    // "source"; other members of fields are ignored. NoMapping, BadRequest; nothing changes
    // on a refusal. SaveFailed: the record holds its old values again.
    void update_mapping(const Json &index, const Json &fields);
    // Removes the mapping with its press and toggle state. NoMapping. SaveFailed: the record
    // is back at its index with that state.
    void delete_mapping(const Json &index);
    // Switches a device on or off by its normalised name, saves, refreshes the ports.
    // BadRequest "name / enabled" for a name that is not a non-empty text or a non-bool.
    // SaveFailed: the list as it was, the ports not refreshed.
    void set_device_enabled(const Json &name, const Json &enabled);

    // ---- MIDI learn (web-server threads; the finish on the worker). ----

    // Starts waiting for a control for target; returns the new sequence number. BadRequest
    // "target" for an invalid target, LearnBusy while another learn waits.
    int learn(const Json &target);
    // Stops waiting; never fails.
    void cancel_learn();
    // Turns the waiting learn into a mapping from ev (caller holds _lock, a learn waits). The
    // result is {"index", "mapping", "duplicate"}, with "error": {"code": "save_failed"} after
    // them when "midi.json" could not be written.
    void _finish_learn(const MidiEvent &ev);

    // ---- Status views for the page (web-server threads; service lock). ----

    // "available", "reason", "learn", "devices", "clock", "last" (a copy, or null) and "hot",
    // built at one reading of the service clock. Prunes expired hot entries.
    Json brief();
    // brief, then "mappings": per mapping its twelve keys, "index" and "unavailable" (the
    // reason code, "" when it can act now). Reads the engine's group count and effective test
    // kind and may call the preset-name provider, whose errors pass to the caller.
    Json snapshot();
    // The last published device list (_dev_lock).
    std::vector<DeviceState> _published_devices() const;
    // The parts of brief; the caller holds _lock. now: seconds of the service clock.
    Json _learn_locked() const;
    Json _devices_locked(double now) const;
    Json _clock_locked() const;
    // Keys touched less than HOT_SEC before now, in text order; removes the expired ones.
    Json _hot_locked(double now);

private:
    friend struct test::MidiServiceProbe;

    void _put(MidiEvent ev);
    void _stop_worker();
    // Publishes the disabled names for the device thread (caller holds _lock).
    void _publish_disabled_locked();
    void _device_loop(const Event &stop);
    // Ends the device thread, first closing the ports when close is set; false when the thread
    // was abandoned.
    bool _stop_devices(bool close);
    std::shared_ptr<Worker> _device_worker() const;
    std::optional<MidiEvent> _wait_event(double timeout_s);

    Engine &_engine;
    MidiStore &_store;
    Ports &_ports;
    AppOps _ops;
    PresetNames _preset_names;
    MonotonicClock _clock;
    std::string _reason;

    std::mutex _queue_lock;
    std::condition_variable _queue_cv;
    std::deque<MidiEvent> _queue;
    mutable std::mutex _osc_lock;
    long long _osc_pending = 0;
    long long _osc_dropped = 0;
    long long _osc_dropped_logged = 0; // worker only
    double _osc_log_at = 0.0;          // worker only

    mutable std::recursive_mutex _lock;
    MidiConfig config;
    bool _loaded = false;
    mutable std::mutex _dev_lock;
    std::condition_variable _dev_cv;      // a request, a stop, a finished pass
    std::vector<DeviceState> _devices;    // the published list (_dev_lock)
    std::string _dev_reason;              // the ports' reason with it (_dev_lock)
    std::set<std::string> _disabled;      // a copy of config's (_dev_lock)
    bool _dev_wanted = false;             // a refresh was asked for (_dev_lock)
    bool _dev_stopping = false;           // the device thread is to end (_dev_lock)
    bool _dev_close = false;              // ... closing the ports first (_dev_lock)
    long long _dev_started = 0;           // refresh passes begun (_dev_lock)
    long long _dev_done = 0;              // refresh passes finished (_dev_lock)
    std::shared_ptr<Worker> _dev_thread;  // _life_lock
    std::shared_ptr<Worker> _dev_retired; // abandoned while blocked (_life_lock)
    std::optional<Target> _learn;
    std::optional<Json> _learn_result;
    std::map<const Mapping *, double> _prev;
    std::map<const Mapping *, bool> _toggle;
    std::map<std::string, double> _activity;
    // NaN: no tempo change waits. Written by the batch, taken by housekeeping and stop.
    std::atomic<double> _bpm_dirty_at;
    // Service clock of the last device refresh; NaN before the first (no periodic one then).
    std::atomic<double> _devices_at{std::numeric_limits<double>::quiet_NaN()};
    std::optional<Json> _last;
    std::map<std::string, double> _hot;
    std::map<const MidiEvent *, Trace> _traces;
    int _learn_seq = 0;
    std::mutex _ops_lock;
    std::vector<std::pair<std::string, Json>> _pending;
    std::unique_ptr<Worker> _ops_thread;
    bool _ts_busy = false;
    std::optional<bool> _ts_requested;
    long long processed_count = 0;
    Event _stop;
    // A leaf: guards the two worker handles, so that running() may be asked from any thread.
    mutable std::mutex _life_lock;
    std::shared_ptr<Worker> _thread;
    // A worker whose stop timed out (or that stopped itself): kept until it ends.
    std::shared_ptr<Worker> _retired;
    std::unique_ptr<Worker> _ops_retired;
    RateLimit _loop_error_log{LOOP_ERROR_LOG_SEC};
    RateLimit _device_error_log{LOOP_ERROR_LOG_SEC};

    // ---- Added with the control actions, the operations thread and the routing. ----
    friend struct MidiServiceRouteProbe;
    // Drops the waiting operations and joins the operations thread (2 s).
    void _stop_ops();
    // A thread takes requests (_ops_lock). Cleared by that thread in the step that finds _pending
    // empty; the thread never resets its own handle, the next request joins the finished thread
    // first.
    bool _ops_running = false;
};

} // namespace brenvik::midi
