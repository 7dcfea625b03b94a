// Effective settings: the saved values with their live overrides, and the bar order rule.
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace brenvik {
namespace {

// Resolves the settings in force: each getter starts from the saved value and lays the live
// override on top when the store has one, so clearing an override brings the saved value back by
// itself. Tables tie override keys to struct members, and the same tables serve the lookups used
// when an override is committed. The underscore methods take no lock and read state shared with
// the other engine operations, so the caller holds the engine lock; the two public getters take it
// themselves. When an override changes, the band and bar-order helpers bring running chains and
// the override store back in line.
template <class S> struct Field {
    std::string_view key;
    double S::*field;
};

// In the order of the control vocabulary's bar keys.
constexpr Field<BarSettings> BAR_FIELDS[] = {
    {"bars:lufs_lo", &BarSettings::lufs_lo},     {"bars:lufs_hi", &BarSettings::lufs_hi},
    {"bars:smooth_ms", &BarSettings::smooth_ms}, {"bars:fall_ms", &BarSettings::fall_ms},
    {"bars:pk_lo", &BarSettings::pk_lo},         {"bars:pk_hi", &BarSettings::pk_hi},
    {"bars:fall_db_s", &BarSettings::fall_db_s}, {"bars:hold_s", &BarSettings::hold_s},
};

constexpr Field<MeterSettings> METER_FIELDS[] = {
    {"meter:target_lufs", &MeterSettings::target_lufs},
    {"meter:tp_limit_dbtp", &MeterSettings::tp_limit_dbtp},
    {"meter:tpover_hold_s", &MeterSettings::tpover_hold_s},
};

constexpr Field<TestSignalSettings> TEST_NUMBER_FIELDS[] = {
    {"test:level_dbfs", &TestSignalSettings::level_dbfs},
    {"test:freq_hz", &TestSignalSettings::freq_hz},
    {"test:kick_bpm", &TestSignalSettings::kick_bpm},
};

// Linear search over a small table whose length is deduced from the array. The result is a pointer
// to member, applied by the caller as s.*field; null means the key is not in this table.
template <class S, std::size_t N>
double S::*field_of(const Field<S> (&fields)[N], std::string_view key) {
    for (const auto &f : fields)
        if (f.key == key)
            return f.field;
    return nullptr;
}

// The four bar ends share one override range.
constexpr double BAR_END_LO = -100.0;
// Bounds for an end that the order rule moves, so a one-unit step past its partner cannot leave
// the range.
constexpr double BAR_END_HI = 10.0;

} // namespace

double BarSettings::*bar_field(std::string_view key) {
    return field_of(BAR_FIELDS, key);
}

double MeterSettings::*meter_field(std::string_view key) {
    return field_of(METER_FIELDS, key);
}

double TestSignalSettings::*test_number_field(std::string_view key) {
    return field_of(TEST_NUMBER_FIELDS, key);
}

std::string group_key(std::string_view family, int index) {
    return std::string(family) + std::to_string(index + 1);
}

// Tests whether an override is present, not what it holds, so an override of 0.0 still replaces
// the saved value.
double Engine::_effective_number(std::string_view key, double saved) const {
    std::optional<double> v = _overrides->number(key);
    return v ? *v : saved;
}

// Works on a copy, so overrides never leak into the saved settings. An index outside the saved
// groups makes at() throw; a negative one becomes a huge unsigned value and throws too.
GroupSettings Engine::_effective_group(int index) const {
    GroupSettings e = _settings.groups.at(static_cast<std::size_t>(index));
    if (auto gain = _overrides->number(group_key("group_gain:", index)))
        e.gain_db = *gain;
    e.band = _effective_band(index);
    return e;
}

// Returns a reference into the override store or the saved settings, not a copy. Use or copy it
// before the engine lock is released or either of them changes.
const std::string &Engine::_effective_band(int index) const {
    const std::string *band = _overrides->text(group_key("group_band:", index));
    return band ? *band : _settings.groups.at(static_cast<std::size_t>(index)).band;
}

BarSettings Engine::_effective_bars() const {
    BarSettings b = _settings.bars;
    // Overrides are applied field by field, so one overridden bar value leaves the other seven as
    // saved.
    for (const auto &f : BAR_FIELDS)
        if (auto v = _overrides->number(f.key))
            b.*f.field = *v;
    return b;
}

MeterSettings Engine::_effective_meter() const {
    MeterSettings m = _settings.meter;
    for (const auto &f : METER_FIELDS)
        if (auto v = _overrides->number(f.key))
            m.*f.field = *v;
    return m;
}

// Pulse first, decay second: callers unpack the pair by position.
std::pair<double, double> Engine::_effective_beat() const {
    return {_effective_number("beat:beat_pulse_ms", _settings.bpm.beat_pulse_ms),
            _effective_number("beat:hit_decay_ms", _settings.bpm.hit_decay_ms)};
}

// Only the kind and the three tabled numbers can be overridden; the remaining members, such as
// enabled and sweep_s, come through as saved.
TestSignalSettings Engine::_effective_test_signal() const {
    TestSignalSettings e = _settings.test_signal;
    if (const std::string *kind = _overrides->text("test:kind"))
        e.kind = *kind;
    for (const auto &f : TEST_NUMBER_FIELDS)
        if (auto v = _overrides->number(f.key))
            e.*f.field = *v;
    return e;
}

TestSignalSettings Engine::effective_test_signal() {
    std::lock_guard lock(_lock);
    return _effective_test_signal();
}

std::string Engine::effective_test_signal_kind() {
    std::lock_guard lock(_lock);
    return _effective_test_signal().kind;
}

// Swaps the filter in place instead of rebuilding the chain. Loudness gathered through the old
// band cannot be mixed with the new one, so the meter and the held true-peak maximum start over.
void Engine::_set_band_locked(int index, const GroupSettings &g_eff) {
    GroupChain &chain = *_groups.at(static_cast<std::size_t>(index));
    chain.bandpass = dsp::make_bandpass(_fs.load(), g_eff.band, g_eff.band_lo_hz, g_eff.band_hi_hz);
    chain.meter.reset();
    chain.tpmax = NEG_INF;
}

// Restores lo < hi after the value under an override has changed. Only overrides are moved, never
// saved values, and the result tells whether one was.
bool Engine::_fix_bar_override_order_locked() {
    const BarSettings eff = _effective_bars();
    struct Pair {
        std::string_view lo_key, hi_key;
        double lo, hi;
    };
    const Pair pairs[] = {{"bars:lufs_lo", "bars:lufs_hi", eff.lufs_lo, eff.lufs_hi},
                          {"bars:pk_lo", "bars:pk_hi", eff.pk_lo, eff.pk_hi}};
    bool moved = false;
    for (const Pair &p : pairs) {
        if (p.lo < p.hi)
            continue;
        // The low end gives way first. With a low override of -10 over a high end of -14 it
        // becomes -15; the high end moves only when the low one has no override.
        if (_overrides->find(p.lo_key) != nullptr) {
            _overrides->set(std::string(p.lo_key),
                            std::max(BAR_END_LO, std::min(BAR_END_HI, p.hi - 1.0)));
            moved = true;
        } else if (_overrides->find(p.hi_key) != nullptr) {
            _overrides->set(std::string(p.hi_key),
                            std::max(BAR_END_LO, std::min(BAR_END_HI, p.lo + 1.0)));
            moved = true;
        }
    }
    return moved;
}

} // namespace brenvik
