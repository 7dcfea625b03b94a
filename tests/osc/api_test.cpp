/*
 * Tests the OSC settings API with real files and loopback UDP sockets, while the engine, the clock
 * and the sender's network are fakes. A typical test makes a configuration, passes it to build,
 * calls start with the web port and then sends JSON requests. An accepted change has to show in
 * the API's configuration, the saved osc.json, the sender's configuration and the revision; a
 * refused one must leave them alone. Receivers come from a factory in the fixture, so the tests
 * can count them and tell by pointer whether one was kept.
 */
#include "brenvik/osc/api.h"

#include "output_support.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace brenvik::osc {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, which is why file_text checks for existence
// first.
std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UDP socket on 127.0.0.1 that holds a port.
class PortHolder {
public:
    explicit PortHolder(int port = 0) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No address reuse is set, so another socket can't bind the same port while this one is
        // open. The in_use test relies on that.
        _ok = ::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        // With port 0 the OS picks the number, so it has to be read back from the bound socket.
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    ~PortHolder() { ::close(_fd); }
    bool ok() const { return _ok; }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
    bool _ok = false;
};

// A port P picked by the OS such that P and P + 1 are both free now.
int free_port_pair() {
    for (int i = 0; i < 50; ++i) {
        PortHolder a;
        // Tried while a still holds P, so both ports are free at the same moment. Both holders
        // close on return, which lets the test bind the ports itself.
        PortHolder b(a.port() + 1);
        // For P = 65535 the next number, 65536, turns into 0 in the 16-bit cast and would bind
        // some other port, so b.ok() alone can't rule this case out.
        if (a.port() < 65535 && b.ok())
            return a.port();
    }
    throw std::runtime_error("no free port pair");
}

// Holds the store, the sender and the API with their injected callbacks. The callbacks read
// bind_host, factory_throws and dropped through this when they are called, so a test may change
// them after build.
class OscApiTest : public ::testing::Test {
protected:
    // The store's data folder is dir; cfg as loaded, then whatever the test changes.
    void build(OscConfig cfg) {
        // The sender gets an empty configuration here, not cfg. The real one reaches it through
        // the API at start.
        output = std::make_unique<OscOutput>(
            engine.link(), OscConfig{}, clock.clock(), [] { return std::string("00:00:00.000"); },
            net.factory());
        api = std::make_unique<OscApi>(
            *store, std::move(cfg), *output,
            [this](int port, const std::vector<std::string> &allow) -> std::unique_ptr<Receiver> {
                // Counted before the possible throw, so a failed attempt counts too.
                ++built;
                if (factory_throws)
                    throw std::runtime_error("factory failed");
                return std::make_unique<Receiver>(
                    bind_host, port, allow, [](const midi::MidiEvent &) {}, clock.clock());
            },
            [this] { return dropped; }, clock.clock(),
            [this] {
                ++lookups;
                return std::vector<std::string>{"192.168.1.5"};
            });
    }
    void TearDown() override {
        // The API was built on *output, so it goes first. Resetting an empty pointer does nothing,
        // so a test may call TearDown itself and build again.
        api.reset();
        output.reset();
    }
    fs::path file() const { return dir / "osc.json"; }
    // The text for a missing file lets a before-and-after comparison also notice a file that was
    // newly created.
    std::string file_text() const { return fs::exists(file()) ? read_text(file()) : "(none)"; }

    // Must be declared before store, whose initialiser uses its path.
    test::TempDir dir;
    test::FakeClock clock;
    fake::FakeEngine engine;
    fake::FakeNet net;
    std::unique_ptr<OscStore> store = std::make_unique<OscStore>(dir.path());
    std::unique_ptr<OscOutput> output;
    std::unique_ptr<OscApi> api;
    std::string bind_host = "127.0.0.1";
    bool factory_throws = false;
    int built = 0;
    int lookups = 0;
    long long dropped = 0;
};

