#include "brenvik/base/log.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace brenvik {

namespace {

std::mutex &sink_mutex() {
    static std::mutex m;
    return m;
}

LogRecordSink &sink_slot() {
    static LogRecordSink sink;
    return sink;
}

// The adapters let a sink installed through one setter come back unchanged from the other.
struct PlainAdapter {
    LogSink inner;
    void operator()(const LogRecord &r) const { inner(r.level, r.message, r.detail); }
};

struct RecordAdapter {
    LogRecordSink inner;
    void operator()(LogLevel level, std::string_view message, std::string_view detail) const {
        inner(LogRecord{level, LOGGER_NAME, message, detail});
    }
};

LogRecordSink to_record_sink(LogSink sink) {
    if (!sink)
        return {};
    if (auto *a = sink.target<RecordAdapter>())
        return a->inner;
    return PlainAdapter{std::move(sink)};
}

LogSink to_plain_sink(LogRecordSink sink) {
    if (!sink)
        return {};
    if (auto *a = sink.target<PlainAdapter>())
        return a->inner;
    return RecordAdapter{std::move(sink)};
}

void emit(const LogRecord &record) noexcept {
    if (record.level < LogLevel::info)
        return;
    try {
        std::lock_guard lock(sink_mutex());
        auto &sink = sink_slot();
        if (sink) {
            sink(record);
            return;
        }
        std::fprintf(stderr, "%s %.*s: %.*s\n", level_name(record.level).data(),
                     static_cast<int>(record.logger.size()), record.logger.data(),
                     static_cast<int>(record.message.size()), record.message.data());
        if (!record.detail.empty())
            std::fprintf(stderr, "%.*s\n", static_cast<int>(record.detail.size()),
                         record.detail.data());
    } catch (...) {
        // Logging must never take down the caller.
    }
}

void emit(LogLevel level, std::string_view message, std::string_view detail) noexcept {
    emit(LogRecord{level, LOGGER_NAME, message, detail});
}

std::string type_name(const std::type_info &type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

std::string describe(const std::exception &error) {
    return type_name(typeid(error)) + ": " + error.what();
}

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
    case LogLevel::critical:
        return "CRITICAL";
    }
    return "INFO";
}

LogSink set_log_sink(LogSink sink) {
    return to_plain_sink(set_log_record_sink(to_record_sink(std::move(sink))));
}

LogRecordSink set_log_record_sink(LogRecordSink sink) {
    std::lock_guard lock(sink_mutex());
    LogRecordSink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

bool has_log_sink() {
    std::lock_guard lock(sink_mutex());
    return static_cast<bool>(sink_slot());
}

void log(LogLevel level, std::string_view message) {
    emit(level, message, {});
}

void log_named(std::string_view logger, LogLevel level, std::string_view message) {
    emit(LogRecord{level, logger, message, {}});
}

void log_exception(std::string_view message, const std::exception &error) {
    emit(LogLevel::error, message, describe(error));
}

void log_current_exception(std::string_view message) {
    log_current_exception(LogLevel::error, message);
}

void log_current_exception(LogLevel level, std::string_view message) {
    try {
        throw;
    } catch (const std::exception &e) {
        emit(level, message, describe(e));
    } catch (...) {
        emit(level, message, "unknown error");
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
