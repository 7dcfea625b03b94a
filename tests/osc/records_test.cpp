/*
 * Checks the plain configuration records: their default values, comparison and hashing by content,
 * and the error types that carry a field path. Two helpers build records with just the identifying
 * fields set, so everything else a test sees is a default.
 */
#include "brenvik/osc/store.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace brenvik::osc {
namespace {

// Leaves the host empty and the destination disabled.
Destination dest(const char *id) {
    Destination d;
    d.id = id;
    return d;
}

Route route(const char *key, const char *address) {
    Route r;
    r.key = key;
    r.address = address;
    return r;
}

TEST(Records, Defaults) {
    const Destination d = dest("d00000001");
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.host, "");
    EXPECT_EQ(d.port, 7000);
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.rate, 30);
    EXPECT_TRUE(d.send_all);
    EXPECT_EQ(d.prefix, "/quorvel");
    EXPECT_TRUE(d.routes.empty());

    const Route r = route("bpm", "/t");
    EXPECT_EQ(r.out_min, 0.0);
    EXPECT_EQ(r.out_max, 1.0);
    EXPECT_EQ(r.type, "float");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.send, "change");
    EXPECT_EQ(r.trigger, "pulse");

    const OscConfig c;
    EXPECT_FALSE(c.receive.enabled);
    EXPECT_EQ(c.receive.port, 8831);
    EXPECT_TRUE(c.receive.allow.empty());
    EXPECT_TRUE(c.destinations.empty());
}

TEST(Records, ChangedCopyLeavesTheOriginal) {
    Destination d = dest("d00000001");
    d.name = "Desk";
    Destination e = d;
    e.rate = 10;
    EXPECT_EQ(d.rate, 30);
    EXPECT_NE(d, e);
    // Restoring the one changed field makes the records equal again, and equal records must hash
    // alike.
    e.rate = 30;
    EXPECT_EQ(d, e);
    EXPECT_EQ(std::hash<Destination>{}(d), std::hash<Destination>{}(e));
}

TEST(Records, RoutesHashByAllFields) {
    const Route a = route("bpm", "/t");
    Route b = a;
    Route zero = a;
    // -0.0 equals 0.0 but has other bits, so a hash over raw bytes would break the set. a, b and
    // zero collapse into one entry, and other makes two.
    zero.out_min = -0.0;
    Route other = a;
    other.text = "x";
    const std::unordered_set<Route> set{a, b, zero, other};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<Route>{}(a), std::hash<Route>{}(zero));

    OscConfig c1;
    c1.destinations.push_back(dest("d1"));
    c1.destinations[0].routes = {a};
    OscConfig c2 = c1;
    EXPECT_EQ(std::hash<OscConfig>{}(c1), std::hash<OscConfig>{}(c2));
    // Changes a route two levels down in the copy; c1 keeps its own.
    c2.destinations[0].routes[0].text = "x";
    EXPECT_NE(c1, c2);
}

TEST(Records, ErrorsCarryTheirPath) {
    try {
        throw BadValue("routes[3].address");
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "routes[3].address");
        // Caught as the base type, the path is in what(); field() needs the derived type.
        const auto *b = dynamic_cast<const BadValue *>(&e);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->field(), "routes[3].address");
    }
    try {
        throw TooMany("routes");
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "routes");
    }
}

} // namespace
} // namespace brenvik::osc
