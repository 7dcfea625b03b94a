/*
 * Calls tick() at chosen times and checks which messages leave, in which order, and what the state
 * and brief() hold afterwards. TickRig joins a FakeEngine, whose frame a test edits between ticks,
 * to a FakeNet that records and fails sends; its tick(k) returns the messages of that one tick.
 * Ticks run on the test's own thread, which is why engine fields and states are touched without
 * locks. The OscTickPeers tests use default_client_factory and real local peers instead, so their
 * messages have to be read from the peer.
 */
#include "brenvik/osc/output.h"

#include "output_support.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/osc_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

namespace brenvik::osc {
namespace {

using fake::config_of;
using fake::destination;
using fake::FakeEngine;
using fake::FakeNet;
using fake::route;
using Sent = FakeNet::Sent;

// Ticks at k/64 s after the clock's start, binary-exact so that due tests never flip on the
// last bit of a sum.
double at(int k) {
    // For example at(16) is 1000.25, one slot further at rate 4.
    return 1000.0 + k / 64.0;
}

struct TickRig {
    FakeEngine engine;
    FakeNet net;
    brenvik::test::FakeClock clock; // 1000.0: every state is made at at(0)
    // Declared after the engine and the net so that it is destroyed before them; its callbacks
    // point into both.
    std::unique_ptr<OscOutput> out;

    // An empty factory selects the fake net. With a real one the net stays unused and tick() below
    // returns an empty list.
    explicit TickRig(OscConfig cfg, int groups = 2, ClientFactory factory = {}) {
        engine.set_groups(groups);
        out = std::make_unique<OscOutput>(
            engine.link(), std::move(cfg), clock.clock(),
            [] { return std::string("12:00:00.000"); }, factory ? factory : net.factory());
    }
    std::vector<Sent> tick(int k) {
        // The time is passed in directly; the fake clock does not move with k.
        out->tick(at(k));
        return net.take();
    }
    DestinationState &st(const std::string &id) { return OscOutputProbe::state(*out, id); }
    // Replaces the whole configuration, so a destination other than d is removed by this call.
    void set(const Destination &d) { out->set_config(config_of({d})); }
};

std::vector<std::string> addresses(const std::vector<Sent> &sent) {
    std::vector<std::string> out;
    for (const Sent &s : sent)
        out.push_back(s.address);
    return out;
}

Destination routes_only(std::vector<Route> routes, int rate = 4) {
    Destination d = destination("d1");
    // With send_all off the routes are the only source of messages. Rate 4 makes a slot due at
    // every sixteenth k.
    d.send_all = false;
    d.rate = rate;
    d.routes = std::move(routes);
    return d;
}

// Every value of a send-all destination with two of eight groups active: 5 common keys, two
// groups of 18, the "_on" keys of six inactive groups, 15 beat values and 16 slots.
constexpr std::size_t ALL_TWO_GROUPS = 5 + 36 + 6 + 15 + 16;

TEST(OscTick, RateGridIsDueEveryOtherTickAndSkipsSlotsMissedByAStall) {
    TickRig rig(config_of({routes_only({route("g1_m", "/m", "always")}, 32)}));
    std::vector<std::size_t> counts;
    for (int k = 0; k < 8; ++k)
        counts.push_back(rig.tick(k).size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0, 1, 0, 1, 0, 1, 0}));
    // About 100 ms without a tick: one due tick; of the slots it passed only the one less than a
    // period behind is still owed, served by the next tick; the older ones are never sent.
    EXPECT_EQ(rig.tick(15).size(), 1u);
    // Tick 15 serves the slot at 8, drops those at 10 and 12, and keeps 14. Tick 16 then serves 14
    // and tick 17 serves 16, which brings tick 18 back to its own slot.
    EXPECT_EQ(rig.st("d1").next_send_at, at(14));
    EXPECT_EQ(rig.tick(16).size(), 1u);
    EXPECT_EQ(rig.st("d1").next_send_at, at(16)) << "the slot at 16 is late by less than a period";
    EXPECT_EQ(rig.tick(17).size(), 1u);
    EXPECT_EQ(rig.tick(18).size(), 1u);
    EXPECT_EQ(rig.tick(19).size(), 0u) << "back on the grid";
}

