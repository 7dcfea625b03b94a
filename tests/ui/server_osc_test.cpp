// The OSC routes over a real socket: a real engine, OSC store on a temporary data folder, OSC
// sender and control API with receivers on 127.0.0.1.
#include "brenvik/engine/engine.h"
#include "brenvik/model/config_store.h"
#include "brenvik/osc/api.h"
#include "brenvik/ui/server.h"

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brenvik::ui {
namespace {

namespace fs = std::filesystem;
using test::exchange;
using test::RawReply;

// Binary mode keeps the bytes as written, which the checks for an unchanged file rely on.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class OscRoutes : public ::testing::Test {
protected:
    // osc_root: the OSC store's folder (the data folder unless a test breaks it).
    void build(std::optional<fs::path> osc_root = std::nullopt) {
        // Runs once from SetUp(), and a second time in the test that needs a broken store, after
        // TearDown() has cleared the first set.
        store = std::make_unique<ConfigStore>(data.path());
        Settings s;
        s.input.group_count = 2;
        // An empty audio factory: these tests need the engine's settings and OSC frame, not sound.
        engine = std::make_unique<Engine>(s, AudioFactory{}, DeviceLister{}, false, clock.clock());
        // Just the OSC store can be moved elsewhere; the config store stays in the data folder, so
        // a test can break one and not the other.
        osc_store = std::make_unique<osc::OscStore>(osc_root.value_or(data.path()));
        osc::EngineLink link;
        // The callback reads the engine through the fixture, so the output must be gone before the
        // engine is; TearDown() keeps that order.
        link.osc_frame = [this] { return engine->osc_frame(); };
        // Has to agree with the group_count given to the settings above.
        link.group_count = [] { return 2; };
        output = std::make_unique<osc::OscOutput>(link, osc_store->load());
        // The API starts from the configuration that the output has loaded, so both begin with the
        // same one. The last callback supplies a fixed count of 3, which returns as "dropped" in
        // the receiver's status.
        api = std::make_unique<osc::OscApi>(
            *osc_store, output->config(), *output,
            [](int port, const std::vector<std::string> &allow) {
                // Bound to the loopback address, with a handler that discards what arrives.
                return std::make_unique<osc::Receiver>("127.0.0.1", port, allow,
                                                       [](const midi::MidiEvent &) {});
            },
            [] { return 3LL; });
        UIServerOptions options;
        options.port = test::free_port();
        options.devices_provider = [] { return std::vector<DeviceInfo>{}; };
        options.osc = api.get();
        server = std::make_unique<UIServer>(
            *engine, SenderLink{}, *store, data.path() / "static", [] {}, options);
        // The server starts before the API because the API is given the web port, which it then
        // refuses as a receive port.
        server->start();
        api->start(server->port());
    }
    void SetUp() override { build(); }
    // The server stops first so that no request reaches the API while it is closing. The receiver
    // and the output are stopped before their owners are destroyed, and the engine comes after the
    // output that reads it. One test calls this early and builds again, and another has already
    // stopped the receiver, so stopping twice has to work.
    void TearDown() override {
        server->stop();
        server.reset();
        api->stop_receiver();
        api->stop_output(false);
        api.reset();
        output.reset();
        engine.reset();
    }

    // Used for both Host and Origin, so a request looks as if it came from the server's own page.
    std::string own_host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    RawReply get(const std::string &target) {
        return exchange(server->port(),
                        "GET " + target + " HTTP/1.0\r\nHost: " + own_host() + "\r\n\r\n");
    }
    RawReply post(const std::string &path, const std::string &body) {
        return exchange(server->port(), "POST " + path + " HTTP/1.1\r\nHost: " + own_host() +
                                            "\r\nContent-Type: application/json\r\nOrigin: "
                                            "http://" +
                                            own_host() + "\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Returns the new destination's id. The check is EXPECT because ASSERT needs a function
    // without a return value.
    std::string add() {
        auto r = post("/api/osc/destinations", R"({"action": "add"})");
        EXPECT_EQ(r.status, 200) << r.body;
        return parse_json(r.body)["id"].get<std::string>();
    }
    // "(none)" is not valid JSON, so a file that was never written cannot be confused with one
    // that was.
    std::string file_text() const {
        const fs::path p = data.path() / "osc.json";
        return fs::exists(p) ? read_text(p) : "(none)";
    }

    test::TempDir data;
    test::FakeClock clock;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<osc::OscStore> osc_store;
    std::unique_ptr<osc::OscOutput> output;
    std::unique_ptr<osc::OscApi> api;
    std::unique_ptr<UIServer> server;
};

// Builds a list of n equal routes as text. The route at bad_at lacks the leading slash:
// routes_json(3, 2) spoils the third one, which the reply names routes[2]. With -1 none is
// spoiled.
std::string routes_json(int n, int bad_at = -1) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ", ";
        s += i == bad_at ? R"({"key": "bpm", "address": "tempo"})"
                         : R"({"key": "bpm", "address": "/tempo"})";
    }
    return s + "]";
}

TEST_F(OscRoutes, RefusalsAnswerTheirStatusAndTextInKeyOrderAndChangeNothing) {
    // One destination has to exist, so that the update cases fail on their routes and not on the
    // id. It also means the file and the revision have real values to compare with.
    const std::string id = add();
    const std::string saved = file_text();
    const long long rev = api->rev();
    const std::string web_port = std::to_string(server->port());
    // Replies are compared as text and not as parsed JSON, so the order of keys is checked too.
    const std::string too_many =
        R"({"ok": false, "error": "上限です（送り先 16・足したアドレス 64）", "code": "too_many"})";
    struct Case {
        std::string name, path, body;
        int status;
        std::string reply;
    };
    // The 65 routes are well formed and exceed the limit of 64 by one, so they get 409 and not
    // 400. The spoiled address gets 400 and the exact place of the fault.
    const std::vector<Case> cases{
        {"bad route address", "/api/osc/destinations",
         R"({"action": "update", "id": ")" + id + R"(", "routes": )" + routes_json(3, 2) + "}", 400,
         R"({"ok": false, "error": "形が違います: routes[2].address", "code": "bad_request", )"
         R"("field": "routes[2].address"})"},
        {"receive port is the web port", "/api/osc/receive", R"({"port": )" + web_port + "}", 400,
         R"({"ok": false, "error": "形が違います: port", "code": "bad_request", "field": "port"})"},
        {"receive port 1023", "/api/osc/receive", R"({"port": 1023})", 400,
         R"({"ok": false, "error": "形が違います: port", "code": "bad_request", "field": "port"})"},
        {"65 routes", "/api/osc/destinations",
         R"({"action": "update", "id": ")" + id + R"(", "routes": )" + routes_json(65) + "}", 409,
         too_many},
        {"no id", "/api/osc/destinations", R"({"action": "update"})", 400,
         R"({"ok": false, "error": "形が違います: id", "code": "bad_request", "field": "id"})"},
        {"unknown id", "/api/osc/destinations", R"({"action": "delete", "id": "d00000000"})", 404,
         R"({"ok": false, "error": "その送り先はありません", "code": "no_destination"})"},
        {"unknown action", "/api/osc/destinations", R"({"action": "move"})", 400,
         R"({"ok": false, "error": "形が違います: action", "code": "bad_request", )"
         R"("field": "action"})"},
    };
    for (const auto &c : cases) {
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.reply) << c.name;
        // A refusal must neither touch the file nor raise the revision, by which a change would
        // show.
        EXPECT_EQ(file_text(), saved) << c.name;
        EXPECT_EQ(api->rev(), rev) << c.name;
    }
    // Starts at 1 because the test added a destination at the top; after the loop the list is full
    // and the next add is refused.
    for (int i = 1; i < static_cast<int>(osc::DEST_MAX); ++i)
        add();
    const auto r = post("/api/osc/destinations", R"({"action": "add"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, too_many);
}

TEST_F(OscRoutes, AcceptedEditsAnswerTheApisReplyAndTheStateCarriesTheBrief) {
    // An object with no fields is a valid edit that changes nothing: it answers 200 with the
    // current receiver, revision 0 and no saved file.
    auto r = post("/api/osc/receive", "{}");
    ASSERT_EQ(r.status, 200);
    Json reply = parse_json(r.body);
    // Parsing the body and writing it again gives the same text, so the route uses the shared JSON
    // format.
    EXPECT_EQ(r.body, dump_reply_json(reply));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["receive"], api->brief()["receive"]);
    EXPECT_EQ(reply["receive"]["status"]["dropped"], 3);
    EXPECT_EQ(reply["rev"], 0);
    EXPECT_EQ(file_text(), "(none)") << "an empty edit saves nothing";

    const std::string id = add();
    r = post("/api/osc/destinations", R"({"action": "update", "id": ")" + id +
                                          R"(", "host": "127.0.0.1", "routes": )" + routes_json(1) +
                                          "}");
    // The add raised the revision to 1 and this update to 2: one step for the whole edit, though
    // it sets both a host and routes.
    EXPECT_EQ(r.body, R"({"ok": true, "rev": 2})");
    EXPECT_EQ(parse_json(file_text())["destinations"][0]["host"], "127.0.0.1");

    const Json st = parse_json(get("/api/state").body);
    EXPECT_EQ(st["osc"], api->brief());
    // In the brief the destinations are keyed by id, while the saved file lists them in an array.
    EXPECT_TRUE(st["osc"]["destinations"].contains(id));
    EXPECT_EQ(server->state_text(), dump_reply_json(server->state()));

    const auto page = get("/api/osc");
    EXPECT_EQ(page.status, 200);
    // The page is the API's snapshot for the engine's current settings, passed on unchanged.
    EXPECT_EQ(parse_json(page.body), api->snapshot(engine->settings()));
}

