/*
 * Exercises a sender that pushes numbered JSON frames over TCP at a fixed rate, and its reactions
 * to new targets, new framing, lost peers and late ticks. Many cases call step() by hand: it makes
 * one pass of the send loop and returns the seconds to wait, 0 after a send tick. Rig supplies a
 * fake clock that is advanced by those pauses, so seconds of schedule pass at once, while Listener
 * is a real loopback server whose received bytes are compared with frames built here. The last
 * sender cases run the real thread, with a mutex around what its provider shares with the test.
 */
#include "brenvik/outputs/datalinq.h"

#include "brenvik/base/error.h"
#include "brenvik/model/payload.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace brenvik::outputs {
namespace {

using namespace std::string_literals;

// A TCP server on 127.0.0.1 with an OS-chosen port. Accepted connections are read by the test.
class Listener {
public:
    // The zeroed address asks for port 0, and getsockname reads back the port the system chose.
    // The receive buffer is set before listen because accepted sockets inherit it from the
    // listening one.
    explicit Listener(int rcvbuf = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(_fd, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    // The listener owns the accepted descriptors, so a test must not close one itself: the number
    // would be closed twice, perhaps after the system had given it to another socket.
    ~Listener() {
        for (int c : _conns)
            ::close(c);
        close();
    }
    // Ends listening but leaves accepted connections open. The -1 makes a second call, such as the
    // destructor's, do nothing, and poll skips a negative descriptor, so accept and pending then
    // find no connection.
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int port() const { return _port; }
    // A connection already made (the sender connects synchronously) or -1.
    int accept(double timeout_s = 0.0) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0)
            return -1;
        const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            _conns.push_back(c);
        return c;
    }
    // Looks without accepting, so a waiting connection stays available for a later accept.
    bool pending() {
        pollfd p{_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int _fd = -1;
    int _port = 0;
    std::vector<int> _conns;
};

// Reads exactly n bytes (or less at EOF / time-out).
std::string read_n(int fd, std::size_t n, double timeout_s = 2.0) {
    std::string out;
    // The deadline covers the whole read and not each poll, so a peer that trickles bytes cannot
    // stretch it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        // Asking for no more than the missing bytes leaves the following frame in the socket for
        // the next call.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Everything until the peer closes (or the time-out).
std::string read_to_eof(int fd, double timeout_s = 3.0) {
    // Half the largest size is a length no stream here reaches, so the read ends through a close,
    // an error or the time-out.
    return read_n(fd, std::numeric_limits<std::size_t>::max() / 2, timeout_s);
}

// True when the peer has closed and nothing is left to read.
bool at_eof(int fd, double timeout_s = 2.0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0)
        return false;
    char c;
    // recv returns 0 at the end of the stream. Waiting data returns 1 and loses that byte to this
    // check, and a reset returns -1; both count as not closed.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// The name holds a tab and non-ASCII text so that the framing cases can see how each is written on
// the wire.
Json flat_frame(long long seq, const std::string &time) {
    Json f = Json::object();
    f["seq"] = seq;
    f["time"] = time;
    f["status"] = "running";
    f["g1_name"] = "ステージ\t左";
    return f;
}

// The body goes through the library's own conversion, so a comparison with it checks numbering,
// framing and order, not the JSON rules themselves.
std::string frame_bytes(std::string_view som, std::string_view eom, const Json &flat) {
    return std::string(som) + dump_compact_json(to_nested(flat)) + std::string(eom);
}

// The explicit length of 1 matters: a view made from the bare literal would stop at the NUL and be
// empty. The time is the fixed text that Rig's seam returns.
std::string expected_frame(long long seq, std::string_view som = "",
                           std::string_view eom = std::string_view("\0", 1)) {
    return frame_bytes(som, eom, flat_frame(seq, "12:34:56.789"));
}

// The seams and the provider capture this object, so it has to stay in place and outlive the
// sender. The tests therefore declare it before the sender.
struct Rig {
    test::FakeClock clock;
    int connects = 0;
    int provider_calls = 0;

    DataLinqSeams seams(int sndbuf = 0) {
        DataLinqSeams s;
        s.clock = clock.clock();
        s.sleep = [this](double d) { clock.advance(d); };
        s.time_text = [] { return "12:34:56.789"s; };
        s.send_buffer_bytes = sndbuf;
        // Counts attempts and not successes: the number also rises when nobody listens on the
        // port.
        s.on_connect = [this](const std::string &, int) { ++connects; };
        return s;
    }
    // Runs loop passes until one send tick has run (with or without a connection).
    void tick(DataLinqSender &s) {
        // Waiting passes return a positive pause, which moves the clock on. After a first frame at
        // 60 Hz, for instance, the clock gains 1/60 s and the next pass sends the second frame.
        for (double pause; (pause = s.step()) > 0.0;)
            clock.advance(pause);
    }
    // A sender with the counting provider at 60 Hz, unframed, on these seams.
    DataLinqSender sender(const std::string &host, int port) {
        return DataLinqSender(provider(), host, port, 60.0, "none", "null", {}, {}, seams());
    }
    DataLinqSender::FrameProvider provider() {
        return [this](long long seq, const std::string &t) {
            ++provider_calls;
            return flat_frame(seq, t);
        };
    }
    // Runs loop passes as the thread would, pausing on the fake clock, up to and including
    // `until`.
    void run_until(DataLinqSender &s, double until) {
        // A pass that returns 0 is followed by another at the same instant. The time is checked
        // before each pass, so the clock ends beyond `until` and not on it.
        while (clock.now() <= until) {
            const double pause = s.step();
            if (pause > 0)
                clock.advance(pause);
        }
    }
};

// Pairs the framing names given to the sender with the bytes they must produce. The bytes are
// std::string because one terminator is a NUL, which a C string could not hold as content.
struct FramingCase {
    const char *som;
    const char *eom;
    std::string som_bytes;
    std::string eom_bytes;
};

class DataLinqFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(DataLinqFraming, FramesAreStartBytesCompactJsonEndBytes) {
    const auto &c = GetParam();
    Listener server;
    Rig rig;
    DataLinqSender s(rig.provider(), "127.0.0.1", server.port(), 60.0, c.som, c.eom, {}, {},
                     rig.seams());
    // The first pass connects and sends straight away, without waiting one period.
    EXPECT_EQ(s.step(), 0.0);
    const int conn = server.accept();
    ASSERT_GE(conn, 0);
    const std::string want1 = expected_frame(1, c.som_bytes, c.eom_bytes);
    const std::string got1 = read_n(conn, want1.size());
    EXPECT_EQ(got1, want1) << c.som << "+" << c.eom;
    // Comparing two conditions covers both directions: the byte is there when the framing has it
    // and absent otherwise.
    EXPECT_EQ(got1.front() == '\x02', c.som_bytes == "\x02");
    // Raw UTF-8, a tab escaped, no byte below 0x20 inside the body.
    EXPECT_NE(got1.find("ステージ\\t左"), std::string::npos);
    // The markers are cut off first because control bytes may appear there and nowhere else. That
    // is what lets a receiver find the end of a frame by its terminator.
    const std::string body =
        got1.substr(c.som_bytes.size(), got1.size() - c.som_bytes.size() - c.eom_bytes.size());
    for (unsigned char ch : body)
        ASSERT_GE(ch, 0x20);
    rig.tick(s);
    const std::string want2 = expected_frame(2, c.som_bytes, c.eom_bytes);
    EXPECT_EQ(read_n(conn, want2.size()), want2);
    EXPECT_EQ(s.sent_count(), 2);
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.last_error_code(), "");
}

INSTANTIATE_TEST_SUITE_P(Pairs, DataLinqFraming,
                         ::testing::Values(FramingCase{"none", "null", "", "\0"s},
                                           FramingCase{"stx", "crlf", "\x02", "\r\n"},
                                           FramingCase{"soh", "eot", "\x01", "\x04"}),
                         [](const auto &info) {
                             return std::string(info.param.som) + "_" + info.param.eom;
                         });

// The offline frame uses up a number but is not part of sent_count, hence 4 against 3. The two
// callbacks supply the figures in its payload. A second stop() neither sends nor numbers anything.
TEST(DataLinqSender, OfflineFrameTakesTheNextNumberAndStopCloses) {
    Listener server;
    Rig rig;
    DataLinqSender s(
        rig.provider(), "127.0.0.1", server.port(), 60.0, "stx", "lf", [] { return -23.0; },
        [] {
            return std::pair<double, int>{128.0, 3};
        },
        rig.seams());
    // Ticks fall at 0, 1/60 and 2/60 s after the start; the one at 3/60 lies beyond 2.5/60, so
    // exactly three frames go out.
    rig.run_until(s, rig.clock.now() + 2.5 / 60.0);
    ASSERT_EQ(s.sent_count(), 3);
    s.set_framing("none", "null"); // waiting; the offline frame keeps the framing in use
    s.stop();
    const int conn = server.accept();
    ASSERT_GE(conn, 0);
    const std::string offline =
        frame_bytes("\x02", "\n", offline_payload(4, "12:34:56.789", -23.0, 128.0, 3));
    const std::string want = expected_frame(1, "\x02", "\n") + expected_frame(2, "\x02", "\n") +
                             expected_frame(3, "\x02", "\n") + offline;
    EXPECT_EQ(read_to_eof(conn), want);
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.seq(), 4);
    EXPECT_EQ(s.sent_count(), 3);
    EXPECT_NO_THROW(s.stop());
    EXPECT_EQ(s.seq(), 4);
    EXPECT_FALSE(server.pending());
}

// The offline frame needs an existing connection: stop() opens none for it and takes no number.
TEST(DataLinqSender, StopWithoutConnectionSendsNothingAndConnectsNowhere) {
    Listener server;
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", server.port());
    s.stop();
    EXPECT_FALSE(server.pending());
    EXPECT_EQ(rig.connects, 0);
    EXPECT_EQ(s.seq(), 0);
}

// Setting the pair already in use keeps the connection. Another pair closes the old one after its
// two frames, and the numbering goes on with 3 on the new connection.
TEST(DataLinqSender, RetargetReconnectsOnlyForAnotherPair) {
    Listener a, b;
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", a.port());
    s.step();
    const int conn_a = a.accept();
    ASSERT_GE(conn_a, 0);
    s.set_target("127.0.0.1", a.port());
    rig.tick(s);
    EXPECT_EQ(rig.connects, 1);
    EXPECT_FALSE(a.pending());
    s.set_target("127.0.0.1", b.port());
    // target() gives the new pair at once, although the connection moves in a later pass.
    EXPECT_EQ(s.target(), (std::pair<std::string, int>{"127.0.0.1", b.port()}));
    rig.tick(s);
    EXPECT_EQ(read_to_eof(conn_a), expected_frame(1) + expected_frame(2));
    const int conn_b = b.accept();
    ASSERT_GE(conn_b, 0);
    EXPECT_EQ(read_n(conn_b, expected_frame(3).size()), expected_frame(3));
    EXPECT_EQ(rig.connects, 2);
}

// A connection carries one framing from start to end. A change closes it, and the new bytes begin
// with the next number, here 3, on a fresh connection.
TEST(DataLinqSender, FramingChangeReconnectsWithTheNewBytes) {
    Listener server;
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", server.port());
    s.step();
    const int first = server.accept();
    ASSERT_GE(first, 0);
    s.set_framing("none", "null"); // the framing in use: nothing happens
    rig.tick(s);
    EXPECT_EQ(rig.connects, 1);
    // Both names are looked up, so one unknown name is enough to throw even when the other is
    // valid.
    EXPECT_THROW(s.set_framing("stx", "bogus"), KeyError);
    EXPECT_THROW(s.set_framing("bogus", "crlf"), KeyError);
    s.set_framing("stx", "crlf");
    rig.tick(s);
    EXPECT_EQ(read_to_eof(first), expected_frame(1) + expected_frame(2));
    const int second = server.accept();
    ASSERT_GE(second, 0);
    const std::string want = expected_frame(3, "\x02", "\r\n");
    EXPECT_EQ(read_n(second, want.size()), want);

    // Waiting framing replaced by the one in use: the reconnection still happens.
    s.set_framing("soh", "lf");
    s.set_framing("stx", "crlf");
    rig.tick(s);
    EXPECT_TRUE(at_eof(second));
    const int third = server.accept();
    ASSERT_GE(third, 0);
    const std::string want4 = expected_frame(4, "\x02", "\r\n");
    EXPECT_EQ(read_n(third, want4.size()), want4);
    EXPECT_EQ(rig.connects, 3);
}

TEST(DataLinqSender, NothingListeningMeansOneAttemptPerSecond) {
    // A port taken from a listener that is then destroyed has nobody behind it, so connecting
    // fails at once.
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", port);
    // Each pass is one attempt followed by a wait for the next one: no pass in between.
    std::vector<double> pauses;
    // The fake clock starts at 1000, so attempts fall at 1000, 1001, 1002 and 1003. The next would
    // come at 1004, past the limit, which leaves four pauses.
    while (rig.clock.now() <= 1003.5) {
        pauses.push_back(s.step());
        rig.clock.advance(pauses.back());
    }
    EXPECT_EQ(pauses, std::vector<double>(4, RECONNECT_SEC));
    EXPECT_EQ(rig.connects, 4);
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.sent_count(), 0);
    EXPECT_EQ(s.actual_rate(), 0.0);
    // Without a connection the provider is not asked and no number is taken, so waiting for a peer
    // leaves no gap in the numbering.
    EXPECT_EQ(s.seq(), 0);
    EXPECT_EQ(rig.provider_calls, 0);
    const auto e = s.error();
    EXPECT_EQ(e.last_error_code, "connect_failed");
    EXPECT_EQ(e.last_error_args["host"], "127.0.0.1");
    EXPECT_EQ(e.last_error_args["port"], port);
    const std::string why = e.last_error_args["error"];
    EXPECT_FALSE(why.empty());
    // The readable text has to repeat the same host, port and reason that the arguments carry.
    EXPECT_EQ(e.last_error, "接続できません 127.0.0.1:" + std::to_string(port) + " (" + why + ")");
}

TEST(DataLinqSender, HostIsNeverLookedUpByName) {
    Rig rig;
    DataLinqSender s = rig.sender("localhost", 7327);
    s.step();
    EXPECT_EQ(s.last_error_code(), "connect_failed");
    EXPECT_FALSE(s.connected());
}

TEST(DataLinqSender, SuccessfulConnectionClearsTheError) {
    Listener server;
    const int port = server.port();
    server.close();
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", port);
    s.step();
    ASSERT_EQ(s.last_error_code(), "connect_failed");
    Listener other;
    s.set_target("127.0.0.1", other.port());
    // 1.05 s outlasts the one-second wait after the failed attempt, so an attempt at the new
    // target falls inside this run.
    rig.run_until(s, rig.clock.now() + 1.05);
    EXPECT_TRUE(s.connected()) << s.last_error();
    EXPECT_EQ(s.error(), DataLinqError{});
}

// Small buffers at both ends and a frame of over 1 MiB that nobody reads make the send block. The
// duration is taken from the steady clock because the send time-out runs in real time, not on the
// fake clock. The frame keeps its number although it was not delivered, so seq is 1 while
// sent_count stays 0.
TEST(DataLinqSender, PeerThatNeverReadsStallsWithinTheSendTimeOut) {
    Listener server(2048);
    Rig rig;
    std::string big(1 << 20, 'x');
    DataLinqSender s(
        [&](long long seq, const std::string &t) {
            Json f = flat_frame(seq, t);
            f["blob"] = big;
            return f;
        },
        "127.0.0.1", server.port(), 60.0, "none", "null", {}, {}, rig.seams(4096));
    const auto t0 = std::chrono::steady_clock::now();
    s.step();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, SEND_TIMEOUT_SEC * 0.9);
    EXPECT_LT(took, 1.5);
    const auto e = s.error();
    EXPECT_EQ(e.last_error_code, "stalled");
    EXPECT_EQ(e.last_error, "送信の詰まり（相手が受け取らない）。再接続します");
    EXPECT_EQ(e.last_error_args, Json::object());
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(s.sent_count(), 0);
    EXPECT_EQ(s.seq(), 1);
    // The next attempt waits a second.
    rig.run_until(s, rig.clock.now() + 0.9);
    EXPECT_EQ(rig.connects, 1);
}

