// Watchdog and device presence: stale audio, reopen pacing, the presence thread and its check.
#include "brenvik/base/log.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace brenvik {

// Notices when audio stops arriving or the selected device disappears, and brings the input back.
// The watchdog wakes the presence check and, on stale audio, lowers the status and retries opening
// at a fixed pace. The presence check lists the devices on its own thread, or in the caller when
// async is off; a missing device mutes the display at once and is closed after repeated misses,
// after which the watchdog's retries reopen it. Atomics link the two sides, and where both locks
// are needed the device lock is taken before the engine lock.
bool Engine::_audio_stale(double now, double limit) const {
    std::shared_ptr<AudioSource> source = _installed();
    return source && now - source->last_block_time() > limit;
}

// A device just opened may need time for its first block; without this grace the watchdog could
// close and reopen it before it ever delivers.
bool Engine::_waiting_first_block(double now) const {
    return _installed() && _blocks_since_open.load() == 0 &&
           now - _opened_at.load() < FIRST_BLOCK_GRACE_SEC;
}

void Engine::watchdog() {
    const double now = _now();
    _kick_presence(now);
    const bool stale = !_installed() || _audio_stale(now, WATCHDOG_SEC);
    if (!stale || _waiting_first_block(now))
        return;
    // Only the step from good to bad sets the warning and starts the reopen timer, so the first
    // retry comes REOPEN_SEC later. When the presence check has already lowered the status, its
    // more exact warning stays.
    if (_status_ok.load()) {
        _set_warning(no_signal_warning());
        _last_reopen.store(now);
    }
    _set_status(false);
    if (now - _last_reopen.load() >= REOPEN_SEC) {
        // Stamped before the attempt, so a failed open also waits the full interval.
        _last_reopen.store(now);
        open_audio();
    }
}

void Engine::_kick_presence(double now) {
    if (!_presence_async) {
        _check_presence(now);
        return;
    }
    // The listing call hangs. The mute is lifted because an answer that never comes could
    // otherwise keep the display blank. The exchange logs once per hang; the check clears the flag
    // when the listing returns.
    if (_presence_busy.load() && now - _presence_busy_since.load() > PRESENCE_STUCK_SEC) {
        _input_muted.store(false);
        if (!_presence_stuck_logged.exchange(true)) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "入力デバイスの一覧の確認が %.0f 秒以上戻りません"
                          "（戻るまで存在の確認を止めます）",
                          PRESENCE_STUCK_SEC);
            log_warning(buf);
        }
    }
    _presence_wake.set();
}

void Engine::_presence_loop() {
    while (!_presence_stop.is_set()) {
        _presence_wake.wait();
        // Cleared before the check runs, so a wake that arrives during it is kept and leads to
        // another round.
        _presence_wake.clear();
        if (_presence_stop.is_set())
            return;
        // An exception leaving the thread function would end the whole process.
        try {
            _check_presence(_now());
        } catch (...) {
            log_current_exception("入力デバイスの存在の確認でエラー");
        }
    }
}

void Engine::stop_presence() {
    // Stop is set before the wake; the other way round, the loop could wake, see no stop and go
    // back to waiting.
    _presence_stop.set();
    _presence_wake.set();
    // A thread cannot wait for its own end, so a call from the presence thread only sets the
    // flags.
    if (_presence_thread && !_presence_thread->is_current())
        _presence_thread->stop(2.0);
}

void Engine::_check_presence(double now) {
    std::shared_ptr<AudioSource> source = _installed();
    const bool generator = test_signal_on();
    InputSettings inp;
    {
        std::lock_guard lock(_lock);
        inp = _settings.input;
    }
    // Nothing to look for, so an earlier miss or mute must not linger.
    if (!_presence_enabled || !source || generator || inp.device_name.empty()) {
        _presence_misses.store(0);
        _input_muted.store(false);
        return;
    }
    if (now - _presence_checked_at.load() < presence_interval)
        return;
    _presence_checked_at.store(now);

    const std::pair<std::string, std::string> key{inp.device_name, inp.host_api};
    // Misses counted for one device say nothing about a newly selected one.
    if (key != _presence_key) {
        _presence_key = key;
        _presence_misses.store(0);
        _input_muted.store(false);
    }

    std::vector<DeviceInfo> devices;
    std::exception_ptr failure;
    // The start time is set before the busy flag, so the watchdog never pairs busy with an old
    // start.
    _presence_busy_since.store(_now());
    _presence_busy.store(true);
    try {
        devices = _device_lister();
    } catch (...) {
        // Kept for later, so that the busy flag is cleared on failure too.
        failure = std::current_exception();
    }
    _presence_busy.store(false);
    _presence_stuck_logged.store(false);

    if (failure) {
        if (_lister_error_log.allow(now)) {
            std::string detail;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                detail = e.what();
            } catch (...) {
                detail = "unknown error";
            }
            log_warning("入力デバイスの一覧を取得できません（存在の確認を飛ばします）\n" + detail);
        }
        _input_muted.store(false);
        return;
    }
    // The listing may have taken long; the next interval counts from its end.
    now = _now();
    _presence_checked_at.store(now);

    // An empty list is treated as no answer, not as a missing device.
    if (devices.empty()) {
        _input_muted.store(false);
        return;
    }
    for (const DeviceInfo &d : devices) {
        if (d.name == key.first && d.host_api == key.second) {
            _presence_misses.store(0);
            _input_muted.store(false);
            return;
        }
    }
    // The source was changed during the listing, so this miss belongs to the old one.
    if (_installed() != source)
        return;
    // fetch_add returns the old count, so the first miss gives 1. It mutes right away, but closing
    // waits for PRESENCE_MISSES in a row.
    const int misses = _presence_misses.fetch_add(1) + 1;
    _input_muted.store(true);
    if (misses < PRESENCE_MISSES)
        return;

    std::lock_guard device(_device_lock);
    InputSettings current;
    {
        std::lock_guard lock(_lock);
        current = _settings.input;
    }
    // Waiting for the device lock leaves time for a reopen or a new selection, so both are checked
    // again before closing.
    if (_installed() != source || current.device_name != key.first ||
        current.host_api != key.second)
        return;
    _close_audio_locked();
    _set_device_missing(current);
    _presence_misses.store(0);
    _last_reopen.store(now);
}

} // namespace brenvik
