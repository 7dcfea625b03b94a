// Life cycle, the event queue, the batch drain and the housekeeping.
#include "brenvik/midi_service/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

namespace brenvik::midi {

namespace {
// Marks "no time set". NaN compares unequal even to itself, so tests for it must use std::isnan,
// not ==.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
} // namespace

// _osc_log_at reads the member _clock, which works because _clock is declared before it; members
// are initialised in declaration order. The first drop check is therefore due OSC_DROP_LOG_SEC
// after construction.
MidiService::MidiService(Engine &engine, MidiStore &store, Ports &ports, AppOps ops,
                         PresetNames preset_names, MonotonicClock clock, std::string reason)
    : _engine(engine), _store(store), _ports(ports), _ops(std::move(ops)),
      _preset_names(std::move(preset_names)), _clock(std::move(clock)),
      _reason(ports.available() ? std::string() : std::move(reason)), _osc_log_at(_clock()),
      _bpm_dirty_at(NONE) {
    _ports.on_server_gone([this] { _server_gone(); });
    _ports.set_sink([this](const MidiEvent &ev) { enqueue(ev); });
}

MidiService::~MidiService() {
    // Both callbacks capture this, and the ports outlive the service, so they are replaced before
    // anything else is torn down.
    _ports.on_server_gone({});
    _ports.set_sink([](const MidiEvent &) {});
    _stop_worker();
    _stop_devices(false);
    _stop_ops();
}

bool MidiService::running() const {
    std::shared_ptr<Worker> current, retired;
    {
        // Copying the handles keeps both workers alive while they are asked below, after the lock
        // is released.
        std::lock_guard lock(_life_lock);
        current = _thread;
        retired = _retired;
    }
    return (current && current->running()) || (retired && retired->running());
}

long long MidiService::osc_dropped() const {
    std::lock_guard lock(_osc_lock);
    return _osc_dropped;
}

void MidiService::load() {
    {
        std::lock_guard lock(_lock);
        config = _store.load();
        // Both maps are keyed by mapping address. Replacing config can free the old records, and a
        // new mapping at a reused address would inherit their press or toggle state.
        _prev.clear();
        _toggle.clear();
        _loaded = true;
        _publish_disabled_locked();
    }
    // Runs after the block has released _lock, since it may wait for the device thread. The
    // disabled names are already published, so the new listing uses them.
    refresh_devices();
}

// The device thread comes first, so that the refresh inside load can be served by it. _life_lock
// is dropped around load, which takes _lock, and taken again for the worker.
void MidiService::start() {
    if (_ports.available()) {
        std::lock_guard lock(_life_lock);
        if (_dev_retired && _dev_retired->running())
            throw std::runtime_error("前の MIDI 機器の処理がまだ終わっていません");
        _dev_retired.reset();
        if (!_dev_thread || !_dev_thread->running()) {
            {
                // Flags left by an earlier stop would end the new thread at once, so they are
                // reset before it is created.
                std::lock_guard dev(_dev_lock);
                _dev_stopping = false;
                _dev_close = false;
            }
            _dev_thread = std::make_shared<Worker>("quorvel-midi-dev",
                                                   [this](const Event &s) { _device_loop(s); });
            _dev_thread->start();
        }
    }
    bool loaded;
    {
        std::lock_guard lock(_lock);
        loaded = _loaded;
    }
    if (!loaded)
        load();
    std::lock_guard lock(_life_lock);
    if (_thread && _thread->running())
        return;
    if (_retired && _retired->running())
        throw std::runtime_error("前の MIDI の処理がまだ終わっていません");
    _retired.reset();
    // _stop stays set after a stop; uncleared, it would make _loop return before its first pass.
    _stop.clear();
    _thread = std::make_shared<Worker>("quorvel-midi", [this](const Event &s) { _loop(s); });
    _thread->start();
}

void MidiService::_stop_worker() {
    _stop.set();
    {
        // Taken once, so a worker between its test and its wait sees the flag.
        std::lock_guard lock(_queue_lock);
    }
    _queue_cv.notify_all();
    std::shared_ptr<Worker> worker;
    {
        // Only the handle is copied here. Waiting for the worker under _life_lock would block
        // running() for up to two seconds.
        std::lock_guard lock(_life_lock);
        worker = _thread;
    }
    if (!worker)
        return;
    // On the worker itself this detaches without waiting; the pass under way completes.
    const bool ended = worker->stop(2.0);
    std::lock_guard lock(_life_lock);
    // A worker that has not ended is kept as retired, which makes start throw until it has
    // finished.
    if (!ended)
        _retired = worker;
    if (_thread == worker)
        _thread.reset();
}

// The order matters: once the worker has ended, its batches can neither request further operations
// nor mark another tempo change after the flush.
void MidiService::stop() {
    _stop_worker();
    _stop_ops();
    _flush_bpm_save();
    _stop_devices(true);
}

void MidiService::_put(MidiEvent ev) {
    {
        std::lock_guard lock(_queue_lock);
        _queue.push_back(std::move(ev));
    }
    _queue_cv.notify_one();
}

void MidiService::enqueue(MidiEvent ev) {
    _put(std::move(ev));
}

void MidiService::enqueue_osc(MidiEvent ev) {
    {
        std::lock_guard lock(_osc_lock);
        if (_osc_pending >= OSC_QUEUE_MAX) {
            ++_osc_dropped;
            return;
        }
        // Counted before the push. The other way round, pump could take the event first, clamp the
        // count at 0, and the late increment would then occupy one place for good.
        ++_osc_pending;
    }
    _put(std::move(ev));
}

std::optional<MidiEvent> MidiService::_wait_event(double timeout_s) {
    std::unique_lock lock(_queue_lock);
    _queue_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                       [&] { return !_queue.empty() || _stop.is_set(); });
    // Tests the queue, not the flag, so an event already waiting is still returned when a stop
    // wakes the worker. Empty means a timeout or a stop.
    if (_queue.empty())
        return std::nullopt;
    MidiEvent ev = std::move(_queue.front());
    _queue.pop_front();
    return ev;
}