TEST(DataLinqSender, PeerResetIsDisconnected) {
    Listener server;
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", server.port());
    s.step();
    const int conn = server.accept();
    ASSERT_GE(conn, 0);
    linger hard{1, 0}; // close with a reset
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    read_n(conn, expected_frame(1).size());
    ::shutdown(conn, SHUT_RDWR);
    // A send can still succeed locally after the peer has gone, since the failure shows up on a
    // later one. Several ticks are therefore allowed, ending at the first error.
    for (int i = 0; i < 10 && s.last_error_code().empty(); ++i)
        rig.tick(s);
    const auto e = s.error();
    EXPECT_EQ(e.last_error_code, "disconnected");
    const std::string why = e.last_error_args["error"];
    EXPECT_EQ(e.last_error, "切断されました (" + why + ")。再接続します");
    EXPECT_FALSE(s.connected());
}

// A throwing provider costs its number: frame 1 is lost and the next good frame is 2. The
// connection can stay because a frame that was never built leaves no partial bytes in the stream.
TEST(DataLinqSender, FailingProviderIsFrameErrorAndKeepsTheConnection) {
    Listener server;
    Rig rig;
    bool fail = true;
    DataLinqSender s(
        [&](long long seq, const std::string &t) -> Json {
            if (fail)
                throw ValueError("no frame");
            return flat_frame(seq, t);
        },
        "127.0.0.1", server.port(), 60.0, "none", "null", {}, {}, rig.seams());
    s.step();
    const int conn = server.accept();
    ASSERT_GE(conn, 0);
    auto e = s.error();
    EXPECT_EQ(e.last_error_code, "frame_error");
    EXPECT_EQ(e.last_error, "送信データを作れませんでした (no frame)");
    EXPECT_EQ(e.last_error_args["error"], "no frame");
    EXPECT_TRUE(s.connected());
    fail = false;
    rig.tick(s);
    EXPECT_EQ(read_n(conn, expected_frame(2).size()), expected_frame(2));
    // A good frame does not clear the error; a successful new connection does.
    EXPECT_EQ(s.last_error_code(), "frame_error");
    EXPECT_EQ(s.sent_count(), 1);
}

