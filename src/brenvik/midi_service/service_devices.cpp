// The device thread: listing, opening and closing ports away from every lock of the service, and
// the device list it publishes.
#include "brenvik/midi_service/service.h"

#include <chrono>

namespace brenvik::midi {

std::shared_ptr<Worker> MidiService::_device_worker() const {
    std::lock_guard lock(_life_lock);
    return _dev_thread;
}

void MidiService::refresh_devices() {
    const auto worker = _device_worker();
    if (!worker || !worker->running() || worker->is_current()) {
        _refresh_devices_now();
        return;
    }
    std::unique_lock lock(_dev_lock);
    // A pass under way may have listed before this call: the next one counts.
    const long long want = _dev_started + 1;
    _dev_wanted = true;
    _dev_cv.notify_all();
    _dev_cv.wait_for(lock, std::chrono::duration<double>(DEVICE_WAIT_SEC),
                     [&] { return _dev_done >= want || _dev_stopping; });
}

void MidiService::_request_devices() {
    {
        std::lock_guard lock(_dev_lock);
        _dev_wanted = true;
    }
    _dev_cv.notify_all();
}

bool MidiService::_device_step() {
    {
        std::lock_guard lock(_dev_lock);
        if (!_dev_wanted)
            return false;
        _dev_wanted = false;
    }
    _refresh_devices_now();
    return true;
}

void MidiService::_refresh_devices_now() {
    std::set<std::string> disabled;
    {
        std::lock_guard lock(_dev_lock);
        disabled = _disabled;
        ++_dev_started;
    }
    std::vector<DeviceState> list;
    std::string reason;
    std::exception_ptr failure;
    try {
        list = _ports.refresh(disabled);
        reason = _ports.reason();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(_dev_lock);
        if (!failure) {
            _devices = std::move(list);
            _dev_reason = std::move(reason);
        }
        ++_dev_done;
    }
    _devices_at.store(_clock());
    _dev_cv.notify_all();
    if (failure)
        std::rethrow_exception(failure);
}

void MidiService::_server_gone() {
    {
        std::lock_guard lock(_dev_lock);
        for (auto &dev : _devices)
            if (dev.status != DeviceStatus::disabled)
                dev.status = DeviceStatus::missing;
    }
    // Not at once: the listing opens a client, which makes the library free the dead ones while
    // their threads are still giving the notice.
    _devices_at.store(_clock() - DEVICE_REFRESH_SEC + GONE_REFRESH_SEC);
}

void MidiService::_publish_disabled_locked() {
    std::lock_guard lock(_dev_lock);
    _disabled =
        std::set<std::string>(config.disabled_devices.begin(), config.disabled_devices.end());
    // The switch shows at once; the status follows with the next pass.
    for (auto &dev : _devices)
        dev.enabled = !_disabled.contains(dev.name);
}

std::vector<DeviceState> MidiService::_published_devices() const {
    std::lock_guard lock(_dev_lock);
    return _devices;
}

void MidiService::_device_loop(const Event &) {
    bool close = false;
    while (true) {
        {
            std::unique_lock lock(_dev_lock);
            _dev_cv.wait(lock, [&] { return _dev_wanted || _dev_stopping; });
            if (_dev_stopping) {
                close = _dev_close;
                break;
            }
        }
        try {
            _device_step();
        } catch (...) {
            if (_device_error_log.allow(_clock()))
                log_current_exception("MIDI 機器の更新でエラー（続けます）");
        }
    }
    if (close)
        _ports.close_all();
}

bool MidiService::_stop_devices(bool close) {
    const auto worker = _device_worker();
    if (!worker || !worker->running()) {
        bool abandoned;
        {
            std::lock_guard lock(_life_lock);
            abandoned = _dev_retired && _dev_retired->running();
        }
        // An abandoned thread may still hold the ports, blocked in its library.
        if (close && !abandoned)
            _ports.close_all();
        std::lock_guard lock(_life_lock);
        if (_dev_thread == worker)
            _dev_thread.reset();
        return true;
    }
    {
        std::lock_guard lock(_dev_lock);
        _dev_stopping = true;
        _dev_close = close;
    }
    _dev_cv.notify_all();
    const bool ended = worker->stop(DEVICE_STOP_SEC);
    {
        std::lock_guard lock(_life_lock);
        if (!ended)
            _dev_retired = worker;
        if (_dev_thread == worker)
            _dev_thread.reset();
    }
    if (!ended)
        log_warning("MIDI 機器の処理が応答しません（サーバーが止まっている可能性）。"
                    "閉じずに手放します");
    return ended;
}

} // namespace brenvik::midi
