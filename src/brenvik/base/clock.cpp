#include "brenvik/base/clock.h"

#include <chrono>
#include <thread>

namespace brenvik {

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

MonotonicClock steady_clock() { return [] { return monotonic_now(); }; }

SleepFn real_sleep() {
    return [](double seconds) {
        if (seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

} // namespace brenvik
