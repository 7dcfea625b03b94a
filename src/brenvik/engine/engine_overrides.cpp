// Live override operations: set, choose, clear, commit, and their push into running processing.
#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"
#include "brenvik/model/targets.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace brenvik {
namespace {

// Changes live overrides and carries each change into the running chains or the test generator.
// Operations check the key first, then take the engine lock, change the store, restore the order
// of the bar ends where needed, and push the result through _apply_overrides_locked, which reads
// the store again and so must run after the change. Setting and clearing leave the saved settings
// alone; committing moves an override's value into them. Numbers are stored as double and choices
// as string, and commit relies on that when it takes the value out.
struct ParsedKey {
    std::string kind;
    std::string sub;
    int group = 0; // from 1 for the group families
};

// KeyError for a key outside the override vocabulary.
ParsedKey parse_key(const std::string &key) {
    const midi::OverrideKey k = midi::parse_override_key(key);
    return {std::string(k.section), std::string(k.field), k.group};
}

// Empty for a key with no numeric range, which set_live reports as an unknown key.
std::optional<std::pair<double, double>> number_range(std::string_view key) {
    const midi::OverrideRange *r = midi::find_override_range(key);
    if (r == nullptr)
        return std::nullopt;
    return std::pair{r->lo, r->hi};
}

// Null both for an unknown key and for a key that takes a number, so callers need only one test.
const midi::ChoiceSpec *choice_spec(std::string_view key) {
    const midi::OverrideSpec *spec = midi::find_override_spec(key);
    return spec != nullptr && spec->is_choice() ? spec->choice : nullptr;
}

// Accepts a JSON number or a string holding one, so "-14.5" and -14.5 give the same value.
// Booleans are refused and do not turn into 1 or 0. Finiteness is left to the caller.
double read_number(const Json &value) {
    if (value.is_string()) {
        auto v = parse_float_text(value.get<std::string>());
        if (!v)
            throw ValueError("数値ではありません: " + debug_text(value));
        return *v;
    }
    if (value.is_number() && !value.is_boolean())
        return value.get<double>();
    throw ValueError("数値ではありません: " + debug_text(value));
}

} // namespace

// Pushes the effective values behind the given keys into running processing. Beat keys and the
// loudness target need no push, because they are read from the store again with each frame.
void Engine::_apply_overrides_locked(const std::vector<std::string> &keys) {
    bool bars_done = false;
    bool test_done = false;
    const int dc = _device_channels.load();
    const bool test = test_signal_on();
    for (const std::string &key : keys) {
        const ParsedKey p = parse_key(key);
        // Group numbers start at 1, indexes at 0. For other families group is 0 and this wraps to
        // a huge value, which the group branches alone would use.
        const std::size_t i = static_cast<std::size_t>(p.group - 1);
        if (p.kind == "group_gain") {
            // An override for a group that has no chain now just stays in the store;
            // _new_group_locked picks it up when the chain is built.
            if (i < _groups.size())
                _groups[i]->map = make_group_map(_effective_group(static_cast<int>(i)), dc, test);
        } else if (p.kind == "group_band") {
            if (i < _groups.size())
                _set_band_locked(static_cast<int>(i), _effective_group(static_cast<int>(i)));
        } else if (p.kind == "bars") {
            // One push carries all bar settings, so further bar keys in the list have nothing left
            // to do.
            if (bars_done)
                continue;
            const BarSettings eff = _effective_bars();
            for (auto &chain : _groups)
                chain->bars.set_settings(eff);
            bars_done = true;
        } else if (p.kind == "test") {
            if (test_done)
                continue;
            // With the generator off there is nobody to tell; opening it later reads the effective
            // values.
            if (test)
                _push_test_params_locked(_effective_test_signal());
            test_done = true;
        }
    }
}

// Returns the value actually stored, which can differ from the request after limiting. The key and
// the number are checked before the lock, so a refused call changes nothing.
double Engine::set_live(const std::string &key, const Json &value) {
    auto range = number_range(key);
    if (!range)
        throw KeyError(key);
    double v = read_number(value);
    // NaN and infinity would slip through the min and max limits below.
    if (!std::isfinite(v))
        throw ValueError("値が数値ではありません: " + debug_text(value));
    std::lock_guard lock(_lock);
    // An end is held one unit away from its partner's effective value. With lufs_hi at -14, a
    // request of -10 for lufs_lo becomes -15. The partner itself does not move.
    const BarSettings eff = _effective_bars();
    if (key == "bars:lufs_lo")
        v = std::min(v, eff.lufs_hi - 1.0);
    else if (key == "bars:lufs_hi")
        v = std::max(v, eff.lufs_lo + 1.0);
    else if (key == "bars:pk_lo")
        v = std::min(v, eff.pk_hi - 1.0);
    else if (key == "bars:pk_hi")
        v = std::max(v, eff.pk_lo + 1.0);
    // The key's own range is applied last and so wins over the one-unit distance.
    v = std::max(range->first, std::min(range->second, v));
    _overrides->set(key, v);
    _apply_overrides_locked({key});
    return v;
}

std::string Engine::set_choice(const std::string &key, const std::string &value) {
    const midi::ChoiceSpec *spec = choice_spec(key);
    if (spec == nullptr)
        throw KeyError(key);
    if (std::find(spec->choices.begin(), spec->choices.end(), value) == spec->choices.end())
        throw ValueError(key + " の選択肢ではありません: " + quoted_text(value));
    std::lock_guard lock(_lock);
    const std::string *current = _overrides->text(key);
    // Repeating the current choice must not reach the push: for a band that would reset the
    // group's meter and its held maximum.
    if (current != nullptr && *current == value)
        return value;
    _overrides->set(key, value);
    _apply_overrides_locked({key});
    return value;
}

