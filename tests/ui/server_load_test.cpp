// Clients that stop reading, and many open streams, against a server with small limits and short
// deadlines, over real sockets.
#include "brenvik/ui/server.h"

#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brenvik::ui {
namespace {

using test::eventually;
using test::exchange;
using test::RawClient;

// The receive buffer of a client that never reads: the kernel makes it about 2 KB.
constexpr int SMALL_BUFFER = 1024;
// Used for both the reply timeout and the stream stall limit, so one value bounds how long either
// kind of stuck client may keep its slot.
constexpr double DEADLINE_S = 1.5;

// Wraps the filler in 12 characters of JSON, so the result is slightly longer than asked: 2 MiB of
// filler gives 2097164 bytes.
std::string big_text(std::size_t bytes) {
    return "{\"text\": \"" + std::string(bytes, 'x') + "\"}";
}

struct Stuck {
    std::string name;
    std::string path;
    std::size_t clients; // past the cap of 4, newcomers push the stalled replies out
    friend void PrintTo(const Stuck &s, std::ostream *os) { *os << s.name; }
};

class StuckClients : public ::testing::TestWithParam<Stuck> {
protected:
    void SetUp() override {
        ServerHooks hooks;
        hooks.state = [] { return Json::object({{"n", 1}}); };
        // Events far larger than the sockets' buffers: a stream that is not read stalls at once.
        hooks.state_text = [] { return big_text(256 * 1024); };
        hooks.get = [](Handler &h, const std::string &p) {
            // Static, so the 2 MiB body is built once and then reused by each later request.
            static const std::string big = big_text(2 * 1024 * 1024);
            if (p == "/api/state")
                h._json(200, Json::object({{"n", 1}}));
            else if (p == "/api/big")
                h._json_text(200, big);
            else
                return false;
            return true;
        };
        ConnectionLimits limits;
        limits.max_connections = 4;
        limits.max_streams = 2;
        limits.reply_timeout_s = DEADLINE_S;
        limits.stream_stall_s = DEADLINE_S;
        server = std::make_unique<UIServer>(hooks, dir.path(), test::free_port(), limits);
        server->start();
    }
    // Runs even when an ASSERT ends the test body early, so the server is stopped on that path
    // too.
    void TearDown() override { server->stop(); }
    std::string request(const std::string &path) const {
        return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\n\r\n";
    }

    // Declared before the server, so it is destroyed after it: the directory outlives the server
    // that was given its path.
    test::TempDir dir;
    std::unique_ptr<UIServer> server;
};

TEST_P(StuckClients, NeverHoldTheApiAndLeaveTheirSlotsWithinTheDeadline) {
    const std::string path = GetParam().path;
    const bool stream = path == "/events";
    // Keeps the client sockets open until the test ends, so a connection that goes away below was
    // dropped by the server, not by its client.
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (std::size_t i = 0; i < GetParam().clients; ++i) {
        stuck.push_back(std::make_unique<RawClient>(server->port(), SMALL_BUFFER));
        stuck.back()->send(request(path));
    }
    // Waits until the limits are really reached before probing. Streams settle at the cap of 2;
    // replies at the smaller of clients and 4, so 6 clients give 4 and 3 give 3.
    ASSERT_TRUE(eventually([&] {
        return stream ? server->open_streams() == 2
                      : server->stalled_replies() == std::min<std::size_t>(stuck.size(), 4);
    }));
    for (int i = 0; i < 5; ++i) {
        const auto r = exchange(server->port(), request("/api/state"));
        EXPECT_EQ(r.status, 200) << r.raw;
    }
    EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
    for (auto &c : stuck)
        EXPECT_TRUE(c->closed_by_server());

    // Connects only after the count has fallen to zero, to show that a freed slot serves the same
    // path again, this time to a client that reads. For a stream only the head is read, since
    // events keep coming.
    RawClient fresh(server->port());
    fresh.send(request(path));
    if (stream) {
        EXPECT_EQ(test::parse_reply(fresh.read_until("\r\n\r\n")).status, 200);
    } else {
        const auto r = fresh.read_reply_head_and_body();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), big_text(2 * 1024 * 1024).size());
    }
}

// Six clients exceed both caps; three large replies leave one of the four slots free, so the state
// requests fit without pushing any reply out.
INSTANTIATE_TEST_SUITE_P(Cases, StuckClients,
                         ::testing::Values(Stuck{"EventStreams", "/events", 6},
                                           Stuck{"LargeRepliesPastTheCap", "/api/big", 6},
                                           Stuck{"LargeRepliesWithinTheCap", "/api/big", 3}),
                         [](const auto &info) { return info.param.name; });

// Linux lists one entry per thread of the process here, so the count includes the test's own
// threads.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(ServerThreads, OpenStreamsTakeNoThreadOfTheirOwn) {
    test::TempDir dir;
    ServerHooks hooks;
    hooks.state = [] { return Json::object({{"n", 1}}); };
    UIServer server(hooks, dir.path(), test::free_port());
    server.start();
    // Taken after start, so threads the server already runs belong to the baseline.
    const std::size_t before = thread_count();
    const std::string request =
        "GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> pages;
    for (int i = 0; i < 40; ++i) {
        pages.push_back(std::make_unique<RawClient>(server.port()));
        pages.back()->send(request);
    }
    // Each page must have received events before the counts below mean anything.
    for (auto &p : pages)
        p->read_until_count("}\n\n", 2);
    EXPECT_EQ(server.open_streams(), 40u);
    // One thread per stream would add 40, far beyond the margin of 3; retrying gives short-lived
    // threads time to exit.
    EXPECT_TRUE(eventually([&] { return thread_count() <= before + 3; }))
        << thread_count() - before << " threads more";
    for (auto &p : pages)
        p->read_until_count("}\n\n", 4); // still flowing
    // The pages are still connected here, so the zero below comes from stop itself.
    server.stop();
    EXPECT_EQ(server.open_connections(), 0u);
}

} // namespace
} // namespace brenvik::ui
