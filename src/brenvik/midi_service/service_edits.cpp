// Mapping and device edits from the monitor page. Every check runs before any change, so a
// refused edit leaves the mapping and "midi.json" as they were.
#include "brenvik/base/text.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/osc/net.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace brenvik::midi {

namespace {

// Changes mappings and the list of disabled devices on request, with JSON values as input. Each
// edit holds the service lock from its first look at the configuration until the save has
// succeeded or the old state is back. When `_save_edit` reports a failed save, the edit restores
// memory and passes the error on. Device changes are published to the device thread only after the
// save, and the refresh follows once the lock is released.
const Json *member(const Json &fields, const char *name) {
    if (!fields.is_object())
        return nullptr;
    // A member that is present but null is returned as a null value, not as missing; for `min` and
    // `max` that is the difference between clearing and keeping.
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &*it;
}

bool finite_number_json(const Json &v) {
    return v.is_number() && std::isfinite(v.get<double>());
}

Json bound_json(const std::optional<double> &v) {
    return v ? Json(*v) : Json(nullptr);
}

// The position an accepted index names; NoMapping for anything else.
std::size_t index_of(const Json &index, std::size_t size) {
    if (index.is_number_unsigned()) {
        // Compared at full width before the cast to `size_t`, so a huge index cannot wrap into
        // range. With three mappings, 2 passes and 3 throws.
        const auto u = index.get<std::uint64_t>();
        if (u < size)
            return static_cast<std::size_t>(u);
    } else if (index.is_number_integer()) {
        const auto i = index.get<std::int64_t>();
        // The sign is tested before the cast to unsigned.
        if (i >= 0 && static_cast<std::uint64_t>(i) < size)
            return static_cast<std::size_t>(i);
    }
    // Flags, reals (1.0 too, and integers beyond 64 bits, which arrive as reals), texts, null.
    throw NoMapping(plain_text(index));
}

} // namespace

// The caller must hold `_lock` for as long as it uses the reference, because another edit could
// erase the record.
Mapping &MidiService::_mapping_at(const Json &index) {
    return *config.mappings[index_of(index, config.mappings.size())];
}

void MidiService::update_mapping(const Json &index, const Json &fields) {
    std::lock_guard lock(_lock);
    Mapping &m = _mapping_at(index);
    const Json *p;
    // A field left out takes the mapping's present value, so the checks below judge the complete
    // result, not only what was sent.
    const Json lo = (p = member(fields, "min")) ? *p : bound_json(m.min);
    const Json hi = (p = member(fields, "max")) ? *p : bound_json(m.max);
    const Json invert = (p = member(fields, "invert")) ? *p : Json(m.invert);
    const Json mode = (p = member(fields, "mode")) ? *p : Json(std::string(mode_name(m.mode)));
    for (const Json *b : {&lo, &hi})
        if (!b->is_null() && !finite_number_json(*b))
            throw BadRequest("min / max");
    const std::optional<Mode> md =
        mode.is_string() ? mode_from_name(mode.get<std::string>()) : std::nullopt;
    // Only a real JSON flag is accepted for `invert`; 1 or "true" is refused.
    if (!invert.is_boolean() || !md)
        throw BadRequest("invert / mode");
    const auto allowed = modes_for(m.target);
    // An empty list sets no limit on the mode.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), *md) == allowed.end())
        throw BadRequest("mode");
    if (m.kind == EventKind::pitchbend && *md == Mode::step)
        throw BadRequest("mode");
    const auto spec = number_spec(m.target);
    // A logarithmic scale needs both ends, and both above zero: 20 to 20000 passes, while 0 to 100
    // or an open end is refused. The null tests come first because `get<double>` throws on null.
    if (spec && spec->scale == "log" &&
        (lo.is_null() || lo.get<double>() <= 0.0 || hi.is_null() || hi.get<double>() <= 0.0))
        throw BadRequest("min / max");

    double in_lo = m.in_min;
    double in_hi = m.in_max;
    std::string source = m.port;
    if (m.kind == EventKind::osc) {
        const Json a = (p = member(fields, "in_min")) ? *p : Json(m.in_min);
        const Json b = (p = member(fields, "in_max")) ? *p : Json(m.in_max);
        if (!finite_number_json(a) || !finite_number_json(b))
            throw BadRequest("in_min / in_max");
        in_lo = a.get<double>();
        in_hi = b.get<double>();
        if (!usable_range(in_lo, in_hi))
            throw BadRequest("in_min / in_max");
        if ((p = member(fields, "source"))) {
            if (*p == Json("*")) {
                source.assign(1, '*'); // (GCC 12 warns falsely on = "*")
            } else {
                // The sender is stored in the form `ipv4_text` returns, not as it was typed.
                const auto ip = osc::ipv4_text(*p);
                if (!ip)
                    throw BadRequest("source");
                source = *ip;
            }
        }
    } else if (member(fields, "in_min") || member(fields, "in_max") || member(fields, "source")) {
        // Other kinds refuse these fields outright, even with values equal to the current ones.
        throw BadRequest("in_min / in_max / source");
    }

    // The record itself is kept, not replaced: the press and toggle state are keyed by it.
    const Mapping old = m;
    m.min = lo.is_null() ? std::nullopt : std::optional<double>(lo.get<double>());
    m.max = hi.is_null() ? std::nullopt : std::optional<double>(hi.get<double>());
    m.invert = invert.get<bool>();
    m.mode = *md;
    m.in_min = in_lo;
    m.in_max = in_hi;
    m.port = source;
    try {
        _save_edit();
    } catch (const SaveFailed &) {
        // Assigns into the same record, so its address, and the state keyed by it, stay valid.
        m = old;
        throw;
    }
}

