/*
 * Drives the HTTP layer over loopback sockets with hand-written request bytes and checks the bytes
 * that come back. The main fixture runs the accept loop on its own thread and routes four methods
 * to one function, which records the request head and then calls the handler the test has set, or
 * says hello. Test and server threads thus share the recorded head, the handler and the connection
 * registry. A handler has to be set before the request that needs it, the limits before the server
 * is built. Derived fixtures shorten the time limits or lower the connection cap.
 */
#include "brenvik/base/thread.h"
#include "brenvik/ui/http.h"

#include "support/log_capture.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace brenvik::ui {
namespace {

using test::exchange;
using test::RawClient;

using test::eventually;

// Google Test runs the constructor before SetUp, so a derived fixture can change limits in its
// constructor and the server built here picks them up.
class HttpLayer : public ::testing::Test {
protected:
    void SetUp() override {
        HttpRoutes routes;
        auto echo = [this](HttpExchange &ex) {
            {
                // The lock covers just the copy. Holding it while the handler runs would make
                // last() wait for a handler that blocks on purpose.
                std::lock_guard lock(mutex);
                seen = ex.request();
            }
            // The handler is looked up on every request, so a test may set it after SetUp has
            // started the server.
            if (handler)
                return handler(ex);
            ex.reply(200, "text/plain", "hello");
        };
        routes.get = echo;
        routes.head = echo;
        routes.post = echo;
        routes.put = echo;
        connections = std::make_shared<Connections>();
        // Port 0 lets the kernel pick a free port, and port() then reports the real one.
        server = std::make_unique<HttpServer>("127.0.0.1", 0, routes, connections, limits);
        serving = std::thread([this] { server->serve_forever(0.5); });
    }
    void TearDown() override {
        // shutdown has to come before join, because serve_forever returns only once it is told to.
        // The listening socket is closed next, so that close_all faces no newcomers, and it must
        // report success within its 5 seconds.
        server->shutdown();
        serving.join();
        server->server_close();
        EXPECT_TRUE(connections->close_all(5.0));
    }
    int port() const { return server->port(); }
    RequestHead last() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::mutex mutex;
    // The head of the newest request that reached a route, written by server threads and guarded
    // by mutex. A request refused while its head is parsed leaves it unchanged.
    RequestHead seen;
    std::function<void(HttpExchange &)> handler;
    ConnectionLimits limits;
    std::shared_ptr<Connections> connections;
    std::unique_ptr<HttpServer> server;
    std::thread serving;
};

TEST_F(HttpLayer, ReplyIsHttp10WithDateServerLengthAndClose) {
    auto r = exchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.headers.at(0).first, "Date");
    EXPECT_TRUE(r.header("Date")->ends_with(" GMT"));
    EXPECT_EQ(r.header("Server"), std::string(SERVER_NAME));
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Content-Length"), "5");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "hello");
}

// Two spellings of Content-Type arrive and the first line's value is kept. The folded header,
// "one" and then an indented "two", is joined with a single space into "one two".
TEST_F(HttpLayer, KeepsTargetRawAndMatchesHeaderNamesWithoutCaseFirstWins) {
    exchange(port(), "GET /static/a%20b/../c?x=1&y HTTP/1.0\r\n"
                     "content-TYPE: first\r\nContent-Type: second\r\n"
                     "X-Folded: one\r\n  two\r\n\r\n");
    RequestHead h = last();
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.target, "/static/a%20b/../c?x=1&y");
    EXPECT_EQ(h.version, "HTTP/1.0");
    EXPECT_EQ(h.headers.get("Content-Type"), "first");
    EXPECT_EQ(h.headers.get("x-folded"), "one two");
    EXPECT_FALSE(h.headers.get("Origin").has_value());
}

