// Meter control (start, stop, reset), the free value slots and calibration.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace brenvik {

// Changes meter state, value slots and a group's saved gain on request. control and set_midi_slot
// check their arguments before locking, while calibrate locks first because its checks read the
// chains. In each case a rejected call throws before anything is changed. A reset leaves
// _running_wanted as it was.
void Engine::control(const std::string &action) {
    if (action != "start" && action != "stop" && action != "reset")
        throw ValueError(action);
    std::lock_guard lock(_lock);
    if (action == "start")
        _running_wanted = true;
    else if (action == "stop")
        _running_wanted = false;
    for (auto &chain : _groups) {
        if (action == "start") {
            chain->meter.start();
        } else if (action == "stop") {
            chain->meter.stop();
        } else {
            chain->meter.reset();
            chain->tpmax = NEG_INF;
        }
    }
}

double Engine::set_midi_slot(int n, double value) {
    if (n < 1 || n > SLOT_COUNT)
        throw ValueError("枠は 1〜" + std::to_string(SLOT_COUNT) + " です: " + std::to_string(n));
    // In this order a NaN keeps 1.0.
    double v = value < 1.0 ? value : 1.0;
    v = v > 0.0 ? v : 0.0;
    std::lock_guard lock(_lock);
    _midi_slots[static_cast<std::size_t>(n - 1)] = v;
    return v;
}

double Engine::calibrate(int group_index) {
    std::lock_guard lock(_lock);
    if (group_index < 0 || static_cast<std::size_t>(group_index) >= _groups.size())
        throw IndexError("系統 " + std::to_string(group_index + 1) + " はありません");
    GroupChain &chain = *_groups[static_cast<std::size_t>(group_index)];
    const double s = chain.meter.short_term();
    // Without this check, silence at minus infinity would ask for an infinite correction.
    if (!std::isfinite(s) || s < SILENT_LUFS)
        throw ValueError("音が入っていません（Short-term が -∞）");
    GroupSettings &g = _settings.groups.at(static_cast<std::size_t>(group_index));
    const std::string key = group_key("group_gain:", group_index);
    double current = g.gain_db;
    // The measured loudness already contains the live gain where one is set, so the correction
    // starts from it.
    if (auto gain = _overrides->number(key))
        current = *gain;
    // The override would otherwise keep hiding the saved gain written below.
    _overrides->erase(key);
    const double target = _effective_meter().target_lufs;
    // With gain 2.0, target -23 and a reading of -20.3 the result is -0.7 dB. From gain 0 and a
    // reading of -70 it would be 47, clamped to 40.
    const double gain = std::clamp(round_to(current + (target - s), 1), CALIBRATE_GAIN_MIN_DB,
                                   CALIBRATE_GAIN_MAX_DB);
    g.gain_db = gain;
    ++_settings_rev;
    chain.map = make_group_map(g, _device_channels.load(), test_signal_on());
    return g.gain_db;
}

} // namespace brenvik
