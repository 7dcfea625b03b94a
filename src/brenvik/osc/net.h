#pragma once
// IPv4 addresses as text: the one accepted written form, and this machine's own addresses.
// Stateless: any thread, no lock.
#include "brenvik/base/json.h"

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::osc {

// The address in its one written form ("192.168.1.20": four decimal numbers 0 to 255, ASCII
// digits, no leading zeros), white space around it (strip_space) removed; nullopt for anything
// else: a host name, a port or prefix length, a leading zero, other digits, or a value that is not
// a text at all (numbers included). Never throws.
std::optional<std::string> ipv4_text(std::string_view text);
std::optional<std::string> ipv4_json_text(const Json &value);
// Any JSON value (a template, so that a plain text still picks the overload above).
template <class T>
requires std::same_as<T, Json> std::optional<std::string> ipv4_text(const T &value) {
    return ipv4_json_text(value);
}

// A globally routed address to which the route probe "connects"; nothing is ever sent to it.
inline constexpr std::string_view PROBE_ADDRESS = "8.8.8.8";

// The local IPv4 address that a datagram to probe_ip (port 9) would leave from, learnt from a
// connected UDP socket that sends nothing. Throws std::system_error.
std::string route_address(std::string_view probe_ip);
// The IPv4 addresses that this machine's host name resolves to, in resolver order (repeats kept).
// Throws std::system_error. May block while the resolver waits for the network.
std::vector<std::string> host_addresses();

using RouteProbe = std::function<std::string()>;
using HostLookup = std::function<std::vector<std::string>()>;

// This machine's IPv4 addresses: the probe's address first, then those of the lookup, without
// repeats, without "127." addresses and "0.0.0.0". A source that throws only adds nothing; never
// throws.
std::vector<std::string> local_ips(const RouteProbe &probe, const HostLookup &lookup);
// The same with the route to PROBE_ADDRESS and the host's own name.
std::vector<std::string> local_ips();

} // namespace brenvik::osc
