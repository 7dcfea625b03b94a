#include "brenvik/base/log.h"

#include <cstdio>
#include <mutex>
#include <typeinfo>

namespace brenvik {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

LogSink& sink_slot() {
    static LogSink sink;
    return sink;
}

void emit(LogLevel level, std::string_view message, std::string_view detail) noexcept {
    if (level < LogLevel::info)
        return;
    try {
        std::lock_guard lock(sink_mutex());
        auto& sink = sink_slot();
        if (sink) {
            sink(level, message, detail);
            return;
        }
        std::fprintf(stderr, "%s brenvik: %.*s\n", level_name(level).data(),
                     static_cast<int>(message.size()), message.data());
        if (!detail.empty())
            std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    } catch (...) {
        // Logging must never take down the caller.
    }
}

std::string describe(const std::exception& error) {
    return std::string(typeid(error).name()) + ": " + error.what();
}

} // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::warning:
        return "WARNING";
    case LogLevel::error:
        return "ERROR";
    }
    return "INFO";
}

LogSink set_log_sink(LogSink sink) {
    std::lock_guard lock(sink_mutex());
    LogSink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

void log(LogLevel level, std::string_view message) { emit(level, message, {}); }

void log_exception(std::string_view message, const std::exception& error) {
    emit(LogLevel::error, message, describe(error));
}

void log_current_exception(std::string_view message) {
    try {
        throw;
    } catch (const std::exception& e) {
        log_exception(message, e);
    } catch (...) {
        emit(LogLevel::error, message, "unknown error");
    }
}

bool RateLimit::allow(double now) {
    double last = _last.load();
    while (now - last >= _interval || now < last) {
        if (_last.compare_exchange_weak(last, now))
            return true;
    }
    return false;
}

} // namespace brenvik