// A 60 Hz tick grid whose wake-ups come late by a pattern of fractions of a tick, for 10 s: the
// due slots of a destination stay at 10 * rate, give or take one, whatever the pattern.
TEST(OscTick, LateWakeUpsNeverCostADueSlot) {
    const auto every = [](double late) { return [late](int) { return late; }; };
    // Deterministic stand-in for a busy machine: late by 0 to just under half a tick.
    const auto scattered = [](int k) { return static_cast<double>((k * 7919) % 500) / 1000.0; };
    // Slots lie a third of a tick after the grid. On time at rate 30 they are at 2n + 1/3 ticks,
    // so tick 600 reaches n = 299 and 300 are served. Scattered, tick 600 comes 0.4 late and also
    // passes the slot at 600 + 1/3, hence 301. At rate 60 a tick serves one slot at most, so 600
    // ticks cannot give more than 600.
    const struct {
        const char *pattern;
        std::function<double(int)> late; // of tick k, in ticks
        int rate;
        int due;
    } cases[] = {
        {"on time", every(0.0), 60, 600},
        {"on time", every(0.0), 30, 300},
        {"always 0.49 late", every(0.49), 60, 600},
        {"every third 0.45 late", [](int k) { return k % 3 == 0 ? 0.45 : 0.0; }, 60, 600},
        {"every third 0.45 late", [](int k) { return k % 3 == 0 ? 0.45 : 0.0; }, 45, 450},
        {"alternating 0.49 and 0", [](int k) { return k % 2 ? 0.49 : 0.0; }, 60, 600},
        {"alternating 0.49 and 0", [](int k) { return k % 2 ? 0.49 : 0.0; }, 7, 70},
        {"scattered", scattered, 60, 600},
        {"scattered", scattered, 59, 590},
        {"scattered", scattered, 30, 301}, // the last tick is late enough to reach slot 301
        {"scattered", scattered, 1, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " at rate " + std::to_string(c.rate));
        // The state is made at 1000.0 + a third of a tick, off the tick grid, as a change from
        // the page is.
        TickRig rig(config_of({}));
        rig.clock.set(1000.0 + TICK_SEC / 3);
        rig.set(routes_only({route("g1_m", "/m", "always")}, c.rate));
        int due = 0;
        for (int k = 1; k <= 600; ++k) {
            // Lateness moves one wake-up only; the next tick is again measured from the even grid,
            // so delays do not add up.
            rig.out->tick(1000.0 + (k + c.late(k)) * TICK_SEC);
            due += static_cast<int>(rig.net.take().size());
        }
        EXPECT_EQ(due, c.due);
        EXPECT_LE(std::abs(due - 10 * c.rate), 1);
    }
}

TEST(OscTick, FirstTickAfterEnablingAndOfANewDestinationSendsEverything) {
    Destination d = destination("d1");
    d.routes = {route("g1_m", "/r")};
    TickRig rig(config_of({d}));
    std::vector<Sent> sent = rig.tick(0);
    // 78 send-all values and one route. The send-all keys go out first and the routes after them,
    // as the first and last addresses show.
    ASSERT_EQ(sent.size(), ALL_TWO_GROUPS + 1);
    EXPECT_EQ(sent.front().address, "/quorvel/time");
    EXPECT_EQ(sent.back().address, "/r");
    EXPECT_EQ(rig.st("d1").status, "sending");
    // No value has changed since tick 0, so neither the route nor a changed key adds to the share.
    EXPECT_EQ(rig.tick(4).size(), 6u) << "then only the refresh share";

    d.enabled = false;
    rig.set(d);
    EXPECT_TRUE(rig.tick(8).empty());
    EXPECT_EQ(rig.st("d1").status, "off");
    d.enabled = true;
    rig.set(d);
    // Switching on again cleared the memory, so the full set goes out at once although tick 9 is
    // just one tick after the disabled one.
    EXPECT_EQ(rig.tick(9).size(), ALL_TWO_GROUPS + 1);
    EXPECT_EQ(rig.net.made, 2) << "enabling again makes a new client";

    Destination d2 = destination("d2", "127.0.0.1", 9001);
    rig.out->set_config(config_of({d, d2}));
    sent = rig.tick(10);
    // d1 is still running and may send a refresh share in the same tick, so messages are told
    // apart by port. d2 has no routes and gets the 78 values alone.
    std::size_t to_d2 =
        std::count_if(sent.begin(), sent.end(), [](const Sent &s) { return s.port == 9001; });
    EXPECT_EQ(to_d2, ALL_TWO_GROUPS);
}

