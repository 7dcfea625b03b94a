/*
 * Checks that a stop which times out raises the process-wide overrun count by one and a timely
 * stop leaves it alone. Counts are compared with the starting value, since earlier tests may have
 * raised it.
 */
#include "brenvik/base/thread.h"

#include <gtest/gtest.h>
#include <memory>

using namespace brenvik;

TEST(Worker, AJoinThatTimesOutIsCountedProcessWide) {
    auto release = std::make_shared<Event>(); // outlives the detached body
    const int before = overrun_thread_count();
    Worker quick("quorvel-quick", [](const Event &stop) { stop.wait(); });
    quick.start();
    EXPECT_TRUE(quick.stop());
    EXPECT_EQ(overrun_thread_count(), before);

    Worker slow("quorvel-slow", [release](const Event &) { release->wait(); });
    slow.start();
    EXPECT_FALSE(slow.stop(0.01));
    EXPECT_EQ(overrun_thread_count(), before + 1);
    release->set();
}