void MidiService::delete_mapping(const Json &index) {
    std::lock_guard lock(_lock);
    const std::size_t i = index_of(index, config.mappings.size());
    // Builds a new iterator on each call, since erasing from the list invalidates earlier ones.
    const auto at = [this](std::size_t k) {
        return config.mappings.begin() + static_cast<std::ptrdiff_t>(k);
    };
    // Holds the record through the erase, so that a failed save can put the same object back at
    // the same address.
    const std::shared_ptr<Mapping> record = config.mappings[i];
    // The state is keyed by raw address. Left behind, it could be picked up by a later mapping
    // allocated at that address. `extract` keeps the entries for a rollback and gives an empty
    // handle if there were none.
    auto prev = _prev.extract(record.get());
    auto toggle = _toggle.extract(record.get());
    config.mappings.erase(at(i));
    try {
        _save_edit();
    } catch (const SaveFailed &) {
        config.mappings.insert(at(i), record);
        if (prev)
            _prev.insert(std::move(prev));
        if (toggle)
            _toggle.insert(std::move(toggle));
        throw;
    }
}

// The name is not checked against the known devices, so one that is not connected can be switched
// too.
void MidiService::set_device_enabled(const Json &name, const Json &enabled) {
    if (!name.is_string() || name.get<std::string>().empty() || !enabled.is_boolean())
        throw BadRequest("name / enabled");
    const std::string n = name.get<std::string>();
    {
        std::lock_guard lock(_lock);
        // A set sorts by bytes, which for UTF-8 is code-point order, and drops duplicates.
        std::set<std::string> disabled(config.disabled_devices.begin(),
                                       config.disabled_devices.end());
        if (enabled.get<bool>())
            disabled.erase(n);
        else
            disabled.insert(n);
        const auto old = config.disabled_devices;
        config.disabled_devices.assign(disabled.begin(), disabled.end());
        try {
            _save_edit();
        } catch (const SaveFailed &) {
            config.disabled_devices = old;
            throw;
        }
        // Runs only after a successful save, so the device thread does not act on a list that was
        // rolled back.
        _publish_disabled_locked();
    }
    // Outside the service lock: the device thread may be blocked in its library.
    refresh_devices();
}

} // namespace brenvik::midi
