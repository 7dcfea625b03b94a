// Batch processing, the event trace and the last-event record.
#include "brenvik/base/text.h"
#include "brenvik/midi_service/service.h"

#include <fmt/format.h>

#include <cmath>

namespace brenvik::midi {

// Works through one batch of events under the service lock. Each mappable event gets a trace, then
// goes to learning, to the fixed addresses or to its matching mappings; numbers put in the latest
// table are dispatched after the loop. `_record`, `_reject` and `_mark_acted` write to the trace
// of the event they are given, and at the end one trace becomes the last-event record. Traces and
// table entries point into the batch, so it must stay unchanged until the pass is over.
void LatestTable::put(const std::string &key, std::shared_ptr<Mapping> mapping,
                      const MidiEvent &ev) {
    for (auto &e : _entries) {
        if (e.key == key) {
            // A repeated key keeps its place and takes the newer event: values 10, 64 and 127 put
            // under one key leave one entry, for 127.
            e.mapping = std::move(mapping);
            e.ev = &ev;
            return;
        }
    }
    _entries.push_back({key, std::move(mapping), &ev});
}

namespace {

// Empties the trace table on every way out of a batch.
struct TraceReset {
    std::map<const MidiEvent *, Trace> &traces;
    ~TraceReset() { traces.clear(); }
};

} // namespace

void MidiService::_process(const std::vector<MidiEvent> &batch) {
    LatestTable latest;
    std::vector<const MidiEvent *> events;
    for (const auto &ev : batch)
        if (is_mapping_kind(ev.kind))
            events.push_back(&ev);

    std::lock_guard lock(_lock);
    // Declared after the lock, so it is destroyed first: the traces are cleared while the lock is
    // still held.
    TraceReset reset{_traces};
    _traces.clear();
    // Every trace exists before the first event is handled, so the `at` lookups below cannot miss.
    for (const MidiEvent *ev : events)
        _traces[ev].ev = ev;

    for (const auto &ev : batch) {
        if (ev.kind != EventKind::osc)
            _activity[ev.port] = ev.time;
        if (!is_mapping_kind(ev.kind))
            continue;
        Trace &tr = _traces.at(&ev);
        // Fixed addresses bypass learning: they act even while a learn is waiting, and leave it
        // waiting.
        const bool fixed = ev.kind == EventKind::osc && ev.address.starts_with(FIXED_PREFIX);
        if (_learn && !fixed) {
            try {
                _finish_learn(ev);
            } catch (...) {
                log_current_exception("MIDI Learn でエラー");
            }
            tr.learning = true;
            continue;
        }
        if (fixed) {
            tr.matched = true;
            try {
                _apply_fixed(ev);
            } catch (...) {
                // Marked even on failure, so the event can still show up as the last one.
                _mark_acted(ev);
                log_current_exception(
                    fmt::format("OSC の決まったアドレスの反映でエラー: {}", ev.address));
            }
            continue;
        }
        // The list is read afresh for each event: a mapping learnt earlier in the batch counts.
        for (std::size_t i = 0; i < config.mappings.size(); ++i) {
            // The owning pointer is copied only for a match: a copy per test is an atomic
            // increment and decrement per mapping and event.
            if (!config.mappings[i]->matches(ev))
                continue;
            // This copy keeps the mapping alive independently of the list while it is routed.
            const std::shared_ptr<Mapping> m = config.mappings[i];
            tr.matched = true;
            try {
                _route(m, ev, latest);
            } catch (...) {
                _mark_acted(ev);
                log_current_exception(
                    fmt::format("MIDI の反映でエラー: {}", plain_text(m->to_dict())));
            }
        }
    }
    for (const auto &entry : latest.entries()) {
        try {
            _dispatch_number(entry.mapping, *entry.ev);
        } catch (...) {
            _mark_acted(*entry.ev);
            log_current_exception(
                fmt::format("MIDI の反映でエラー: {}", plain_text(entry.mapping->to_dict())));
        }
    }
    processed_count += static_cast<long long>(batch.size());
    // Searches from the newest event back. One that matched without acting, such as a value
    // overtaken by a later one in the table, is passed over; if none qualifies, the previous
    // record stays.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const Trace &tr = _traces.at(*it);
        if (tr.learning || !tr.matched || tr.acted) {
            _last = _build_last(tr);
            break;
        }
    }
}

// Finds the trace by the event's address, so a copy of the event finds nothing and gets null.
Trace *MidiService::_mark_acted(const MidiEvent &ev) {
    const auto it = _traces.find(&ev);
    if (it == _traces.end() || it->second.ev != &ev)
        return nullptr;
    it->second.acted = true;
    return &it->second;
}

namespace {

// The first reason given for an event wins; later ones are dropped.
void set_reason(Trace &tr, const std::string &reason, const std::optional<Json> &args) {
    if (reason.empty() || !tr.reason.empty())
        return;
    tr.reason = reason;
    tr.reason_args = args && args->is_object() ? *args : Json::object();
}

} // namespace

// An empty `reason` means success. That flag is stored with the target and decides `applied` and
// the order in `_build_last`.
void MidiService::_record(const MidiEvent &ev, const std::string &key, const Json &value,
                          const std::string &reason, const std::optional<Json> &args) {
    Trace *tr = _mark_acted(ev);
    if (!tr)
        return;
    Json entry = Json::object();
    entry["key"] = key;
    entry["value"] = value;
    tr->targets.emplace_back(std::move(entry), reason.empty());
    set_reason(*tr, reason, args);
}

void MidiService::_reject(const MidiEvent &ev, const std::string &reason,
                          const std::optional<Json> &args) {
    if (Trace *tr = _mark_acted(ev))
        set_reason(*tr, reason, args);
}

void MidiService::_touch(const std::string &key) {
    _hot[key] = _clock();
}

// One successful target is enough for `applied`, and the reason then stays empty even if other
// targets failed.
Json MidiService::_build_last(const Trace &tr) {
    const MidiEvent &ev = *tr.ev;
    bool applied = false;
    for (const auto &[entry, ok] : tr.targets)
        applied = applied || ok;
    std::string reason;
    if (tr.learning)
        reason = "learning";
    else if (!tr.matched)
        reason = "unmapped";
    else if (!applied)
        reason = tr.reason;
    Json targets = Json::array();
    // Successful targets come first, each group in its original order: A failed, B done, C failed
    // gives B, A, C.
    for (const bool want : {true, false})
        for (const auto &[entry, ok] : tr.targets)
            if (ok == want)
                targets.push_back(entry);
    const bool osc = ev.kind == EventKind::osc;
    Json osc_value = nullptr;
    if (osc) {
        if (ev.number_value) {
            // JSON has no infinity or NaN, so such a value stays null.
            if (std::isfinite(*ev.number_value))
                osc_value = *ev.number_value;
        } else if (ev.text) {
            osc_value = *ev.text;
        }
    }
    Json d = Json::object();
    d["time"] = ev.time;
    d["port"] = ev.port;
    d["kind"] = std::string(kind_name(ev.kind));
    d["channel"] = ev.channel;
    d["number"] = ev.number;
    d["value"] = ev.value;
    d["address"] = osc ? ev.address : std::string();
    d["source"] = osc ? ev.port : std::string();
    d["osc_value"] = std::move(osc_value);
    d["targets"] = std::move(targets);
    d["applied"] = applied;
    d["reason"] = reason;
    // The arguments belong to the trace's own reason; "learning" and "unmapped" go out with an
    // empty object unless that same text was recorded.
    d["reason_args"] = !reason.empty() && reason == tr.reason ? tr.reason_args : Json::object();
    return d;
}

} // namespace brenvik::midi
