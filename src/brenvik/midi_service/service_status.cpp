// The status views the monitor page shows: the brief of every state event and the MIDI page's
// snapshot with its mapping list.
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"

#include <vector>

namespace brenvik::midi {

namespace {
// A device without any event counts as last active this long ago, that is never.
constexpr double NEVER_ACTIVE = -1e9;
} // namespace

Json MidiService::brief() {
    std::lock_guard lock(_lock);
    const double now = _clock();
    Json d = Json::object();
    d["available"] = midi_available();
    {
        std::lock_guard dev(_dev_lock);
        d["reason"] = midi_available() ? _dev_reason : _reason;
    }
    d["learn"] = _learn_locked();
    d["devices"] = _devices_locked(now);
    d["clock"] = _clock_locked();
    // A copy: a later batch replaces _last and never touches what was handed out.
    d["last"] = _last ? *_last : Json(nullptr);
    d["hot"] = _hot_locked(now);
    return d;
}

Json MidiService::snapshot() {
    std::lock_guard lock(_lock);
    Json d = brief();
    const int group_count = _engine.settings().input.group_count;
    const std::string test_kind = _engine.effective_test_signal_kind();
    Json rows = Json::array();
    for (std::size_t i = 0; i < config.mappings.size(); ++i) {
        const Mapping &m = *config.mappings[i];
        Json row = m.to_dict();
        row["index"] = i;
        row["unavailable"] =
            std::string(unavailable_reason(m.target, group_count, _preset_names, test_kind));
        rows.push_back(std::move(row));
    }
    d["mappings"] = std::move(rows);
    return d;
}

Json MidiService::_learn_locked() const {
    Json d = Json::object();
    d["waiting"] = _learn.has_value();
    d["target"] = _learn ? _learn->to_dict() : Json(nullptr);
    d["result"] = _learn_result ? *_learn_result : Json(nullptr);
    d["seq"] = _learn_seq;
    return d;
}

Json MidiService::_devices_locked(double now) const {
    Json list = Json::array();
    for (const auto &dev : _published_devices()) {
        const auto it = _activity.find(dev.name);
        const double last = it == _activity.end() ? NEVER_ACTIVE : it->second;
        Json d = Json::object();
        d["name"] = dev.name;
        d["raw"] = dev.raw;
        d["enabled"] = dev.enabled;
        d["status"] = std::string(status_name(dev.status));
        d["active"] = now - last < ACTIVITY_SEC;
        list.push_back(std::move(d));
    }
    return list;
}

Json MidiService::_clock_locked() const {
    // No incoming MIDI clock is followed: only the stored settings are real.
    Json d = Json::object();
    d["follow"] = config.clock_follow;
    d["active"] = false;
    d["bpm"] = 0.0;
    d["running"] = false;
    d["source"] = config.clock_device;
    return d;
}

Json MidiService::_hot_locked(double now) {
    Json keys = Json::array();
    for (auto it = _hot.begin(); it != _hot.end();) {
        if (now - it->second >= HOT_SEC) {
            it = _hot.erase(it);
            continue;
        }
        // std::map keeps its keys in byte order, which is the text order asked for.
        keys.push_back(it->first);
        ++it;
    }
    return keys;
}

} // namespace brenvik::midi
