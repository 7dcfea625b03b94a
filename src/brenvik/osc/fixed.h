#pragma once
// The fixed control addresses under "/quorvel/": `interpret` turns one incoming address with its
// argument into a control target and an operation, a refusal, or nothing (a release);
// `address_of` is its inverse for the MIDI page. Pure and stateless: any thread, no lock, no I/O
// (apart from what the context's preset provider does).
#include "brenvik/base/json.h"
#include "brenvik/model/targets.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik::osc {

inline constexpr std::string_view PREFIX = "/quorvel/";
// Absolute tolerance of range limits and of integer readings.
inline constexpr double EPS = 1e-06;
inline constexpr std::array<std::string_view, 5> OPS{"press", "number", "choice", "save", "clear"};

struct SetNumberSection {
    std::string_view section;
    std::span<const std::string_view> keys;
};

// The sections whose keys are number items of the set/, save/ and clear/ addresses, in order.
inline constexpr std::array<SetNumberSection, 4> SET_NUMBER{{
    {"bars", midi::BARS_KEYS},
    {"meter", midi::METER_KEYS},
    {"beat", midi::BEAT_KEYS},
    {"test", midi::TEST_NUMBER_KEYS},
}};

// What `interpret` needs of the running system. No equality: the provider is an operation.
struct FixedContext {
    int group_count = 1; // groups in use, 1..MAX_GROUPS
    // The saved preset names; called only for "preset/number", at most once per message.
    midi::PresetNames preset_names;
};

// The value of an accepted message: a real for "number"; a switch, an integer (beats per bar,
// source group) or a name (band, test-signal kind) for "choice".
using FixedValue = std::variant<double, bool, int, std::string>;

// An accepted message.
struct Fixed {
    midi::Target target;
    std::string op; // one of OPS
    std::optional<FixedValue> value;

    bool operator==(const Fixed &) const = default;
};

// A refused message: "unknown_address", "bad_args", "out_of_range" ("lo", "hi") or "bad_choice"
// ("choices"), with its arguments in that order.
struct Reject {
    std::string reason;
    std::vector<std::pair<std::string, std::string>> args;

    bool operator==(const Reject &) const = default;
};

using FixedResult = std::variant<Fixed, Reject>;

// Reads one incoming address with its argument. arg is null when the message carried none; true
// and false never count as numbers. Absent result: a release, to be ignored. Every refusal is a
// Reject; only an error of ctx.preset_names passes out.
std::optional<FixedResult> interpret(std::string_view address, const Json &arg,
                                     const FixedContext &ctx);

// The fixed address that reaches a target, and the argument to send with it (the name, for a
// preset).
struct FixedAddress {
    std::string address;
    std::optional<std::string> arg;

    bool operator==(const FixedAddress &) const = default;
};

// The address of a target in its JSON form, as the MIDI page rows carry it. Checks nothing beyond
// reading the fields it needs. Throws KeyError whose what() is the missing key: the type itself
// for an unlisted "type", else the field the type needs ("type" too when there is none).
FixedAddress address_of(const Json &target);

} // namespace brenvik::osc
