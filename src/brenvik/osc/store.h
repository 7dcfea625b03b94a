#pragma once
// The OSC configuration as immutable records (receive settings, destinations and their routes),
// its limits and defaults, and the two errors of a refused configuration value. Records are plain
// values: a changed version is a changed copy, and once shared a record is never written, so any
// thread may read it without a lock.
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::osc {

inline constexpr std::string_view OSC_FILE = "osc.json";
inline constexpr int VERSION = 1;
inline constexpr std::size_t DEST_MAX = 16;
inline constexpr std::size_t ROUTE_MAX = 64;
// Senders on the allow list; every state event carries the list to every open page.
inline constexpr std::size_t ALLOW_MAX = 256;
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
// Most UTF-8 bytes of a route address, a prefix and a route text: every message stays far below
// the largest UDP datagram.
inline constexpr std::size_t ADDRESS_BYTES_MAX = 1024;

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
    // "key", "address", "out_min", "out_max" (always reals), "type", "text", "send", "trigger".
    Json to_dict() const;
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
    // "id", "name", "host", "port", "enabled", "rate", "send_all", "prefix", "routes".
    Json to_dict() const;
};

struct ReceiveConfig {
    bool enabled = false;
    int port = RECEIVE_PORT_DEFAULT;
    std::vector<std::string> allow; // IPv4 texts; empty admits every sender

    bool operator==(const ReceiveConfig &) const = default;
    // "enabled", "port", "allow".
    Json to_dict() const;
};

struct OscConfig {
    ReceiveConfig receive;
    std::vector<Destination> destinations; // at most DEST_MAX, in display order

    bool operator==(const OscConfig &) const = default;
    // What "osc.json" holds: "version" (VERSION), "receive", "destinations".
    Json to_dict() const;
    // The tolerant reader of any JSON value: never throws. A bad field takes its default
    // silently; a bad allow entry, destination or route is skipped with a warning; lists are cut
    // at DEST_MAX and ROUTE_MAX with a warning; missing, empty and repeated ids are replaced; a
    // destination without host is loaded disabled. An allow list that had entries of which none
    // is an address, or that is no array, is loaded empty with receiving switched off, so that a
    // damaged list never admits every sender.
    static OscConfig from_dict(const Json &d);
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

// ---- Validation of values from outside (request bodies, the stored file) ----
//
// Pure functions: any thread, no lock, no I/O. Each returns the cleaned value or throws BadValue
// naming the field (TooMany for a list over its limit); nothing passed in is ever changed.

// "d" + 8 lower-case hexadecimal digits from 4 random bytes of the operating system.
std::string new_id();

// A JSON integer (7000, not 7000.0 or 7e3), never true or false.
bool is_int(const Json &v);

// check(value), or dflt when check refuses the value with BadValue; other errors pass.
template <class T, class Check> T or_default(Check &&check, const Json &value, T dflt) {
    try {
        return check(value);
    } catch (const BadValue &) {
        return dflt;
    }
}

// true or false as such; nothing else (0, 1, "true") passes.
bool check_bool(const Json &v, std::string_view field_name);
// A text of at most 64 code points (counted before trimming), returned trimmed.
std::string check_name(const Json &v, std::string_view field_name = "name");
// A blank text gives "", else the IPv4 text form; host names are refused, never resolved.
std::string check_host(const Json &v, std::string_view field_name = "host");
// An integer from lo to PORT_MAX.
int check_port(const Json &v, std::string_view field_name = "port", int lo = PORT_MIN);
// An integer from RATE_MIN to RATE_MAX.
int check_rate(const Json &v, std::string_view field_name = "rate");
// A text without its trailing "/" characters, then starting with "/", 2 to ADDRESS_BYTES_MAX
// bytes, no character of PREFIX_BAD.
std::string check_prefix(const Json &v, std::string_view field_name = "prefix");
// A text starting with "/", 2 to ADDRESS_BYTES_MAX bytes, no white space; returned unchanged.
std::string check_route_address(const Json &v, std::string_view field_name = "address");
// A finite number, not true or false, as a double.
double check_finite(const Json &v, std::string_view field_name);

// One route object; errors name field_prefix alone (not an object) or field_prefix + "." +
// member, tested in the order key, address, type, send, trigger, type against send, text (at most
// ADDRESS_BYTES_MAX bytes), out_min, out_max, equal ends, int32 range of an "int" route.
Route route_from_dict(const Json &d, std::string_view field_prefix = "routes[]");
// An array of at most ROUTE_MAX route objects (TooMany before any entry is read); entry i is read
// under the prefix field_name + "[i]".
std::vector<Route> routes_from_list(const Json &v, std::string_view field_name = "routes");
// An array of IPv4 texts, normalised, repeats dropped (the first kept). Any bad entry fails the
// whole list under field_name.
// Repeats are dropped, the first one kept in place; past ALLOW_MAX distinct entries: BadValue.
std::vector<std::string> check_allow(const Json &v, std::string_view field_name = "allow");

// dest with the members of fields among "name", "host", "port", "enabled", "rate", "send_all",
// "prefix" and "routes" validated and applied in that order; every other member ("id", "action")
// is ignored. An enabled result without a host fails on "host".
Destination destination_update(const Destination &dest, const Json &fields);
// cur with "enabled", "port" (RECEIVE_PORT_MIN to PORT_MAX, never ui_port) and "allow" of fields.
ReceiveConfig receive_update(const ReceiveConfig &cur, const Json &fields,
                             std::optional<int> ui_port);

// ---- The file "osc.json" ----

// The stored text as JSON: valid UTF-8 without a byte-order mark, standard JSON only (no NaN or
// Infinity). Throws ValueError.
Json parse_osc_text(std::string_view text);

// The store of the OSC configuration in the data folder. Lock order: the OSC API lock, then the
// store's own lock, held only inside save.
class OscStore {
public:
    // Touches no file.
    explicit OscStore(std::filesystem::path root);
    OscStore(const OscStore &) = delete;
    OscStore &operator=(const OscStore &) = delete;

    // root / "osc.json".
    const std::filesystem::path &path() const { return _path; }

    // The stored configuration; never throws for the file. No file: the defaults, nothing
    // written. An unreadable or unparsable file is moved to "osc.json.bad" (replacing an older
    // one) with a warning and the defaults are returned; a failed move is logged and the file
    // stays. Sets receive_port_missing. Called once at start-up, before other threads use the
    // store.
    OscConfig load();

    // Writes cfg atomically (through "osc.json.tmp"), creating the data folder and its parents
    // when missing, then clears receive_port_missing. Any thread. Throws
    // std::filesystem::filesystem_error (with its errno); the file and the flag then stay as they
    // were.
    void save(const OscConfig &cfg);

    // True until a load finds a "port" member in the stored "receive" object or a save succeeds:
    // the receive port held is then the default, not one the file gave. Any thread.
    bool receive_port_missing() const { return _receive_port_missing.load(); }

private:
    std::filesystem::path _path;
    std::mutex _lock;
    std::atomic<bool> _receive_port_missing{true};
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