TEST_F(OscApiTest, StartMovesTheDefaultReceivePortOffTheWebPortInMemoryOnly) {
    const int P = free_port_pair();
    OscConfig cfg = store->load(); // no file: the receive port is the default
    ASSERT_TRUE(store->receive_port_missing());
    // Set in memory after loading, so the store still regards the port as missing from the file.
    // That is the condition under which start may move it.
    cfg.receive.port = P;
    cfg.receive.enabled = true;
    build(cfg);
    api->start(P);
    const Json b = api->brief();
    EXPECT_EQ(b["receive"]["port"], P + 1);
    EXPECT_EQ(b["receive"]["status"]["status"], "listening");
    EXPECT_EQ(b["receive"]["status"]["port"], P + 1);
    EXPECT_EQ(api->receiver()->port(), P + 1);
    // Moving the port is no edit: the revision stays 0 and nothing is written yet.
    EXPECT_EQ(api->rev(), 0);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(output->config().receive.port, P + 1) << "the sender got the configuration";

    // The next accepted change of any kind saves the moved port.
    const Json reply = api->destinations({{"action", "add"}});
    EXPECT_EQ(reply["rev"], 1);
    EXPECT_EQ(parse_json(read_text(file()))["receive"]["port"], P + 1);
}

TEST_F(OscApiTest, StartKeepsTheReceivePortForAnotherWebPortOrOneReadFromTheFile) {
    const int P = free_port_pair();
    OscConfig cfg = store->load();
    cfg.receive.port = P;
    build(cfg);
    // The web port differs from P, so there is no clash and the default port stays.
    api->start(P + 7);
    EXPECT_EQ(api->brief()["receive"]["port"], P);
    EXPECT_EQ(api->receiver(), nullptr) << "receiving is off";
    TearDown();

    dir.write("osc.json", R"({"version": 1, "receive": {"enabled": false, "port": )" +
                              std::to_string(P) + "}}");
    cfg = store->load();
    ASSERT_FALSE(store->receive_port_missing());
    build(cfg);
    // Web port and receive port are now equal, yet the port stays, because the file names it.
    api->start(P);
    EXPECT_EQ(api->brief()["receive"]["port"], P);
}

