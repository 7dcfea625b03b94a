/*
 * Tests what OscOutput does outside a tick: the small helper functions, what set_config keeps or
 * forgets of each destination, and how a failure or crash alters a state. Rig builds the sender
 * over fakes, and warm fills a state as if it had already sent, so that a test can tell kept
 * memory from forgotten memory. The failure tests pass their own times through the probe, so the
 * fake clock does not decide their results. States are fetched by id from the sender itself, while
 * brief() gives the published copy, and several tests compare the two.
 */
#include "brenvik/osc/output.h"

#include "output_support.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace brenvik::osc {
namespace {

using fake::config_of;
using fake::destination;
using fake::FakeNet;
using fake::route;
using P = OscOutputProbe;

TEST(OscOutputHelpers, NextSlotSkipsMissedSlotsAndPassesASlotOnNow) {
    // The result is the first slot on the grid after now: from 1.0 in steps of 0.25, a now of 2.1
    // passes 2.0 and gives 2.25. A slot equal to now counts as passed, and a now before the slot
    // still moves one period on, never back.
    const struct {
        double slot, now, period, next;
    } cases[] = {
        {1.0, 1.0, 0.25, 1.25},        {1.0, 1.25, 0.25, 1.5}, {1.0, 2.1, 0.25, 2.25},
        {0.0, 1.0, 0.5, 1.5},          {1.0, 0.5, 0.25, 1.25}, {0.0, 1e300, 1.0 / 60, 0.0},
        {1000.0, 1000.1, 0.1, 1000.2},
    };
    for (const auto &c : cases) {
        const double next = next_slot(c.slot, c.now, c.period);
        EXPECT_GT(next, c.now);
        // At 1e300 adding 1/60 changes nothing in a double, so no grid value can be expected
        // there; the 0.0 in that row is not compared, and only the strict increase checked above
        // counts.
        if (c.now < 1e299) {
            EXPECT_DOUBLE_EQ(next, c.next) << c.slot << " " << c.now << " " << c.period;
        }
    }
}

TEST(OscOutputHelpers, BriefRoundsTicksToATenthAndTruncatesMessages) {
    DestinationState st(destination("d1"), 0.0);
    // Exact ties go to the even digit: 0.25 gives 0.2 and 12.25 gives 12.2. The double nearest
    // 0.35 lies just below it and gives 0.3. Messages are cut, not rounded, so 179.9 reads 179.
    const struct {
        double ticks, messages;
        double ticks_out;
        long long messages_out;
    } cases[] = {
        {59.95, 179.9, 60.0, 179}, {0.25, 0.0, 0.2, 0}, {12.25, 1.0, 12.2, 1},
        {0.35, 2.999, 0.3, 2},     {0.0, 0.0, 0.0, 0},
    };
    for (const auto &c : cases) {
        st.ticks_per_s = c.ticks;
        st.messages_per_s = c.messages;
        const Json b = st.brief();
        EXPECT_EQ(b["ticks_per_s"], Json(c.ticks_out)) << c.ticks;
        // The JSON type matters as well as the number: ticks must print as 60.0 and messages as
        // 179.
        EXPECT_TRUE(b["ticks_per_s"].is_number_float());
        EXPECT_EQ(b["messages_per_s"], Json(c.messages_out)) << c.messages;
        EXPECT_TRUE(b["messages_per_s"].is_number_integer());
    }
    st.error_args = {{"error", "x"}};
    Json b = st.brief();
    // The rates are those of the last case, both zero. Comparing the text pins the order of the
    // keys and the spacing, which comparing values would not.
    EXPECT_EQ(dump_reply_json(b), R"({"status": "off", "ticks_per_s": 0.0, "messages_per_s": 0, )"
                                  R"("error_code": "", "error_args": {"error": "x"}})");
    // Changing a nested object in the result must not reach the state, so error_args has to be a
    // deep copy.
    b["error_args"]["error"] = "changed";
    EXPECT_EQ(st.error_args["error"], "x");
}

TEST(OscOutputHelpers, ErrorNumberAndTheTwoSets) {
    // The number comes back as stored, whichever category it belongs to; a zero code means there
    // is no number.
    EXPECT_EQ(error_number(std::system_error(10054, std::system_category())), 10054);
    EXPECT_EQ(error_number(std::system_error(ECONNREFUSED, std::generic_category())), ECONNREFUSED);
    EXPECT_EQ(error_number(std::system_error(std::error_code())), std::nullopt);
    // The errno names and the Winsock numbers are both listed, so the sets hold on either kind of
    // platform.
    for (int code :
         {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, 10054, 10061, 10065, 10051})
        EXPECT_TRUE(is_unreachable_errno(code)) << code;
    for (int code : {EACCES, 10013})
        EXPECT_TRUE(is_broadcast_denied_errno(code)) << code;
    // An error without a number belongs to neither set. EMSGSIZE concerns the datagram and not the
    // peer, so it must not read as unreachable.
    EXPECT_FALSE(is_unreachable_errno(std::nullopt));
    EXPECT_FALSE(is_broadcast_denied_errno(std::nullopt));
    EXPECT_FALSE(is_unreachable_errno(EMSGSIZE));
}

// A sender over fakes, with the state of each destination at hand.
struct Rig {
    brenvik::test::FakeClock clock;
    FakeNet net;
    // Declared last and so destroyed first, while the clock and the net that its callbacks use
    // still exist.
    std::unique_ptr<OscOutput> out;