TEST(OscTick, TriggersFireOnRisingThroughHalfButNeverOnAFirstSample) {
    const Route t = route("midi_s1", "/t", "trigger", "float", "high");
    // The second route watches a text value, which has no half to rise through; it must never add
    // a message to the counts below.
    TickRig rig(
        config_of({routes_only({t, route("status", "/text", "trigger", "float", "high")})}));
    // A step fires when the previous sample was below 0.5 and this one is at or above it: 0.0 to
    // 0.5 and 0.49 to 0.5 do, 0.5 to 1.0 and 0.5 to 0.5 do not. The leading 1.0 has no previous
    // sample and stays quiet.
    const struct {
        double value;
        bool fires;
    } steps[] = {{1.0, false},  {0.0, false}, {0.5, true},  {1.0, false},
                 {0.49, false}, {0.5, true},  {0.5, false}, {0.0, false}};
    int k = 0;
    for (const auto &s : steps) {
        rig.engine.set_slot(1, s.value);
        // Successive k are a 64th of a second apart while the route's rate is 4, so triggers are
        // sampled on every tick and not only in due slots.
        const std::vector<Sent> sent = rig.tick(k++);
        EXPECT_EQ(sent.size(), s.fires ? 1u : 0u) << "tick " << k << " value " << s.value;
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].address, "/t");
            EXPECT_EQ(std::get<double>(sent[0].value), 1.0);
        }
    }

    // A changed route, enabling again and a new host each start with a sample that never fires.
    const std::vector<std::function<void(Destination &)>> changes{
        [](Destination &d) { d.routes[0].out_max = 2.0; },
        [](Destination &d) { d.enabled = false; },
        [](Destination &d) { d.enabled = true; },
        [](Destination &d) { d.host = "127.0.0.2"; },
    };
    // A copy that the changes build on one after another: the second leaves the destination
    // disabled and the third enables it again.
    Destination d = rig.st("d1").dest;
    for (const auto &change : changes) {
        // The low sample comes before the change and the high one after it, so a remembered sample
        // would show up as an edge.
        rig.engine.set_slot(1, 0.0);
        rig.tick(k++);
        change(d);
        rig.set(d);
        rig.engine.set_slot(1, 1.0);
        EXPECT_TRUE(rig.tick(k++).empty()) << "tick " << k;
    }
}

TEST(OscTick, PulseSendsEdgeAndReleaseOnConsecutiveTicksOtherKindsTheEdgeOnly) {
    const Route pulse = route("midi_s1", "/p", "trigger");
    const Route high = route("midi_s1", "/h", "trigger", "float", "high");
    Route none = route("midi_s1", "/n", "trigger", "none");
    Route text = route("midi_s1", "/s", "trigger", "str_text");
    text.text = "GO";
    TickRig rig(config_of({routes_only({pulse, high, none, text}, 1)}));
    rig.tick(0);
    rig.tick(1); // due slots at 0 and 64 only
    rig.engine.set_slot(1, 1.0);
    std::vector<Sent> edge = rig.tick(2);
    // All four go out at tick 2, far from a due slot, and in the order of the route list.
    EXPECT_EQ(addresses(edge), (std::vector<std::string>{"/p", "/h", "/n", "/s"}));
    EXPECT_EQ(std::get<double>(edge[0].value), 1.0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(edge[2].value));
    EXPECT_EQ(std::get<std::string>(edge[3].value), "GO");
    std::vector<Sent> release = rig.tick(3);
    // The slot is still at 1.0 here. The release follows the edge by one tick and does not wait
    // for the value to fall.
    ASSERT_EQ(addresses(release), (std::vector<std::string>{"/p"}));
    EXPECT_EQ(std::get<double>(release[0].value), 0.0);
    EXPECT_TRUE(rig.tick(4).empty());
}

