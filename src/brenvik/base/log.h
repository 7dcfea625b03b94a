#pragma once
// The program logger "brenvik". Records go to the installed sink (the daily log file once logging
// is set up); before that, to stderr. Each record is handed on whole, one writer at a time.
#include "brenvik/base/clock.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(LogLevel level);

// One record: level, message, and for error records the error's description ("" when none).
using LogSink =
    std::function<void(LogLevel level, std::string_view message, std::string_view detail)>;

// Installs the sink for every later record and returns the one it replaces. Thread-safe.
LogSink set_log_sink(LogSink sink);

// The program's own logger name; a record issued without a name carries "root".
inline constexpr std::string_view LOGGER_NAME = "brenvik";
inline constexpr std::string_view ROOT_LOGGER = "root";

// One record as a full sink sees it. The views live only for the call.
struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string_view logger = LOGGER_NAME;
    std::string_view message;
    std::string_view detail;
};
using LogRecordSink = std::function<void(const LogRecord &record)>;
// A sink-side filter: true lets the record through. Called under the sink lock.
using LogFilter = std::function<bool(const LogRecord &record)>;

// Like set_log_sink, for a sink that also wants the logger name. Sinks installed through either
// call round-trip through the other without losing anything. Thread-safe.
LogRecordSink set_log_record_sink(LogRecordSink sink);
// True when a sink is installed (records do not fall back to stderr).
bool has_log_sink();

// A record logged while no sink was installed, kept for the sink that comes later.
struct KeptRecord {
    LogLevel level = LogLevel::info;
    std::string logger;
    std::string message;
    std::string detail;
    std::chrono::system_clock::time_point time;
};
// From now until take_kept_records, records that find no sink still go to stderr and are also
// kept (the first 100), so that what happens before the log file opens reaches it too.
void keep_records_without_sink();
// The kept records, oldest first; keeping stops. Thread-safe.
std::vector<KeptRecord> take_kept_records();

// Records below INFO are dropped. Thread-safe; never throws.
void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) {
    log(LogLevel::info, message);
}
inline void log_warning(std::string_view message) {
    log(LogLevel::warning, message);
}
inline void log_error(std::string_view message) {
    log(LogLevel::error, message);
}
// A record under another logger's name, as a library's own record would carry it.
void log_named(std::string_view logger, LogLevel level, std::string_view message);
// The error's description: its type name, ": " and what() ("std::runtime_error: boom"); the
// paths of a file-system error cut as log_name does.
std::string describe(const std::exception &error);
// An error record followed by the error's description (its type and what()).
void log_exception(std::string_view message, const std::exception &error);
// The same for the exception being handled (call inside a catch block).
void log_current_exception(std::string_view message);
// The same at another level (a warning that carries its cause).
void log_current_exception(LogLevel level, std::string_view message);

// The program's rule for a failure that repeats: of one kind (the message text) at most one record
// goes out per REPEAT_INTERVAL_S; those in between are counted, and the next record of the kind
// ends with "（ほか N 件）". Thread-safe; never throws.
inline constexpr double REPEAT_INTERVAL_S = 10.0;
void log_repeated(LogLevel level, std::string_view message, std::string_view detail = {});
void log_exception_repeated(std::string_view message, const std::exception &error);
// Writes, for each kind whose quiet period has ended with records held back, the kind's text with
// "（ほか N 件）", so that a burst's count does not wait for a later failure. Called by a
// housekeeping tick. Thread-safe; never throws.
void log_held_counts();
// Replaces the clock of the repeat rule and forgets every kind seen (tests).
void set_repeat_clock(MonotonicClock clock);

// A name or a path in a log line is cut to this many code points.
inline constexpr std::size_t LOG_NAME_MAX = 200;
// s cut to LOG_NAME_MAX code points at a character boundary, "…" marking the cut.
std::string log_name(std::string_view s);

// The one rate limit of log lines: "at most once per interval", counting what it holds back.
// pass(now) lets the first call through and then the first one once interval seconds have passed
// since the last one let through (or the clock went back); every other call is held back and
// counted. Thread-safe and lock-free, allocation-free: usable on the real-time path. Seconds.
class RateLimit {
public:
    explicit RateLimit(double interval_s) : _interval(interval_s) {}
    // The count held back since the last call let through, or nullopt when this one is held back.
    std::optional<unsigned long long> pass(double now);
    bool allow(double now) { return pass(now).has_value(); }
    // When the quiet period after the last call let through has ended with a count held back: that
    // count, and the period starts again at now as if a line went out. Else 0.
    unsigned long long take_held(double now);
    void reset() {
        _last.store(NEVER);
        _held.store(0);
    }

private:
    static constexpr double NEVER = -1e300;
    bool _due(double now, double last) const { return now - last >= _interval || now < last; }

    double _interval;
    std::atomic<double> _last{NEVER};
    std::atomic<unsigned long long> _held{0};
};

} // namespace brenvik
