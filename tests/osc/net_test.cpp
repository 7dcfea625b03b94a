/*
 * Checks how IPv4 text is accepted and how the machine's own addresses are gathered. The parsing
 * tests run a table of JSON values through ipv4_text, which gives the trimmed address or no value.
 * The gathering tests replace the route probe and host lookup of local_ips with lambdas that
 * return fixed addresses or throw, then call the real ones, where only properties true on any
 * machine can be checked.
 */
#include "brenvik/osc/net.h"

#include <gtest/gtest.h>
#include <system_error>

namespace brenvik::osc {
namespace {

TEST(Ipv4Text, TextsAndOtherValues) {
    struct Case {
        const char *name;
        Json value;
        std::optional<std::string> want;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"spaces", " 192.168.1.20 ", "192.168.1.20"},
        {"tab before", "\t192.168.1.20", "192.168.1.20"},
        {"line break after", "192.168.1.20\n", "192.168.1.20"},
        {"ideographic space after", "192.168.1.20\u3000", "192.168.1.20"},
        {"zeros", "0.0.0.0", "0.0.0.0"},
        {"ten", "10.0.0.0", "10.0.0.0"},
        {"broadcast", "255.255.255.255", "255.255.255.255"},
        {"leading zeros", "192.168.001.020", none},
        {"leading zero first", "01.2.3.4", none},
        {"leading zero last", "1.2.3.04", none},
        {"256", "256.1.1.1", none},
        {"three parts", "1.2.3", none},
        {"five parts", "1.2.3.4.5", none},
        {"empty part", "1..2.3", none},
        {"trailing point", "1.2.3.4.", none},
        {"four digits", "1000.2.3.4", none},
        {"prefix length", "1.2.3.4/24", none},
        {"port", "1.2.3.4:7000", none},
        {"sign", "+1.2.3.4", none},
        {"inner space", "1.2. 3.4", none},
        {"localhost", "localhost", none},
        {"host name", "desk.local", none},
        {"empty", "", none},
        {"blank", " \t ", none},
        {"full-width digits", "\uff11\uff19\uff12.\uff11\uff16\uff18.\uff11.\uff12\uff10", none},
        {"number", 3232235796LL, none},
        {"true", true, none},
        {"null", nullptr, none},
        {"list", Json::array({"1.2.3.4"}), none},
        {"object", Json{{"ip", "1.2.3.4"}}, none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipv4_text(c.value), c.want) << c.name;
    EXPECT_EQ(ipv4_text(std::string_view("10.0.0.1")), "10.0.0.1");
}

TEST(LocalIps, OrderFilterAndRepeats) {
    struct Case {
        const char *name;
        RouteProbe probe;
        HostLookup lookup;
        std::vector<std::string> want;
    };
    const auto route = [](std::string ip) { return [ip] { return ip; }; };
    const auto hosts = [](std::vector<std::string> ips) { return [ips] { return ips; }; };
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    const RouteProbe no_route = []() -> std::string {
        throw std::system_error(ENETUNREACH, std::generic_category(), "connect");
    };
    const HostLookup no_name = []() -> std::vector<std::string> {
        throw std::system_error(EHOSTUNREACH, std::generic_category(), "getaddrinfo");
    };
    const Case cases[] = {
        {"route first, then the host's addresses",
         route("192.168.1.20"),
         hosts({"10.0.0.5", "192.168.1.20", "127.0.1.1", "0.0.0.0", "10.0.0.5", "10.0.0.6"}),
         {"192.168.1.20", "10.0.0.5", "10.0.0.6"}},
        {"no route", no_route, hosts({"10.0.0.5"}), {"10.0.0.5"}},
        {"no name", route("192.168.1.20"), no_name, {"192.168.1.20"}},
        {"only loopback", route("127.0.0.1"), hosts({"127.0.1.1"}), {}},
        {"nothing at all", no_route, no_name, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(local_ips(c.probe, c.lookup), c.want) << c.name;
}

TEST(LocalIps, RealSockets) {
    // A connected datagram socket on loopback leaves from the loopback address.
    EXPECT_EQ(route_address("127.0.0.1"), "127.0.0.1");
    EXPECT_THROW(route_address("not an address"), std::system_error);
    // The list may be empty on a machine without a network, so the loop sets no minimum.
    for (const auto &ip : local_ips()) {
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
        EXPECT_NE(ip, "0.0.0.0");
        EXPECT_EQ(ipv4_text(ip), ip);
    }
}

} // namespace
} // namespace brenvik::osc