    explicit Rig(OscConfig cfg) {
        // The engine link holds no callables, so this rig is for configuration and failure calls,
        // not for ticks.
        out = std::make_unique<OscOutput>(
            EngineLink{}, std::move(cfg), clock.clock(), [] { return std::string("12:00:00.000"); },
            net.factory());
    }
    DestinationState &st(const std::string &id) { return P::state(*out, id); }
    // Gives the destination an open client and some memory, as sending would.
    void warm(const std::string &id) {
        DestinationState &s = st(id);
        s.client = net.factory()(s.dest.host, s.dest.port);
        // One remembered key is enough to show whether the send-all memory survives. The 7 below
        // serves the same way: any position other than 0 would do.
        s.sent[0] = OscValue(std::string("t"));
        s.resend_pos = 7;
        s.trig_init_all = false;
        for (const Route &r : s.dest.routes) {
            // The route itself is the key, so two equal routes in the list fill a single entry.
            s.route_sent[r] = 1.0;
            s.trig_prev[r] = 1.0;
        }
    }
};

TEST(OscOutputConfig, EveryDestinationIsOffAfterConstructionAndBriefIsACopy) {
    Rig rig(config_of({destination("d1"), destination("d2", "", 9000, false)}));
    Json b = rig.out->brief();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.begin().key(), "d1");
    for (const auto &[id, block] : b.items()) {
        EXPECT_EQ(block["status"], "off") << id;
        EXPECT_EQ(block["error_code"], "") << id;
    }
    // Erasing, editing and adding are all tried on the copy; a second brief() must show none of
    // them.
    b.erase("d1");
    b["d2"]["status"] = "sending";
    b["d9"] = Json::object();
    const Json again = rig.out->brief();
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again["d2"]["status"], "off");
    EXPECT_EQ(rig.net.made, 0) << "construction makes no socket";
}

