// The MIDI POST routes and the live state's "midi" block over a real socket, against a real
// engine, settings store and MIDI service over FakeBackend, files in a temporary folder.
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"

#include "support/fake_clock.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brenvik::ui {
namespace {

using test::exchange;
using test::RawReply;

// Opened in binary mode so line endings stay as written and two readings can be compared byte for
// byte. A file that cannot be opened yields an empty string, not an error, so a caller that cares
// about existence has to test for it separately.
std::string read_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// none leaves the server without a MIDI service, no_backend gives it a service over a null back
// end with a failure text, and fake gives it one over a back end with the single port "Pad".
enum class Midi { none, no_backend, fake };

class MidiPost : public ::testing::Test {
protected:
    // Each test calls this itself, because the kind of service differs between tests. It has to
    // run before post() or call(), which read the server's port.
    void build(Midi kind) {
        config_store = std::make_unique<ConfigStore>(data.path());
        Settings s;
        // Two groups, so group_gain:1 and group_gain:2 can both hold a live value.
        s.input.group_count = 2;
        engine = std::make_unique<Engine>(
            s,
            [](BlockHandler on_block, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                // The engine passes its block handler and clock to this factory; both are moved
                // into the source, which then owns them. The fake input takes the place of a sound
                // card.
                return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2,
                                                        std::move(c));
            },
            DeviceLister{}, false, clock.clock());
        UIServerOptions options;
        options.port = test::free_port();
        // An empty list keeps the server from asking the machine for its audio devices.
        options.devices_provider = [] { return std::vector<DeviceInfo>{}; };
        if (kind != Midi::none) {
            // With no_backend the pointer stays null, and Ports is built over that null pointer.
            if (kind == Midi::fake)
                backend = std::make_shared<midi::FakeBackend>(std::vector<std::string>{"Pad"});
            ports = std::make_unique<midi::Ports>(backend, "linux", clock.clock());
            midi_store = std::make_unique<midi::MidiStore>(data.path());
            // The lambda below keeps this raw pointer, so the config store has to outlive the
            // service. TearDown() destroys the service while the store still exists.
            ConfigStore *cs = config_store.get();
            // The last argument is the reason MIDI is unavailable, empty when the fake back end is
            // there. The devices route sends this text back as "reason" in its 409 reply.
            service = std::make_unique<midi::MidiService>(
                *engine, *midi_store, *ports, midi::AppOps{}, [cs] { return cs->list_presets(); },
                clock.clock(), kind == Midi::fake ? "" : "RtMidiError: no server");
            // Loaded before the server starts, so no request meets a service that has not yet read
            // its file.
            service->load();
            // A plain pointer without ownership: the fixture keeps the service and must destroy
            // the server first.
            options.midi = service.get();
        }
        // Built last, since it takes references to the engine and the config store and the pointer
        // to the service.
        server = std::make_unique<UIServer>(
            *engine, SenderLink{}, *config_store, data.path() / "static", [] {}, options);
        server->start();
    }
    // The server goes first because its requests use the service and the engine. The service
    // follows, since it was built on references to the ports and the engine, and the engine goes
    // last. The null check covers a test that ended before build() had made a server.
    void TearDown() override {
        if (server)
            server->stop();
        server.reset();
        service.reset();
        ports.reset();
        engine.reset();
    }

    // Writes the request by hand so that the test controls the headers. Origin names the same
    // address and port as Host, as a page from this server would. Content-Length is the size of
    // the dumped text in bytes, not in characters, so Japanese text in a body would still be
    // measured correctly.
    RawReply post(const std::string &path, const Json &body) {
        const std::string text = body.dump();
        const std::string host = "127.0.0.1:" + std::to_string(server->port());
        return exchange(server->port(), "POST " + path + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nContent-Type: application/json\r\nOrigin: "
                                            "http://" +
                                            host + "\r\nContent-Length: " +
                                            std::to_string(text.size()) + "\r\n\r\n" + text);
    }
    // The reply's status and JSON body; the body is null for a page that is no JSON.
    std::pair<int, Json> call(const std::string &path, const Json &body) {
        // The content type decides whether the body is parsed, so an HTML error page gives its
        // status with a null body instead of a parse error.
        RawReply r = post(path, body);
        Json j = nullptr;
        if (r.header("Content-Type") == "application/json; charset=utf-8")
            j = parse_json(r.body);
        return {r.status, j};
    }
    std::filesystem::path midi_file() const { return data.path() / "midi.json"; }

