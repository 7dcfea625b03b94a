#pragma once
// The event text of the live state, built at most once per tick and shared by every open
// "/events" stream: all streams send the same bytes, and a stream that falls behind skips to the
// newest event instead of queueing the ones it missed. Holds one event at a time. Thread-safe.
#include "brenvik/base/clock.h"
#include "brenvik/base/thread.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace brenvik::ui {

class EventFeed {
public:
    using Build = std::function<std::string()>;

    // interval_s: seconds between two builds (one tick).
    explicit EventFeed(double interval_s, MonotonicClock clock = steady_clock());

    // The next event for a stream that has sent up to number `seen` (0 before its first; updated
    // here). A tick that is due is built now, by this call with `build` or by the stream already
    // building it; else the newest event when the stream has not sent it; else the stream waits
    // for the next tick. Null once stop is set. A throwing build throws here, and the next call
    // of any stream builds again.
    std::shared_ptr<const std::string> next(std::uint64_t &seen, const Event &stop,
                                            const Build &build);

    // Builds so far; for tests.
    std::uint64_t builds() const;

private:
    const double _interval;
    const MonotonicClock _clock;
    mutable std::mutex _mutex;
    std::condition_variable _built;
    std::shared_ptr<const std::string> _text;
    std::uint64_t _number = 0; // of _text
    double _built_at = -std::numeric_limits<double>::infinity();
    bool _building = false;
};

} // namespace brenvik::ui