TEST(OscTick, FailedReleaseIsSentOnceAgainAndDisablingDropsIt) {
    const Route pulse = route("midi_s1", "/p", "trigger");
    TickRig rig(config_of({routes_only({pulse}, 1)}));
    rig.tick(0);
    rig.engine.set_slot(1, 1.0);
    EXPECT_EQ(rig.tick(1).size(), 1u); // edge
    rig.engine.set_slot(1, 0.0);
    // ECONNREFUSED leaves the client open within two seconds of a success, so the release can be
    // tried again on the very next tick. Another error would close the client and hold everything
    // back for a second.
    rig.net.fail_sends(ECONNREFUSED);
    EXPECT_TRUE(rig.tick(2).empty()); // the release fails
    EXPECT_EQ(rig.st("d1").pulse_due.size(), 1u);
    rig.engine.set_slot(1, 1.0);
    rig.net.fail_sends(ECONNREFUSED); // the release fails again; the edge behind it stays unsent
    EXPECT_TRUE(rig.tick(3).empty());
    EXPECT_EQ(rig.st("d1").pulse_due, std::vector<Route>{pulse}) << "never twice";
    // The single message is the release: had it been the edge, tick 5 would bring a release of its
    // own. The edge that failed at tick 3 is not made up for.
    EXPECT_EQ(addresses(rig.tick(4)), (std::vector<std::string>{"/p"}));
    EXPECT_TRUE(rig.tick(5).empty());

    rig.engine.set_slot(1, 0.0);
    // Samples the low value, so that the 1.0 at tick 7 is a rise again.
    rig.tick(6);
    rig.engine.set_slot(1, 1.0);
    EXPECT_EQ(rig.tick(7).size(), 1u); // edge
    Destination d = rig.st("d1").dest;
    d.enabled = false;
    rig.set(d);
    rig.tick(8);
    d.enabled = true;
    rig.set(d);
    // The value stays high and a first sample never fires, so any message at tick 9 could only be
    // the old release.
    rig.engine.set_slot(1, 1.0);
    EXPECT_TRUE(rig.tick(9).empty()) << "disabling dropped the release";
}

TEST(OscTick, ChangeRoutesSendOnChangeAlwaysRoutesEverySlotUndeliveredOnesAgain) {
    const Route change = route("g1_m", "/change");
    const Route always = route("g1_m", "/always", "always");
    TickRig rig(config_of({routes_only({change, always})}));
    EXPECT_EQ(addresses(rig.tick(0)), (std::vector<std::string>{"/change", "/always"}));
    EXPECT_EQ(addresses(rig.tick(16)), (std::vector<std::string>{"/always"}));
    // Less than 1e-06 on the output scale is no change.
    rig.engine.fv.groups[0].m += 1e-6;
    EXPECT_EQ(addresses(rig.tick(32)), (std::vector<std::string>{"/always"}));
    rig.engine.fv.groups[0].m += 1.0;
    // One scripted failure stops both routes: the first message throws and the one behind it is
    // never tried.
    rig.net.fail_sends(ECONNREFUSED);
    EXPECT_TRUE(rig.tick(48).empty());
    EXPECT_EQ(rig.st("d1").status, "unreachable");
    // A change is measured against the last delivered value, so the one lost at tick 48 is still
    // outstanding here. This tick is only 16/64 s after the failure.
    EXPECT_EQ(addresses(rig.tick(64)), (std::vector<std::string>{"/change", "/always"}));
    EXPECT_EQ(rig.st("d1").status, "unreachable") << "shown for a quiet second after the failure";

    // A changed route goes out again; the unchanged one, and its identical twin, stay quiet.
    Route moved = change;
    moved.address = "/moved";
    // The always route is gone from this list, which is why tick 96 can be empty. The two equal
    // change routes share one memory and have nothing new to send.
    rig.set(routes_only({change, moved, change}));
    EXPECT_EQ(addresses(rig.tick(80)), (std::vector<std::string>{"/moved"}));
    EXPECT_TRUE(rig.tick(96).empty());
}

