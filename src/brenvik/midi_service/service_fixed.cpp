// Fixed OSC control addresses under "/quorvel/", applied at once without any mapping. The
// receiver's allow list has already dropped senders that may not control.
#include "brenvik/base/error.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/osc/fixed.h"

#include <variant>

namespace brenvik::midi {

namespace {

// Handles events on the fixed addresses. `interpret` turns address and argument into a target with
// an operation, or into a refusal. A target that is currently blocked is recorded with its reason;
// otherwise the operation goes to the shared press, number or choice methods, or saves or clears
// an override.
Option option_of(const osc::FixedValue &v) {
    if (const bool *b = std::get_if<bool>(&v))
        return *b;
    if (const int *i = std::get_if<int>(&v))
        return *i;
    if (const std::string *s = std::get_if<std::string>(&v))
        return *s;
    // A real number ends up here: it is a valid fixed value but not an option.
    throw ValueError("選択肢ではありません");
}

} // namespace

void MidiService::_apply_fixed(const MidiEvent &ev) {
    Json arg = nullptr;
    if (ev.number_value)
        arg = *ev.number_value;
    else if (ev.text)
        arg = *ev.text;
    const osc::FixedContext ctx{_engine.settings().input.group_count, _preset_names};
    const auto res = osc::interpret(ev.address, arg, ctx);
    // Nothing is recorded, so the event counts as matched but not acted and is passed over for the
    // last-event record.
    if (!res)
        return;
    if (const auto *rej = std::get_if<osc::Reject>(&*res)) {
        Json args = Json::object();
        for (const auto &[k, v] : rej->args)
            args[k] = v;
        // A refusal carries no target, so only the reason and its arguments reach the trace.
        _reject(ev, rej->reason, args);
        return;
    }
    const osc::Fixed &f = std::get<osc::Fixed>(*res);
    const Target &t = f.target;
    const std::string key = target_key(t);
    const std::string reason = _block_reason(t);
    if (!reason.empty()) {
        _record(ev, key, nullptr, reason);
        return;
    }
    if (f.op == "press") {
        _apply_press(t, ev);
    } else if (f.op == "number") {
        _apply_number(t, ev, std::get<double>(f.value.value()));
    } else if (f.op == "choice") {
        _apply_select(t, ev, option_of(f.value.value()));
    } else if (f.op == "save") {
        Json value;
        try {
            // A `KeyError` here means there is no override to commit, and it is reported as a
            // reason, not as an error.
            value = _engine.commit_override(override_key(t).value());
        } catch (const KeyError &) {
            _record(ev, key, nullptr, "no_override");
            return;
        }
        // The override is committed even when this write fails; the guard logs the failure.
        _ops.save_state();
        _record(ev, key, value);
    } else if (!_engine.clear_override(override_key(t).value())) {
        // Any remaining operation clears the override; false from the engine means there was none.
        _record(ev, key, nullptr, "no_override");
    } else {
        _record(ev, key, nullptr);
    }
}

} // namespace brenvik::midi
