// Applying a new settings record: reopen when the source must change, else rebuild in place only
// what changed. Live tempo follows the record; overrides, slots, run wish and taps survive.
#include "brenvik/bpm/clock.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <mutex>
#include <utility>

namespace brenvik {

// Takes a new settings record over along one of two paths. apply_settings compares the
// source-related keys of both records under the engine lock. If the source must change, it swaps
// the record and opens audio after that lock is released; otherwise the running chains are patched
// in place. Both paths go through _swap_settings_locked, which needs the old tempo settings before
// they are overwritten, then stores the beat clock's resulting tempo in the record and raises the
// revision.
void Engine::_swap_settings_locked(Settings s) {
    _apply_bpm_locked(_settings.bpm, s.bpm);
    s.bpm.bpm = _beat_clock->bpm();
    _settings = std::move(s);
    ++_settings_rev;
}

void Engine::apply_settings(Settings s) {
    std::lock_guard device(_device_lock);
    bool reopen = false;
    {
        std::lock_guard lock(_lock);
        const Settings &old = _settings;
        const bool device_changed =
            old.input.device_name != s.input.device_name || old.input.host_api != s.input.host_api;
        const bool test_changed = test_signal_key(old) != test_signal_key(s);
        reopen = device_changed || test_changed || !_installed();
        if (reopen) {
            _swap_settings_locked(std::move(s));
            _fix_bar_override_order_locked();
        } else {
            _apply_in_place_locked(std::move(s));
        }
    }
    if (reopen)
        _open_audio_locked();
}

void Engine::_apply_in_place_locked(Settings s) {
    // The effective readers work on _settings, so the values for comparison must be taken before
    // the swap below replaces it.
    const TestSignalSettings old_live = _effective_test_signal();
    const BarSettings old_bars = _settings.bars;
    std::vector<GroupSettings> old_effective;
    const int old_count = _settings.input.group_count;
    for (int i = 0; i < old_count; ++i)
        old_effective.push_back(_effective_group(i));

    _swap_settings_locked(std::move(s));

    if (test_signal_on()) {
        const TestSignalSettings new_live = _effective_test_signal();
        if (new_live.kind != old_live.kind || new_live.level_dbfs != old_live.level_dbfs ||
            new_live.freq_hz != old_live.freq_hz || new_live.kick_bpm != old_live.kick_bpm)
            _push_test_params_locked(new_live);
    }

    // A corrected override changes the effective bars even when the saved ones are equal, so
    // either condition pushes them to the chains.
    const bool moved = _fix_bar_override_order_locked();
    if (!(_settings.bars == old_bars) || moved) {
        const BarSettings eff = _effective_bars();
        for (auto &chain : _groups)
            chain->bars.set_settings(eff);
    }

    const std::size_t new_count = static_cast<std::size_t>(_settings.input.group_count);
    const int dc = _device_channels.load();
    const bool test = test_signal_on();
    bool maps_changed = false;
    // Compares only chains present both before and after. Going from 2 groups to 4 checks indices
    // 0 and 1 here; 2 and 3 are built further down.
    for (std::size_t i = 0; i < _groups.size() && i < old_effective.size() && i < new_count; ++i) {
        const GroupSettings now_eff = _effective_group(static_cast<int>(i));
        const GroupSettings &was = old_effective[i];
        if (map_key(was) == map_key(now_eff))
            continue;
        if (channel_key(was) != channel_key(now_eff)) {
            // Replacing just the map leaves the chain's meters, peaks and maximum in place across
            // a gain or channel change.
            _groups[i]->map = make_group_map(now_eff, dc, test);
            maps_changed = true;
        }
        if (band_key(was) != band_key(now_eff))
            _set_band_locked(static_cast<int>(i), now_eff);
    }
    if (new_count != _groups.size()) {
        if (_groups.size() > new_count)
            _groups.resize(new_count);
        while (_groups.size() < new_count)
            _groups.push_back(_new_group_locked(static_cast<int>(_groups.size())));
        maps_changed = true;
    }
    if (maps_changed)
        _update_map_warning_locked();
}

} // namespace brenvik