struct RateCase {
    double in;
    double out;
};

// Rates are held between 10 and 60 Hz. NaN needs care because its comparisons are all false, so a
// plain clamp would let it through; here it has to give 10. The provider can be empty as no pass
// is run.
TEST(DataLinqSender, RateIsClamped) {
    const RateCase cases[] = {{5, 10.0},
                              {100, 60.0},
                              {std::numeric_limits<double>::quiet_NaN(), 10.0},
                              {30, 30.0},
                              {-std::numeric_limits<double>::infinity(), 10.0}};
    for (const auto &c : cases) {
        DataLinqSender s({}, "127.0.0.1", 7327, c.in);
        EXPECT_EQ(s.rate_hz(), c.out) << c.in;
        // Going to 45 first makes sure that the next result comes from set_rate and is not left
        // over from the constructor.
        s.set_rate(45.0);
        s.set_rate(c.in);
        EXPECT_EQ(s.rate_hz(), c.out) << c.in;
    }
}

TEST(DataLinqSender, UnknownFramingNameFailsConstruction) {
    // Each side is tested with the other one valid, and the names must match exactly: "nul" does
    // not pass for "null".
    EXPECT_THROW(DataLinqSender({}, "127.0.0.1", 7327, 60.0, "bogus", "null"), KeyError);
    EXPECT_THROW(DataLinqSender({}, "127.0.0.1", 7327, 60.0, "none", "nul"), KeyError);
}

