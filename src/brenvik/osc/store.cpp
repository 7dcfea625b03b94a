/*
 * Validates JSON and turns it into OSC configuration records, and turns those records back into
 * JSON and into hashes. The check functions return the value to store, normalised where needed, or
 * throw BadValue with the field's name. Route lists pass through routes_from_list and
 * route_from_dict, which extend that name to a path such as routes[2].out_min. destination_update
 * and receive_update work on a copy and return it, so a throw midway leaves the caller's record as
 * it was.
 */
#include "brenvik/osc/store.h"

#include "brenvik/base/utf8.h"
#include "brenvik/osc/net.h"
#include "brenvik/osc/values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sys/random.h>
#include <unordered_set>

namespace brenvik::osc {

namespace {

// Depends on order: h is combined with shifted copies of the running seed, so swapping two fields
// will normally change the result.
void mix(std::size_t &seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T> void mix_value(std::size_t &seed, const T &v) {
    mix(seed, std::hash<T>{}(v));
}

// 0.0 and -0.0 compare equal, so they must hash alike.
void mix_real(std::size_t &seed, double v) {
    mix_value(seed, v == 0.0 ? 0.0 : v);
}

// Joins with a dot: "routes[2]" and "key" give "routes[2].key", which tells the caller which row
// was refused.
std::string member_path(std::string_view prefix, std::string_view member) {
    std::string out(prefix);
    out += '.';
    out += member;
    return out;
}

// The member, or null when absent.
const Json &member(const Json &d, std::string_view key) {
    // Static, so the returned reference stays valid after the call. An absent member and an
    // explicit null look the same to the caller, and both then fail its type check.
    static const Json null;
    const auto it = d.find(key);
    return it == d.end() ? null : *it;
}

// An integer JSON value within lo..hi.
std::optional<long long> int_in(const Json &v, long long lo, long long hi) {
    if (!is_int(v))
        return std::nullopt;
    // Large unsigned values are compared before any cast: 18446744073709551615 would turn into -1
    // as a signed number and could slip under hi. The test on hi < 0 protects the cast of hi in
    // the same way.
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (hi < 0 || u > static_cast<std::uint64_t>(hi) || static_cast<long long>(u) < lo)
            return std::nullopt;
        return static_cast<long long>(u);
    }
    const long long n = v.get<long long>();
    if (n < lo || n > hi)
        return std::nullopt;
    return n;
}

// Decodes whole code points because is_space may match characters outside ASCII, which a test of
// single bytes would miss.
bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        if (len != 0 && is_space(cp))
            return true;
        // A malformed sequence yields length 0; stepping one byte keeps the loop moving.
        i += len == 0 ? 1 : len;
    }
    return false;
}

// A text member that must be one of choices; dflt when absent (null is not absent).
std::string choice(const Json &d, std::string_view key, std::string_view dflt, const auto &choices,
                   std::string_view prefix) {
    const auto it = d.find(key);
    if (it == d.end())
        return std::string(dflt);
    // The match is exact, including case, and a value that is not a string is refused before it is
    // read as one.
    if (!it->is_string() || std::find(choices.begin(), choices.end(),
                                      it->get_ref<const std::string &>()) == choices.end())
        throw BadValue(member_path(prefix, key));
    return it->get<std::string>();
}

} // namespace

// The member names are those route_from_dict reads, so a route written here can be read back;
// rename them in both places.
Json Route::to_dict() const {
    return Json{{"key", key},   {"address", address}, {"out_min", out_min}, {"out_max", out_max},
                {"type", type}, {"text", text},       {"send", send},       {"trigger", trigger}};
}

Json Destination::to_dict() const {
    Json rs = Json::array();
    for (const auto &r : routes)
        rs.push_back(r.to_dict());
    return Json{{"id", id},
                {"name", name},
                {"host", host},
                {"port", port},
                {"enabled", enabled},
                {"rate", rate},
                {"send_all", send_all},
                {"prefix", prefix},
                {"routes", std::move(rs)}};
}

