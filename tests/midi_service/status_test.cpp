// The status views: the brief of every state event and the snapshot of the MIDI page.
#include "midi_service/rig.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::ServiceRig;

// Returns the member names in iteration order, so a comparison checks the order in which a view
// writes its members and not just their presence. The expected lists below are not alphabetical,
// so this relies on Json keeping insertion order.
std::vector<std::string> keys(const Json &obj) {
    std::vector<std::string> out;
    for (const auto &[k, v] : obj.items())
        out.push_back(k);
    return out;
}

// The three zeros fill the numeric members between kind and port, for which these tests have no
// data to give.
MidiEvent realtime(EventKind kind, std::string port, double t) {
    return {kind, 0, 0, 0, std::move(port), t};
}

// Mappings put into "midi.json" and loaded, as the page's edits leave them.
void store_mappings(ServiceRig<> &rig, const std::vector<Json> &targets, MidiConfig cfg = {}) {
    // cfg is a copy, so the caller's other settings are saved along while its mappings give way to
    // the ones built here.
    cfg.mappings.clear();
    // Every mapping gets a control number of its own on the same port and channel: three targets
    // become numbers 1, 2 and 3.
    int number = 1;
    for (const auto &t : targets) {
        Mapping m;
        m.port = "Pad";
        m.kind = EventKind::cc;
        m.channel = 1;
        m.number = number++;
        // The result is dereferenced unchecked, so callers must pass only targets that
        // validate_target accepts.
        m.target = *validate_target(t);
        m.min = 0.0;
        m.max = 1.0;
        cfg.mappings.push_back(std::make_shared<Mapping>(m));
    }
    // The service takes its mappings from the stored file, so the save has to come before the
    // load.
    rig.store->save(cfg);
    rig.service->load();
}

// Compares the whole brief as text, which also pins member order and number forms, such as a bpm
// of 0.0 rather than 0.
TEST(MidiServiceStatus, DefaultsBeforeAnyEvent) {
    auto rig = std::make_unique<ServiceRig<>>();
    // Set before load(), which opens the ports. The expected devices come out sorted, Keys before
    // Pad, with "Keys 20:0" shown as "Keys" and its full text kept in "raw".
    rig->fb->names = {"Pad", "Keys 20:0"};
    rig->service->load();
    const Json b = rig->service->brief();
    EXPECT_EQ(keys(b), (std::vector<std::string>{"available", "reason", "learn", "devices", "clock",
                                                 "last", "hot"}));
    EXPECT_EQ(dump_reply_json(b),
              R"({"available": true, "reason": "", )"
              R"("learn": {"waiting": false, "target": null, "result": null, "seq": 0}, )"
              R"("devices": [)"
              R"({"name": "Keys", "raw": "Keys 20:0", "enabled": true, "status": "open", )"
              R"("active": false}, )"
              R"({"name": "Pad", "raw": "Pad", "enabled": true, "status": "open", )"
              R"("active": false}], )"
              R"("clock": {"follow": false, "active": false, "bpm": 0.0, "running": false, )"
              R"("source": "*"}, "last": null, "hot": []})");
    // The snapshot carries the same seven members as the brief and adds "mappings" at the end, an
    // empty array rather than null when there are none.
    const Json snap = rig->service->snapshot();
    EXPECT_EQ(keys(snap), (std::vector<std::string>{"available", "reason", "learn", "devices",
                                                    "clock", "last", "hot", "mappings"}));
    EXPECT_EQ(snap["mappings"], Json::array());

    // A rig built as unavailable still answers with a complete brief; load() is not called on it.
    auto bare = std::make_unique<ServiceRig<>>(false, "not_configured");
    const Json nb = bare->service->brief();
    EXPECT_EQ(nb["available"], false);
    EXPECT_EQ(nb["reason"], "not_configured");
    EXPECT_EQ(nb["devices"], Json::array());
}

// The activity window is open at its end: an event at 0.0 still shows at 0.29 and is gone at
// exactly 0.3.
TEST(MidiServiceStatus, DeviceActivityLastsJustUnderThreeTenths) {
    auto rig = std::make_unique<ServiceRig<>>();
    rig->fb->names = {"Pad", "Quiet"};
    rig->service->load();
    rig->clock.set(0.0);
    rig->service->pump(realtime(EventKind::clock, "Pad", 0.0));
    const auto active = [&] {
        std::map<std::string, bool> out;
        // Held in a local because, before C++23, looping directly over brief()["devices"] would
        // refer into a temporary already destroyed when the loop starts.
        const Json b = rig->service->brief();
        for (const auto &d : b["devices"])
            out[d["name"]] = d["active"];
        return out;
    };
    using Active = std::map<std::string, bool>;
    EXPECT_EQ(active(), (Active{{"Pad", true}, {"Quiet", false}}));
    rig->clock.set(0.29);
    EXPECT_EQ(active(), (Active{{"Pad", true}, {"Quiet", false}}));
    rig->clock.set(0.3);
    EXPECT_EQ(active(), (Active{{"Pad", false}, {"Quiet", false}}));
    // A mapped control lights its device the same way.
    rig->fb->cc("Quiet", 1, 7, 64);
    // Without an argument, pump() takes what fb->cc delivered, whereas the call above hands it an
    // event directly. Only Quiet lights up, as Pad's event is already 0.3 old.
    rig->service->pump();
    EXPECT_EQ(active(), (Active{{"Pad", false}, {"Quiet", true}}));
}

