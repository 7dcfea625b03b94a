// Audio source lifecycle: open, close, device missing, chain rebuild and the map warning.
#include "brenvik/base/error.h"
#include "brenvik/base/log.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace brenvik {

// Opens and closes the audio source and builds the measurement chains that fit it. Opening closes
// the old source, copies the settings, opens a device or the test generator, and only then
// installs it and rebuilds the chains for its rate and channel count. The device lock covers a
// whole open or close, while the engine lock is held just for copying settings and for the final
// switch, so a slow device call does not block readers. Failures end in a warning and a lowered
// status instead of an exception, which leaves the retry to the watchdog.
void Engine::open_audio() {
    std::lock_guard device(_device_lock);
    _open_audio_locked();
}

void Engine::close_audio() {
    std::lock_guard device(_device_lock);
    _close_audio_locked();
}

void Engine::close_audio_at_exit() {
    // Deferred, so that the wait below can have a limit: a hung device call may hold this lock,
    // and exit must not hang with it.
    std::unique_lock device(_device_lock, std::defer_lock);
    // A wall-clock deadline: it waits in pthread_mutex_timedlock, which ThreadSanitizer follows
    // (the steady clock's clocklock it does not); a clock step only moves this one exit wait.
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(EXIT_DEVICE_WAIT_SEC));
    if (!device.try_lock_until(deadline)) {
        log_warning(
            "音声入力の操作が応答しません（サーバーが止まっている可能性）。閉じずに終了します");
        note_overrun_thread();
        return;
    }
    _close_audio_locked();
}

void Engine::report_start_error(const std::exception &error) {
    report_start_error(error.what());
}

void Engine::report_start_error(const std::string &message) {
    std::lock_guard device(_device_lock);
    _set_warning(startup_failed_warning(message));
    // An error at startup lowers the status only when no source is installed; a source already
    // running keeps its state.
    if (!_installed())
        _set_status(false);
}

void Engine::_close_audio_locked() {
    // The local copy keeps the source alive until close() has returned and it is uninstalled. With
    // no source this does nothing, so repeated calls are harmless.
    std::shared_ptr<AudioSource> source = _installed();
    if (!source)
        return;
    source->close();
    _uninstall();
}

// Runs under the device lock. The old source is closed first and stays closed if the new one
// fails.
void Engine::_open_audio_locked() {
    _close_audio_locked();

    TestSignalSettings ts;
    InputSettings inp;
    TestSignalOptions options;
    {
        std::lock_guard lock(_lock);
        ts = _settings.test_signal;
        inp = _settings.input;
        // The generator starts from the effective values, so live overrides survive a reopen. The
        // sweep time has no override and comes from the saved settings.
        if (ts.enabled) {
            const TestSignalSettings live = _effective_test_signal();
            options.kind = live.kind;
            options.freq_hz = live.freq_hz;
            options.level_dbfs = live.level_dbfs;
            options.kick_bpm = live.kick_bpm;
            options.sweep_s = ts.sweep_s;
        }
    }

    if (!ts.enabled && inp.device_name.empty()) {
        // The watchdog comes back here at each retry; the message is logged only when the state is
        // new.
        if (_warning_code() != WARN_NO_DEVICE_SELECTED)
            log_info("入力デバイスが未選択です（設定タブで選んでください）");
        _set_warning(no_device_selected_warning());
        _set_status(false);
        return;
    }

    // The handler carries the same number that _install receives, so a block can be matched to the
    // source that sent it.
    const std::uint64_t id = _next_source_id.fetch_add(1);
    BlockHandler handler = [this, id](const BlockView &block) { _on_block(block, id); };
    std::shared_ptr<AudioSource> source;
    // A plain pointer to the object that source owns, valid only as long as source is held.
    TestSignalInput *generator = nullptr;
    std::pair<int, int> opened{0, 0};
    try {
        if (ts.enabled) {
            std::unique_ptr<TestSignalInput> g = _test_signal_factory(handler, _clock, options);
            generator = g.get();
            source = std::move(g);
        } else {
            source = _audio_factory(handler, _clock);
        }
        opened = source->open(inp.device_name, inp.host_api);
    } catch (const DeviceNotFound &) {
        // A missing device gets its own warning and remembered key, so it must be caught ahead of
        // the general case.
        _set_device_missing(inp);
        return;
    } catch (const std::exception &e) {
        _set_warning(device_open_failed_warning(e.what()));
        _set_status(false);
        return;
    }

    // Read before the rebuild below, which replaces the warning.
    const std::string code = _warning_code();
    const bool same_device = std::pair(inp.device_name, inp.host_api) == _missing_key;
    if (code == WARN_DEVICE_MISSING && same_device)
        log_info("入力デバイス（" + inp.device_name + "）が戻りました。つなぎ直しました");
    // Only a real device returning after a loss gets settling blocks; a first open, a different
    // device after a missing one, and the generator get 0.
    const bool recovering = (code == WARN_DEVICE_MISSING && same_device) || code == WARN_NO_SIGNAL;
    _settle_blocks.store(recovering && generator == nullptr ? RECOVER_SETTLE_BLOCKS : 0);
    _missing_key = {};
    _presence_misses.store(0);
    _input_muted.store(false);

    // Install, counters and rebuild share one locked section, so a reader under the lock never
    // sees the new source with the old chains.
    std::lock_guard lock(_lock);
    _install(source, generator, id);
    _opened_at.store(_now());
    _blocks_since_open.store(0);
    // Rate and channel count must be stored before the rebuild, which sizes the chains from them.
    _fs.store(opened.first);
    _device_channels.store(opened.second);
    _rebuild_processing_locked();
    _set_status(true);
    // An override may have changed after the options were copied, while the lock was free, so the
    // current values are pushed once more.
    if (generator != nullptr)
        _push_test_params_locked(_effective_test_signal());
}

