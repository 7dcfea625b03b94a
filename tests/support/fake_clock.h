#pragma once
// A hand-driven monotonic clock for tests; starts at 1000.0 s.
#include "brenvik/base/clock.h"

#include <atomic>
#include <memory>

namespace brenvik::test {

class FakeClock {
public:
    double now() const { return _t->load(); }
    void advance(double seconds) { _t->store(_t->load() + seconds); }
    void set(double t) { _t->store(t); }
    // A MonotonicClock reading this fake; stays valid after the FakeClock is gone.
    MonotonicClock clock() const {
        auto t = _t;
        return [t] { return t->load(); };
    }

private:
    std::shared_ptr<std::atomic<double>> _t = std::make_shared<std::atomic<double>>(1000.0);
};

} // namespace brenvik::test