// A short delay is made up by sending the missed frames back to back, while a long one drops them
// and starts the schedule afresh, which avoids a burst. The two delays lie on either side of that
// limit.
TEST(DataLinqSender, LateTickCatchesUpOrRestartsTheSchedule) {
    Listener server;
    for (double late : {0.3, 0.6}) {
        Rig rig;
        DataLinqSender s = rig.sender("127.0.0.1", server.port());
        s.step(); // t = 1000: connect and send; next at 1000 + 1/60
        ASSERT_TRUE(s.connected());
        rig.clock.set(1000.0 + 1.0 / 60.0 + late);
        int back_to_back = 0;
        // Passes that return 0 are sends without a pause. With 0.3 s at 60 Hz, 18 periods were
        // missed, so 19 sends come in a row before the first wait.
        while (s.step() == 0.0)
            ++back_to_back;
        if (late < 0.5)
            EXPECT_EQ(back_to_back, 19) << late; // the late tick and the 18 periods missed
        else
            EXPECT_EQ(back_to_back, 1) << late;
        s.stop(false);
    }
}

TEST(DataLinqSender, ActualRateIsMeasuredOverOneSecondWindows) {
    Listener server;
    Rig rig;
    DataLinqSender s = rig.sender("127.0.0.1", server.port());
    s.step();
    const int conn = server.accept();
    ASSERT_GE(conn, 0);
    // Running slightly past 1001 lets the first one-second window close; before that there is no
    // full window to measure.
    rig.run_until(s, 1001.02);
    EXPECT_NEAR(s.actual_rate(), 60.0, 1.5);
    s.set_rate(20.0);
    // The window during which the rate changed holds frames at both rates. Two seconds leave room
    // for a following window that is entirely at 20 Hz.
    rig.run_until(s, 1003.05);
    EXPECT_NEAR(s.actual_rate(), 20.0, 1.5);
    EXPECT_FALSE(server.pending());
}