void Engine::_set_device_missing(const InputSettings &inp) {
    // Logged on the change only, as retries with the device still missing come through here again.
    if (_warning_code() != WARN_DEVICE_MISSING)
        log_warning("入力デバイス（" + inp.device_name +
                    "）が見つかりません。取り込みを止め、挿し直しを待ちます");
    _set_warning(device_missing_warning(inp.device_name));
    // The next successful open compares this with its own device to tell a return from a switch.
    _missing_key = {inp.device_name, inp.host_api};
    _set_status(false);
}

// Builds the new chains and detector aside and then moves them in, so an exception while building
// leaves the old ones in place. The new meters start empty: measurements do not carry over.
void Engine::_rebuild_processing_locked() {
    const int fs = _fs.load();
    const int n = _settings.input.group_count;
    std::vector<std::unique_ptr<GroupChain>> groups;
    for (int i = 0; i < n; ++i)
        groups.push_back(_new_group_locked(i));
    std::unique_ptr<bpm::BpmDetector> detector;
    if (fs > 0) {
        try {
            detector = std::make_unique<bpm::BpmDetector>(fs);
        } catch (const ValueError &) {
            // Too low a rate for the detector's bands: measure without tempo detection.
        }
    }
    _groups = std::move(groups);
    _detector = std::move(detector);
    // Buffers of the block path, sized here so that blocks allocate nothing.
    const std::size_t frames = _groups.empty() ? 0 : _groups.front()->meter.block_len();
    _silence.assign(frames * static_cast<std::size_t>(_device_channels.load()), 0.0);
    _mono.assign(frames, 0.0);
    _update_map_warning_locked();
}

// Built from effective settings, so overrides made while the group had no chain take effect here.
std::unique_ptr<GroupChain> Engine::_new_group_locked(int index) {
    auto chain =
        std::make_unique<GroupChain>(_effective_group(index), _fs.load(), _device_channels.load(),
                                     _effective_bars(), test_signal_on());
    // A measurement the user has started goes on after a rebuild.
    if (_running_wanted)
        chain->meter.start();
    return chain;
}

// Collects the channel problems of all chains into one warning: a joined text for display and one
// entry per affected group, numbered from 1, as arguments.
void Engine::_update_map_warning_locked() {
    std::string text;
    Json entries = Json::array();
    for (std::size_t i = 0; i < _groups.size(); ++i) {
        const ChannelMap &map = _groups[i]->map;
        if (map.warning().empty())
            continue;
        if (!text.empty())
            text += " / ";
        text += "系統 " + std::to_string(i + 1) + ": " + map.warning();
        Json missing = Json::array();
        for (int ch : map.missing())
            missing.push_back(ch);
        entries.push_back(Json{{"n", static_cast<int>(i + 1)},
                               {"missing", std::move(missing)},
                               {"device_channels", map.device_channels()}});
    }
    if (entries.empty())
        _map_warning = EngineWarning{};
    else
        _map_warning = {text, std::string(WARN_CHANNEL_MISSING), Json{{"groups", entries}}};
    // Set even when empty, which is how a successful open clears an earlier no-signal or
    // missing-device warning.
    _set_warning(_map_warning);
    _block_error.clear();
}

void Engine::_push_test_params_locked(const TestSignalSettings &p) {
    // The copy keeps the generator alive should a close run meanwhile; the parameter lock is
    // taken outside the leaf lock.
    std::shared_ptr<AudioSource> keep;
    TestSignalInput *generator = nullptr;
    {
        std::lock_guard state(_state_mutex);
        keep = _audio;
        generator = _test_audio;
    }
    // No generator installed, so there is nothing to push to.
    if (generator == nullptr)
        return;
    TestSignalParams params;
    params.kind = p.kind;
    params.level_dbfs = p.level_dbfs;
    params.freq_hz = p.freq_hz;
    params.kick_bpm = p.kick_bpm;
    generator->set_params(params);
    _test_param_pushes.fetch_add(1);
}

} // namespace brenvik