TEST(OscTick, RefreshShareRotatesWithoutRepeatsAndShrinkingGroupsForcesTheirKeysOnce) {
    TickRig rig(config_of({destination("d1")}), 4); // rate 30: 6 refresh keys per slot
    EXPECT_EQ(rig.tick(0).size(), 5 + 72 + 4 + 15 + 16u);
    // The rotation moved on by six in the first slot too, although everything was sent there, so
    // this share starts at the seventh key. Three slots of six give the position 18 checked below.
    EXPECT_EQ(addresses(rig.tick(4)),
              (std::vector<std::string>{"/quorvel/g1/name", "/quorvel/g1/m", "/quorvel/g1/s",
                                        "/quorvel/g1/i", "/quorvel/g1/lra", "/quorvel/g1/tp"}));
    // A key that is both changed and up for refresh goes out once, so the list stays at six.
    rig.engine.fv.groups[0].tpmax = 0.5; // changed, and in this slot's refresh share
    EXPECT_EQ(
        addresses(rig.tick(8)),
        (std::vector<std::string>{"/quorvel/g1/tpmax", "/quorvel/g1/diff_i", "/quorvel/g1/diff_s",
                                  "/quorvel/g1/mbar", "/quorvel/g1/sbar", "/quorvel/g1/pkbar"}));
    EXPECT_EQ(rig.st("d1").resend_pos, 18u);

    // Groups 3 and 4 vanish. All 18 keys of each are sent one last time so that a receiver does
    // not keep showing old levels, 36 addresses in total.
    rig.engine.set_groups(2);
    const std::vector<Sent> sent = rig.tick(12);
    std::set<std::string> inactive;
    for (const Sent &s : sent)
        if (s.address.starts_with("/quorvel/g3/") || s.address.starts_with("/quorvel/g4/"))
            inactive.insert(s.address);
    EXPECT_EQ(inactive.size(), 36u);
    for (const Sent &s : sent) {
        if (s.address == "/quorvel/g3/on") {
            EXPECT_EQ(std::get<std::int64_t>(s.value), 0);
        }
    }
    // Remembers the new group count, so that the next slot does not force the same keys again.
    EXPECT_EQ(rig.st("d1").groups_sent, 2);
    // 30 slots of six refresh keys cover 180 keys, a full round even with all eight groups
    // counted. Of an inactive group only the "on" key may still turn up.
    for (int k = 16; k < 16 + 4 * 30; k += 4)
        for (const Sent &s : rig.tick(k))
            EXPECT_TRUE(!s.address.starts_with("/quorvel/g3/") || s.address == "/quorvel/g3/on")
                << s.address;
}

TEST(OscTick, EmptyDueSlotKeepsAFailureShownForOneSecond) {
    TickRig rig(config_of({routes_only({}, 16)})); // due every fourth tick
    rig.tick(0);
    EXPECT_EQ(rig.st("d1").status, "sending") << "from off at once";
    DestinationState &st = rig.st("d1");
    // The failure is written straight into the state, because a slot without messages cannot fail
    // by itself.
    st.status = "unreachable";
    st.last_fail_at = at(4);
    rig.tick(8);
    EXPECT_EQ(st.status, "unreachable");
    rig.tick(64); // 60/64 s after the failure
    EXPECT_EQ(st.status, "unreachable");
    rig.tick(68); // exactly 1.0 s
    EXPECT_EQ(st.status, "sending");

    st.status = "error";
    st.last_fail_at = at(70);
    rig.tick(71); // not due
    EXPECT_EQ(st.status, "error");
    Destination d = st.dest;
    d.routes = {route("g1_m", "/m")};
    rig.set(d);
    // This slot delivers /m just 2/64 s after the failure. Tick 132 is at 62/64 s and tick 136 is
    // the first due slot past the full second.
    rig.tick(72);
    EXPECT_EQ(st.status, "error") << "a delivered message within the quiet second changes nothing";
    rig.tick(132);
    EXPECT_EQ(st.status, "error");
    rig.tick(136); // 66/64 s after the failure
    EXPECT_EQ(st.status, "sending");
}

TEST(OscTick, FailureInTheMiddleCommitsTheDeliveredPart) {
    std::vector<Route> routes;
    for (int i = 1; i <= 5; ++i)
        routes.push_back(route("g1_m", "/r" + std::to_string(i)));
    TickRig rig(config_of({routes_only(routes)}));
    rig.net.deliver(2);
    // The third message fails, so the client reports two as sent and only those two are entered in
    // the memory.
    rig.net.fail_sends(EPERM);
    EXPECT_EQ(rig.tick(0).size(), 2u);
    DestinationState &st = rig.st("d1");
    EXPECT_EQ(st.messages, 2);
    EXPECT_EQ(st.route_sent.size(), 2u);
    EXPECT_TRUE(st.route_sent.contains(routes[0]) && st.route_sent.contains(routes[1]));
    EXPECT_EQ(st.status, "error");
    EXPECT_EQ(st.error_code, "socket");
    EXPECT_EQ(st.client, nullptr);
    EXPECT_EQ(st.ticks, 1) << "the failed slot counts";
    // No new client within 1 s, then the rest goes out.
    EXPECT_TRUE(rig.tick(32).empty());
    EXPECT_EQ(addresses(rig.tick(64)), (std::vector<std::string>{"/r3", "/r4", "/r5"}));
}