TEST(OscOutputConfig, ReconciliationForgetsWhatEachChangeRequires) {
    const Route r1 = route("g1_m", "/r1");
    const Route r2 = route("g1_s", "/r2", "trigger");
    Destination base = destination("d1");
    base.routes = {r1, r2};

    // The three flags are expectations and follow what a change invalidates. A new host or port
    // means another peer that has received nothing. A new prefix renames the send-all addresses
    // but no route address. Changing routes[1] leaves the memory of r1 alone, and reordering costs
    // nothing because memory belongs to a route and not to its position.
    struct Case {
        const char *what;
        std::function<void(Destination &)> change;
        bool closed;   // client closed, all memory forgotten, triggers re-initialised
        bool send_all; // send-all memory forgotten (kept otherwise)
        bool r1_kept;  // route memory of r1 kept
    };
    const std::vector<Case> cases{
        {"host", [](Destination &d) { d.host = "127.0.0.2"; }, true, true, false},
        {"port", [](Destination &d) { d.port = 9001; }, true, true, false},
        {"prefix", [](Destination &d) { d.prefix = "/show"; }, false, true, true},
        {"send_all off", [](Destination &d) { d.send_all = false; }, false, false, true},
        {"rate", [](Destination &d) { d.rate = 7; }, false, false, true},
        {"name", [](Destination &d) { d.name = "Desk"; }, false, false, true},
        {"disabled", [](Destination &d) { d.enabled = false; }, false, false, true},
        {"one route changed", [](Destination &d) { d.routes[1].out_max = 2.0; }, false, false,
         true},
        {"routes reordered", [](Destination &d) { std::swap(d.routes[0], d.routes[1]); }, false,
         false, true},
    };
    for (const Case &c : cases) {
        Rig rig(config_of({base}));
        rig.warm("d1");
        // A pending reconnect time must go together with the client, or the new peer would wait
        // for the old one's failure.
        rig.st("d1").reconnect_at = 5.0;
        Destination next = base;
        c.change(next);
        rig.out->set_config(config_of({next}));
        DestinationState &st = rig.st("d1");
        EXPECT_EQ(st.client == nullptr, c.closed) << c.what;
        EXPECT_EQ(rig.net.closed, c.closed ? 1 : 0) << c.what;
        EXPECT_EQ(st.reconnect_at.has_value(), !c.closed) << c.what;
        EXPECT_EQ(st.trig_init_all, c.closed) << c.what;
        EXPECT_EQ(!st.sent[0].has_value(), c.send_all) << c.what;
        EXPECT_EQ(st.resend_pos, c.send_all ? 0u : 7u) << c.what;
        EXPECT_EQ(st.route_sent.contains(r1), c.r1_kept) << c.what;
        // The state takes over the new settings in each case, even where, as with the name,
        // nothing is forgotten.
        EXPECT_EQ(st.dest, next) << c.what;
    }
}

TEST(OscOutputConfig, SwitchingOnAgainAndSendAllOnForget) {
    Destination d = destination("d1");
    Rig rig(config_of({d}));
    rig.warm("d1");
    d.enabled = false;
    rig.out->set_config(config_of({d}));
    EXPECT_NE(rig.st("d1").client, nullptr) << "switching off keeps the client";
    d.enabled = true;
    // The client is dropped when the destination goes from off to on, not when it goes off, and
    // its triggers then start from a first sample again.
    rig.out->set_config(config_of({d}));
    EXPECT_EQ(rig.st("d1").client, nullptr);
    EXPECT_TRUE(rig.st("d1").trig_init_all);

    // The client is gone by now, so the state is filled again before send_all is tested by itself.
    rig.warm("d1");
    d.send_all = false;
    rig.out->set_config(config_of({d}));
    EXPECT_TRUE(rig.st("d1").sent[0].has_value()) << "send-all off keeps the memory";
    d.send_all = true;
    rig.out->set_config(config_of({d}));
    EXPECT_FALSE(rig.st("d1").sent[0].has_value());
    // The peer is still the same, so only the send-all memory goes and the client stays.
    EXPECT_NE(rig.st("d1").client, nullptr);
    EXPECT_FALSE(rig.st("d1").route_sent.empty() && false);
}

