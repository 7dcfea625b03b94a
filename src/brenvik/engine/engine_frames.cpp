// Frames and snapshots: values are copied under the engine lock, JSON is built outside it.
#include "brenvik/bpm/clock.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <mutex>

namespace brenvik {

// Everything a snapshot adds to the payload, copied under the engine lock.
struct Engine::SnapshotState {
    FrameValues values;
    double target = 0.0;
    std::string inf_text;
    EngineWarning warning;
    std::string device;
    int fs = 0;
    bool source_open = false;
    int group_count = 0;
    bool test_signal_on = false;
    // The values in force, overrides included.
    TestSignalSettings test_signal;
    // The saved switch, kept apart from test_signal_on, which is the engine's own report.
    bool test_signal_enabled = false;
    bool bpm_auto = false;
    int bpm_source = 1;
    bool auto_start = false;
    long long settings_rev = 0;
    // A copy of the whole store, so the JSON can be built after the lock is released.
    std::vector<std::pair<std::string, OverrideValue>> overrides;
    std::array<double, SLOT_COUNT> slots{};
};

// Passing null asks for the beat as JSON inside the values, the form that build_payload callers
// use.
FrameValues Engine::_frame_values_locked() {
    FrameValues v;
    _fill_frame_values_locked(v, nullptr);
    return v;
}

// Fills v in place under the engine lock. With beat given, the beat goes there as plain numbers
// and v.beat is left untouched; otherwise v.beat gets the JSON object. The time is read once, so
// staleness, the over lamp and the beat refer to the same moment.
void Engine::_fill_frame_values_locked(FrameValues &v, BeatNumbers *beat) {
    const double now = _now();
    const std::shared_ptr<AudioSource> source = _installed();
    // Stale means that the installed source has been quiet too long or has delivered nothing since
    // it opened, or that the presence check muted the input. With no source and no mute this is
    // false, and _status_ok alone decides.
    const bool stale = (source && now - source->last_block_time() > FRAME_STALE_SEC) ||
                       _input_muted.load() || (source && _blocks_since_open.load() == 0);
    const bool silent = !_status_ok.load() || stale;
    const std::string &lang = _settings.ui.language;
    const int active = _settings.input.group_count;

    // A negative group count gives an empty list instead of a huge size. The caller may pass the
    // same storage again, and resize keeps old elements, so both branches below must set each
    // field or the last frame's value would show.
    v.groups.resize(static_cast<std::size_t>(std::max(active, 0)));
    for (int idx = 0; idx < active; ++idx) {
        const GroupSettings &saved = _settings.groups.at(static_cast<std::size_t>(idx));
        GroupValues &g = v.groups[static_cast<std::size_t>(idx)];
        if (saved.name.empty())
            g.name = default_group_name(idx, lang);
        else
            g.name = saved.name;
        g.band = _effective_band(idx);
        // The saved count can be ahead of the built chains; a group without a chain shows minus
        // infinity and empty bars instead of reading past the end.
        if (static_cast<std::size_t>(idx) < _groups.size()) {
            const GroupChain &c = *_groups[static_cast<std::size_t>(idx)];
            g.m = silent ? NEG_INF : shown_lufs(c.meter.momentary());
            g.s = silent ? NEG_INF : shown_lufs(c.meter.short_term());
            // The integrated loudness, range and maximum are results gathered over time, so they
            // stay visible during silence, while the momentary, short-term, peak and bar values
            // are blanked.
            g.i = shown_lufs(c.meter.integrated());
            g.lra = c.meter.lra();
            g.tp = silent ? NEG_INF : c.peaks.true_peak_dbtp();
            g.tpmax = c.tpmax;
            g.bars = silent ? ZERO_BARS : c.bar_values;
            // The over lamp is a deadline, not a flag: it goes out by itself once now reaches
            // tpover_until.
            g.tpover = now < c.tpover_until;
        } else {
            g.m = g.s = g.i = g.tp = g.tpmax = NEG_INF;
            g.lra = 0.0;
            g.bars = ZERO_BARS;
            g.tpover = false;
        }
    }
    // Without chains there is no meter to ask, so the wanted state stands in for the running one.
    if (_groups.empty()) {
        v.running = _running_wanted;
        v.elapsed = 0.0;
    } else {
        // The first meter speaks for all groups, since a rebuild starts the new meters alike.
        v.running = _groups.front()->meter.running();
        v.elapsed = _groups.front()->meter.elapsed_seconds();
    }
    v.status = silent ? STATUS_NOSIGNAL : STATUS_OK;
    if (beat)
        _beat_numbers_locked(now, *beat);
    else
        v.beat = _beat_values_locked(now);
    v.midi.assign(_midi_slots.begin(), _midi_slots.end());
}

// The beat as a JSON object: the clock's members under their own keys, then the detector's two.
// The detector is absent when there is no usable sample rate, and both of its values are then 0.0.
Json Engine::_beat_values_locked(double now) {
    const auto [pulse_ms, decay_ms] = _effective_beat();
    Json d = Json::object();
    _beat_clock->values(now, pulse_ms, decay_ms).each([&](std::string_view key, auto value) {
        d[std::string(key)] = value;
    });
    const std::optional<double> estimate = _detector ? _detector->estimate() : std::nullopt;
    d["bpm_detected"] = estimate ? *estimate : 0.0;
    d["bpm_confidence"] = _detector ? _detector->confidence() : 0.0;
    return d;
}

// The same values as _beat_values_locked, written by position into a fixed array, so no JSON
// object is built for the beat.
void Engine::_beat_numbers_locked(double now, BeatNumbers &out) {
    const auto [pulse_ms, decay_ms] = _effective_beat();
    // The clock's members lead BEAT_KEYS in the same order (checked where the payload is built);
    // the estimate and its confidence follow.
    static_assert(bpm::BEAT_CLOCK_KEYS.size() + 2 == BEAT_KEYS.size());
    // With N keys the clock fills 0 to N-3, the estimate goes to N-2 and the confidence to N-1.
    // The assertion above keeps these writes inside the array.
    std::size_t i = 0;
    _beat_clock->values(now, pulse_ms, decay_ms).each([&](std::string_view, auto value) {
        out[i++] = static_cast<double>(value);
    });
    const std::optional<double> estimate = _detector ? _detector->estimate() : std::nullopt;
    out[i++] = estimate ? *estimate : 0.0;
    out[i] = _detector ? _detector->confidence() : 0.0;
}

// The target is read under the same lock as the values, so a frame never pairs values with a
// target set later. The payload is built after release and does not hold up other users of the
// lock.
Json Engine::frame(long long seq, const std::string &now_text) {
    FrameValues v;
    double target = 0.0;
    std::string inf_text;
    {
        std::lock_guard lock(_lock);
        v = _frame_values_locked();
        target = _effective_number("meter:target_lufs", _settings.meter.target_lufs);
        inf_text = _settings.meter.inf_text;
    }
    return build_payload(v, target, inf_text, seq, now_text);
}

// Text counterpart of frame(), working in the caller's storage so that its buffers can be reused.
// The storage is read again after the lock is released, so two calls must not share one at the
// same time.
void Engine::frame_text(FrameStorage &storage, std::string &out, long long seq,
                        const std::string &now_text) {
    double target = 0.0;
    {
        std::lock_guard lock(_lock);
        _fill_frame_values_locked(storage.values, &storage.beat);
        target = _effective_number("meter:target_lufs", _settings.meter.target_lufs);
        storage.inf_text = _settings.meter.inf_text;
    }
    append_nested_frame_text(out, storage.values, storage.beat, target, storage.inf_text, seq,
                             now_text);
}

// Values and target come from one locked section and therefore belong together.
std::pair<FrameValues, double> Engine::osc_frame() {
    std::lock_guard lock(_lock);
    FrameValues v = _frame_values_locked();
    return {std::move(v), _effective_number("meter:target_lufs", _settings.meter.target_lufs)};
}

// The one place where a snapshot touches engine state. Both snapshot forms work from this copy, so
// they cannot mix values from before and after a change.
Engine::SnapshotState Engine::_snapshot_state() {
    SnapshotState st;
    std::lock_guard lock(_lock);
    st.values = _frame_values_locked();
    st.target = _effective_number("meter:target_lufs", _settings.meter.target_lufs);
    st.inf_text = _settings.meter.inf_text;
    st.warning = warning();
    st.device = _settings.input.device_name;
    st.fs = _fs.load();
    st.source_open = _installed() != nullptr;
    st.group_count = _settings.input.group_count;
    st.test_signal_on = test_signal_on();
    st.test_signal = _effective_test_signal();
    st.test_signal_enabled = _settings.test_signal.enabled;
    st.bpm_auto = _settings.bpm.auto_;
    st.bpm_source = _settings.bpm.source_group;
    st.auto_start = _settings.meter.auto_start;
    st.settings_rev = _settings_rev;
    st.overrides = _overrides->items;
    st.slots = _midi_slots;
    return st;
}

// The members after the payload, appended to d (the payload or an empty object).
void Engine::_append_snapshot_rest(Json &d, const SnapshotState &st) {
    // The audio counts as alive only with an installed source and a frame not marked as no signal;
    // an open but stale or muted device gives false.
    const bool frame_ok = st.values.status == STATUS_OK;
    d["warning"] = st.warning.text;
    d["warning_code"] = st.warning.code;
    d["warning_args"] = st.warning.args;
    d["device"] = st.device;
    d["fs"] = st.fs;
    d["audio_alive"] = st.source_open && frame_ok;
    d["group_count"] = st.group_count;
    d["test_signal_on"] = st.test_signal_on;
    d["test_signal"] = test_signal_to_dict(st.test_signal);
    d["test_signal_enabled"] = st.test_signal_enabled;
    d["bpm_auto"] = st.bpm_auto;
    d["bpm_source"] = st.bpm_source;
    d["auto_start"] = st.auto_start;
    d["settings_rev"] = st.settings_rev;
    d["midi"] = midi_state_json(st.overrides, st.slots);
}

// A snapshot is no part of a frame sequence, so it passes sequence 0 and an empty time text.
Json Engine::snapshot() {
    const SnapshotState st = _snapshot_state();
    Json d = build_payload(st.values, st.target, st.inf_text, 0, "");
    _append_snapshot_rest(d, st);
    return d;
}

// Keeps the payload as finished text and the remaining members as a separate object, which is why
// the shared helper starts from an empty object here.
Engine::SnapshotText Engine::snapshot_text() {
    const SnapshotState st = _snapshot_state();
    SnapshotText out;
    append_payload_text(out.payload, st.values, st.target, st.inf_text, 0, "", JSON_REPLY);
    out.rest = Json::object();
    _append_snapshot_rest(out.rest, st);
    return out;
}

} // namespace brenvik