// Three keys are touched at 0.0 and one at 1.0, so a single clock shows both an expired and a live
// key.
TEST(MidiServiceStatus, HotKeysExpireAtOneAndAHalfSecondsInTextOrder) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    rig->clock.set(0.0);
    s._touch("slot:2");
    s._touch("slot:10");
    s._touch("bpm");
    rig->clock.set(1.0);
    s._touch("group_gain:1");
    rig->clock.set(1.49);
    // At 1.49 all four are still hot. The order is plain text order, so "slot:10" precedes
    // "slot:2" because '1' sorts before '2'.
    EXPECT_EQ(s.brief()["hot"], Json::array({"bpm", "group_gain:1", "slot:10", "slot:2"}));
    // The first three are now exactly 1.5 old and drop out, while "group_gain:1" is only 0.5 old.
    rig->clock.set(1.5);
    EXPECT_EQ(s.brief()["hot"], Json::array({"group_gain:1"}));
    // Removed, not only hidden: an earlier reading no longer finds them.
    rig->clock.set(1.2);
    // At 1.2 the keys touched at 0.0 would be younger than the limit again, so they stay away only
    // because the previous brief erased them.
    EXPECT_EQ(s.brief()["hot"], Json::array({"group_gain:1"}));
    // The key touched at 1.0 reaches its limit at 2.5, and the snapshot applies the same expiry as
    // the brief.
    rig->clock.set(2.5);
    EXPECT_EQ(s.snapshot()["hot"], Json::array());
}

// Realtime messages leave "active", "bpm" and "running" unchanged; only "follow" and "source"
// vary, and they come from the saved config.
TEST(MidiServiceStatus, ClockShowsOnlyTheStoredSettings) {
    auto rig = std::make_unique<ServiceRig<>>();
    MidiConfig cfg;
    cfg.clock_follow = true;
    cfg.clock_device = "*";
    rig->store->save(cfg);
    rig->service->load();
    for (auto kind : REALTIME_KINDS)
        rig->service->pump(realtime(kind, "Clock", rig->clock.now()));
    EXPECT_EQ(dump_reply_json(rig->service->brief()["clock"]),
              R"({"follow": true, "active": false, "bpm": 0.0, "running": false, "source": "*"})");
    // The device name is shown even with follow off, so the two settings are reported
    // independently of each other.
    cfg.clock_device = "Beat Box";
    cfg.clock_follow = false;
    rig->store->save(cfg);
    rig->service->load();
    EXPECT_EQ(rig->service->brief()["clock"]["source"], "Beat Box");
    EXPECT_EQ(rig->service->brief()["clock"]["follow"], false);
}

// Each row's reason is worked out when the snapshot is taken: the second half changes presets and
// engine without loading the mappings again, and the reasons still change.
TEST(MidiServiceStatus, MappingRowsTellWhyATargetCannotActNow) {
    auto rig = std::make_unique<ServiceRig<>>();
    Settings two = rig->engine->settings();
    // With two groups in use, the mapping to group 3 has nothing to act on while the one to group
    // 2 does.
    two.input.group_count = 2;
    rig->engine->apply_settings(two);
    rig->set_presets({"Show"});
    store_mappings(*rig, {
                             {{"type", "group_gain"}, {"group", 3}},
                             {{"type", "group_gain"}, {"group", 2}},
                             {{"type", "preset"}, {"name", "Show"}},
                             {{"type", "test"}, {"key", "freq_hz"}},
                             {{"type", "test"}, {"key", "kick_bpm"}},
                         });
    const auto reasons = [&] {
        std::vector<std::string> out;
        const Json snap = rig->service->snapshot();
        for (const auto &row : snap["mappings"])
            out.push_back(row["unavailable"]);
        return out;
    };
    using Reasons = std::vector<std::string>;
    // With the test signal at its starting kind, freq_hz can act but kick_bpm cannot. Once the
    // kind is pink, neither can.
    EXPECT_EQ(reasons(), (Reasons{"group_unused", "", "", "", "kind_mismatch"}));
    // The preset file was deleted; the test signal is overridden to pink noise.
    rig->set_presets({});
    rig->engine->set_choice("test:kind", "pink");
    EXPECT_EQ(reasons(),
              (Reasons{"group_unused", "", "preset_missing", "kind_mismatch", "kind_mismatch"}));

    const Json row = rig->service->snapshot()["mappings"][1];
    // The mapping's own fields come first; "index" and "unavailable" are added behind them.
    EXPECT_EQ(keys(row), (std::vector<std::string>{"port", "kind", "channel", "number", "target",
                                                   "min", "max", "invert", "mode", "address",
                                                   "in_min", "in_max", "index", "unavailable"}));
    EXPECT_EQ(row["target"], (Json{{"type", "group_gain"}, {"group", 2}}));
}