// first was popped before the rest were taken, so putting it in front keeps arrival order. Events
// arriving after the swap wait for the next batch.
int MidiService::pump(std::optional<MidiEvent> first) {
    std::vector<MidiEvent> batch;
    if (first)
        batch.push_back(std::move(*first));
    std::deque<MidiEvent> taken;
    {
        std::lock_guard lock(_queue_lock);
        taken.swap(_queue);
    }
    batch.insert(batch.end(), std::make_move_iterator(taken.begin()),
                 std::make_move_iterator(taken.end()));
    const auto osc = std::count_if(batch.begin(), batch.end(),
                                   [](const MidiEvent &e) { return e.kind == EventKind::osc; });
    // The room is given back before processing, so an exception from _process cannot leave the
    // count too high. The clamp covers OSC events that were never counted, such as one passed
    // directly as first.
    if (osc > 0) {
        std::lock_guard lock(_osc_lock);
        _osc_pending = std::max<long long>(0, _osc_pending - osc);
    }
    if (!batch.empty())
        _process(batch);
    return static_cast<int>(batch.size());
}

void MidiService::housekeeping(double now) {
    const double dirty = _bpm_dirty_at.load();
    // Each new mark restarts the delay: marks at 10.0 and 10.6 give one save, at the first pass
    // from 11.6 on.
    if (!std::isnan(dirty) && now - dirty >= BPM_SAVE_DELAY_SEC)
        _flush_bpm_save();
    if (now - _osc_log_at >= OSC_DROP_LOG_SEC) {
        // Restarted by a check that finds nothing too, so the total is compared once per period.
        // With 100 already logged and a total of 120, the warning reports 20 new and 120 overall.
        _osc_log_at = now;
        const long long dropped = osc_dropped();
        if (dropped > _osc_dropped_logged) {
            log_warning(fmt::format("OSC: 待ち行列の上限（{}）で {} 通を捨てました（累計 {}）。"
                                    "流しっぱなしの送り元を止めるか、受け付ける相手の IP "
                                    "で絞ってください",
                                    OSC_QUEUE_MAX, dropped - _osc_dropped_logged, dropped));
            _osc_dropped_logged = dropped;
        }
    }
    const double refreshed = _devices_at.load();
    if (_ports.available() && !std::isnan(refreshed) && now - refreshed >= DEVICE_REFRESH_SEC)
        _request_devices();
}

void MidiService::_pass(std::optional<MidiEvent> first) {
    try {
        pump(std::move(first));
        housekeeping(_clock());
    } catch (...) {
        if (_loop_error_log.allow(_clock()))
            log_current_exception("MIDI の反映でエラー（このメッセージは捨てて続けます）");
    }
}

void MidiService::_loop(const Event &worker_stop) {
    // A timed-out wait still leads to a pass, with no event, so housekeeping also runs while no
    // input arrives.
    while (!_stop.is_set() && !worker_stop.is_set())
        _pass(_wait_event(WAIT_SEC));
}

void MidiService::_flush_bpm_save() {
    // The mark is cleared before saving, so a tempo change made during the save sets a new one and
    // gets its own save. A failed save is not retried until the next mark.
    if (std::isnan(_bpm_dirty_at.exchange(NONE)))
        return;
    try {
        _ops.save_state();
    } catch (...) {
        log_current_exception("MIDI で動かした BPM を保存できませんでした");
    }
}

void MidiService::_mark_bpm_dirty() {
    _bpm_dirty_at.store(_clock());
}

// Only std::system_error becomes false; any other exception passes to the caller.
bool MidiService::_save() {
    try {
        _store.save(config);
        return true;
    } catch (const std::system_error &e) {
        // Every time, not under the repeat rule: an edit's failure just before must not swallow
        // the one line that tells this change is in memory only.
        log_exception("midi.json を保存できませんでした", e);
        return false;
    }
}

void MidiService::_save_edit() {
    try {
        _store.save(config);
    } catch (const std::system_error &e) {
        // filesystem_error is a system_error.
        log_exception_repeated("midi.json を保存できませんでした", e);
        throw SaveFailed("midi.json を保存できませんでした: " + e.code().message());
    }
}

} // namespace brenvik::midi
