// Deferred operations: preset loads and test-signal switches, which take the engine's device
// lock, run on their own on-demand thread so that the worker never waits for them.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"

#include <fmt/format.h>

#include <algorithm>

namespace brenvik::midi {

namespace {
constexpr const char *PRESET = "preset";
constexpr const char *TEST_SIGNAL = "test_signal";
} // namespace

void MidiService::_request_preset(const std::string &name) {
    _request_op(PRESET, Json(name));
}

void MidiService::_request_op(const std::string &kind, Json payload) {
    std::lock_guard lock(_ops_lock);
    _request_op_locked(kind, std::move(payload));
}

bool MidiService::_request_op_locked(const std::string &kind, Json payload) {
    if (_stop.is_set())
        return false;
    const auto it = std::find_if(_pending.begin(), _pending.end(),
                                 [&](const auto &entry) { return entry.first == kind; });
    if (it != _pending.end())
        it->second = std::move(payload);
    else
        _pending.emplace_back(kind, std::move(payload));
    if (_ops_running)
        return true;
    // A finished thread: it took nothing after clearing the flag, so the join is short.
    if (_ops_thread) {
        _ops_thread->stop(2.0);
        _ops_thread.reset();
    }
    _ops_running = true;
    try {
        _ops_thread =
            std::make_unique<Worker>("quorvel-midi-ops", [this](const Event &) { _run_ops(); });
        _ops_thread->start();
    } catch (...) {
        _ops_running = false;
        _ops_thread.reset();
        throw;
    }
    return true;
}

bool MidiService::_request_test_signal(std::optional<bool> enabled) {
    std::lock_guard lock(_ops_lock);
    if (enabled) {
        // The engine's settings are a copy taken under the engine lock; nothing takes _ops_lock
        // while holding that lock.
        const std::optional<bool> in_force =
            _ts_busy ? _ts_requested : std::optional<bool>(_engine.settings().test_signal.enabled);
        if (in_force && *in_force == *enabled)
            return false;
    }
    Json payload = enabled ? Json{{"enabled", *enabled}} : Json("toggle");
    if (!_request_op_locked(TEST_SIGNAL, std::move(payload)))
        return false;
    _ts_busy = true;
    _ts_requested = enabled;
    return true;
}

void MidiService::_run_ops() {
    for (;;) {
        std::string kind;
        Json payload;
        {
            std::lock_guard lock(_ops_lock);
            if (_pending.empty()) {
                _ops_running = false;
                _ts_busy = false;
                _ts_requested.reset();
                return;
            }
            kind = std::move(_pending.front().first);
            payload = std::move(_pending.front().second);
            _pending.erase(_pending.begin());
        }
        // An error escaping here would end the process, not only this thread.
        try {
            try {
                _run_op(kind, payload);
            } catch (const KeyError &) {
                if (kind != PRESET)
                    throw;
                log_info(fmt::format("MIDI: プリセット「{}」はありません", plain_text(payload)));
            } catch (const ValueError &e) {
                if (kind != TEST_SIGNAL)
                    throw;
                log_info(fmt::format("MIDI: テスト信号を切り替えられませんでした: {}", e.what()));
            }
        } catch (...) {
            try {
                if (kind == PRESET)
                    log_current_exception(fmt::format("MIDI: プリセット「{}」の呼び出しでエラー",
                                                      plain_text(payload)));
                else
                    log_current_exception(
                        fmt::format("MIDI: 操作（{}: {}）でエラー", kind, debug_text(payload)));
            } catch (...) {
            }
        }
        if (kind == TEST_SIGNAL) {
            std::lock_guard lock(_ops_lock);
            const bool waiting = std::any_of(_pending.begin(), _pending.end(),
                                             [](const auto &e) { return e.first == TEST_SIGNAL; });
            if (!waiting) {
                _ts_busy = false;
                _ts_requested.reset();
            }
        }
    }
}

void MidiService::_run_op(const std::string &kind, const Json &payload) {
    if (kind == PRESET) {
        _ops.load_preset(payload.get<std::string>());
    } else if (kind == TEST_SIGNAL) {
        // A toggle is resolved now, against the setting the earlier switches left.
        const bool on = payload.is_string() ? !_engine.settings().test_signal.enabled
                                            : payload.at("enabled").get<bool>();
        _ops.set_test_signal(Json{{"enabled", on}});
    }
}

void MidiService::_stop_ops() {
    std::unique_ptr<Worker> ops;
    {
        std::lock_guard lock(_ops_lock);
        _pending.clear();
        ops = std::move(_ops_thread);
    }
    if (!ops)
        return;
    // An operation under way is not interrupted; the thread ends once it finds nothing waiting.
    if (ops->is_current() || !ops->stop(2.0))
        _ops_retired = std::move(ops);
}

} // namespace brenvik::midi