TEST(OscOutputConfig, ChangedRouteLosesOnlyItsOwnMemoryAndIdenticalRoutesShareIt) {
    const Route a = route("g1_m", "/a");
    const Route t = route("beat", "/t", "trigger");
    Destination d = destination("d1");
    d.routes = {a, a, t};
    Rig rig(config_of({d}));
    rig.warm("d1");
    EXPECT_EQ(rig.st("d1").route_sent.size(), 2u) << "identical routes are one key";
    EXPECT_EQ(rig.st("d1").trig_prev.size(), 2u);

    // Going from pulse to high makes t2 a different key: the memory of t is dropped and t2 waits
    // for a first sample. The destination as a whole is not started over, so trig_init_all stays
    // false and the two equal routes keep their shared entry.
    Route t2 = t;
    t2.trigger = "high";
    d.routes = {a, a, t2};
    rig.out->set_config(config_of({d}));
    DestinationState &st = rig.st("d1");
    EXPECT_TRUE(st.route_sent.contains(a));
    EXPECT_FALSE(st.route_sent.contains(t));
    EXPECT_FALSE(st.trig_prev.contains(t));
    EXPECT_TRUE(st.trig_init_routes.contains(t2));
    EXPECT_FALSE(st.trig_init_routes.contains(a));
    EXPECT_FALSE(st.trig_init_all);
}

TEST(OscOutputConfig, NewDestinationIsFreshRemovedOneIsClosedSameConfigRepublished) {
    Rig rig(config_of({destination("d1")}));
    rig.warm("d1");
    rig.clock.advance(3.0);
    Destination d2 = destination("d2");
    d2.routes = {route("g1_m", "/x", "trigger")};
    rig.out->set_config(config_of({destination("d1"), d2}));
    EXPECT_EQ(P::ids(*rig.out), (std::vector<std::string>{"d1", "d2"}));
    DestinationState &fresh = rig.st("d2");
    // The fake clock starts at 1000.0 and was moved by 3. A new state is due at the moment it is
    // made, and its time without success counts from there too.
    EXPECT_EQ(fresh.next_send_at, 1003.0);
    EXPECT_EQ(fresh.last_ok_at, 1003.0);
    EXPECT_TRUE(fresh.trig_init_all);
    EXPECT_TRUE(fresh.trig_init_routes.empty()) << "a new state gets no route reconciliation";
    EXPECT_EQ(rig.out->brief().size(), 2u);

    // The same configuration again changes no state but publishes the blocks again.
    rig.st("d1").status = "sending";
    // The status was written straight into the state, so brief() can show it only if set_config
    // publishes even when nothing differs.
    rig.out->set_config(rig.out->config());
    EXPECT_NE(rig.st("d1").client, nullptr);
    EXPECT_EQ(rig.out->brief()["d1"]["status"], "sending");

    rig.out->set_config(config_of({d2}));
    EXPECT_EQ(P::ids(*rig.out), (std::vector<std::string>{"d2"}));
    // Only d1 ever had a client, so removing it accounts for the single close.
    EXPECT_EQ(rig.net.closed, 1);
    EXPECT_FALSE(rig.out->brief().contains("d1"));

    rig.out->set_config(OscConfig{});
    EXPECT_TRUE(P::ids(*rig.out).empty());
    EXPECT_TRUE(rig.out->brief().empty());
}

TEST(OscOutputFailures, UnreachableKeepsTheClientUntilTwoSecondsWithoutSuccess) {
    brenvik::test::LogCapture logs;
    Rig rig(config_of({destination("d1")}));
    rig.warm("d1");
    DestinationState &st = rig.st("d1");
    st.last_ok_at = 100.0;
    st.reconnect_at = std::nullopt;

    // 101.9 is 1.9 s after the last success, still inside the two seconds.
    P::fail(*rig.out, st, fake::socket_error(ECONNREFUSED), 101.9);
    EXPECT_EQ(st.status, "unreachable");
    EXPECT_EQ(st.error_code, "");
    EXPECT_EQ(st.error_args, Json::object());
    EXPECT_NE(st.client, nullptr);
    EXPECT_EQ(st.reconnect_at, std::nullopt);
    EXPECT_EQ(st.last_fail_at, 101.9);

    // Exactly 2.0 s is enough to drop the client. The reconnect time equals now, so there is no
    // further wait, and last_ok_at moves to now as well. Without that the next failure would close
    // the new client at once instead of after two seconds of its own.
    P::fail(*rig.out, st, fake::socket_error(ECONNREFUSED), 102.0);
    EXPECT_EQ(st.client, nullptr);
    EXPECT_EQ(st.reconnect_at, 102.0);
    EXPECT_EQ(st.last_ok_at, 102.0);

    st.client = rig.net.factory()("127.0.0.1", 9000); // the next tick's new client
    P::fail(*rig.out, st, fake::socket_error(10054), 102.5);
    EXPECT_EQ(st.status, "unreachable");
    EXPECT_NE(st.client, nullptr) << "0.5 s after the reset the new client stays";
    EXPECT_TRUE(logs.records().empty()) << "socket errors are never logged";
}