Json ReceiveConfig::to_dict() const {
    Json a = Json::array();
    for (const auto &ip : allow)
        a.push_back(ip);
    return Json{{"enabled", enabled}, {"port", port}, {"allow", std::move(a)}};
}

// Returns "d" followed by eight hex digits: bytes 0a ff 00 1c give "d0aff001c". The id is random
// and is not compared here with ids already in use.
std::string new_id() {
    unsigned char b[4];
    std::size_t got = 0;
    while (got < sizeof b) {
        // May deliver fewer bytes than asked or be interrupted by a signal; the loop then asks for
        // the rest.
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom: the library's own source of the operating system.
            std::random_device rd;
            // Refills all four bytes, including any that getrandom had already delivered.
            for (auto &c : b)
                c = static_cast<unsigned char>(rd());
            break;
        }
    }
    // Ten bytes: the letter, eight digits and the terminating zero.
    char out[10];
    std::snprintf(out, sizeof out, "d%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return out;
}

// Goes by how the JSON number is stored: 3 is an integer, while 3.0 is held as a float and is
// refused.
bool is_int(const Json &v) {
    return v.is_number_integer();
}

bool check_bool(const Json &v, std::string_view field_name) {
    if (!v.is_boolean())
        throw BadValue(std::string(field_name));
    return v.get<bool>();
}

// The limit counts code points, not bytes, and applies before stripping: 60 letters with 10
// surrounding spaces count as 70 and are refused. A name that is empty after stripping is
// accepted.
std::string check_name(const Json &v, std::string_view field_name) {
    if (!v.is_string() || utf8::code_points(v.get_ref<const std::string &>()) > 64)
        throw BadValue(std::string(field_name));
    return strip_space(v.get_ref<const std::string &>());
}

std::string check_host(const Json &v, std::string_view field_name) {
    if (!v.is_string())
        throw BadValue(std::string(field_name));
    const std::string &s = v.get_ref<const std::string &>();
    // A blank host is valid and stored as empty; destination_update refuses it only for an enabled
    // destination.
    if (strip_space(s).empty())
        return "";
    auto ip = ipv4_text(s);
    if (!ip)
        throw BadValue(std::string(field_name));
    return *ip;
}

// lo comes from the caller because sending and receiving have different lowest ports; the upper
// bound is the same for both.
int check_port(const Json &v, std::string_view field_name, int lo) {
    const auto n = int_in(v, lo, PORT_MAX);
    if (!n)
        throw BadValue(std::string(field_name));
    return static_cast<int>(*n);
}

// A rate out of range is refused here, whereas the output code clamps it.
int check_rate(const Json &v, std::string_view field_name) {
    const auto n = int_in(v, RATE_MIN, RATE_MAX);
    if (!n)
        throw BadValue(std::string(field_name));
    return static_cast<int>(*n);
}

std::string check_prefix(const Json &v, std::string_view field_name) {
    if (!v.is_string())
        throw BadValue(std::string(field_name));
    // A view into v, copied only on return. "/a//" is stored as "/a", and a prefix made only of
    // slashes shrinks to nothing and fails the length test.
    std::string_view p = v.get_ref<const std::string &>();
    // The limit is on what is stored, so it is measured after the trailing "/" are dropped.
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    if (p.size() < 2 || p.size() > ADDRESS_BYTES_MAX || p[0] != '/' ||
        p.find_first_of(PREFIX_BAD) != std::string::npos)
        throw BadValue(std::string(field_name));
    return std::string(p);
}

std::string check_route_address(const Json &v, std::string_view field_name) {
    if (!v.is_string())
        throw BadValue(std::string(field_name));
    const std::string &a = v.get_ref<const std::string &>();
    // Unlike a prefix, a route address keeps its trailing slashes. The length is in bytes, so text
    // outside ASCII reaches the limit with fewer characters.
    if (a.size() < 2 || a.size() > ADDRESS_BYTES_MAX || a[0] != '/' || has_space(a))
        throw BadValue(std::string(field_name));
    return a;
}

