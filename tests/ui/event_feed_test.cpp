// The one writer of the "/events" streams, over socket pairs, on a fake clock.
#include "brenvik/ui/event_feed.h"

#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::ui {
namespace {

constexpr double TICK = 1.0 / 30.0;

// One stream's socket pair: the feed writes to `ours`, the test reads `peer`.
struct Pipe {
    int ours = -1;
    int peer = -1;
    explicit Pipe(int send_buffer = 0) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        if (send_buffer > 0)
            ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~Pipe() {
        close_peer();
        ::close(ours);
    }
    void close_peer() {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
    // Everything readable now.
    std::string drain() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Waits up to 2 s for at least n bytes.
    std::string read_at_least(std::size_t n) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                out += drain();
        }
        return out;
    }
};

struct Feed : ::testing::Test {
    test::FakeClock clock;
    int built = 0;
    std::size_t padding = 0; // bytes added to every event
    bool failing = false;
    EventFeed feed{TICK,
                   [this] {
                       if (failing)
                           throw std::runtime_error("state");
                       return "data: " + std::to_string(++built) + std::string(padding, '.') +
                              "\n\n";
                   },
                   clock.clock()};

    std::string event(int n) const {
        return "data: " + std::to_string(n) + std::string(padding, '.') + "\n\n";
    }
};

TEST_F(Feed, NoStreamNoBuildAndOpenStreamsGetTheSameBytesOfOneBuildPerTick) {
    EXPECT_LT(feed.step(), 0.0) << "no stream: nothing to wait for";
    clock.advance(TICK);
    EXPECT_LT(feed.step(), 0.0);
    EXPECT_EQ(feed.builds(), 0u);

    Pipe a, b, c;
    const double t0 = clock.now();
    std::vector<std::shared_ptr<EventFeed::Stream>> streams{feed.add(a.ours), feed.add(b.ours)};
    EXPECT_NEAR(feed.step(), TICK, 1e-9) << "the first event at once, the next one a tick later";
    streams.push_back(feed.add(c.ours)); // within the tick: gets the newest event at once
    clock.advance(TICK / 2);
    EXPECT_NEAR(feed.step(), TICK / 2, 1e-9);
    EXPECT_EQ(feed.builds(), 1u);
    clock.set(t0 + TICK);
    feed.step();
    for (int i = 0; i < 2; ++i) {
        clock.advance(TICK);
        feed.step();
    }
    EXPECT_EQ(feed.builds(), 4u);
    const std::string want = event(1) + event(2) + event(3) + event(4);
    EXPECT_EQ(a.drain(), want);
    EXPECT_EQ(b.drain(), want);
    EXPECT_EQ(c.drain(), want);
    for (const auto &s : streams)
        EXPECT_FALSE(s->ended());
}

TEST_F(Feed, ASlowReaderFinishesItsEventThenSkipsToTheNewest) {
    padding = 48 * 1024;
    Pipe fast, slow(4096);
    feed.add(fast.ours);
    const auto slow_stream = feed.add(slow.ours);
    feed.step();
    std::string from_fast = fast.drain();
    for (int n = 2; n <= 5; ++n) {
        clock.advance(TICK);
        feed.step();
        from_fast += fast.drain();
        feed.step(); // the rest of the event, now that the fast reader has made room
        from_fast += fast.drain();
    }
    EXPECT_EQ(from_fast, event(1) + event(2) + event(3) + event(4) + event(5));

    // The slow reader reads at last: event 1 whole, then the newest, nothing in between.
    std::string from_slow;
    for (int i = 0; i < 10000 && from_slow.size() < event(1).size() + event(5).size(); ++i) {
        from_slow += slow.drain();
        feed.step();
    }
    EXPECT_EQ(from_slow, event(1) + event(5));
    EXPECT_FALSE(slow_stream->ended());

    // A reader that went away ends its stream quietly; the others go on.
    slow.close_peer();
    clock.advance(TICK);
    feed.step();
    EXPECT_TRUE(slow_stream->ended());
    EXPECT_EQ(slow_stream->error(), nullptr);
    EXPECT_EQ(fast.read_at_least(event(6).size()), event(6));
}

TEST_F(Feed, AFailingBuildEndsItsStreamsWithTheErrorAndTheNextStreamBuildsAgain) {
    Pipe a;
    failing = true;
    const auto s = feed.add(a.ours);
    EXPECT_LT(feed.step(), 0.0);
    ASSERT_TRUE(s->ended());
    EXPECT_THROW(std::rethrow_exception(s->error()), std::runtime_error);
    EXPECT_EQ(a.drain(), "");

    failing = false;
    Pipe b;
    feed.add(b.ours);
    feed.step();
    EXPECT_EQ(b.drain(), event(1));
}

TEST_F(Feed, AStreamWhosePendingEventMakesNoProgressForTheStallTimeEnds) {
    padding = 256 * 1024;
    Pipe stuck(4096), slow(4096);
    int ended = 0;
    const auto stuck_stream = feed.add(stuck.ours, [&](std::exception_ptr e) {
        ++ended;
        EXPECT_EQ(e, nullptr);
    });
    const auto slow_stream = feed.add(slow.ours);
    feed.step();
    // The slow reader takes a little every 5 s: each bit is progress, however far from whole.
    for (int round = 1; round <= 4; ++round) {
        clock.advance(STREAM_STALL_S / 2 - TICK);
        feed.step();
        EXPECT_EQ(stuck_stream->ended(), round >= 3) << round;
        slow.read_at_least(1);
        clock.advance(TICK);
        feed.step();
    }
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(slow_stream->ended());
}

TEST_F(Feed, StopEndsEveryStreamAndLaterOnesAtOnce) {
    feed.start();
    Pipe a;
    std::atomic<bool> a_ended{false};
    feed.serve(a.ours, [&](std::exception_ptr) { a_ended = true; }); // returns at once
    EXPECT_EQ(a.read_at_least(event(1).size()), event(1));
    EXPECT_FALSE(a_ended.load());
    feed.stop();
    EXPECT_TRUE(a_ended.load()) << "ended by the time stop returns";
    Pipe late;
    bool late_ended = false;
    feed.serve(late.ours, [&](std::exception_ptr) { late_ended = true; });
    EXPECT_TRUE(late_ended);
    EXPECT_EQ(late.drain(), "");
}

} // namespace
} // namespace brenvik::ui