TEST(OscTick, AMessageTooLongIsSkippedTheRestSentAndShownUntilASlotGoesOutWithoutIt) {
    brenvik::test::LogCapture logs;
    // 62 letters and kana after the slash: the status shows the first 64 characters.
    std::string long_address = "/" + std::string(62, 'a');
    for (int i = 0; i < 10; ++i)
        long_address += "\u3042";
    std::vector<Route> routes;
    for (int i = 1; i <= 5; ++i)
        routes.push_back(route("g1_m", i == 3 ? long_address : "/r" + std::to_string(i)));
    TickRig rig(config_of({routes_only(routes)}));
    rig.net.deliver(2);
    // The fake ends its batch at the throw, so /r4 and /r5 can only arrive through a further
    // send_batch call for what follows the message that was too long.
    rig.net.fail_sends(EMSGSIZE);
    EXPECT_EQ(addresses(rig.tick(0)), (std::vector<std::string>{"/r1", "/r2", "/r4", "/r5"}));
    DestinationState &st = rig.st("d1");
    EXPECT_EQ(st.messages, 4);
    EXPECT_FALSE(st.route_sent.contains(routes[2])) << "not delivered, so owed again";
    EXPECT_NE(st.client, nullptr) << "the peer is not to blame";
    // The limit counts characters, not bytes: the slash, 62 letters and one kana are 64
    // characters, and the kana takes three bytes in UTF-8, hence 66 bytes. The rates are still
    // zero because the first window has not ended.
    const Json shown = Json{{"status", "error"},
                            {"ticks_per_s", 0.0},
                            {"messages_per_s", 0},
                            {"error_code", "message_too_long"},
                            {"error_args", {{"address", long_address.substr(0, 66)}}}};
    EXPECT_EQ(rig.out->brief()["d1"], shown);

    // Still too long on every slot for 12 s: shown all along, logged once per 10 s.
    for (int k = 16; k <= 12 * 64; k += 16) {
        rig.net.fail_sends(EMSGSIZE);
        EXPECT_TRUE(rig.tick(k).empty());
        EXPECT_EQ(rig.out->brief()["d1"]["error_code"], "message_too_long") << k;
    }
    EXPECT_EQ(logs.count("は大きすぎて送れないので飛ばします"), 2u);

    // Once it goes out, the failure still shows for a quiet second, then "sending".
    int k = 12 * 64 + 16;
    EXPECT_EQ(addresses(rig.tick(k)), (std::vector<std::string>{long_address}));
    // The last failure was at 12 s, a quarter of a second earlier. The next tick comes 80/64 s
    // after it, past the quiet second.
    EXPECT_EQ(st.status, "error");
    k += 64;
    rig.tick(k);
    EXPECT_EQ(rig.out->brief()["d1"]["status"], "sending");
}

TEST(OscTick, StatisticsUseTheRealWindowLengthAndRestartAfterIdle) {
    TickRig rig(config_of({routes_only({route("g1_m", "/m", "always")})}));
    // Steps of 3 step over the full second at 64 on purpose: the window ends at 66, the first tick
    // after it, and must be divided by its real length.
    for (int k = 0; k <= 66; k += 3)
        rig.tick(k);
    DestinationState &st = rig.st("d1");
    // Due at 0, 18, 33, 48 and 66 in a window of 66/64 s.
    EXPECT_DOUBLE_EQ(st.ticks_per_s, 5 / (66 / 64.0));
    EXPECT_DOUBLE_EQ(st.messages_per_s, 5 / (66 / 64.0));
    // 5 / 1.03125 is about 4.85: brief() rounds the ticks to 4.8 and cuts the messages to 4.
    EXPECT_EQ(rig.out->brief()["d1"]["ticks_per_s"], 4.8);
    EXPECT_EQ(rig.out->brief()["d1"]["messages_per_s"], 4);

    Destination d = st.dest;
    d.enabled = false;
    rig.set(d);
    rig.tick(70);
    EXPECT_DOUBLE_EQ(st.ticks_per_s, 5 / (66 / 64.0)) << "kept while idle";
    d.enabled = true;
    rig.set(d);
    rig.tick(72);
    // Enabling again starts a new window at this tick, so the figure from before the pause is
    // dropped and the idle time is not averaged in.
    EXPECT_EQ(st.ticks_per_s, 0.0);
    EXPECT_EQ(st.win_start, at(72));
}

