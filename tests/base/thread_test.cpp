#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "support/log_capture.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

using namespace brenvik;

TEST(Event, WaitReturnsOnceSetAndTimesOutOtherwise) {
    Event e;
    EXPECT_FALSE(e.wait_for(0.01));
    e.set();
    EXPECT_TRUE(e.wait_for(10.0));
    e.clear();
    EXPECT_FALSE(e.is_set());
}

TEST(Worker, StopSetsTheEventAndJoins) {
    std::atomic<int> wakes{0};
    Worker w("quorvel-test", [&](const Event &stop) {
        while (!stop.wait_for(10.0))
            ++wakes;
    });
    w.start();
    EXPECT_TRUE(w.running());
    EXPECT_TRUE(w.stop());
    EXPECT_FALSE(w.running());
    EXPECT_EQ(wakes.load(), 0);
}

TEST(Worker, OverrunningBodyIsDetachedAndItsEventStaysValid) {
    Event release;
    std::atomic<bool> saw_stop{false};
    {
        Worker w("quorvel-slow", [&](const Event &stop) {
            release.wait();
            saw_stop = stop.is_set();
        });
        w.start();
        EXPECT_FALSE(w.stop(0.05));
    }
    release.set();
    for (int i = 0; i < 1000 && !saw_stop; ++i)
        Event().wait_for(0.005);
    EXPECT_TRUE(saw_stop.load());
}

TEST(Worker, AnEscapingErrorIsLoggedAndEndsOnlyThatThread) {
    test::LogCapture logs;
    Worker w("quorvel-bad", [](const Event &) { throw std::runtime_error("boom"); });
    w.start();
    EXPECT_TRUE(w.stop());
    ASSERT_EQ(logs.count("quorvel-bad"), 1u);
    EXPECT_NE(logs.records()[0].detail.find("boom"), std::string::npos);
}

TEST(RateLimit, AllowsOncePerInterval) {
    RateLimit limit(10.0);
    EXPECT_TRUE(limit.allow(1000.0));
    EXPECT_FALSE(limit.allow(1009.9));
    EXPECT_TRUE(limit.allow(1010.0));
    EXPECT_FALSE(limit.allow(1015.0));
}

TEST(Worker, DestroyingAfterAnOverrunDoesNotWaitAgain) {
    // Shared with the body, which outlives the worker and this test.
    auto release = std::make_shared<Event>();
    double destroyed_in = 0.0;
    {
        auto w = std::make_unique<Worker>("quorvel-slow3",
                                          [release](const Event &) { release->wait(); });
        w->start();
        EXPECT_FALSE(w->stop(0.05));
        const auto t0 = std::chrono::steady_clock::now();
        w.reset();
        destroyed_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    EXPECT_LT(destroyed_in, 1.0);
    release->set();
}

TEST(Worker, SecondStopAfterAnOverrunReportsWhetherTheBodyHasEnded) {
    Event release;
    Worker w("quorvel-slow2", [&](const Event &) { release.wait(); });
    w.start();
    EXPECT_FALSE(w.stop(0.02));
    EXPECT_FALSE(w.stop(0.02));
    release.set();
    EXPECT_TRUE(w.stop(5.0));
}
