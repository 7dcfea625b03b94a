// Routing of mapped events: continuous values are kept for the end of the batch, buttons act on
// their edges at once, unusable OSC arguments are refused.
#include "brenvik/engine/engine.h"
#include "brenvik/midi_service/service.h"

#include <cmath>

namespace brenvik::midi {

namespace {

// OSC events are never put to this test, because _route returns from its own branch before it gets
// here.
bool continuous_kind(EventKind kind) {
    return kind == EventKind::cc || kind == EventKind::pitchbend;
}

} // namespace

// Decides from target class and event kind whether the event waits in latest or goes to
// _dispatch_press now. The same class can go either way: a slot takes a cc as a value but a note
// as a press.
void MidiService::_route(const std::shared_ptr<Mapping> &m, const MidiEvent &ev,
                         LatestTable &latest) {
    const Target &t = m->target;
    const TargetClass cls = target_class(t);
    // In select mode the control's position picks the option, so the cycle is treated like a
    // number. In any other mode it is driven by presses, except for OSC texts.
    const bool select_cycle = cls == TargetClass::cycle && m->mode == Mode::select;
    const bool continuous = cls == TargetClass::number || cls == TargetClass::slot || select_cycle;
    if (ev.kind == EventKind::osc) {
        if (ev.number_value) {
            // Tested before _prev is written, so a NaN or infinity never becomes the position that
            // later edges are compared with.
            if (!std::isfinite(*ev.number_value)) {
                _record(ev, target_key(t), nullptr, "bad_args");
            } else if (continuous) {
                // This path skips _dispatch_press, which otherwise updates _prev, so the position
                // has to be noted here.
                if (select_cycle)
                    _prev[m.get()] = to_unit(ev, m.get());
                latest.put(target_key(t), m, ev);
            } else {
                _dispatch_press(m, ev);
            }
        } else if (ev.text) {
            // A text names an option; no other class has a text form.
            if (cls == TargetClass::cycle)
                latest.put(target_key(t), m, ev);
            else
                _record(ev, target_key(t), nullptr, "bad_args");
        } else if (cls == TargetClass::number) {
            // Without an argument there is nothing to set a number to. The other classes accept
            // the bare message and let _dispatch_press judge it.
            _record(ev, target_key(t), nullptr, "bad_args");
        } else {
            _dispatch_press(m, ev);
        }
        return;
    }
    if (select_cycle)
        _prev[m.get()] = ev.value;
    // Notes for a slot fall through to _dispatch_press, because a momentary slot needs the
    // note-off as well.
    if (continuous && continuous_kind(ev.kind)) {
        latest.put(target_key(t), m, ev);
    } else if (continuous && cls != TargetClass::slot) {
        // A note drives a continuous target only while it sounds; its note-off does nothing.
        if (ev.value >= 1)
            latest.put(target_key(t), m, ev);
    } else {
        _dispatch_press(m, ev);
    }
}

// Applies one value to a number, slot or cycle target. The block reason is asked first, so a
// blocked target gets a record and no change.
void MidiService::_dispatch_number(const std::shared_ptr<Mapping> &m, const MidiEvent &ev) {
    const Target &t = m->target;
    const std::string key = target_key(t);
    const std::string reason = _block_reason(t);
    if (!reason.empty()) {
        _record(ev, key, nullptr, reason);
        return;
    }
    if (target_class(t) == TargetClass::cycle) {
        const auto options = cycle_options(t, _engine.settings().input.group_count);
        Option chosen;
        // A text has to match an option exactly, while a numeric event is turned into a unit
        // position that select_option maps onto the list.
        if (ev.kind == EventKind::osc && ev.text) {
            const auto named = _option_from_text(t, options, *ev.text);
            if (!named) {
                _record(ev, key, nullptr, "bad_args");
                return;
            }
            chosen = *named;
        } else {
            chosen = select_option(options, unit_value(*m, ev));
        }
        _apply_select(t, ev, chosen);
        return;
    }
    _apply_number(t, ev, number_value(*m, ev, number_spec(t)));
}

// Finds the edge by comparing the event with the mapping's previous position, so prev must be
// copied out before _prev is overwritten. An OSC message without a number leaves _prev as it was.
void MidiService::_dispatch_press(const std::shared_ptr<Mapping> &m, const MidiEvent &ev) {
    const Mapping *id = m.get();
    std::optional<double> prev;
    if (const auto it = _prev.find(id); it != _prev.end())
        prev = it->second;
    // Moved also when blocked, so the next edge is judged against the control's real position.
    if (ev.kind != EventKind::osc)
        _prev[id] = ev.value;
    else if (ev.number_value)
        _prev[id] = to_unit(ev, id);
    const bool pressed = is_press(ev, prev, id);
    const bool released = is_release(ev, prev, id);
    // Events without an edge leave before the block check, so a blocked target is not recorded for
    // them.
    if (!pressed && !released)
        return;
    const Target &t = m->target;
    const std::string key = target_key(t);
    const std::string reason = _block_reason(t);
    if (!reason.empty()) {
        _record(ev, key, nullptr, reason);
        return;
    }
    if (t.type == TargetType::slot) {
        bool on;
        if (m->mode == Mode::momentary) {
            on = pressed;
        } else {
            if (!pressed)
                return;
            // A new entry starts as false, so the first press switches on and the second off. A
            // blocked press has already returned and does not flip the state.
            bool &state = _toggle[id];
            on = !state;
            state = on;
        }
        const double lo = m->min.value_or(0.0);
        const double hi = m->max.value_or(1.0);
        // The value recorded is the one set_midi_slot returns, not the one requested. With no min
        // or max set, on and off are scaled within 0 to 1.
        const double value =
            _engine.set_midi_slot(t.n, clamp_saved(t, scale(on ? 1.0 : 0.0, lo, hi, m->invert)));
        _record(ev, key, value);
        _touch(key);
        return;
    }
    // Only slots make use of the release; for other targets it ends here without a record.
    if (pressed)
        _apply_press(t, ev);
}

std::optional<Option> MidiService::_option_from_text(const Target &t,
                                                     std::span<const Option> options,
                                                     const std::string &text) {
    // Decides how the text is compared: these targets match string options, and bpm_bpb matches
    // the decimal form of an int, so "4" finds 4 but "04" and "4.0" do not. Other targets yield
    // nullopt, which the caller records as bad_args.
    const bool named =
        t.type == TargetType::group_band || (t.type == TargetType::test && t.key == "kind");
    for (const Option &o : options) {
        if (named) {
            if (const auto *s = std::get_if<std::string>(&o); s && *s == text)
                return o;
        } else if (t.type == TargetType::bpm_bpb) {
            if (const int *i = std::get_if<int>(&o); i && std::to_string(*i) == text)
                return o;
        }
    }
    return std::nullopt;
}

} // namespace brenvik::midi
