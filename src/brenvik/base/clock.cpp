/*
 * Supplies a monotonic reading in seconds, a sleep function and local wall-clock text. The clock
 * and the sleep are handed out as function objects, so code that takes them can be given
 * substitutes. now_text splits the system time into whole seconds and microseconds, and time_text
 * lays out the digits.
 */
#include "brenvik/base/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace brenvik {

double monotonic_now() {
    using namespace std::chrono;
    // Before :: only types and namespaces are looked up, so this names the std::chrono class, not
    // the function below.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

MonotonicClock steady_clock() {
    return [] { return monotonic_now(); };
}

SleepFn real_sleep() {
    return [](double seconds) {
        if (seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

std::string time_text(int hour, int minute, int second, long microseconds) {
    // "%02d:%02d:%02d.%03ld" by hand: every DataLinq frame carries one.
    if (hour < 0 || hour > 99 || minute < 0 || minute > 99 || second < 0 || second > 99 ||
        microseconds < 0 || microseconds >= 1'000'000) {
        // The digit arithmetic further down has one character per place; an hour of 123 would turn
        // into '<' there.
        char text[64];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", hour, minute, second,
                      microseconds / 1000);
        return text;
    }
    const long ms = microseconds / 1000;
    const char text[] = {static_cast<char>('0' + hour / 10),
                         static_cast<char>('0' + hour % 10),
                         ':',
                         static_cast<char>('0' + minute / 10),
                         static_cast<char>('0' + minute % 10),
                         ':',
                         static_cast<char>('0' + second / 10),
                         static_cast<char>('0' + second % 10),
                         '.',
                         static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
    // The array has no closing zero byte, so the length is given explicitly.
    return std::string(text, sizeof text);
}

std::string now_text() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(us / 1'000'000);
    long frac = static_cast<long>(us % 1'000'000);
    // Division rounds toward zero, so times before 1970 leave a negative rest: -1 microsecond
    // gives 0 and -1, corrected to second -1 and 999999.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm local{};
    localtime_r(&secs, &local);
    return time_text(local.tm_hour, local.tm_min, local.tm_sec, frac);
}

} // namespace brenvik
