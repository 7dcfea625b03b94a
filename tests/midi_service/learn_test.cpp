// MIDI learn: requests, the learnt mappings, duplicates and what the batch does meanwhile.
#include "midi_service/rig.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::MidiServiceProbe;
using test::osc_event;
using test::ServiceRig;

// Checks that a learn request binds the next usable event to a target, stores the mapping and
// reports the result. A test asks for a target with learn, feeds events through enqueue and pump,
// then reads the service's state through the probe. The mapping file is part of the contract, so
// several tests compare it with the configuration in memory. Each rig starts without mappings,
// which makes the expected indexes follow from the order of learning.
const Json GAIN = Json::parse(R"({"type": "group_gain", "group": 1, "extra": 5})");
const Json BAND = Json::parse(R"({"type": "group_band", "group": 2})");

TEST(MidiLearn, InvalidTargetsBusyAndCancel) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    // An unknown type, a value that isn't an object and a slot number past the end must all be
    // refused in the same way.
    for (const Json &bad : {Json::parse(R"({"type": "nope"})"), Json::array({1}),
                            Json::parse(R"({"type": "slot", "n": 17})")}) {
        SCOPED_TRACE(bad.dump());
        try {
            s.learn(bad);
            FAIL() << "accepted";
        } catch (const BadRequest &e) {
            EXPECT_STREQ(e.what(), "target");
        }
        // A refused request uses up no sequence number, so the first accepted one below still gets
        // 1.
        EXPECT_EQ(MidiServiceProbe::learn_seq(s), 0);
    }
    // Cancelling with nothing pending is allowed and changes no state that the next learn depends
    // on.
    s.cancel_learn();
    EXPECT_EQ(s.learn(GAIN), 1);
    EXPECT_THROW(s.learn(BAND), LearnBusy);
    EXPECT_EQ(MidiServiceProbe::learn_seq(s), 1);
    s.cancel_learn();
    EXPECT_FALSE(MidiServiceProbe::learning(s));
    // Cancelling frees the service for a new request but doesn't reset the sequence: the next
    // number is 2, not 1 again.
    EXPECT_EQ(s.learn(BAND), 2);
}

struct Case {
    const char *what;
    Json target;
    MidiEvent ev;
    const char *mapping; // the learnt mapping's JSON form
};

TEST(MidiLearn, TheLearntMappings) {
    // Range and mode come from the target and event kind, not from the value received: the gain
    // gets -20 to 20 although the CC carried 100, and a band has no range, so null. Pitch bend
    // drops its number, 3 becoming 0, and OSC stores port "*" instead of the sender. The target's
    // unknown "extra" member is left out.
    const std::vector<Case> cases{
        {"cc onto a group gain", GAIN, cc_event("Pad", 1, 7, 100),
         R"({"port": "Pad", "kind": "cc", "channel": 1, "number": 7, "target": {"type": )"
         R"("group_gain", "group": 1}, "min": -20.0, "max": 20.0, "invert": false, "mode": )"
         R"("toggle", "address": "", "in_min": 0.0, "in_max": 1.0})"},
        {"pitch bend onto a band", BAND, MidiEvent{EventKind::pitchbend, 4, 3, 8192, "Pad", 0.0},
         R"({"port": "Pad", "kind": "pitchbend", "channel": 4, "number": 0, "target": {"type": )"
         R"("group_band", "group": 2}, "min": null, "max": null, "invert": false, "mode": )"
         R"("select", "address": "", "in_min": 0.0, "in_max": 1.0})"},
        {"note off onto a band", BAND, MidiEvent{EventKind::note, 2, 60, 0, "Pad", 0.0},
         R"({"port": "Pad", "kind": "note", "channel": 2, "number": 60, "target": {"type": )"
         R"("group_band", "group": 2}, "min": null, "max": null, "invert": false, "mode": )"
         R"("step", "address": "", "in_min": 0.0, "in_max": 1.0})"},
        {"osc onto a slot", Json::parse(R"({"type": "slot", "n": 3})"),
         osc_event("/quorvel", 0.0, "10.0.0.9"),
         R"({"port": "*", "kind": "osc", "channel": 0, "number": 0, "target": {"type": "slot", )"
         R"("n": 3}, "min": 0.0, "max": 1.0, "invert": false, "mode": "toggle", "address": )"
         R"("/quorvel", "in_min": 0.0, "in_max": 1.0})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = std::make_unique<ServiceRig<>>();
        auto &s = *rig->service;
        s.learn(c.target);
        s.pump(c.ev);
        EXPECT_FALSE(MidiServiceProbe::learning(s));
        const auto cfg = MidiServiceProbe::config(s);
        ASSERT_EQ(cfg.mappings.size(), 1u);
        // Compared as text, so member order and number format count too: 0 in place of 0.0 would
        // fail.
        EXPECT_EQ(dump_reply_json(cfg.mappings[0]->to_dict()), c.mapping);
        const Json result = *MidiServiceProbe::learn_result(s);
        EXPECT_EQ(result["index"], 0);
        EXPECT_EQ(result["duplicate"], false);
        EXPECT_EQ(dump_reply_json(result["mapping"]), c.mapping);
        // Learning saves by itself; reading the file back must give the same configuration as in
        // memory.
        EXPECT_EQ(rig->store->load(), cfg);
        const Json last = *MidiServiceProbe::last(s);
        // The event that teaches the mapping is used up by it: it is shown but must not also move
        // the target.
        EXPECT_EQ(last["reason"], "learning");
        EXPECT_EQ(last["applied"], false);
    }
}

// The band is learnt first so that the gain sits at index 1; a result that always said 0 would be
// caught.
TEST(MidiLearn, ADuplicateGivesTheExistingMappingAndSavesNothing) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.learn(BAND);
    s.pump(cc_event("Pad", 1, 9, 1));
    s.learn(GAIN);
    s.pump(cc_event("Pad", 1, 7, 1));
    ASSERT_EQ(MidiServiceProbe::config(s).mappings.size(), 2u);
    // An edit of the existing mapping shows in the duplicate's result.
    MidiServiceProbe::config(s).mappings[1]->min = -6.0;
    // Read after the edit, which lives only in memory: the file still holds the learnt min of
    // -20.0, so any save by the duplicate would write -6.0 and change the text.
    const std::string file = test::read_file(rig->store->path());
    s.learn(GAIN);
    s.pump(cc_event("Pad", 1, 7, 100));
    const Json result = *MidiServiceProbe::learn_result(s);
    EXPECT_EQ(result["index"], 1);
    EXPECT_EQ(result["duplicate"], true);
    EXPECT_EQ(result["mapping"]["min"], -6.0);
    EXPECT_EQ(MidiServiceProbe::config(s).mappings.size(), 2u);
    EXPECT_EQ(test::read_file(rig->store->path()), file);
    // Another target on the same control is a new mapping beside it.
    s.learn(Json::parse(R"({"type": "group_gain", "group": 2})"));
    s.pump(cc_event("Pad", 1, 7, 100));
    EXPECT_EQ((*MidiServiceProbe::learn_result(s))["index"], 2);
}

