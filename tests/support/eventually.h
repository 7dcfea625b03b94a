#pragma once
// Waiting on real time for what another thread or process does, always with a time-out.
#include <chrono>
#include <thread>

namespace brenvik::test {

// Checks cond until it holds or timeout_s has passed, pausing pause_s between checks (0: only
// yields). True when it held.
template <class F> bool eventually(F &&cond, double timeout_s = 5.0, double pause_s = 0.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        if (pause_s > 0.0)
            std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
        else
            std::this_thread::yield();
    }
    return cond();
}

} // namespace brenvik::test