TEST(OscTick, OneFailingDestinationLeavesTheOthersServedAndStatusShowsAfterTheTick) {
    brenvik::test::LogCapture logs;
    // A key the frame does not have throws while this destination's messages are being built. It
    // comes first in the configuration, so the test shows that d2 is still reached after it.
    Destination bad = routes_only({route("no_such_key", "/x")});
    Destination good = routes_only({route("g1_m", "/m")});
    good.id = "d2";
    TickRig rig(config_of({bad, good}));
    EXPECT_EQ(rig.out->brief()["d2"]["status"], "off");
    EXPECT_EQ(addresses(rig.tick(0)), (std::vector<std::string>{"/m"}));
    const Json b = rig.out->brief();
    EXPECT_EQ(b["d1"]["status"], "error");
    // The exception goes the way of a crash: the text is its type, then the key.
    EXPECT_EQ(b["d1"]["error_args"]["error"], "brenvik::KeyError: no_such_key");
    EXPECT_EQ(b["d2"]["status"], "sending");
    EXPECT_EQ(logs.count("OSC の送り先 d1 でエラー"), 1u);
}

TEST(OscTickPeers, SendAllAndRoutesReachRealPeersTyped) {
    brenvik::test::OscPeer show_peer, route_peer;
    Destination all = destination("d1", "127.0.0.1", show_peer.port());
    all.prefix = "/show";
    Route level = route("g1_m", "/level", "change", "float");
    level.out_min = -60.0;
    level.out_max = 0.0;
    Route whole = route("g1_m", "/int", "change", "int");
    whole.out_max = 100.0;
    Route num = route("g1_m", "/num", "change", "str_number");
    Destination only = destination("d2", "127.0.0.1", route_peer.port());
    only.send_all = false;
    only.routes = {level, whole, num, route("midi_s1", "/none", "trigger", "none")};
    TickRig rig(config_of({all, only}), 2, default_client_factory);
    rig.tick(0);
    // Taken before the slot changes, so it describes the frame that tick 0 sent.
    const FlatMap flat = flatten(rig.engine.fv, rig.engine.target, "12:00:00.000");
    rig.engine.set_slot(1, 1.0);
    // Raises slot 1 for the trigger route, which needs no due slot. At rate 30 the send-all
    // destination is not due again yet, so its peer still holds exactly one full set.
    rig.tick(1);

    const std::vector<brenvik::test::OscMessage> got = show_peer.drain();
    ASSERT_EQ(got.size(), ALL_TWO_GROUPS);
    for (const auto &m : got) {
        ASSERT_TRUE(m.address.starts_with("/show/")) << m.address;
        // Finds the key by rebuilding each address; its index is also the value's place in flat.
        const std::size_t i =
            std::find_if(OSC_KEYS.begin(), OSC_KEYS.end(),
                         [&](std::string_view k) { return osc_address("/show", k) == m.address; }) -
            OSC_KEYS.begin();
        ASSERT_LT(i, OSC_KEY_COUNT) << m.address;
        const OscValue &v = flat[i];
        // The wire is narrower than the value type: 64-bit integers arrive as 32-bit "i" and
        // doubles as 32-bit "f", so the expected double is cast before comparing.
        if (const auto *n = std::get_if<std::int64_t>(&v)) {
            EXPECT_EQ(m.tags, "i") << m.address;
            EXPECT_EQ(std::get<std::int32_t>(m.value), *n) << m.address;
        } else if (const auto *x = std::get_if<double>(&v)) {
            EXPECT_EQ(m.tags, "f") << m.address;
            EXPECT_EQ(std::get<float>(m.value), static_cast<float>(*x)) << m.address;
        } else {
            EXPECT_EQ(m.tags, "s") << m.address;
            EXPECT_EQ(std::get<std::string>(m.value), std::get<std::string>(v)) << m.address;
        }
    }
    EXPECT_EQ(got[2].address, "/show/running");
    EXPECT_EQ(got[2].tags, "i");

    const std::vector<brenvik::test::OscMessage> routes = route_peer.drain();
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].address, "/level");
    EXPECT_EQ(routes[0].tags, "f");
    EXPECT_EQ(routes[1].address, "/int");
    EXPECT_EQ(routes[1].tags, "i");
    EXPECT_EQ(routes[2].address, "/num");
    EXPECT_EQ(routes[2].tags, "s");
    EXPECT_EQ(routes[3].address, "/none");
    // A route of type "none" sends a message without arguments, so its tag list is empty.
    EXPECT_EQ(routes[3].tags, "");
}

