#pragma once
// Time is injected everywhere: one monotonic clock, in seconds, shared by the engine and its
// sources.
#include <functional>
#include <string>

namespace brenvik {

using MonotonicClock = std::function<double()>;

// Seconds of the steady clock since an arbitrary origin. Thread-safe.
double monotonic_now();

// The real clock as a MonotonicClock.
MonotonicClock steady_clock();

// Sleeps for seconds (<= 0 returns at once). Injected where a loop paces itself.
using SleepFn = std::function<void(double seconds)>;
SleepFn real_sleep();

// Local wall-clock time as "HH:MM:SS.mmm"; milliseconds truncated, never ahead of the clock.
// Thread-safe.
std::string now_text();
// The same text for a broken-down local time and the microseconds of its second.
std::string time_text(int hour, int minute, int second, long microseconds);

} // namespace brenvik