TEST_F(HttpLayer, AcceptsBareLineFeeds) {
    auto r = exchange(port(), "GET /x HTTP/1.0\nHost: a\n\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(last().headers.get("host"), "a");
}

// One malformed request and the status it must get. PrintTo makes Google Test print the name
// instead of the raw request, which can be very long.
struct BadHead {
    std::string name;
    std::string request;
    int status;
    friend void PrintTo(const BadHead &b, std::ostream *os) { *os << b.name; }
};

class HttpBadHead : public HttpLayer, public ::testing::WithParamInterface<BadHead> {};

TEST_P(HttpBadHead, IsRefusedWithAnErrorPageAndClosed) {
    auto r = exchange(port(), GetParam().request);
    EXPECT_EQ(r.status, GetParam().status) << r.status_line;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_NE(r.body.find("Error code: " + std::to_string(GetParam().status)), std::string::npos);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Builds a complete request with exactly n header lines: for n = 2 they are X-H0 and X-H1. No Host
// line is added, so n can be compared directly with the limit.
std::string many_headers(int n) {
    std::string s = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < n; ++i)
        s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBadHead,
    ::testing::Values(
        BadHead{"TwoWords", "GET /\r\n\r\n", 400},
        BadHead{"FourWords", "GET / HTTP/1.0 x\r\n\r\n", 400},
        BadHead{"NoHttpVersion", "GET / FTP/1.0\r\n\r\n", 400},
        BadHead{"VersionTwo", "GET / HTTP/2.0\r\n\r\n", 505},
        BadHead{"HeaderWithoutColon", "GET / HTTP/1.0\r\nNoColon\r\n\r\n", 400},
        BadHead{"FoldedFirstHeader", "GET / HTTP/1.0\r\n folded\r\n\r\n", 400},
        BadHead{"SpaceBeforeColon", "GET / HTTP/1.0\r\nHost : a\r\n\r\n", 400},
        BadHead{"TooManyHeaders", many_headers(MAX_HEADER_LINES + 1), 431},
        BadHead{"HeaderBytesOverLimit",
                "GET / HTTP/1.0\r\nX-Big: " + std::string(MAX_HEADER_BYTES, 'a') + "\r\n\r\n", 431},
        BadHead{"RequestLineOverLimit",
                "GET /" + std::string(MAX_HEADER_BYTES, 'a') + " HTTP/1.0\r\n\r\n", 414},
        BadHead{"OtherMethod", "OPTIONS / HTTP/1.0\r\n\r\n", 501},
        BadHead{"DeleteMethod", "DELETE / HTTP/1.0\r\n\r\n", 501},
        BadHead{"LowerCaseMethod", "get / HTTP/1.0\r\n\r\n", 501}),
    [](const auto &info) { return info.param.name; });

// The accepted side of the limit that the TooManyHeaders case crosses by one line.
TEST_F(HttpLayer, HundredHeaderLinesAreStillRead) {
    auto r = exchange(port(), many_headers(MAX_HEADER_LINES));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(last().headers.all().size(), static_cast<std::size_t>(MAX_HEADER_LINES));
}

TEST_F(HttpLayer, ErrorReplyToHeadHasNoBody) {
    handler = [](HttpExchange &ex) { ex.send_error(404); };
    auto r = exchange(port(), "HEAD /nothing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(r.body, "");
    // A HEAD reply has no body, but its length must not claim that the page itself is empty.
    EXPECT_NE(r.header("Content-Length"), "0");
    auto g = exchange(port(), "GET /nothing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(g.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_NE(g.body.find("Not Found"), std::string::npos);
}

// Three ways of never completing a request: a blank first line, a close before any byte, and a
// close before the blank line that ends the head. In each case the client reads nothing at all.
TEST_F(HttpLayer, EmptyOrMissingRequestLineIsClosedWithoutReply) {
    EXPECT_EQ(exchange(port(), "\r\n").raw, "");
    EXPECT_EQ(exchange(port(), "", true).raw, "");
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\nHost: a\r\n", true).raw, "");
}

// The first send carries the head plus four body bytes, so read_exact has to join bytes that came
// along with the head to those that come later: "0123" and "456789" make the ten it asked for. The
// surplus "tail" must not show up.
TEST_F(HttpLayer, BodyIsReadRightAfterTheHead) {
    std::promise<std::string> got;
    handler = [&got](HttpExchange &ex) {
        got.set_value(ex.read_exact(10));
        ex.reply(200, "text/plain", "");
    };
    RawClient c(port());
    c.send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123");
    c.send("456789tail");
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "0123456789");
}

// The client half-closes after three of the hundred bytes, and read_exact returns those three
// instead of waiting on or throwing.
TEST_F(HttpLayer, ReadExactStopsAtClientClose) {
    std::promise<std::string> got;
    handler = [&got](HttpExchange &ex) { got.set_value(ex.read_exact(100)); };
    RawClient c(port());
    c.send("POST /x HTTP/1.0\r\n\r\nabc");
    c.shut_write();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "abc");
}

TEST_F(HttpLayer, ClientThatGoesAwayEndsItsRequestQuietly) {
    test::LogCapture logs;
    std::promise<bool> ended;
    handler = [&ended](HttpExchange &ex) {
        ex.send_response(200);
        ex.end_headers();
        std::string chunk(4096, 'x');
        try {
            for (;;)
                ex.write(chunk);
        } catch (const std::system_error &) {
            ended.set_value(true);
            // Rethrown so that the exception reaches the server, whose quiet handling of a lost
            // client is what the test checks.
            throw;
        }
    };
    {
        RawClient c(port());
        c.send("GET /stream HTTP/1.0\r\n\r\n");
        // Waits until the reply has begun. Leaving the block then closes the client while the
        // handler is still writing.
        c.read_some();
    }
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The log is checked after the connection has gone, since an entry could still be written
    // while its thread is ending.
    EXPECT_TRUE(eventually([this] { return connections->count() == 0; }));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(HttpLayer, CloseAllCutsIdleConnections) {
    // No body byte ever comes, so this handler sits in a blocking read until close_all cuts the
    // connection.
    handler = [](HttpExchange &ex) { ex.read_exact(10); };
    RawClient c(port());
    c.send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(eventually([this] { return connections->count() == 1; }));
    EXPECT_TRUE(connections->close_all(5.0));
    EXPECT_EQ(connections->count(), 0u);
}

// Short limits, so that the tests need not wait the real ones out.
class HttpLimits : public HttpLayer {
protected:
    HttpLimits() {
        limits.head_timeout_s = 0.3;
        limits.body_timeout_s = 0.5;
    }
};

void expect_timeout_reply(RawClient &c) {
    const auto r = test::parse_reply(c.read_all());
    EXPECT_EQ(r.status_line, "HTTP/1.0 408 Request Timeout");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// One client sends nothing and the other stops in the middle of the request line. Both are
// answered when the 0.3 s head limit runs out.
TEST_F(HttpLimits, HeadThatTricklesOrNeverComesGets408) {
    RawClient silent(port());
    RawClient trickle(port());
    trickle.send("GET / HT");
    expect_timeout_reply(silent);
    expect_timeout_reply(trickle);
    EXPECT_TRUE(eventually([this] { return connections->count() == 0; }));
}

TEST_F(HttpLimits, BodyMustArriveWholeInTimeNotJustKeepMoving) {
    std::atomic<int> bodies{0};
    handler = [&](HttpExchange &ex) {
        const std::string body = ex.read_exact(20);
        ++bodies;
        ex.reply(200, "text/plain", body);
    };
    RawClient stalled(port());
    stalled.send("POST /x HTTP/1.0\r\nContent-Length: 20\r\n\r\n0123456789");
    // One byte at a time, each well within the deadline: only the whole body counts.
    RawClient trickler(port());
    trickler.send("POST /x HTTP/1.0\r\nContent-Length: 20\r\n\r\n0");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pollfd p{trickler.fd(), POLLIN, 0};
    // Sends a byte whenever 50 ms pass without a reply. The 19 bytes still needed would take about
    // 0.95 s, well past the 0.5 s body limit, so the body cannot complete in time. The loop ends
    // as soon as the reply is readable.
    while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 50) == 0)
        trickler.send("1");
    expect_timeout_reply(stalled);
    expect_timeout_reply(trickler);
    // The count is raised after read_exact, so zero shows that a timed-out read never returns a
    // partial body to the handler.
    EXPECT_EQ(bodies.load(), 0);

    RawClient slow(port());
    slow.send("POST /x HTTP/1.0\r\nContent-Length: 20\r\n\r\n0123456789");
    // A count of one means the two timed-out connections have left and the new one is registered.
    // The second half of the body then comes as a separate piece within the limit.
    ASSERT_TRUE(eventually([this] { return connections->count() == 1; }));
    slow.send("abcdefghij");
    EXPECT_EQ(test::parse_reply(slow.read_all()).body, "0123456789abcdefghij");
}

// Refusals are JSON and carry Retry-After. Content-Length counts UTF-8 bytes, not characters,
// which matters for the Japanese text.
void expect_busy_reply(const std::string &raw) {
    const auto r = test::parse_reply(raw);
    EXPECT_EQ(r.status_line, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"ok": false, "error": "混み合っています", "code": "busy"})");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// A small cap; the time limits are long enough never to end a connection here.
class HttpCap : public HttpLayer {
protected:
    HttpCap() { limits.max_connections = 4; }
};

// Four clients fill the cap and the fifth connection pushes out idle[0]. After another client has
// refilled the cap, the next request pushes out idle[1], although part of its body has already
// arrived.
TEST_F(HttpCap, PastTheCapANewcomerReplacesTheOldestWaitingClient) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawClient>(port()));
        // Waiting for each connection to be counted fixes their order of age, on which the choice
        // of the oldest depends.
        ASSERT_TRUE(eventually([&] { return connections->count() == idle.size(); }));
    }
    handler = [](HttpExchange &ex) {
        if (ex.method() == "POST")
            ex.read_exact(10);
        ex.reply(200, "text/plain", "hello");
    };
    // One is still sending its body: it is receiving, and so as good a candidate.
    idle[1]->send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n01");
    auto r = exchange(port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.body, "hello");
    expect_busy_reply(idle[0]->read_all());
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(eventually([&] { return connections->count() == 4; }));
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\n\r\n").body, "hello");
    expect_busy_reply(idle[1]->read_all());
}