// Integers are accepted and converted to double.
double check_finite(const Json &v, std::string_view field_name) {
    if (!v.is_number())
        throw BadValue(std::string(field_name));
    const double x = v.get<double>();
    if (!std::isfinite(x))
        throw BadValue(std::string(field_name));
    return x;
}

// Fields are checked in a fixed order and the first failure decides which path is reported. key
// and address are required, while the other members fall back to defaults.
Route route_from_dict(const Json &d, std::string_view field_prefix) {
    const std::string_view p = field_prefix;
    if (!d.is_object())
        throw BadValue(std::string(p));
    Route r;
    const Json &key = member(d, "key");
    if (!key.is_string() || !SPEC_BY_KEY.contains(key.get_ref<const std::string &>()))
        throw BadValue(member_path(p, "key"));
    r.key = key.get<std::string>();
    r.address = check_route_address(member(d, "address"), member_path(p, "address"));
    r.type = choice(d, "type", "float", TYPES, p);
    r.send = choice(d, "send", "change", SENDS, p);
    r.trigger = choice(d, "trigger", "pulse", TRIGGERS, p);
    // Since send defaults to "change", a trigger-only type must come with an explicit send of
    // "trigger"; leaving send out is reported against "type".
    if (is_trigger_only(r.type) && r.send != "trigger")
        throw BadValue(member_path(p, "type"));
    if (const auto it = d.find("text"); it != d.end()) {
        if (!it->is_string() || it->get_ref<const std::string &>().size() > ADDRESS_BYTES_MAX)
            throw BadValue(member_path(p, "text"));
        r.text = it->get<std::string>();
    }
    // text may be left out for other types, but here it is the content to send, so an empty one is
    // refused.
    if (r.type == "str_text" && r.text.empty())
        throw BadValue(member_path(p, "text"));
    if (const auto it = d.find("out_min"); it != d.end())
        r.out_min = check_finite(*it, member_path(p, "out_min"));
    if (const auto it = d.find("out_max"); it != d.end())
        r.out_max = check_finite(*it, member_path(p, "out_max"));
    // Equal bounds would map every input to one value. Reversed bounds such as 1 to 0 pass, and
    // trigger-only types skip the test. The test runs after both reads, so it also catches a bound
    // that equals the other's default.
    if (!is_trigger_only(r.type) && r.out_min == r.out_max)
        throw BadValue(member_path(p, "out_max"));
    if (r.type == "int") {
        // Only the range is tested, so a fractional bound such as 1.5 passes for an int route.
        const auto in_int32 = [](double x) { return x >= INT32_MIN && x <= INT32_MAX; };
        if (!in_int32(r.out_min))
            throw BadValue(member_path(p, "out_min"));
        if (!in_int32(r.out_max))
            throw BadValue(member_path(p, "out_max"));
    }
    return r;
}

// All or nothing: one bad row throws and no partial list is returned. Too many rows raise TooMany
// instead of BadValue, before a single row is parsed.
std::vector<Route> routes_from_list(const Json &v, std::string_view field_name) {
    if (!v.is_array())
        throw BadValue(std::string(field_name));
    if (v.size() > ROUTE_MAX)
        throw TooMany(std::string(field_name));
    std::vector<Route> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(
            route_from_dict(v[i], std::string(field_name) + "[" + std::to_string(i) + "]"));
    return out;
}

std::vector<std::string> check_allow(const Json &v, std::string_view field_name) {
    if (!v.is_array())
        throw BadValue(std::string(field_name));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto &entry : v) {
        auto ip = ipv4_text(entry);
        if (!ip)
            throw BadValue(std::string(field_name));
        // Duplicates are dropped before the limit is tested, so a list longer than ALLOW_MAX
        // passes if its distinct addresses fit. The comparison uses the text from ipv4_text, and
        // the first occurrence keeps its place.
        if (!seen.insert(*ip).second)
            continue;
        if (out.size() == ALLOW_MAX)
            throw BadValue(std::string(field_name));
        out.push_back(std::move(*ip));
    }
    return out;
}