TEST(OscTickPeers, ClosedPortTurnsUnreachableAndSendingOnceBound) {
    int port = 0;
    {
        // Opened only to learn a port number; when the block ends the peer is gone and, as a rule,
        // nothing listens there.
        brenvik::test::OscPeer gone;
        port = gone.port();
    }
    TickRig rig(config_of({routes_only({route("g1_m", "/m", "always")}, 32)}), 2,
                default_client_factory);
    Destination d = rig.st("d1").dest;
    d.port = port;
    rig.set(d);
    int k = 0;
    // The refusal comes back through the network stack and shows on a later send, so the number of
    // ticks needed is not fixed and the loop is bounded. Steps of 2 hit each slot at rate 32.
    for (; k < 200 && rig.st("d1").status != "unreachable"; k += 2)
        rig.tick(k);
    ASSERT_EQ(rig.st("d1").status, "unreachable");
    brenvik::test::OscPeer back(port);
    // k runs on, because time must not go back. Success alone is not enough: the failure stays
    // shown for a second, or 64 steps, before the status can change.
    for (; k < 400 && rig.st("d1").status != "sending"; k += 2)
        rig.tick(k);
    EXPECT_EQ(rig.st("d1").status, "sending");
    EXPECT_TRUE(back.read());
}

TEST(OscTickPeers, ClosedPortReadsUnreachableAfterEveryTickNotEveryOtherOne) {
    int port = 0;
    {
        brenvik::test::OscPeer gone;
        port = gone.port();
    }
    // One message per slot at the tick rate: on a connected socket the refusal of one datagram
    // fails the next send, so every other send succeeds.
    TickRig rig(config_of({}), 2, default_client_factory);
    Destination d = routes_only({route("g1_m", "/m", "always")}, 60);
    d.port = port;
    rig.set(d);
    double now = 1000.0;
    for (int i = 0; i < 100 && rig.st("d1").status != "unreachable"; ++i)
        rig.out->tick(now += TICK_SEC);
    ASSERT_EQ(rig.st("d1").status, "unreachable");
    // One whole second of ticks. Sends that succeed in between must not turn the status back,
    // since each refusal starts the quiet second anew.
    for (int i = 0; i < TICK_HZ; ++i) {
        rig.out->tick(now += TICK_SEC);
        ASSERT_EQ(rig.out->brief()["d1"]["status"], "unreachable") << "tick " << i;
    }
    // Shows that the alternation really took place; with failures alone the loop above would prove
    // nothing.
    EXPECT_GT(rig.st("d1").messages_per_s, 0.0) << "some sends did succeed";
}

TEST(OscTickPeers, AValueTheWireRefusesEndsThatDestinationsListOnly) {
    brenvik::test::LogCapture logs;
    brenvik::test::OscPeer all_peer, route_peer;
    Destination all = destination("d1", "127.0.0.1", all_peer.port());
    Destination only = destination("d2", "127.0.0.1", route_peer.port());
    only.send_all = false;
    only.routes = {route("g1_m", "/m")};
    TickRig rig(config_of({all, only}), 2, default_client_factory);
    // 1,000,000,000,000 does not fit the 32-bit integer of the wire, whose largest value is
    // 2,147,483,647, so encoding this one value fails.
    rig.engine.fv.beat = {{"beat_count", 1'000'000'000'000LL}};
    rig.tick(0);
    const std::vector<brenvik::test::OscMessage> got = all_peer.drain();
    ASSERT_FALSE(got.empty());
    // beat_square is the last key delivered before beat_count. What came before the bad value
    // stays sent and remembered; the keys after it are not tried.
    EXPECT_EQ(got.back().address, "/quorvel/beat/beat_square");
    DestinationState &st = rig.st("d1");
    EXPECT_EQ(st.messages, static_cast<long long>(got.size()));
    EXPECT_TRUE(st.sent[*osc_key_index("beat_square")].has_value());
    EXPECT_FALSE(st.sent[*osc_key_index("beat_count")].has_value());
    EXPECT_EQ(st.status, "error");
    EXPECT_EQ(st.error_code, "socket");
    EXPECT_EQ(route_peer.drain().size(), 1u);
    // Ticks once a second up to 11 s. Each finds the one-second wait over and fails again, but
    // only the failures at 0 and 10 s are logged.
    for (int k = 64; k < 64 * 12; k += 64)
        rig.tick(k);
    EXPECT_EQ(logs.count("OSC の送り先 d1 でエラー"), 2u) << "once per 10 s";
}

} // namespace
} // namespace brenvik::osc
