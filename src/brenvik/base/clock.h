#pragma once
// Time is injected everywhere: one monotonic clock, in seconds, shared by the engine and its sources.
#include <functional>

namespace brenvik {

using MonotonicClock = std::function<double()>;

// Seconds of the steady clock since an arbitrary origin. Thread-safe.
double monotonic_now();

// The real clock as a MonotonicClock.
MonotonicClock steady_clock();

// Sleeps for seconds (<= 0 returns at once). Injected where a loop paces itself.
using SleepFn = std::function<void(double seconds)>;
SleepFn real_sleep();

} // namespace brenvik
