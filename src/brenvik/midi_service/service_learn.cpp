// MIDI learn: a mapping by example.
#include "brenvik/midi_service/service.h"

namespace brenvik::midi {

// Builds a mapping from the next suitable event. `learn` arms a target and returns a sequence
// number, and refuses while another learn is waiting. `_process` then hands the first mappable
// event outside the fixed addresses to `_finish_learn`, which disarms the learn, adds the mapping
// or finds an equal one, and leaves the outcome in `_learn_result`.
int MidiService::learn(const Json &target) {
    const auto t = validate_target(target);
    if (!t)
        throw BadRequest("target");
    std::lock_guard lock(_lock);
    if (_learn)
        throw LearnBusy();
    ++_learn_seq;
    _learn = *t;
    _learn_result.reset();
    return _learn_seq;
}

void MidiService::cancel_learn() {
    std::lock_guard lock(_lock);
    _learn.reset();
}

void MidiService::_finish_learn(const MidiEvent &ev) {
    // A copy, because the reset below destroys the original. The caller has checked that a learn
    // is armed and holds the lock.
    const Target t = *_learn;
    // The learn is over whatever happens below.
    _learn.reset();
    const auto spec = number_spec(t);
    const bool osc = ev.kind == EventKind::osc;
    auto m = std::make_shared<Mapping>();
    // An OSC mapping is identified by its address and accepts any sender; channel and number stay
    // 0.
    m->port = osc ? "*" : ev.port;
    m->kind = ev.kind;
    m->channel = osc ? 0 : ev.channel;
    m->number = osc || ev.kind == EventKind::pitchbend ? 0 : ev.number;
    m->target = t;
    if (spec) {
        m->min = spec->default_lo;
        m->max = spec->default_hi;
    }
    m->invert = false;
    m->mode = default_mode(t, ev.kind);
    m->address = osc ? ev.address : std::string();
    m->in_min = 0.0;
    m->in_max = 1.0;

    const std::string key = target_key(t);
    for (std::size_t i = 0; i < config.mappings.size(); ++i) {
        const Mapping &x = *config.mappings[i];
        // The same control may drive several targets; only the same pair counts as a duplicate,
        // and the existing mapping keeps its settings.
        if (x.same_control(*m) && target_key(x.target) == key) {
            _learn_result = Json{{"index", i}, {"mapping", x.to_dict()}, {"duplicate", true}};
            return;
        }
    }
    config.mappings.push_back(m);
    const bool saved = _save();
    _learn_result = Json{
        {"index", config.mappings.size() - 1}, {"mapping", m->to_dict()}, {"duplicate", false}};
    // The mapping acts but will be gone after a restart: the page has to say so.
    if (!saved)
        (*_learn_result)["error"] = Json{{"code", "save_failed"}};
}

} // namespace brenvik::midi
