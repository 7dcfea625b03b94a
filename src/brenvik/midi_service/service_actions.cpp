// Control target actions: where a mapped event or a fixed OSC address reaches the engine.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"

#include <fmt/format.h>

namespace brenvik::midi {

namespace {

// Carries out control targets on the engine and notes the outcome for the event that asked.
// Numbers, direct choices and presses enter through separate methods. Choices and cycling presses
// meet in `_apply_cycle`, which leaves the engine alone when the option is already in force.
// Test-signal switches and presets are queued, not run here. An outcome is recorded even when
// nothing changed, while the target's key is touched only after a change or a completed action.
bool is_test_switch(const Target &t) {
    return t.type == TargetType::test && t.key == "enabled";
}

// Reduces an option to a flag: an int is true unless 0, a text is true unless empty, so the text
// "0" counts as true.
bool truth(const Option &o) {
    if (const bool *b = std::get_if<bool>(&o))
        return *b;
    if (const int *i = std::get_if<int>(&o))
        return *i != 0;
    return !std::get<std::string>(o).empty();
}

std::string group_key(std::string_view type, int group) {
    return fmt::format("{}:{}", type, group);
}

} // namespace

// Clamps first, then records what the engine returns, not what the event asked for, so the trace
// shows the value in force.
void MidiService::_apply_number(const Target &t, const MidiEvent &ev, double value) {
    const std::string key = target_key(t);
    double v = clamp_saved(t, value);
    if (t.type == TargetType::slot) {
        v = _engine.set_midi_slot(t.n, v);
    } else if (t.type == TargetType::bpm) {
        // Half to even on the exact value: 120.125 is 120.12.
        v = _engine.bpm_set(Json(round_to(v, 2)));
        _mark_bpm_dirty();
    } else {
        // Every other target type needs an override key here: `value()` throws when there is none.
        v = _engine.set_live(override_key(t).value(), Json(v));
    }
    _record(ev, key, v);
    _touch(key);
}

void MidiService::_apply_select(const Target &t, const MidiEvent &ev, const Option &chosen) {
    const std::string key = target_key(t);
    const bool changed = _apply_cycle(t, chosen);
    _record(ev, key, option_json(chosen));
    if (changed)
        _touch(key);
}

// Returns true when a setting was changed or a test-signal request was accepted. `chosen` may be
// empty only for a test switch with `toggle` set; elsewhere `value()` throws.
bool MidiService::_apply_cycle(const Target &t, const std::optional<Option> &chosen, bool toggle) {
    if (is_test_switch(t))
        return _request_test_signal(toggle ? std::nullopt
                                           : std::optional<bool>(truth(chosen.value())));
    const Option &c = chosen.value();
    // Options compare by held type as well as value: an int 1 is not equal to a stored `true` and
    // goes on to the engine.
    if (c == _current_option(t))
        return false;
    switch (t.type) {
    case TargetType::group_band:
        _engine.set_choice(group_key("group_band", t.group), std::get<std::string>(c));
        break;
    case TargetType::bpm_auto:
        _engine.bpm_configure("auto", option_json(c));
        _mark_bpm_dirty();
        break;
    case TargetType::bpm_bpb:
        _engine.bpm_configure("bpb", option_json(c));
        _mark_bpm_dirty();
        break;
    case TargetType::bpm_source:
        _engine.bpm_configure("source", option_json(c));
        _mark_bpm_dirty();
        break;
    case TargetType::auto_start:
        _engine.set_auto_start(truth(c));
        _ops.save_state();
        break;
    // Every type without a case of its own ends up here, so a new cycling target needs a case both
    // here and in `_current_option`.
    default:
        _engine.set_choice("test:kind", std::get<std::string>(c));
        break;
    }
    return true;
}

Option MidiService::_current_option(const Target &t) {
    switch (t.type) {
    case TargetType::group_band:
        return _engine.effective_choice(group_key("group_band", t.group));
    case TargetType::bpm_auto:
        return _engine.settings().bpm.auto_;
    case TargetType::bpm_bpb:
        return _engine.settings().bpm.beats_per_bar;
    case TargetType::bpm_source:
        return _engine.settings().bpm.source_group;
    case TargetType::auto_start:
        return _engine.settings().meter.auto_start;
    default:
        return _engine.effective_choice("test:kind");
    }
}

void MidiService::_apply_press(const Target &t, const MidiEvent &ev) {
    const std::string key = target_key(t);
    if (target_class(t) == TargetClass::cycle) {
        Option chosen;
        bool changed;
        if (is_test_switch(t)) {
            // The recorded value is the inverse of the setting as read now; the queued toggle
            // itself is resolved when the operation runs.
            chosen = !_engine.settings().test_signal.enabled;
            changed = _apply_cycle(t, std::nullopt, true);
        } else {
            const auto options = cycle_options(t, _engine.settings().input.group_count);
            // Starts from the option in force, not from the last one sent, so a change made
            // elsewhere is respected.
            chosen = next_option(options, _current_option(t));
            changed = _apply_cycle(t, chosen);
        }
        _record(ev, key, option_json(chosen));
        if (changed)
            _touch(key);
        return;
    }
    try {
        switch (t.type) {
        case TargetType::bpm_action:
            if (t.action == "tap")
                _engine.bpm_tap();
            else if (t.action == "sync")
                _engine.bpm_sync();
            else if (t.action == "double")
                _engine.bpm_double();
            else if (t.action == "half")
                _engine.bpm_half();
            else
                _engine.bpm_adopt();
            // A sync moves only the beat phase, which the settings do not hold.
            if (t.action != "sync")
                _mark_bpm_dirty();
            break;
        case TargetType::control:
            _engine.control(t.action);
            break;
        case TargetType::calibrate:
            // Targets count groups from 1, the calibration from 0: group 1 is passed as 0.
            _ops.calibrate(t.group - 1);
            break;
        default:
            // Only queues the load, so an error in the load itself does not reach the handler
            // below.
            _request_preset(t.name);
            break;
        }
    } catch (const std::exception &e) {
        // Only these two types count as a refused action. Anything else goes on to the caller,
        // with its type intact.
        if (!dynamic_cast<const ValueError *>(&e) && !dynamic_cast<const IndexError *>(&e))
            throw;
        log_info(fmt::format("MIDI の操作を反映できませんでした（{}）: {}", key, e.what()));
        if (t.type == TargetType::calibrate)
            _record(ev, key, nullptr, "silent");
        else if (t.type == TargetType::bpm_action)
            _record(ev, key, nullptr, "bpm_action_failed");
        else
            _mark_acted(ev);
        return;
    }
    _record(ev, key, nullptr);
    _touch(key);
}

// An empty text means the target may act. The signal kind is looked up for test targets only.
std::string MidiService::_block_reason(const Target &t) {
    const Settings s = _engine.settings();
    const std::string kind =
        t.type == TargetType::test ? _engine.effective_test_signal_kind() : std::string();
    return std::string(unavailable_reason(t, s.input.group_count, _preset_names, kind));
}

} // namespace brenvik::midi