// Runs without seams, so the thread uses real time. The mutex, the condition variable and the
// counter are declared before the sender and so outlive the thread that uses them.
TEST(DataLinqSender, ThreadSendsFromOneAndStopSendsExactlyOneOfflineFrame) {
    Listener server;
    std::mutex m;
    std::condition_variable cv;
    long long served = 0;
    DataLinqSender s(
        [&](long long seq, const std::string &t) {
            {
                std::lock_guard g(m);
                // Written on the sender's thread and read by the test, hence the lock around it.
                served = seq;
            }
            cv.notify_all();
            return flat_frame(seq, t);
        },
        "127.0.0.1", server.port(), 60.0);
    s.start();
    const int conn = server.accept(2.0);
    ASSERT_GE(conn, 0);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(2), [&] { return served >= 3; }));
    }
    s.stop();
    const std::string all = read_to_eof(conn);
    std::vector<Json> frames;
    std::size_t from = 0;
    // A compact JSON body contains no raw NUL, so each NUL ends a frame. `from` then stands just
    // after the last terminator and equals the total length unless a frame was cut short.
    for (std::size_t at; (at = all.find('\0', from)) != std::string::npos; from = at + 1)
        frames.push_back(parse_json(all.substr(from, at - from)));
    EXPECT_EQ(from, all.size()) << "a truncated frame";
    // Three frames were served before stop(), and the offline frame makes four; the thread may
    // have sent more in between.
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i]["seq"], static_cast<long long>(i + 1));
    int offline = 0;
    for (const auto &f : frames)
        offline += f["status"] == "offline";
    EXPECT_EQ(offline, 1);
    EXPECT_EQ(frames.back()["status"], "offline");
    EXPECT_FALSE(s.connected());
}