    // Learns CC 7 on channel 1 for the gain of group 1 through the route and the worker's step.
    void learn_gain_mapping() {
        auto [code, j] =
            call("/api/midi/learn", {{"target", {{"type", "group_gain"}, {"group", 1}}}});
        // In a helper ASSERT leaves just this function. The calling test goes on after a failure
        // here, so its later checks may then fail as well.
        ASSERT_EQ(code, 200) << j;
        backend->cc("Pad", 1, 7, 64);
        // Runs the worker's step on the test's own thread, so the learned mapping is already on
        // disk when the next line looks for the file. No waiting or polling is needed.
        service->pump();
        ASSERT_TRUE(std::filesystem::exists(midi_file()));
        ASSERT_EQ(parse_json(read_text(midi_file()))["mappings"].size(), 1u);
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the stores
    // that keep files in it.
    test::TempDir data;
    test::FakeClock clock;
    std::unique_ptr<ConfigStore> config_store;
    std::unique_ptr<Engine> engine;
    // Shared with Ports. The test keeps its own handle so it can send controller messages, and it
    // is null unless the kind is fake.
    std::shared_ptr<midi::FakeBackend> backend;
    std::unique_ptr<midi::Ports> ports;
    std::unique_ptr<midi::MidiStore> midi_store;
    std::unique_ptr<midi::MidiService> service;
    std::unique_ptr<UIServer> server;
};

// Supplies the last part of each parameterised test's name. GoogleTest needs these to be unique
// and without spaces or punctuation, so each value gets its own plain word.
std::string midi_name(const ::testing::TestParamInfo<Midi> &info) {
    switch (info.param) {
    case Midi::none:
        return "NoService";
    case Midi::no_backend:
        return "NoBackEnd";
    default:
        return "FakeBackEnd";
    }
}

// Runs the same override test over the three kinds of service: the route must answer alike with no
// service, without a back end and with one.
class MidiOverride : public MidiPost, public ::testing::WithParamInterface<Midi> {};

TEST_P(MidiOverride, RefusesBadRequestsAndCommitsOrClearsWithOrWithoutAService) {
    build(GetParam());
    const Json bad_request = {{"ok", false},
                              {"error", "key と action（commit / clear）を送ってください"},
                              {"code", "bad_request"}};
    // The bodies fail in different ways: group 9 where there are two, the key bpm, a number as
    // key, an unknown action, a missing action and an empty object. They share one reply, which
    // names both fields instead of the one at fault.
    for (const Json &body :
         {Json{{"key", "group_gain:9"}, {"action", "commit"}},
          Json{{"key", "bpm"}, {"action", "commit"}}, Json{{"key", 3}, {"action", "clear"}},
          Json{{"key", "group_gain:1"}, {"action", "save"}}, Json{{"key", "group_gain:1"}},
          Json::object()}) {
        auto [code, j] = call("/api/midi/override", body);
        EXPECT_EQ(code, 400) << body;
        EXPECT_EQ(j, bad_request) << body;
    }
    // A well-formed key with nothing laid over it: commit has no value to write and answers 404,
    // while clear below succeeds and reports cleared as false.
    auto [none_code, none] =
        call("/api/midi/override", {{"key", "group_gain:1"}, {"action", "commit"}});
    EXPECT_EQ(none_code, 404);
    EXPECT_EQ(none,
              (Json{{"ok", false}, {"error", "重ねた値がありません"}, {"code", "no_override"}}));
    auto [clear_code, cleared] =
        call("/api/midi/override", {{"key", "group_gain:1"}, {"action", "clear"}});
    EXPECT_EQ(clear_code, 200);
    EXPECT_EQ(cleared, (Json{{"ok", true}, {"cleared", false}}));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "state.json")) << "clear saves nothing";

    // Set on the engine directly, not through a MIDI message, so that an override exists in the
    // runs without a service too.
    engine->set_live("group_gain:2", 6.5);
    auto [commit_code, committed] =
        call("/api/midi/override", {{"key", "group_gain:2"}, {"action", "commit"}});
    EXPECT_EQ(commit_code, 200);
    EXPECT_EQ(committed, (Json{{"ok", true}, {"value", 6.5}}));
    // A commit moves the value: the override disappears and the setting takes over its 6.5.
    EXPECT_TRUE(engine->midi_state()["overrides"].empty());
    // Keys count groups from one and the vector from zero, so group_gain:2 is groups[1].
    EXPECT_EQ(config_store->load_state().groups[1].gain_db, 6.5) << "written to state.json";

    engine->set_live("group_gain:1", -3.0);
    auto [drop_code, dropped] =
        call("/api/midi/override", {{"key", "group_gain:1"}, {"action", "clear"}});
    EXPECT_EQ(drop_code, 200);
    EXPECT_EQ(dropped, (Json{{"ok", true}, {"cleared", true}}));
    // The commit above already wrote the state file, so this reads a real file and shows that the
    // cleared -3.0 never became group 1's saved gain.
    EXPECT_EQ(config_store->load_state().groups[0].gain_db, Settings{}.groups[0].gain_db);
}