// Applies only the members present in fields; the others keep their values. An id in fields is
// ignored, so an update cannot change a destination's identity.
Destination destination_update(const Destination &dest, const Json &fields) {
    Destination d = dest;
    // Anything but an object counts as an empty update and returns the copy without the final host
    // check.
    if (!fields.is_object())
        return d;
    const auto has = [&](std::string_view k) { return fields.contains(k); };
    if (has("name"))
        d.name = check_name(fields["name"]);
    if (has("host"))
        d.host = check_host(fields["host"]);
    if (has("port"))
        d.port = check_port(fields["port"], "port", PORT_MIN);
    if (has("enabled"))
        d.enabled = check_bool(fields["enabled"], "enabled");
    if (has("rate"))
        d.rate = check_rate(fields["rate"]);
    if (has("send_all"))
        d.send_all = check_bool(fields["send_all"], "send_all");
    if (has("prefix"))
        d.prefix = check_prefix(fields["prefix"]);
    if (has("routes"))
        d.routes = routes_from_list(fields["routes"], "routes");
    // Tested after all fields are applied, so one update may set both enabled and host. It also
    // refuses clearing the host of a destination that stays enabled.
    if (d.enabled && d.host.empty())
        throw BadValue("host");
    return d;
}

ReceiveConfig receive_update(const ReceiveConfig &cur, const Json &fields,
                             std::optional<int> ui_port) {
    ReceiveConfig r = cur;
    if (!fields.is_object())
        return r;
    if (fields.contains("enabled"))
        r.enabled = check_bool(fields["enabled"], "enabled");
    if (fields.contains("port")) {
        r.port = check_port(fields["port"], "port", RECEIVE_PORT_MIN);
        // Tested only when the update carries a port, so switching enabled alone is not refused
        // over a clash with ui_port.
        if (ui_port && r.port == *ui_port)
            throw BadValue("port");
    }
    if (fields.contains("allow"))
        r.allow = check_allow(fields["allow"], "allow");
    return r;
}

// Routes are kept in hash containers by the output code, so equal routes must hash alike. A new
// field that takes part in equality belongs here as well, or routes differing only in it will
// collide.
std::size_t hash_value(const Route &r) {
    std::size_t seed = 0;
    mix_value(seed, r.key);
    mix_value(seed, r.address);
    mix_real(seed, r.out_min);
    mix_real(seed, r.out_max);
    mix_value(seed, r.type);
    mix_value(seed, r.text);
    mix_value(seed, r.send);
    mix_value(seed, r.trigger);
    return seed;
}

std::size_t hash_value(const Destination &d) {
    std::size_t seed = 0;
    mix_value(seed, d.id);
    mix_value(seed, d.name);
    mix_value(seed, d.host);
    mix_value(seed, d.port);
    mix_value(seed, d.enabled);
    mix_value(seed, d.rate);
    mix_value(seed, d.send_all);
    mix_value(seed, d.prefix);
    // The length goes in ahead of the rows, so lists of different length differ from the start.
    // Row order counts as well.
    mix_value(seed, d.routes.size());
    for (const auto &r : d.routes)
        mix(seed, hash_value(r));
    return seed;
}

std::size_t hash_value(const ReceiveConfig &r) {
    std::size_t seed = 0;
    mix_value(seed, r.enabled);
    mix_value(seed, r.port);
    mix_value(seed, r.allow.size());
    for (const auto &a : r.allow)
        mix_value(seed, a);
    return seed;
}

// Starts from the receive part's hash and folds in each destination, so a change to a single route
// carries up through its destination to this value.
std::size_t hash_value(const OscConfig &c) {
    std::size_t seed = hash_value(c.receive);
    mix_value(seed, c.destinations.size());
    for (const auto &d : c.destinations)
        mix(seed, hash_value(d));
    return seed;
}

} // namespace brenvik::osc