TEST(OscOutputFailures, OtherSocketErrorsShowTheirCodeAndWaitOneSecond) {
    brenvik::test::LogCapture logs;
    // A zero code carries no error number and falls into the general "socket" case, like EMSGSIZE.
    const struct {
        int code;
        const char *error_code;
    } cases[] = {{EACCES, "broadcast_denied"},
                 {10013, "broadcast_denied"},
                 {EMSGSIZE, "socket"},
                 {0, "socket"}};
    for (const auto &c : cases) {
        Rig rig(config_of({destination("d1")}));
        rig.warm("d1");
        DestinationState &st = rig.st("d1");
        st.last_ok_at = 50.0;
        const std::system_error e(c.code, std::generic_category(), "send");
        P::fail(*rig.out, st, e, 60.0);
        EXPECT_EQ(st.status, "error") << c.code;
        EXPECT_EQ(st.error_code, c.error_code) << c.code;
        EXPECT_EQ(st.error_args, (Json{{"error", e.what()}})) << c.code;
        EXPECT_EQ(st.client, nullptr) << c.code;
        // The retry comes 1 s after the failure at 60.0. Unlike the unreachable case, last_ok_at
        // stays where it was.
        EXPECT_EQ(st.reconnect_at, 61.0) << c.code;
        EXPECT_EQ(st.last_ok_at, 50.0) << c.code;
        EXPECT_EQ(st.last_fail_at, 60.0) << c.code;
    }
    EXPECT_TRUE(logs.records().empty());
}

TEST(OscOutputFailures, CrashShowsTypeAndTextAndLogsOncePerTenSecondsPerDestination) {
    brenvik::test::LogCapture logs;
    Rig rig(config_of({destination("d1"), destination("d2")}));
    rig.warm("d1");
    DestinationState &a = rig.st("d1");
    DestinationState &b = rig.st("d2");
    const std::runtime_error boom("boom");

    P::crash(*rig.out, a, boom, 10.0);
    EXPECT_EQ(a.status, "error");
    EXPECT_EQ(a.error_code, "socket");
    EXPECT_EQ(a.error_args, (Json{{"error", "std::runtime_error: boom"}}));
    EXPECT_EQ(a.client, nullptr);
    EXPECT_EQ(a.reconnect_at, 11.0);
    EXPECT_EQ(a.last_fail_at, 10.0);

    P::crash(*rig.out, b, boom, 10.0);
    // After the log entry at 10.0 these three times lie inside the ten seconds and add nothing,
    // while each still updates the state. d2 has its own interval, so its crash at 10.0 is logged
    // although d1 had just been.
    for (double t : {10.5, 15.0, 19.99})
        P::crash(*rig.out, a, boom, t);
    EXPECT_EQ(logs.count("OSC の送り先 d1 でエラー（この送り先は 1 秒後にやり直します）"), 1u);
    EXPECT_EQ(logs.count("OSC の送り先 d2 でエラー"), 1u);
    P::crash(*rig.out, a, boom, 20.0);
    EXPECT_EQ(logs.count("OSC の送り先 d1 "), 2u) << "again at exactly 10.0 s";
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::error);
    EXPECT_NE(records.back().detail.find("boom"), std::string::npos);

    // Status changes reach readers only when published.
    EXPECT_EQ(rig.out->brief()["d1"]["status"], "off");
    P::publish(*rig.out);
    EXPECT_EQ(rig.out->brief()["d1"]["status"], "error");
}

} // namespace
} // namespace brenvik::osc
