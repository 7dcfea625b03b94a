#pragma once
// The OSC configuration as immutable records (receive settings, destinations and their routes),
// its limits and defaults, and the two errors of a refused configuration value. Records are plain
// values: a changed version is a changed copy, and once shared a record is never written, so any
// thread may read it without a lock.
#include "brenvik/base/error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::osc {

inline constexpr std::string_view OSC_FILE = "osc.json";
inline constexpr int VERSION = 1;
inline constexpr std::size_t DEST_MAX = 16;
inline constexpr std::size_t ROUTE_MAX = 64;
inline constexpr int RATE_MIN = 1; // sends per second
inline constexpr int RATE_MAX = 60;
inline constexpr int RATE_DEFAULT = 30;
inline constexpr int PORT_MIN = 1;
inline constexpr int PORT_MAX = 65535;
inline constexpr int DEST_PORT_DEFAULT = 7000;
inline constexpr int RECEIVE_PORT_MIN = 1024;
inline constexpr int RECEIVE_PORT_DEFAULT = 8831;
inline constexpr std::string_view PREFIX_DEFAULT = "/quorvel";
// Characters a prefix may not hold.
inline constexpr std::string_view PREFIX_BAD{" #*,?[]{}\t\n\r", 12};

// One user route: one catalogue value sent to an address of its own.
struct Route {
    std::string key;     // a key of SPEC_BY_KEY
    std::string address; // the full OSC address, not under the prefix
    double out_min = 0.0;
    double out_max = 1.0;
    std::string type = "float";    // one of TYPES
    std::string text;              // sent by a "str_text" route
    std::string send = "change";   // one of SENDS
    std::string trigger = "pulse"; // one of TRIGGERS

    bool operator==(const Route &) const = default;
};

// One OSC receiver the system sends to.
struct Destination {
    std::string id; // "d" + 8 hexadecimal digits
    std::string name;
    std::string host; // IPv4 text, or empty for none
    int port = DEST_PORT_DEFAULT;
    bool enabled = false; // never true while host is empty
    int rate = RATE_DEFAULT;
    bool send_all = true;
    std::string prefix = std::string(PREFIX_DEFAULT);
    std::vector<Route> routes; // at most ROUTE_MAX

    bool operator==(const Destination &) const = default;
};

struct ReceiveConfig {
    bool enabled = false;
    int port = RECEIVE_PORT_DEFAULT;
    std::vector<std::string> allow; // IPv4 texts; empty admits every sender

    bool operator==(const ReceiveConfig &) const = default;
};

struct OscConfig {
    ReceiveConfig receive;
    std::vector<Destination> destinations; // at most DEST_MAX, in display order

    bool operator==(const OscConfig &) const = default;
};

// Hashes over every field; equal records hash alike (0.0 and -0.0 too).
std::size_t hash_value(const Route &r);
std::size_t hash_value(const Destination &d);
std::size_t hash_value(const ReceiveConfig &r);
std::size_t hash_value(const OscConfig &c);

// A refused configuration value; what() and field() are its path ("port", "routes[3].address").
class BadValue : public ValueError {
public:
    explicit BadValue(const std::string &field) : ValueError(field), _field(field) {}
    const std::string &field() const { return _field; }

private:
    std::string _field;
};

// A list longer than its limit; what() is the list's name ("routes", "destinations").
class TooMany : public ValueError {
public:
    using ValueError::ValueError;
};

} // namespace brenvik::osc

template <> struct std::hash<brenvik::osc::Route> {
    std::size_t operator()(const brenvik::osc::Route &r) const { return hash_value(r); }
};
template <> struct std::hash<brenvik::osc::Destination> {
    std::size_t operator()(const brenvik::osc::Destination &d) const { return hash_value(d); }
};
template <> struct std::hash<brenvik::osc::ReceiveConfig> {
    std::size_t operator()(const brenvik::osc::ReceiveConfig &r) const { return hash_value(r); }
};
template <> struct std::hash<brenvik::osc::OscConfig> {
    std::size_t operator()(const brenvik::osc::OscConfig &c) const { return hash_value(c); }
};
