// The shared event feed of the "/events" streams, on a fake clock.
#include "brenvik/ui/event_feed.h"

#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace brenvik::ui {
namespace {

constexpr double TICK = 1.0 / 30.0;

struct Feed : ::testing::Test {
    test::FakeClock clock;
    EventFeed feed{TICK, clock.clock()};
    Event stop;
    int built = 0;
    EventFeed::Build build = [this] { return "event " + std::to_string(++built); };

    std::string next(std::uint64_t &seen) {
        const auto e = feed.next(seen, stop, build);
        return e ? *e : "<none>";
    }
};

TEST_F(Feed, StreamsOfOneTickShareOneBuild) {
    std::uint64_t a = 0, b = 0;
    const auto first = feed.next(a, stop, build);
    const auto same = feed.next(b, stop, build);
    EXPECT_EQ(first, same) << "the same bytes, not a copy";
    EXPECT_EQ(*first, "event 1");
    EXPECT_EQ(built, 1);

    clock.advance(TICK);
    EXPECT_EQ(next(b), "event 2");
    EXPECT_EQ(next(a), "event 2");
    EXPECT_EQ(built, 2);
    EXPECT_EQ(feed.builds(), 2u);
}

TEST_F(Feed, AStreamThatFellBehindSkipsToTheNewest) {
    std::uint64_t slow = 0, fast = 0;
    EXPECT_EQ(next(slow), "event 1");
    for (int i = 0; i < 4; ++i) {
        clock.advance(TICK);
        next(fast);
    }
    EXPECT_EQ(next(slow), "event 5");
    // A newest event older than one tick is not sent: a fresh one is built.
    clock.advance(2.5 * TICK);
    EXPECT_EQ(next(slow), "event 6");
    EXPECT_EQ(next(fast), "event 6");
}

TEST_F(Feed, AStreamWaitsForTheNextTickAndStopEndsTheWait) {
    std::uint64_t seen = 0;
    next(seen);
    std::string got;
    std::thread waiter([&] { got = next(seen); });
    clock.advance(TICK);
    waiter.join();
    EXPECT_EQ(got, "event 2");

    std::thread stopped([&] { got = next(seen); });
    stop.set();
    stopped.join();
    EXPECT_EQ(got, "<none>");
    EXPECT_EQ(built, 2);
}

TEST_F(Feed, AFailingBuildThrowsToItsStreamAndTheNextCallBuildsAgain) {
    std::uint64_t seen = 0;
    const EventFeed::Build failing = []() -> std::string { throw std::runtime_error("state"); };
    EXPECT_THROW(feed.next(seen, stop, failing), std::runtime_error);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(next(seen), "event 1");
}

} // namespace
} // namespace brenvik::ui
