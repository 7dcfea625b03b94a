/*
 * Checks events, worker threads, the rate limit and the holding back of thread cancellation. A
 * Worker runs a body that receives a stop event; stop sets that event, waits up to a limit and
 * reports whether the body ended. Several tests block the body on a second event to force an
 * overrun and release it at the end. The cancellation test passes its progress through file-level
 * atomics, because a cancelled thread can't report its own end.
 */
#include "brenvik/base/log.h"
#include "brenvik/base/thread.h"
#include "support/log_capture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <thread>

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
        // A true result means stop was set and ends the loop, while a timeout adds a wake. Zero
        // wakes shows that stop woke the body at once instead of after 10 s.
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
            // Read after the Worker has been destroyed, so the stop event must live as long as the
            // body and not just as long as the Worker.
            saw_stop = stop.is_set();
        });
        w.start();
        EXPECT_FALSE(w.stop(0.05));
    }
    release.set();
    // The detached thread can't be joined, so this polls for up to 5 s (1000 times 5 ms). The body
    // uses locals of this test by reference, so the test must not return before it is done.
    for (int i = 0; i < 1000 && !saw_stop; ++i)
        Event().wait_for(0.005);
    EXPECT_TRUE(saw_stop.load());
}

TEST(Worker, AnEscapingErrorIsLoggedAndEndsOnlyThatThread) {
    test::LogCapture logs;
    Worker w("quorvel-bad", [](const Event &) { throw std::runtime_error("boom"); });
    w.start();
    EXPECT_TRUE(w.stop());
    // The successful stop above has joined the thread, so its log line is already there.
    ASSERT_EQ(logs.count("quorvel-bad"), 1u);
    EXPECT_NE(logs.records()[0].detail.find("boom"), std::string::npos);
}

TEST(RateLimit, PassesOncePerIntervalAndCountsWhatItHeldBack) {
    constexpr long long HELD = -1;
    struct Step {
        bool tick; // take_held, as a housekeeping tick calls it; else pass
        double now;
        long long got; // the count handed out, HELD for a call held back
    };
    // The calls at 1003 and 1009.9 are held, so the pass at 1010 hands out 2 and starts a new
    // period. The tick at 1020 hands out 1 and also restarts it, which is why 1025 is held. The
    // tick at 1045 has nothing to hand out and restarts nothing, so a pass at the same moment goes
    // through. At 900 a clock that went back must not block until the old time returns.
    const Step steps[] = {
        {false, 1000.0, 0},    {false, 1003.0, HELD}, {true, 1009.9, 0}, {false, 1009.9, HELD},
        {false, 1010.0, 2},    {false, 1015.0, HELD}, {true, 1019.9, 0}, {true, 1020.0, 1},
        {false, 1025.0, HELD}, {true, 1030.0, 1},     {true, 1045.0, 0}, {false, 1045.0, 0},
        {false, 900.0, 0}, // the clock went back
    };
    RateLimit limit(10.0);
    for (const Step &s : steps) {
        long long got = 0;
        if (s.tick) {
            got = static_cast<long long>(limit.take_held(s.now));
        } else {
            const auto held = limit.pass(s.now);
            got = held ? static_cast<long long>(*held) : HELD;
        }
        EXPECT_EQ(got, s.got) << (s.tick ? "tick" : "pass") << " at " << s.now;
    }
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
    // The body is still blocked here, so a destructor that joined it would never come back.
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
    // Also makes sure the body has ended before `release`, which it uses by reference, goes away.
    EXPECT_TRUE(w.stop(5.0));
}

namespace {

// A callback on a library's thread whose cancel type is asynchronous, as JACK sets it.
std::atomic<bool> holding{false};
std::atomic<bool> cancel_sent{false};
std::atomic<bool> callback_returned{false};
std::atomic<bool> restore_returned{false};

void note_later_signal(int) {
    // Does nothing but store to an atomic, as little else is allowed in a signal handler.
    cancel_sent.store(true);
}

// Spins in a noexcept frame, where an unwind from any instruction would end the process.
void held_callback() noexcept {
    while (!cancel_sent.load()) {
    }
    callback_returned.store(true);
}

void *cancellable_thread(void *) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    const int held = hold_cancellation();
    // Announced after the hold is in place, so the cancel can't arrive before it.
    holding.store(true);
    held_callback();
    restore_cancellation(held);
    restore_returned.store(true);
    // Reached if the restore failed to act on the cancel. The thread then still ends here, so the
    // join returns and the test fails instead of hanging.
    while (true)
        pthread_testcancel();
    return nullptr;
}

} // namespace

TEST(Cancellation, AnAsynchronousCancelActsOnlyOnceTheHeldCallbackHasReturned) {
    // A real-time signal sent after the cancel is taken after it (lowest number first), so its
    // handler runs once the cancel has reached the thread.
    struct sigaction sa {};
    sa.sa_handler = note_later_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGRTMIN, &sa, nullptr), 0);
    // The flags are globals, so they are reset in case the test runs more than once in a process.
    holding = false;
    cancel_sent = false;
    callback_returned = false;
    restore_returned = false;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cancellable_thread, nullptr), 0);
    while (!holding.load())
        std::this_thread::yield();
    ASSERT_EQ(pthread_cancel(t), 0);
    ASSERT_EQ(pthread_kill(t, SIGRTMIN), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(callback_returned.load());
    // The pending cancel must end the thread inside restore_cancellation, so the store after it
    // never runs.
    EXPECT_FALSE(restore_returned.load()) << "the cancel acts in the restore";
    signal(SIGRTMIN, SIG_DFL);
}