INSTANTIATE_TEST_SUITE_P(Services, MidiOverride,
                         ::testing::Values(Midi::none, Midi::no_backend, Midi::fake), midi_name);

TEST_F(MidiPost, ACommitWhoseSaveFailsAnswers500) {
    // Built first, so the stores and the server start over an ordinary folder and the obstacle
    // below is met by the commit's save.
    build(Midi::none);
    // A folder in the file's place: the save cannot replace it.
    std::filesystem::create_directory(data.path() / "state.json");
    engine->set_live("group_gain:1", 2.0);
    auto [code, j] = call("/api/midi/override", {{"key", "group_gain:1"}, {"action", "commit"}});
    EXPECT_EQ(code, 500);
    EXPECT_EQ(j["code"], "save_failed");
    // The engine is not rolled back when the save fails. A mapping edit behaves differently: there
    // the old row stays.
    EXPECT_EQ(engine->settings().groups[0].gain_db, 2.0) << "stays committed for this run";
}

TEST_F(MidiPost, WithoutAServiceEveryPathButTheOverrideIsUnavailable) {
    build(Midi::none);
    const Json unavailable = {{"ok", false},
                              {"error", "MIDI を使えません"},
                              {"code", "midi_unavailable"},
                              {"reason", "not_configured"}};
    // The missing service is noticed before the path is examined: "/api/midi/ports" gets 409 here,
    // but 404 once a service exists. The body is likewise the same for the four paths, whatever
    // fields each of them expects.
    for (const char *path :
         {"/api/midi/learn", "/api/midi/mappings", "/api/midi/devices", "/api/midi/ports"}) {
        auto [code, j] = call(path, {{"cancel", true}});
        EXPECT_EQ(code, 409) << path;
        EXPECT_EQ(j, unavailable) << path;
    }
}

TEST_F(MidiPost, LearnStartsOnceCancelsOnlyWithTrueAndNamesABadTarget) {
    build(Midi::fake);
    const Json slot = {{"type", "slot"}, {"n", 3}};
    // Opens the wait that the following requests run into. Its sequence number is 1, the first
    // this service hands out.
    auto [code, j] = call("/api/midi/learn", {{"target", slot}});
    EXPECT_EQ(code, 200);
    EXPECT_EQ(j, (Json{{"ok", true}, {"seq", 1}}));
    // One learn at a time: a second start is refused even for the same target, and the first one
    // keeps waiting.
    auto [busy_code, busy] = call("/api/midi/learn", {{"target", slot}});
    EXPECT_EQ(busy_code, 409);
    EXPECT_EQ(busy, (Json{{"ok", false}, {"error", "別の待ち受け中です"}, {"code", "learn_busy"}}));
    // Not exactly true: a learn without a target.
    for (const Json &cancel : {Json(1), Json("true")}) {
        auto [c, r] = call("/api/midi/learn", {{"cancel", cancel}});
        EXPECT_EQ(c, 400) << cancel;
        EXPECT_EQ(
            r, (Json{{"ok", false}, {"error", "形が違います: target"}, {"code", "bad_request"}}));
    }
    // Neither the busy start nor the two malformed cancels ended the first wait.
    EXPECT_TRUE(server->state()["midi"]["learn"]["waiting"].get<bool>());
    auto [cancel_code, cancelled] = call("/api/midi/learn", {{"cancel", true}});
    EXPECT_EQ(cancel_code, 200);
    EXPECT_EQ(cancelled, (Json{{"ok", true}}));
    EXPECT_FALSE(server->state()["midi"]["learn"]["waiting"].get<bool>());
    auto [again_code, again] = call("/api/midi/learn", {{"target", slot}});
    EXPECT_EQ(again_code, 200);
    // The refused requests and the cancel used up no number, so the second learn that really
    // starts gets 2.
    EXPECT_EQ(again["seq"], 2);
    EXPECT_FALSE(std::filesystem::exists(midi_file())) << "learn and cancel write nothing";
}