TEST_F(OscApiTest, UpdateReceiveWithNothingNewSavesNothingAndLeavesAListeningReceiverAlone) {
    OscConfig cfg = store->load();
    // The fields are enabled, port and allow, in this order.
    cfg.receive = {true, free_port_pair(), {"127.0.0.1"}};
    build(cfg);
    api->start(8830);
    const Receiver *first = api->receiver();
    ASSERT_EQ(first->status(), "listening");
    // None of these changes a setting: an empty body, values equal to the current ones, an unknown
    // key, and even an array or a text, which are accepted as bodies without any known field.
    for (const Json &body : {Json::object(), Json{{"enabled", true}, {"port", cfg.receive.port}},
                             Json{{"allow", Json::array({"127.0.0.1"})}}, Json{{"other", 1}},
                             Json::array({1}), Json("text")}) {
        const Json reply = api->update_receive(body);
        EXPECT_EQ(reply["ok"], true) << body.dump();
        EXPECT_EQ(reply["rev"], 0) << body.dump();
        EXPECT_EQ(api->receiver(), first) << body.dump();
    }
    // The one receiver is that of start. The count backs up the pointer comparison, since a new
    // object could land at the old address.
    EXPECT_EQ(built, 1);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(OscApiTest, TheSameSettingsRetryAReceiverThatIsNotListening) {
    // Keeps the port taken during start, so the receiver's own bind fails.
    auto holder = std::make_unique<PortHolder>();
    OscConfig cfg = store->load();
    cfg.receive = {true, holder->port(), {}};
    build(cfg);
    api->start(8830);
    ASSERT_EQ(api->receiver()->status(), "in_use");
    ASSERT_FALSE(api->receiver()->error().empty());
    const Json in_use = api->brief()["receive"]["status"];
    EXPECT_EQ(in_use["status"], "in_use");
    EXPECT_EQ(in_use["error"], "") << "the text shows only with status error";

    // Frees the port. The request below changes no setting, so the receiver's failed state is the
    // only reason to build a second one; the revision stays 0 and no file appears.
    holder.reset();
    const Json reply = api->update_receive({{"enabled", true}});
    EXPECT_EQ(built, 2);
    EXPECT_EQ(reply["receive"]["status"]["status"], "listening");
    EXPECT_EQ(reply["rev"], 0);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(OscApiTest, ChangedReceiveSettingsAreSavedAndReplaceOrStopTheReceiver) {
    OscConfig cfg = store->load();
    cfg.receive = {true, free_port_pair(), {}};
    build(cfg);
    api->start(8830);
    // Set after start and still reported, because the count is fetched through the callback.
    dropped = 4;

    // Only allow is given, so enabled and port keep their values, and the new receiver has to
    // listen on the port the old one held.
    Json reply = api->update_receive({{"allow", Json::array({"127.0.0.2"})}});
    EXPECT_EQ(reply["rev"], 1);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(reply["receive"]["allow"], Json::array({"127.0.0.2"}));
    EXPECT_EQ(reply["receive"]["status"]["status"], "listening");
    EXPECT_EQ(reply["receive"]["status"]["dropped"], 4);
    EXPECT_EQ(parse_json(read_text(file()))["receive"]["allow"], Json::array({"127.0.0.2"}));
    EXPECT_EQ(output->config(), api->cfg());

    reply = api->update_receive({{"enabled", false}});
    EXPECT_EQ(reply["rev"], 2);
    EXPECT_EQ(api->receiver(), nullptr);
    // Without a receiver the status block keeps its full shape: the configured port, zero counters
    // and a null age. The dropped count stays 4, as it comes from the callback and not from a
    // receiver. Comparing the text also pins the order of the keys.
    EXPECT_EQ(reply.dump(),
              R"({"ok":true,"receive":{"enabled":false,"port":)" +
                  std::to_string(cfg.receive.port) +
                  R"(,"allow":["127.0.0.2"],"status":{"status":"off","port":)" +
                  std::to_string(cfg.receive.port) +
                  R"(,"last_source":"","last_age_s":null,"filtered":0,"invalid":0,"error":"",)"
                  R"("dropped":4}},"rev":2})");
    EXPECT_EQ(parse_json(read_text(file()))["receive"]["enabled"], false);
}

TEST_F(OscApiTest, AReceiverErrorShowsItsText) {
    // Not an address that can be bound, so the failure differs from a busy port and is reported as
    // error.
    bind_host = "no-such-host";
    OscConfig cfg = store->load();
    cfg.receive.enabled = true;
    build(cfg);
    api->start(8830);
    const Json s = api->brief()["receive"]["status"];
    EXPECT_EQ(s["status"], "error");
    EXPECT_NE(s["error"], "");
}

TEST_F(OscApiTest, DestinationsAddUpToTheLimitWithFreshIds) {
    build(store->load());
    api->start(8830);
    // A set drops duplicates, so a size of 16 at the end proves the ids distinct.
    std::set<std::string> ids;
    for (int i = 1; i <= 16; ++i) {
        const Json reply = api->destinations({{"action", "add"}, {"name", "ignored"}});
        EXPECT_EQ(reply["rev"], i);
        ids.insert(reply["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 16u);
    // A named copy, because last refers into its vector.
    const OscConfig cfg = api->cfg();
    const Destination &last = cfg.destinations.back();
    // regex_match has to fit the whole id: a d and exactly eight lower-case hex digits.
    EXPECT_TRUE(std::regex_match(last.id, std::regex("d[0-9a-f]{8}")));
    EXPECT_FALSE(last.enabled);
    EXPECT_EQ(last.host, "");
    EXPECT_EQ(last.name, "") << "add reads nothing but the action";
    EXPECT_EQ(parse_json(read_text(file()))["destinations"].size(), 16u);

    const std::string before = file_text();
    // The limit is 16, so the next add throws, and the revision and the file must stay as the 16th
    // add left them.
    try {
        api->destinations({{"action", "add"}});
        FAIL() << "a 17th destination";
    } catch (const TooMany &e) {
        EXPECT_STREQ(e.what(), "destinations");
    }
    EXPECT_EQ(api->rev(), 16);
    EXPECT_EQ(file_text(), before);
}

TEST_F(OscApiTest, DestinationUpdatesAndDeletes) {
    build(store->load());
    api->start(8830);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(api->destinations({{"action", "add"}})["id"].get<std::string>());

    // Unchanged: nothing saved, the same revision.
    const std::string saved = file_text();
    // A new destination already has port 7000, so naming it again is as little a change as naming
    // no field. The revision stays at 3, from the three adds.
    for (const Json &body : {Json{{"action", "update"}, {"id", ids[1]}},
                             Json{{"action", "update"}, {"id", ids[1]}, {"port", 7000}}}) {
        EXPECT_EQ(api->destinations(body).dump(), R"({"ok":true,"rev":3})") << body.dump();
        EXPECT_EQ(file_text(), saved);
    }

    Json reply = api->destinations({{"action", "update"}, {"id", ids[1]}, {"host", "127.0.0.1"}});
    EXPECT_EQ(reply.dump(), R"({"ok":true,"rev":4})");
    EXPECT_EQ(api->cfg().destinations[1].host, "127.0.0.1");
    EXPECT_EQ(output->config(), api->cfg());

    reply = api->destinations({{"action", "delete"}, {"id", ids[0]}});
    EXPECT_EQ(reply.dump(), R"({"ok":true,"rev":5})");
    const OscConfig cfg = api->cfg();
    ASSERT_EQ(cfg.destinations.size(), 2u);
    // Deleting the first entry moves the others up and keeps their order.
    EXPECT_EQ(cfg.destinations[0].id, ids[1]);
    EXPECT_EQ(cfg.destinations[1].id, ids[2]);
    // A second store reads the file afresh, so the saved file alone has to give back the same
    // configuration.
    EXPECT_EQ(OscStore(dir.path()).load(), cfg);
}

TEST_F(OscApiTest, RefusedRequestsChangeNothing) {
    OscConfig cfg = store->load();
    cfg.receive = {true, free_port_pair(), {}};
    build(cfg);
    api->start(8830);
    const std::string id = api->destinations({{"action", "add"}})["id"].get<std::string>();
    const Receiver *receiver = api->receiver();
    const OscConfig before = api->cfg();
    const std::string saved = file_text();

    // Runs a call that must throw and compares the error with what: the field of a BadValue, the
    // id of an unknown destination, or the text of TooMany. Then it compares the state with the
    // copies taken above: configuration, sender, file text and receiver pointer, with the revision
    // still 1 from the single add. Another exception type escapes and fails the test.
    const auto refused = [&](const std::function<void()> &call, const std::string &what) {
        try {
            call();
            ADD_FAILURE() << what << ": accepted";
        } catch (const BadValue &e) {
            EXPECT_EQ(e.field(), what);
        } catch (const OscNoDestination &e) {
            EXPECT_EQ("no destination " + e.id(), what);
        } catch (const TooMany &e) {
            EXPECT_EQ(std::string(e.what()), what);
        }
        EXPECT_EQ(api->cfg(), before) << what;
        EXPECT_EQ(output->config(), before) << what;
        EXPECT_EQ(api->rev(), 1) << what;
        EXPECT_EQ(file_text(), saved) << what;
        EXPECT_EQ(api->receiver(), receiver) << what;
    };
    // body is captured by value, because the returned function outlives the parameter.
    const auto dest = [&](Json body) { return [this, body] { api->destinations(body); }; };
    const auto recv = [&](Json body) { return [this, body] { api->update_receive(body); }; };
    refused(recv({{"port", 8830}}), "port"); // the web port
    refused(recv({{"port", 80}}), "port");
    refused(recv({{"allow", Json::array({"x"})}}), "allow");
    // Types are strict: the number 1 doesn't count as true.
    refused(recv({{"enabled", 1}}), "enabled");
    // A missing, empty or non-text id is a bad field; a well-formed id that matches nothing has
    // its own exception.
    refused(dest({{"action", "update"}}), "id");
    refused(dest({{"action", "delete"}, {"id", ""}}), "id");
    refused(dest({{"action", "update"}, {"id", 5}}), "id");
    refused(dest({{"action", "delete"}, {"id", "d00000000"}}), "no destination d00000000");
    refused(dest({{"id", id}}), "action");
    refused(dest({{"action", "rename"}, {"id", id}}), "action");
    refused(dest({{"action", 1}}), "action");
    // A body that is no object counts as having no action.
    refused(dest(Json::array({"add"})), "action");
    refused(dest({{"action", "update"}, {"id", id}, {"port", 0}}), "port");
    // A new destination has an empty host, so it can't be switched on before it gets one.
    refused(dest({{"action", "update"}, {"id", id}, {"enabled", true}}), "host");
    // One bad field refuses the whole body, so the routes sent with it must not be applied either.
    refused(dest({{"action", "update"}, {"id", id}, {"routes", Json::array()}, {"prefix", "x"}}),
            "prefix");
}

TEST_F(OscApiTest, AfterEitherStopEditsAreRefusedAndReadsStillAnswer) {
    for (const bool output_first : {false, true}) {
        SCOPED_TRACE(output_first);
        build(store->load());
        api->start(8830);
        const std::string id = api->destinations({{"action", "add"}})["id"].get<std::string>();
        if (output_first)
            api->stop_output(false);
        else
            api->stop_receiver();
        // While running, the first body would be accepted, the second refused as a bad action and
        // the third would delete. Here the three must give the same OscClosed, so closing is
        // checked before the body is.
        for (const auto &call : std::vector<std::function<void()>>{
                 [&] { api->update_receive(Json::object()); },
                 [&] {
                     api->destinations({{"action", "bogus"}});
                 },
                 [&] {
                     api->destinations({{"action", "delete"}, {"id", id}});
                 }}) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const OscClosed &e) {
                EXPECT_STREQ(e.what(), "OSC is stopping");
            }
        }
        EXPECT_EQ(api->brief()["rev"], 1);
        EXPECT_EQ(api->snapshot(Settings{})["destinations"].size(), 1u);
        // Repeats stops on purpose: one of the two was already called above, and stop_output comes
        // twice in a row.
        api->stop_receiver();
        api->stop_output(true);
        api->stop_output(true);
        EXPECT_EQ(api->rev(), 1);
        TearDown();
        // The second round expects one destination and revision 1 again, so it must not load the
        // file saved by the first.
        fs::remove(file());
    }
}

TEST_F(OscApiTest, AFailedSaveLeavesEverythingAsItWas) {
    // A regular file where a parent folder is needed makes the save fail even for root, whom
    // missing write permission wouldn't stop.
    dir.write("blocker", "a regular file");
    store = std::make_unique<OscStore>(dir / "blocker" / "data");
    build(OscConfig{});
    api->start(8830);
    const OscConfig before = api->cfg();
    EXPECT_THROW(api->destinations({{"action", "add"}}), fs::filesystem_error);
    EXPECT_THROW(api->update_receive({{"allow", Json::array({"127.0.0.1"})}}),
                 fs::filesystem_error);
    // Saving has to come before the change takes effect, otherwise the API or the sender would now
    // hold settings that the file lacks.
    EXPECT_EQ(api->cfg(), before);
    EXPECT_EQ(output->config(), before);
    EXPECT_EQ(api->rev(), 0);
    EXPECT_EQ(api->snapshot(Settings{})["rev"], 0);
}

TEST_F(OscApiTest, AFactoryFailingAfterASaveLeavesTheSavedChangeInForce) {
    build(store->load());
    api->start(8830);
    // Receiving is off by default, so start built no receiver and the update is the first to reach
    // the factory.
    factory_throws = true;
    EXPECT_THROW(api->update_receive({{"enabled", true}}), std::runtime_error);
    // Nothing is rolled back: memory, sender, file and revision keep the change, and only the
    // status shows that no receiver is running.
    EXPECT_TRUE(api->cfg().receive.enabled);
    EXPECT_EQ(output->config(), api->cfg());
    EXPECT_EQ(api->rev(), 1);
    EXPECT_EQ(parse_json(read_text(file()))["receive"]["enabled"], true);
    EXPECT_EQ(api->brief()["receive"]["status"]["status"], "off");
}

TEST_F(OscApiTest, SnapshotGivesEachUnpublishedDestinationItsOwnEmptyStatus) {
    OscConfig cfg;
    cfg.destinations = {fake::destination("d00000001"),
                        fake::destination("d00000002", "", 7000, false)};
    build(cfg); // the sender holds an empty configuration until start
    Json body = api->snapshot(Settings{});
    EXPECT_EQ(EMPTY_STATUS.dump(), R"({"status":"off","ticks_per_s":0.0,"messages_per_s":0,)"
                                   R"("error_code":"","error_args":{}})");
    ASSERT_EQ(body["destinations"].size(), 2u);
    for (const Json &d : body["destinations"])
        EXPECT_EQ(d["status"], EMPTY_STATUS);
    // Writes into a nested object of the first block; if the blocks shared it with each other or
    // with EMPTY_STATUS, the change would show up there.
    body["destinations"][0]["status"]["error_args"]["x"] = 1;
    EXPECT_TRUE(body["destinations"][1]["status"]["error_args"].empty());
    EXPECT_TRUE(EMPTY_STATUS["error_args"].empty());

    std::vector<std::string> keys;
    for (const auto &[k, v] : body.items())
        keys.push_back(k);
    // The vector keeps the order of iteration, so this pins the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "receive", "destinations", "local_ips",
                                              "values", "limits", "rev"}));
    EXPECT_EQ(body["version"], 1);
    EXPECT_EQ(body["limits"].dump(), R"({"destinations":16,"routes":64})");
    EXPECT_EQ(body["local_ips"], Json::array({"192.168.1.5"}));
    EXPECT_EQ(body["destinations"][0]["id"], "d00000001");
    EXPECT_EQ(body["destinations"][0]["host"], "127.0.0.1");
    EXPECT_FALSE(body["values"].empty());

    api->start(8830);
    body = api->snapshot(Settings{});
    const Json published = output->brief();
    EXPECT_EQ(body["destinations"][1]["status"], published["d00000002"])
        << "the sender's blocks once it has the configuration";
}

TEST_F(OscApiTest, TheAddressListIsLookedUpAtMostEveryFiveSeconds) {
    build(OscConfig{});
    // Each step sets the clock and gives the total of lookups so far. The list fetched at 1000.0
    // still serves at 1004.9, but at 1005.0 five full seconds have passed. Going back to 1004.0
    // fetches at once and counts from there: 1008.9 is 4.9 s later, 1009.0 is 5.
    const struct {
        double at;
        int lookups;
    } steps[] = {{1000.0, 1}, {1001.0, 1}, {1004.9, 1}, {1005.0, 2},
                 {1004.0, 3}, {1008.9, 3}, {1009.0, 4}}; // 1004.0: the clock went back
    for (const auto &s : steps) {
        clock.set(s.at);
        EXPECT_EQ(api->snapshot(Settings{})["local_ips"], Json::array({"192.168.1.5"}));
        EXPECT_EQ(lookups, s.lookups) << "at " << s.at;
    }
}

} // namespace
} // namespace brenvik::osc