// The override if there is one, else the saved choice. Numeric keys raise KeyError just as unknown
// ones do.
std::string Engine::effective_choice(const std::string &key) {
    const ParsedKey p = parse_key(key);
    if (choice_spec(key) == nullptr)
        throw KeyError(key);
    std::lock_guard lock(_lock);
    if (const std::string *v = _overrides->text(key))
        return *v;
    if (p.kind == "group_band")
        return _settings.groups.at(static_cast<std::size_t>(p.group - 1)).band;
    // A choice key that is not a group band is taken to be the test signal's kind.
    return _settings.test_signal.kind;
}

// False means that there was no override to clear; an unknown key throws before the lock is taken.
bool Engine::clear_override(const std::string &key) {
    parse_key(key);
    std::lock_guard lock(_lock);
    if (!_overrides->erase(key))
        return false;
    // The saved end that reappears may cross the other end's override. With a saved high of -10
    // under a cleared override of 0, a low override of -3 moves to -11. The push below sends all
    // bar settings, so the moved end goes with it.
    _fix_bar_override_order_locked();
    _apply_overrides_locked({key});
    return true;
}

void Engine::clear_overrides() {
    std::lock_guard lock(_lock);
    // The keys are noted before the store is emptied, because the push must run on the empty store
    // yet still know what to restore.
    std::vector<std::string> keys;
    for (const auto &[k, v] : _overrides->items)
        keys.push_back(k);
    _overrides->items.clear();
    if (!keys.empty())
        _apply_overrides_locked(keys);
}

// Saves an override's value and drops the override, so the value in force stays the same while its
// source changes. KeyError if the key has no override.
Json Engine::commit_override(const std::string &key) {
    const ParsedKey p = parse_key(key);
    std::lock_guard lock(_lock);
    const OverrideValue *found = _overrides->find(key);
    if (found == nullptr)
        throw KeyError(key);
    // Copied first: erasing the entry would leave the pointer dangling.
    const OverrideValue v = *found;
    _overrides->erase(key);
    ++_settings_rev;
    if (p.kind == "group_gain") {
        _settings.groups.at(static_cast<std::size_t>(p.group - 1)).gain_db = std::get<double>(v);
    } else if (p.kind == "group_band") {
        _settings.groups.at(static_cast<std::size_t>(p.group - 1)).band = std::get<std::string>(v);
    } else if (p.kind == "bars") {
        BarSettings &b = _settings.bars;
        if (auto field = bar_field(key))
            b.*field = std::get<double>(v);
        const auto lo_range = [&](const char *k) { return number_range(k)->first; };
        const auto hi_range = [&](const char *k) { return number_range(k)->second; };
        // In the saved settings the committed end wins and its partner gives way. Committing
        // lufs_lo at -5 over a saved lufs_hi of -10 raises the latter to -4, or to the top of its
        // range if that is lower.
        if (p.sub == "lufs_lo" && b.lufs_lo >= b.lufs_hi)
            b.lufs_hi = std::min(hi_range("bars:lufs_hi"), b.lufs_lo + 1.0);
        else if (p.sub == "lufs_hi" && b.lufs_hi <= b.lufs_lo)
            b.lufs_lo = std::max(lo_range("bars:lufs_lo"), b.lufs_hi - 1.0);
        else if (p.sub == "pk_lo" && b.pk_lo >= b.pk_hi)
            b.pk_hi = std::min(hi_range("bars:pk_hi"), b.pk_lo + 1.0);
        else if (p.sub == "pk_hi" && b.pk_hi <= b.pk_lo)
            b.pk_lo = std::max(lo_range("bars:pk_lo"), b.pk_hi - 1.0);
    } else if (p.kind == "beat") {
        const double x = std::get<double>(v);
        if (p.sub == "beat_pulse_ms")
            _settings.bpm.beat_pulse_ms = x;
        else
            _settings.bpm.hit_decay_ms = x;
    } else if (p.kind == "meter") {
        if (auto field = meter_field(key))
            _settings.meter.*field = std::get<double>(v);
    } else if (p.kind == "test") {
        TestSignalSettings &t = _settings.test_signal;
        if (p.sub == "kind")
            t.kind = std::get<std::string>(v);
        else if (auto field = test_number_field(key))
            t.*field = std::get<double>(v);
    }
    // Compares effective values, so it must follow the changes to both saved ends.
    _fix_bar_override_order_locked();
    // The band in force has not changed, and pushing it would reset the meter for nothing.
    if (p.kind != "group_band")
        _apply_overrides_locked({key});
    return override_json(v);
}

bool Engine::set_auto_start(bool value) {
    std::lock_guard lock(_lock);
    _settings.meter.auto_start = value;
    ++_settings_rev;
    return value;
}

// Copies under the lock and builds the JSON after release.
Json Engine::midi_state() {
    std::array<double, SLOT_COUNT> slots{};
    std::vector<std::pair<std::string, OverrideValue>> items;
    {
        std::lock_guard lock(_lock);
        items = _overrides->items;
        slots = _midi_slots;
    }
    return midi_state_json(items, slots);
}

} // namespace brenvik
