// Batches: activity, the event trace and the last-event record.
#include "midi_service/rig.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::MidiServiceProbe;
using test::osc_event;
using test::ServiceRig;

MidiEvent realtime(EventKind kind, std::string port, double t) {
    return {kind, 0, 0, 0, std::move(port), t};
}

TEST(MidiServiceBatch, RealtimeEventsOnlyStampActivity) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.pump(cc_event("Pad", 1, 7, 5, 1.0));
    const auto before = MidiServiceProbe::last(s);
    ASSERT_TRUE(before);
    s.enqueue(realtime(EventKind::clock, "Pad", 2.0));
    s.enqueue(realtime(EventKind::start, "Clock", 2.5));
    s.enqueue(realtime(EventKind::stop, "Clock", 3.0));
    EXPECT_EQ(s.pump(realtime(EventKind::continue_, "Pad", 3.5)), 4);
    EXPECT_EQ(MidiServiceProbe::last(s), before);
    EXPECT_EQ(MidiServiceProbe::processed(s), 5);
    // first heads the batch; each event stamps its own time, the last in the batch wins.
    EXPECT_EQ(MidiServiceProbe::activity(s),
              (std::map<std::string, double>{{"Pad", 2.0}, {"Clock", 3.0}}));
    EXPECT_TRUE(MidiServiceProbe::traces_empty(s));
}

TEST(MidiServiceBatch, OscNeverStampsActivity) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.pump(osc_event("/fader", 0.5, "Pad"));
    s.pump(osc_event("/quorvel/bpm", 120.0, "Pad"));
    EXPECT_TRUE(MidiServiceProbe::activity(s).empty());
    EXPECT_EQ(MidiServiceProbe::processed(s), 2);
}

TEST(MidiServiceBatch, UnmappedEventsAreShownWithTheirThirteenKeys) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.pump(cc_event("Pad", 3, 7, 100, 12.5));
    EXPECT_EQ(dump_reply_json(*MidiServiceProbe::last(s)),
              R"({"time": 12.5, "port": "Pad", "kind": "cc", "channel": 3, "number": 7, )"
              R"("value": 100, "address": "", "source": "", "osc_value": null, "targets": [], )"
              R"("applied": false, "reason": "unmapped", "reason_args": {}})");
    struct Case {
        const char *what;
        MidiEvent ev;
        Json osc_value;
    };
    const std::vector<Case> cases{
        {"number", osc_event("/a", 0.25), 0.25},
        {"NaN", osc_event("/a", std::nan("")), nullptr},
        {"infinity", osc_event("/a", INFINITY), nullptr},
        {"bare", osc_event("/a", std::nullopt), nullptr},
        {"text", MidiEvent{EventKind::osc, 0, 0, 0, "10.0.0.5", 1.0, "/a", std::nullopt, "on"},
         "on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s.pump(c.ev);
        const Json last = *MidiServiceProbe::last(s);
        EXPECT_EQ(last["osc_value"], c.osc_value);
        EXPECT_EQ(last["address"], "/a");
        EXPECT_EQ(last["source"], "10.0.0.5");
        EXPECT_EQ(last["port"], "10.0.0.5");
        EXPECT_EQ(last["reason"], "unmapped");
    }
}

TEST(MidiServiceBatch, MatchedEventsThatDidNotActLeaveTheLastRecord) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    Mapping m;
    m.port = "*";
    m.kind = EventKind::cc;
    m.channel = 1;
    m.number = 7;
    // A button below its press threshold: matched, but no edge, so nothing acts.
    m.target = *validate_target(Json::parse(R"({"type": "control", "action": "start"})"));
    MidiServiceProbe::add_mapping(s, m);
    s.pump(cc_event("Pad", 1, 8, 1));
    const auto before = MidiServiceProbe::last(s);
    s.enqueue(cc_event("Pad", 1, 7, 2));
    s.pump(cc_event("Pad", 1, 7, 3));
    EXPECT_EQ(MidiServiceProbe::last(s), before);
    // An ignored fixed address (a button's release) is matched but not shown either.
    s.pump(osc_event("/quorvel/control/start", 0.0));
    EXPECT_EQ(MidiServiceProbe::last(s), before);
}

TEST(MidiServiceBatch, TraceRecordsAndReasons) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    const MidiEvent ev = cc_event("Pad", 1, 7, 3);
    const MidiEvent other = cc_event("Pad", 1, 7, 3);
    const Json args = {{"n", 2}};

    // A reason first, then an ok record: applied, no reason, ok entry first.
    auto tr = MidiServiceProbe::with_trace(s, ev, [&] {
        s._record(ev, "group_gain:2", 1.5, "bad_args", args);
        s._record(ev, "group_gain:1", 2.5);
        s._record(other, "slot:1", 1.0); // an equal event is not this event
    });
    tr.matched = true;
    Json last = MidiService::_build_last(tr);
    EXPECT_EQ(dump_reply_json(last["targets"]),
              R"([{"key": "group_gain:1", "value": 2.5}, {"key": "group_gain:2", "value": 1.5}])");
    EXPECT_EQ(last["applied"], true);
    EXPECT_EQ(last["reason"], "");
    EXPECT_EQ(last["reason_args"], Json::object());

    // Two reasons: the first stays with its arguments; a later reject changes nothing.
    tr = MidiServiceProbe::with_trace(s, ev, [&] {
        s._record(ev, "a", 1, "group_unused", args);
        s._record(ev, "b", 2, "silent");
        s._reject(ev, "bad_args");
    });
    tr.matched = true;
    last = MidiService::_build_last(tr);
    EXPECT_EQ(last["targets"].size(), 2u);
    EXPECT_EQ(last["applied"], false);
    EXPECT_EQ(last["reason"], "group_unused");
    EXPECT_EQ(last["reason_args"], args);

    // A reject alone marks the event acted with its reason.
    tr = MidiServiceProbe::with_trace(s, ev, [&] { s._reject(ev, "no_override"); });
    EXPECT_TRUE(tr.acted);
    tr.matched = true;
    EXPECT_EQ(MidiService::_build_last(tr)["reason"], "no_override");
    EXPECT_TRUE(tr.targets.empty());

    // Outside a batch nothing is recorded.
    EXPECT_EQ(s._mark_acted(ev), nullptr);
    s._record(ev, "a", 1);
    EXPECT_TRUE(MidiServiceProbe::traces_empty(s));
}

} // namespace
} // namespace brenvik::midi