TEST_F(OscRoutes, OtherOscPathsGetTheNotFoundPage) {
    // "/api/osc" exists for GET but not for POST, and a trailing slash does not lead to it either.
    for (const char *p : {"/api/osc/other", "/api/osc", "/api/osc/"}) {
        const auto r = post(p, "{}");
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8") << p;
    }
    // The reverse case: this path accepts POST but not GET.
    EXPECT_EQ(get("/api/osc/receive").status, 404);
}

TEST_F(OscRoutes, EditsAfterTheStopBeginAnswerClosing) {
    // Stopping the receiver marks the beginning of the shutdown. The web server is still running,
    // so an edit gets a proper 503 instead of a lost connection.
    api->stop_receiver();
    const auto r = post("/api/osc/destinations", R"({"action": "add"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"ok": false, "error": "終了の途中です", "code": "closing"})");
}

TEST_F(OscRoutes, AFailedSaveIsLoggedAndAnswersTheErrorsName) {
    // SetUp() has already built a working set, which has to be taken down before build() can run
    // with another folder.
    TearDown();
    test::write_file(data / "file", "");
    // The store's folder would lie beneath a regular file, so no directory can be made there and
    // the save fails with ENOTDIR.
    build(data / "file" / "sub");
    // Created after the rebuild and before the request, so it catches the log line of the failed
    // save.
    test::LogCapture logs;
    const auto r = post("/api/osc/destinations", R"({"action": "add"})");
    EXPECT_EQ(r.status, 500);
    // The reply gives the error's symbolic name and no path.
    EXPECT_EQ(r.body,
              R"({"ok": false, "error": "保存できません: ENOTDIR", "code": "save_failed"})");
    EXPECT_EQ(logs.count("osc.json の保存でエラー"), 1u);
    // The failed add leaves nothing behind in memory: the revision stays 0 and the list of
    // destinations empty.
    EXPECT_EQ(api->rev(), 0);
    EXPECT_TRUE(api->cfg().destinations.empty());
}

TEST(OscRoutesWithoutApi, StateHasTheEmptyBriefAndTheRoutesAreNotFound) {
    // Local objects instead of the fixture, because options.osc has to stay unset. The server is
    // declared last and so destroyed first, before the engine and the store it refers to.
    test::TempDir data;
    ConfigStore store(data.path());
    Engine engine{Settings{}};
    UIServerOptions options;
    options.port = test::free_port();
    options.devices_provider = [] { return std::vector<DeviceInfo>{}; };
    UIServer server(
        engine, SenderLink{}, store, data.path() / "static", [] {}, options);
    server.start();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The state keeps its "osc" key without an API, so a page can read it either way.
    EXPECT_EQ(server.state()["osc"], NO_OSC_BRIEF);
    const auto r =
        exchange(server.port(), "POST /api/osc/receive HTTP/1.1\r\nHost: " + host +
                                    "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
                                    "\r\nContent-Length: 2\r\n\r\n{}");
    // Without an API the routes do not exist at all. The MIDI routes differ here: without their
    // service they answer 409.
    EXPECT_EQ(r.status, 404);
    server.stop();
}

} // namespace
} // namespace brenvik::ui