TEST(MidiLearn, FixedAddressesAndRealtimeEventsDoNotEndIt) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.learn(GAIN);
    // The clock event is queued first, so it and the tempo message go through the same pump;
    // neither may become the learnt control.
    s.enqueue(MidiEvent{EventKind::clock, 0, 0, 0, "Pad", 0.0});
    s.pump(osc_event("/quorvel/bpm", 120.0));
    EXPECT_TRUE(MidiServiceProbe::learning(s));
    EXPECT_FALSE(MidiServiceProbe::learn_result(s));
}

TEST(MidiLearn, LaterEventsOfTheBatchMatchTheNewMapping) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.learn(GAIN);
    // Queued first but with the later time, 2.0. The checks below hold only if value 10, at 1.0,
    // is handled first and learnt, and 20 then acts through the new mapping.
    s.enqueue(cc_event("Pad", 1, 7, 20, 2.0));
    s.pump(cc_event("Pad", 1, 7, 10, 1.0));
    // The second matched the new mapping and acted on it, so it is the one shown.
    const Json last = *MidiServiceProbe::last(s);
    EXPECT_EQ(last["reason"], "");
    EXPECT_EQ(last["applied"], true);
    EXPECT_EQ(last["value"], 20);
    EXPECT_EQ(MidiServiceProbe::config(s).mappings.size(), 1u);
}

TEST(MidiLearn, AFailedSaveIsLoggedAndTheMappingStays) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.learn(BAND);
    s.pump(cc_event("Pad", 1, 9, 1));
    const std::string file = test::read_file(rig->store->path());
    const auto blocker = rig->dir / "midi.json.tmp";
    // A directory in the place of the temporary file makes the save fail. The child "x" keeps it
    // non-empty, so a plain remove can't clear it.
    std::filesystem::create_directories(blocker / "x");
    test::LogCapture logs;
    // An edit's failure just before is logged under the repeat rule; the learn's is still told.
    EXPECT_THROW(s.update_mapping(0, Json{{"invert", true}}), SaveFailed);
    s.learn(GAIN);
    s.pump(cc_event("Pad", 1, 7, 10));
    // One entry for the refused edit and one for the learn; a repeat rule covering both would
    // leave just one.
    EXPECT_EQ(logs.count("midi.json を保存できませんでした"), 2u);
    const Json result = *MidiServiceProbe::learn_result(s);
    std::vector<std::string> keys;
    for (const auto &[k, v] : result.items())
        keys.push_back(k);
    // The list fixes both the set of members and their order, with error added at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "mapping", "duplicate", "error"}));
    EXPECT_EQ(result["index"], 1);
    EXPECT_EQ(result["duplicate"], false);
    EXPECT_EQ(result["error"], (Json{{"code", "save_failed"}}));
    // A failed save must leave the previous file whole, here with the band mapping only.
    EXPECT_EQ(test::read_file(rig->store->path()), file);
    // The mapping is in memory and acts.
    ASSERT_EQ(MidiServiceProbe::config(s).mappings.size(), 2u);
    s.pump(cc_event("Pad", 1, 7, 64));
    EXPECT_EQ((*MidiServiceProbe::last(s))["applied"], true);
    // Once the file can be written again, a learn's result is the three members again.
    std::filesystem::remove_all(blocker);
    s.learn(Json::parse(R"({"type": "group_gain", "group": 2})"));
    s.pump(cc_event("Pad", 1, 8, 1));
    EXPECT_FALSE(MidiServiceProbe::learn_result(s)->contains("error"));
    // Three, not two: a save writes the whole configuration, so the gain mapping whose own save
    // failed reaches the file now.
    EXPECT_EQ(rig->store->load().mappings.size(), 3u);
}

} // namespace
} // namespace brenvik::midi
