// The real program's OSC side: a destination added and enabled from the API, receiving from a
// peer, a refused edit, and the offline messages at SIGTERM. Peers on 127.0.0.1 only.
#include "program.h"
#include "support/osc_peer.h"

#include "support/udp.h"
#include <arpa/inet.h>
#include <csignal>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brenvik::test::eventually;
using brenvik::test::http;
using brenvik::test::OscMessage;
using brenvik::test::OscPeer;
using brenvik::test::POLL_S;
using brenvik::test::Program;
using brenvik::test::read_file;
using brenvik::test::TempDir;
using brenvik::test::todays_log;

#ifdef QUORVEL_EXE

// Starts the program in a fresh folder and follows its OSC side through the HTTP API: a
// destination is added and pointed at a local peer, which has to receive two kinds of message,
// then receiving is turned on and probed. The saved osc.json is compared along the way, also after
// an edit that must be refused. The peer stays open to the end, because the last check is what it
// hears after SIGTERM.
TEST(ProgramOsc, SendsToADestinationReceivesFromAPeerAndSaysOfflineAtStop) {
    TempDir tmp;
    const fs::path data = tmp / "Quorvel";
    Program program(tmp.path(), "/nonexistent/browser", tmp / "stderr.txt", tmp / "stdout.txt");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "port.txt"); }, 20.0, POLL_S))
        << todays_log(data);
    const int port = std::stoi(read_file(data / "port.txt"));

    OscPeer peer;
    auto [code, body] = http(port, "POST", "/api/osc/destinations", R"({"action": "add"})");
    ASSERT_EQ(code, 200) << body;
    // The program chooses the id in its reply to "add"; the later updates have to name it.
    const std::string id = nlohmann::json::parse(body)["id"];
    std::tie(code, body) =
        http(port, "POST", "/api/osc/destinations",
             R"({"action": "update", "id": ")" + id + R"(", "host": "127.0.0.1", "port": )" +
                 std::to_string(peer.port()) + R"(, "enabled": true})");
    ASSERT_EQ(code, 200) << body;

    // A set, since the same message may come many times: two entries mean that both kinds were
    // seen, in whatever order.
    std::set<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
            if (auto m = peer.read(0.5)) {
                if (m->address == "/quorvel/running" && m->tags == "i")
                    seen.insert("running");
                if (m->address == "/quorvel/g1/m" && m->tags == "f")
                    seen.insert("g1/m");
            }
            return seen.size() == 2;
        },
        10.0))
        << "the peer decodes the running flag and the momentary level";
    const auto saved = nlohmann::json::parse(read_file(data / "osc.json"));
    ASSERT_EQ(saved["destinations"].size(), 1u);
    EXPECT_EQ(saved["destinations"][0]["id"], id);
    EXPECT_EQ(saved["destinations"][0]["host"], "127.0.0.1");
    EXPECT_EQ(saved["destinations"][0]["port"], peer.port());
    EXPECT_EQ(saved["destinations"][0]["enabled"], true);

    const int rx = brenvik::test::free_udp_port();
    std::tie(code, body) =
        http(port, "POST", "/api/osc/receive",
             R"({"enabled": true, "port": )" + std::to_string(rx) + R"(, "allow": ["127.0.0.1"]})");
    ASSERT_EQ(code, 200) << body;
    EXPECT_EQ(nlohmann::json::parse(body)["receive"]["status"]["status"], "listening") << body;
    // Sent only after the status says "listening"; a datagram to a port not yet open would be
    // lost.
    brenvik::test::send_osc_probe(rx);
    EXPECT_TRUE(eventually(
        [&] {
            auto [c, b] = http(port, "GET", "/api/state");
            return c == 200 && nlohmann::json::parse(
                                   b)["osc"]["receive"]["status"]["last_source"] == "127.0.0.1";
        },
        10.0, POLL_S));

    // Kept as text, so the comparison after the refused edit catches any rewrite that changes the
    // file, not just a changed port.
    const std::string before = read_file(data / "osc.json");
    std::tie(code, body) = http(port, "POST", "/api/osc/destinations",
                                R"({"action": "update", "id": ")" + id + R"(", "port": 0})");
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(nlohmann::json::parse(body)["field"], "port");
    EXPECT_EQ(read_file(data / "osc.json"), before) << "a refused edit leaves the file as it was";

    program.signal(SIGTERM);
    bool offline = false;
    EXPECT_TRUE(eventually(
        [&] {
            if (auto m = peer.read(0.5))
                offline = offline ||
                          (m->address == "/quorvel/status" && std::get_if<std::string>(&m->value) &&
                           std::get<std::string>(m->value) == "offline");
            return offline;
        },
        10.0))
        << "the offline messages arrive";
    // Reading the exit code comes after the messages, so this also shows that sending them does
    // not keep the program from ending.
    EXPECT_EQ(program.wait_exit(10.0), 0) << todays_log(data);
}

#endif