// Four GETs wait inside their handlers with no reply byte sent, so the first can still be
// replaced. When its handler wakes later and replies, that "hello" must not reach the client,
// which reads the busy reply alone.
TEST_F(HttpCap, AGetWhoseReplyHasNotBegunIsPushedOutAndAnsweredBusy) {
    Event release;
    std::atomic<int> waiting{0};
    handler = [&](HttpExchange &ex) {
        if (ex.target() == "/slow") {
            ++waiting;
            // The wait is bounded, so a failed assertion before release.set() cannot leave the
            // handlers blocked for good.
            release.wait_for(5.0);
        }
        ex.reply(200, "text/plain", "hello");
    };
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(port()));
        slow.back()->send("GET /slow HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return waiting.load() == i + 1; }));
    }
    EXPECT_EQ(exchange(port(), "GET /fast HTTP/1.0\r\n\r\n").body, "hello");
    release.set();
    expect_busy_reply(slow[0]->read_all());
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(test::parse_reply(slow[i]->read_all()).body, "hello");
    EXPECT_TRUE(eventually([&] { return connections->count() == 0; }));
}

// Once a reply has begun its connection can no longer be given up, so here the newcomer is the one
// refused.
TEST_F(HttpCap, PastTheCapWithEveryoneServedANewcomerGets503) {
    test::LogCapture logs;
    Event release;
    handler = [&](HttpExchange &ex) {
        ex.reply(200, "text/plain", "streaming");
        release.wait_for(5.0);
    };
    std::vector<std::unique_ptr<RawClient>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<RawClient>(port()));
        served.back()->send("GET / HTTP/1.0\r\n\r\n");
        // Reading the text proves that this client's reply has begun before the latecomers
        // connect.
        served.back()->read_until("streaming");
    }
    for (int i = 0; i < 3; ++i) {
        RawClient late(port());
        late.send("GET / HTTP/1.0\r\n\r\n");
        expect_busy_reply(late.read_all());
    }
    EXPECT_EQ(logs.count(std::string(LOG_REFUSED)), 1u) << "one line per 10 s";
    release.set();
    for (auto &c : served)
        EXPECT_TRUE(c->closed_by_server());
    // The handlers hold `release`: their threads must be done before it goes out of scope.
    EXPECT_TRUE(eventually([&] { return connections->count() == 0; }));
}