TEST_F(MidiPost, MappingEditsCheckActionIndexAndFieldsAndSave) {
    build(Midi::fake);
    learn_gain_mapping();
    // The file as the learned mapping left it, to compare with after each refused edit.
    const std::string before = read_text(midi_file());
    const Json no_mapping = {
        {"ok", false}, {"error", "その割り当てはありません"}, {"code", "no_mapping"}};
    struct Case {
        Json body;
        int code;
        Json reply;
    };
    // One mapping exists, so 0 is the sole valid index and 1 lies just past the end. The index
    // true answers 404 like a missing row, not 400, and the string "1" is not converted to a
    // number for min.
    const std::vector<Case> refused{
        {{{"action", "move"}, {"index", 0}},
         400,
         {{"ok", false}, {"error", "形が違います: action"}, {"code", "bad_request"}}},
        {{{"action", "update"}, {"index", true}}, 404, no_mapping},
        {{{"action", "delete"}, {"index", 1}}, 404, no_mapping},
        {{{"action", "update"}, {"index", 0}, {"min", "1"}},
         400,
         {{"ok", false}, {"error", "形が違います: min / max"}, {"code", "bad_request"}}},
    };
    for (const auto &c : refused) {
        auto [code, j] = call("/api/midi/mappings", c.body);
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(j, c.reply) << c.body;
        // A refused edit must leave the file's content exactly as it was.
        EXPECT_EQ(read_text(midi_file()), before) << c.body;
    }
    auto [update_code, updated] =
        call("/api/midi/mappings", {{"action", "update"}, {"index", 0}, {"min", -20}, {"max", 20}});
    EXPECT_EQ(update_code, 200);
    EXPECT_EQ(updated, (Json{{"ok", true}}));
    EXPECT_EQ(parse_json(read_text(midi_file()))["mappings"][0]["max"], 20.0);
    auto [delete_code, deleted] = call("/api/midi/mappings", {{"action", "delete"}, {"index", 0}});
    EXPECT_EQ(delete_code, 200);
    EXPECT_TRUE(parse_json(read_text(midi_file()))["mappings"].empty());
    // With a service present, a path that names no edit is simply not found.
    EXPECT_EQ(call("/api/midi/ports", Json::object()).first, 404);
}

TEST_F(MidiPost, AnEditWhoseSaveFailsAnswers500AndKeepsTheOldRow) {
    build(Midi::fake);
    learn_gain_mapping();
    const std::string before = read_text(midi_file());
    // Reads the rows through the GET route, which shows what the service holds in memory. The file
    // is compared separately below, so a change to one without the other is noticed.
    const auto old_rows = [this] {
        const std::string host = "127.0.0.1:" + std::to_string(server->port());
        return parse_json(
            exchange(server->port(), "GET /api/midi HTTP/1.0\r\nHost: " + host + "\r\n\r\n")
                .body)["mappings"];
    };
    const Json rows = old_rows();
    // A folder with a child stands where the temporary file would go, so it can neither be opened
    // for writing nor removed as an empty folder, and midi.json itself stays readable. It is made
    // after the learn, which needs a working save.
    std::filesystem::create_directories(data.path() / "midi.json.tmp" / "x");
    for (const Json &body : {Json{{"action", "update"}, {"index", 0}, {"min", -3}, {"max", 5}},
                             Json{{"action", "delete"}, {"index", 0}}}) {
        // post() and not call(), because the search for the folder's path below needs the raw
        // body.
        const RawReply r = post("/api/midi/mappings", body);
        EXPECT_EQ(r.status, 500) << body;
        const Json j = parse_json(r.body);
        EXPECT_EQ(j["code"], "save_failed");
        // Just the beginning is compared, since the cause that follows the colon comes from the
        // system.
        EXPECT_TRUE(j["error"].get<std::string>().starts_with("midi.json を保存できませんでした: "))
            << j;
        // The reply may name midi.json but must not reveal where the data folder lies.
        EXPECT_EQ(r.body.find(data.path().string()), std::string::npos) << r.body;
        // Neither the update nor the delete may remain in memory after its failed save. The delete
        // also relies on this, as it needs row 0 to be there still.
        EXPECT_EQ(old_rows(), rows) << body;
        EXPECT_EQ(read_text(midi_file()), before);
    }
}