TEST(MidiServiceStatus, RowIndicesFollowTheList) {
    auto rig = std::make_unique<ServiceRig<>>();
    const std::vector<Json> targets{
        {{"type", "slot"}, {"n", 1}}, {{"type", "slot"}, {"n", 2}}, {{"type", "slot"}, {"n", 3}}};
    // The index is the position in the list and not the control number: the first row has number 1
    // but index 0.
    store_mappings(*rig, targets);
    const auto rows = [&] {
        std::vector<std::pair<int, Json>> out;
        const Json snap = rig->service->snapshot();
        for (const auto &row : snap["mappings"])
            out.emplace_back(row["index"].get<int>(), row["target"]);
        return out;
    };
    EXPECT_EQ(rows(), (std::vector<std::pair<int, Json>>{
                          {0, targets[0]}, {1, targets[1]}, {2, targets[2]}}));
    // The middle one gone: the later row moves down to index 1.
    store_mappings(*rig, {targets[0], targets[2]});
    // targets[2] had index 2 before, so an index remembered from an earlier snapshot may name
    // another row after an edit.
    EXPECT_EQ(rows(), (std::vector<std::pair<int, Json>>{{0, targets[0]}, {1, targets[2]}}));
}

TEST(MidiServiceStatus, LearnAndLastAreShownAsTheyStood) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    const Json target = {{"type", "slot"}, {"n", 4}};
    // learn() returns the sequence number that the brief then shows as "seq".
    EXPECT_EQ(s.learn(target), 1);
    Json learn = s.brief()["learn"];
    EXPECT_EQ(learn["waiting"], true);
    EXPECT_EQ(learn["target"], target);
    EXPECT_EQ(learn["result"], nullptr);
    EXPECT_EQ(learn["seq"], 1);

    // The first control to arrive ends the learning: the target goes back to null, the result
    // points at the new mapping at index 0, and the event itself is reported as "learning".
    s.pump(cc_event("Pad", 1, 20, 5, 1.0));
    const Json first = s.brief();
    EXPECT_EQ(first["learn"]["waiting"], false);
    EXPECT_EQ(first["learn"]["target"], nullptr);
    EXPECT_EQ(first["learn"]["result"]["index"], 0);
    EXPECT_EQ(first["learn"]["result"]["duplicate"], false);
    EXPECT_EQ(first["last"]["reason"], "learning");
    // A separate copy, so that the check after the next event can tell whether a brief already
    // handed out was changed by it.
    const Json handed_out = first["last"];

    s.pump(cc_event("Pad", 1, 99, 7, 2.0));
    EXPECT_EQ(first["last"], handed_out);
    EXPECT_EQ(first["last"]["number"], 20);
    const Json now = s.brief()["last"];
    EXPECT_EQ(now["number"], 99);
    EXPECT_EQ(now["reason"], "unmapped");
    // The learned mapping stays, and the unmapped control 99 added none.
    EXPECT_EQ(s.snapshot()["mappings"].size(), 1u);
}

TEST(MidiServiceStatus, ViewsReadWhileTheWorkerProcesses) {
    auto rig = std::make_unique<ServiceRig<>>();
    rig->fb->names = {"Pad"};
    auto &s = *rig->service;
    s.start();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Json b = s.brief();
            const Json snap = s.snapshot();
            // 7 and 8 are the member counts of the brief and the snapshot as listed in the first
            // test.
            if (b.size() != 7 || snap.size() != 8)
                return;
            ++reads;
        }
    });
    constexpr int N = 200;
    for (int i = 0; i < N; ++i)
        rig->fb->cc("Pad", 1, 7, i % 128);
    // Kept in a variable and asserted only after the join: an ASSERT here would return while the
    // reader thread is still joinable, and destroying such a std::thread terminates the program.
    const bool all = test::eventually([&] { return test::MidiServiceProbe::processed(s) == N; });
    EXPECT_TRUE(test::eventually([&] { return reads.load() > 0; }));
    done = true;
    reader.join();
    // The worker is stopped before the final brief, so nothing can change the state under the last
    // checks.
    s.stop();
    ASSERT_TRUE(all);
    const Json b = s.brief();
    EXPECT_EQ(b["devices"][0]["active"], true);
    // The last event sent is also the last shown: 199 % 128 = 71.
    EXPECT_EQ(b["last"]["value"], (N - 1) % 128);
}

} // namespace
} // namespace brenvik::midi