TEST(HttpServerLife, ShutdownWithoutServingReturnsAndBindingATakenPortFails) {
    HttpServer a("127.0.0.1", 0, {});
    a.shutdown();
    // A try block instead of EXPECT_THROW, because both the error code and the message text are
    // checked.
    try {
        HttpServer b("127.0.0.1", a.port(), {});
        FAIL() << "bound a taken port";
    } catch (const OsError &e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_STREQ(e.what(), std::strerror(EADDRINUSE));
    }
}

// Nothing orders the two threads, so shutdown may be called before the loop has started and has to
// end it in that case too.
TEST(HttpServerLife, ShutdownEndsTheServingLoopPromptly) {
    HttpServer s("127.0.0.1", 0, {});
    std::thread t([&s] { s.serve_forever(0.5); });
    auto f = std::async(std::launch::async, [&s] { s.shutdown(); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    t.join();
    s.server_close();
    EXPECT_FALSE(tcp_connects("127.0.0.1", s.port(), 0.3));
}

// The server is never told to serve, yet the first connect succeeds: the constructor already
// listens and the kernel completes the handshake. Text that is no address gives false, not an
// exception.
TEST(HttpHelpers, TcpConnectsOnlyWhereSomeoneListens) {
    HttpServer s("127.0.0.1", 0, {});
    EXPECT_TRUE(tcp_connects("127.0.0.1", s.port(), 0.3));
    EXPECT_FALSE(tcp_connects("not an address", s.port(), 0.3));
    int port = s.port();
    s.server_close();
    EXPECT_FALSE(tcp_connects("127.0.0.1", port, 0.3));
}

// The error page escapes its message, so "<X>" appears as "&lt;X&gt;" and cannot act as markup.
TEST(HttpHelpers, DateAndErrorPage) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string page = error_page(501, "Unsupported method ('<X>')");
    EXPECT_NE(page.find("Error code: 501"), std::string::npos);
    EXPECT_NE(page.find("&lt;X&gt;"), std::string::npos);
    EXPECT_EQ(reason_phrase(413), "Request Entity Too Large");
}

} // namespace
} // namespace brenvik::ui