TEST_F(MidiPost, ALearnWhoseSaveFailsCarriesTheFailureToThePage) {
    build(Midi::fake);
    std::filesystem::create_directories(data.path() / "midi.json.tmp" / "x");
    // Starting a learn writes nothing, so it answers 200 although the save is already blocked. The
    // failure comes later, in pump(), when no request is waiting for an answer.
    ASSERT_EQ(call("/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 2}}}}).first, 200);
    backend->cc("Pad", 1, 8, 64);
    service->pump();
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    const RawReply r =
        exchange(server->port(), "GET /api/midi HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    // With no reply to carry it, the failure is kept in the learn result, where the page finds it
    // on its next read.
    const Json result = parse_json(r.body)["learn"]["result"];
    // The error is an object holding the code and nothing more, without the system's message.
    EXPECT_EQ(result["error"], (Json{{"code", "save_failed"}})) << result;
    EXPECT_EQ(result["duplicate"], false);
    // The result still names the controller that was heard, although its mapping was not saved.
    EXPECT_EQ(result["mapping"]["number"], 8);
    EXPECT_EQ(r.body.find(data.path().string()), std::string::npos) << r.body;
    const Json state = parse_json(server->state_text());
    // The live state carries the same result as the GET route, so a page that follows the state
    // also learns of the failure.
    EXPECT_EQ(state["midi"]["learn"]["result"], result);
    EXPECT_FALSE(std::filesystem::exists(midi_file()));
}

TEST_F(MidiPost, DevicesNeedANameAFlagAndABackEnd) {
    build(Midi::fake);
    // A string where a flag belongs, an empty name and a missing name share one message that names
    // both fields.
    for (const Json &body : {Json{{"name", "Pad"}, {"enabled", "no"}},
                             Json{{"name", ""}, {"enabled", false}}, Json{{"enabled", false}}}) {
        auto [code, j] = call("/api/midi/devices", body);
        EXPECT_EQ(code, 400) << body;
        EXPECT_EQ(j["error"], "形が違います: name / enabled") << body;
    }
    auto [code, j] = call("/api/midi/devices", {{"name", "Pad"}, {"enabled", false}});
    EXPECT_EQ(code, 200) << j;
    // The change shows in the live state at once, without a pump() in between.
    EXPECT_EQ(server->state()["midi"]["devices"][0]["status"], "disabled");
    // Unlike a learn or a cancel, the device switch is stored straight away, even with no mapping
    // to save.
    EXPECT_TRUE(std::filesystem::exists(midi_file()));
}

TEST_F(MidiPost, WithoutABackEndOnlyTheDeviceSwitchIsRefused) {
    build(Midi::no_backend);
    // The request is well formed; it is refused because there is no back end, and the reason is
    // the text build() gave the service.
    auto [code, j] = call("/api/midi/devices", {{"name", "Pad"}, {"enabled", false}});
    EXPECT_EQ(code, 409);
    EXPECT_EQ(j, (Json{{"ok", false},
                       {"error", "MIDI を使えません"},
                       {"code", "midi_unavailable"},
                       {"reason", "RtMidiError: no server"}}));
    // Learning does not depend on the back end, so the wait starts.
    EXPECT_EQ(call("/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 1}}}}).first, 200);
    // The edit reaches the index check and fails there, as no mapping exists: 404, not the 409 of
    // the device switch.
    EXPECT_EQ(call("/api/midi/mappings", {{"action", "delete"}, {"index", 0}}).first, 404);
}

// The "midi" block: the engine's overrides and slots, then the brief, on both writing paths.
TEST_F(MidiPost, TheStateCarriesTheServicesBriefOnBothPaths) {
    build(Midi::fake);
    engine->set_live("group_gain:1", 4.0);
    // This takes learn number 1, and its controller message fills "last". The learn started below
    // is therefore number 2 and is still waiting when the state is read.
    learn_gain_mapping();
    ASSERT_EQ(call("/api/midi/learn", {{"target", {{"type", "slot"}, {"n", 2}}}}).first, 200);
    const Json s = server->state();
    std::vector<std::string> keys;
    for (const auto &[k, v] : s["midi"].items())
        keys.push_back(k);
    // The comparison covers the order as well as the names: the engine's two keys come first, then
    // the service's seven.
    EXPECT_EQ(keys, (std::vector<std::string>{"overrides", "slots", "available", "reason", "learn",
                                              "devices", "clock", "last", "hot"}));
    EXPECT_EQ(s["midi"]["overrides"]["group_gain:1"], 4.0);
    EXPECT_EQ(s["midi"]["learn"]["seq"], 2);
    EXPECT_EQ(s["midi"]["devices"][0]["name"], "Pad");
    EXPECT_FALSE(s["midi"]["last"].is_null());
    // The text form and the object form must produce the same bytes, including the order of keys.
    EXPECT_EQ(server->state_text(), dump_reply_json(server->state()));
}

} // namespace
} // namespace brenvik::ui