// Holds the loop inside the provider for frame 2 so that stop() runs out of patience. The
// connection must then stay open for the loop, which still sends that frame and closes it
// afterwards, without an offline frame.
TEST(DataLinqSender, LoopThatOverrunsTheJoinClosesItsOwnConnection) {
    Listener server;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    DataLinqSender s(
        [&](long long seq, const std::string &t) {
            std::unique_lock l(m);
            if (seq == 2) {
                entered = true;
                cv.notify_all();
                // Waiting releases the mutex, so the test can take it to see `entered` and later
                // to set `release`.
                cv.wait(l, [&] { return release; });
            }
            return flat_frame(seq, t);
        },
        "127.0.0.1", server.port(), 60.0);
    s.start();
    const int conn = server.accept(2.0);
    ASSERT_GE(conn, 0);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(2), [&] { return entered; }));
    }
    s.stop(); // gives up after 2 s; the loop is still inside its pass
    // Frame 1 is still unread, so at_eof takes its first byte. The text read below starts one byte
    // late, which does not affect the searches in it.
    EXPECT_FALSE(at_eof(conn, 0.0));
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the provider's
        // check of it and its wait.
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    const std::string all = read_to_eof(conn);
    EXPECT_NE(all.find("\"seq\":2"), std::string::npos);
    EXPECT_EQ(all.find("offline"), std::string::npos);
}

// The last argument is in microseconds and is cut, not rounded: 7999 gives 007 and not 008.
// Rounding 999999 would give 1000, which does not fit three digits.
TEST(NowText, FormatsLocalTimeWithTruncatedMilliseconds) {
    EXPECT_EQ(time_text(9, 5, 3, 7999), "09:05:03.007");
    EXPECT_EQ(time_text(23, 59, 59, 999999), "23:59:59.999");
    EXPECT_EQ(time_text(0, 0, 0, 0), "00:00:00.000");
    EXPECT_EQ(time_text(10, 42, 37, 456789), "10:42:37.456");
    // The current time cannot be predicted, so just the shape of the text is checked.
    EXPECT_TRUE(std::regex_match(now_text(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

} // namespace
} // namespace brenvik::outputs
