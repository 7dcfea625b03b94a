// Tempo operations: tap, set, sync, half, double, adopt and the tempo settings.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/bpm/tap.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <span>

namespace brenvik {
namespace {

// Never returns, so callers can use the checked value straight after the call. The message carries
// the refused value and both bounds.
[[noreturn]] void bad_value(const Json &value, double lo, double hi) {
    throw ValueError("値が不正です: " + debug_text(value) + "（" + general_text(lo) + "〜" +
                     general_text(hi) + "）");
}

double checked_number(const Json &value, double lo, double hi) {
    if (!value.is_number())
        bad_value(value, lo, hi);
    double v = value.get<double>();
    // NaN compares false with both bounds, so the range tests alone would let it through.
    if (!std::isfinite(v) || v < lo || v > hi)
        bad_value(value, lo, hi);
    return v;
}

// Accepts whole numbers in any JSON number form: 4.0 passes, 4.5 throws. An empty choices span
// means the range is the only limit.
int checked_integer(const Json &value, double lo, double hi, std::span<const int> choices = {}) {
    double v = checked_number(value, lo, hi);
    if (v != std::floor(v))
        throw ValueError("値が不正です: " + debug_text(value));
    // The range check has already run, so the cast cannot overflow for bounds that fit an int.
    int n = static_cast<int>(v);
    if (choices.size() > 0 && std::find(choices.begin(), choices.end(), n) == choices.end())
        throw ValueError("値が不正です: " + debug_text(value));
    return n;
}

} // namespace

double Engine::check_bpm(const Json &value) {
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw ValueError("BPM が数値ではありません: " + debug_text(value));
    double v = value.get<double>();
    if (v < bpm::BPM_MIN || v > bpm::BPM_MAX)
        throw ValueError("BPM は " + general_text(bpm::BPM_MIN) + "〜" +
                         general_text(bpm::BPM_MAX) + " です: " + plain_text(value));
    return v;
}

// The caller must hold _lock; this method does not take it. The setting is read back from the
// clock rather than copied from value, so both hold the same tempo.
double Engine::_set_bpm_locked(double value, double now) {
    _beat_clock->set_bpm(value, now);
    _settings.bpm.bpm = _beat_clock->bpm();
    return _beat_clock->bpm();
}

std::optional<double> Engine::bpm_tap(std::optional<double> now) {
    // The time is taken before waiting for the lock, so contention does not shift the moment of
    // the tap.
    double t = now ? *now : _now();
    std::lock_guard lock(_lock);
    std::optional<double> tempo = _tap->tap(t);
    // Without a tempo from this tap, clock and settings stay as they are and the caller gets an
    // empty result.
    if (tempo)
        _set_bpm_locked(*tempo, t);
    return tempo;
}

void Engine::bpm_sync(std::optional<double> now) {
    double t = now ? *now : _now();
    std::lock_guard lock(_lock);
    _beat_clock->sync(t);
}

double Engine::bpm_set(const Json &value) {
    double v = check_bpm(value);
    std::lock_guard lock(_lock);
    // The tempo is kept to two decimals, for example 128.456 becomes 128.46.
    return _set_bpm_locked(round_to(v, 2), _now());
}

// Reading the old tempo and storing the new one happen under one lock, so two quick calls build on
// each other: 120 halved twice gives 30 if the limits allow it.
double Engine::_scale_bpm(double factor) {
    std::lock_guard lock(_lock);
    double v = round_to(_beat_clock->bpm() * factor, 2);
    // Throws before anything is stored, so a step beyond the BPM limits leaves the tempo
    // unchanged.
    check_bpm(Json(v));
    return _set_bpm_locked(v, _now());
}

double Engine::bpm_half() {
    return _scale_bpm(0.5);
}
double Engine::bpm_double() {
    return _scale_bpm(2.0);
}

double Engine::bpm_adopt() {
    std::lock_guard lock(_lock);
    // The detector may be absent, and a present one may have no estimate yet; both end in the same
    // error.
    if (!_detector || !_detector->estimate())
        throw ValueError("まだ BPM を検出できていません");
    double confidence = _detector->confidence();
    // A confidence equal to the minimum is accepted.
    if (confidence < ADOPT_MIN_CONFIDENCE) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", confidence);
        throw ValueError(std::string("検出の信頼が低すぎます（") + buf + "）");
    }
    return _set_bpm_locked(*_detector->estimate(), _now());
}

void Engine::bpm_configure(const std::string &action, const Json &value) {
    // Unknown actions are refused here, which lets the final else of both chains below stand for
    // "decay".
    if (action != "bpb" && action != "auto" && action != "source" && action != "pulse" &&
        action != "decay")
        throw ValueError("不明な操作: " + action);
    // The value is parsed into locals before the lock is taken, so a bad one throws with settings
    // and revision untouched.
    int bpb = 0, source = 0;
    bool automatic = false;
    double ms = 0.0;
    if (action == "bpb") {
        bpb = checked_integer(value, 2, 6, bpm::BEATS_PER_BAR_CHOICES);
    } else if (action == "auto") {
        if (!value.is_boolean())
            throw ValueError("値が不正です: " + debug_text(value) + "（true / false）");
        automatic = value.get<bool>();
    } else if (action == "source") {
        source = checked_integer(value, 1, MAX_GROUPS);
    } else if (action == "pulse") {
        ms = checked_number(value, BEAT_PULSE_MIN_MS, BEAT_PULSE_MAX_MS);
    } else {
        ms = checked_number(value, HIT_DECAY_MIN_MS, HIT_DECAY_MAX_MS);
    }

    std::lock_guard lock(_lock);
    // A copy, taken before b changes the live settings, so that _apply_bpm_locked can compare old
    // with new.
    BpmSettings old = _settings.bpm;
    BpmSettings &b = _settings.bpm;
    if (action == "bpb")
        b.beats_per_bar = bpb;
    else if (action == "auto")
        b.auto_ = automatic;
    else if (action == "source")
        b.source_group = source;
    else if (action == "pulse")
        b.beat_pulse_ms = ms;
    else
        b.hit_decay_ms = ms;
    ++_settings_rev;
    _apply_bpm_locked(old, b);
}

// Brings clock and detector in line with new settings; the caller holds _lock. Tempo and bar
// length are compared with the clock itself, the source group with the old settings.
void Engine::_apply_bpm_locked(const BpmSettings &old_bpm, const BpmSettings &new_bpm) {
    double now = _now();
    if (new_bpm.bpm != _beat_clock->bpm())
        _beat_clock->set_bpm(new_bpm.bpm, now);
    if (new_bpm.beats_per_bar != _beat_clock->beats_per_bar())
        _beat_clock->set_beats_per_bar(new_bpm.beats_per_bar);
    // The detector starts over only when the group it listens to changes, so other edits keep its
    // progress.
    if (new_bpm.source_group != old_bpm.source_group && _detector)
        _detector->reset();
}

} // namespace brenvik
