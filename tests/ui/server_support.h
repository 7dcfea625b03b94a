#pragma once
// Shared pieces of the web server tests: free ports and waiting for a condition with a time-out.
#include "brenvik/ui/http.h"
#include "support/temp_dir.h"

#include <chrono>
#include <thread>

namespace brenvik::test {

// A port that the OS just handed out and that is free again.
inline int free_port() {
    ui::HttpServer s("127.0.0.1", 0, {});
    return s.port();
}

template <class F> bool eventually(F f, double timeout_s = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::yield();
    }
    return f();
}

} // namespace brenvik::test
