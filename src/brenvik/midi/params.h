#pragma once
// The MIDI page's parameter list: every control target a controller or an OSC message can be
// mapped to, in page order, as JSON-ready rows with their label, range, saved and current value,
// live override, options, the mappings pointing at them and whether they can act now.
// Pure functions over the caller's copies: any thread, no lock, no I/O.
#include "brenvik/base/json.h"
#include "brenvik/model/config.h"
#include "brenvik/model/targets.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::midi {

// The page's sections, in page order; every row carries one of them.
inline constexpr std::array<std::string_view, 7> SECTIONS{"gain",    "bars", "meter", "bpm",
                                                          "control", "test", "slot"};

struct SectionTarget {
    std::string_view section; // one of SECTIONS
    Target target;

    bool operator==(const SectionTarget &) const = default;
};

// The targets of the page in order: the configured groups, presets and calibrations, plus those
// beyond them that a mapping in `mapped` points at (each once; a missing preset after the stored
// ones, in mapping order).
std::vector<SectionTarget> targets(const Settings &s, const std::vector<std::string> &preset_names,
                                   const std::vector<Target> &mapped);

// The saved setting behind t in s; absent for press and slot targets.
std::optional<Json> saved_value(const Target &t, const Settings &s);

// The rows, each with the 17 keys "target", "key", "section", "label_key", "label_args", "kind",
// "unit", "range", "midi_default", "scale", "value", "saved", "override", "options",
// "mappings", "available", "reason" in this order.
//   overrides: live override values by override key (Engine::midi_state's "overrides");
//   slots: the slot values (its "slots"), possibly shorter than SLOT_COUNT;
//   eff_ts: the effective test signal; only its kind is read;
//   mappings: the service snapshot's mapping rows; only "target" and "index" are read, a row
//             whose target is no valid target is passed over;
//   preset_names: the stored presets in listing order.
// Errors of the control model (a group number outside the settings) propagate.
Json build_params(const Settings &s, const Json &overrides, const Json &slots,
                  const TestSignalSettings &eff_ts, const Json &mappings,
                  const std::vector<std::string> &preset_names);

} // namespace brenvik::midi
