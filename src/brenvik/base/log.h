#pragma once
// The program logger "brenvik". Records go to the installed sink (the daily log file once logging
// is set up); before that, to stderr. Each record is handed on whole, one writer at a time.
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace brenvik {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(LogLevel level);

// One record: level, message, and for error records the error's description ("" when none).
using LogSink =
    std::function<void(LogLevel level, std::string_view message, std::string_view detail)>;

// Installs the sink for every later record and returns the one it replaces. Thread-safe.
LogSink set_log_sink(LogSink sink);

// Records below INFO are dropped. Thread-safe; never throws.
void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log(LogLevel::info, message); }
inline void log_warning(std::string_view message) { log(LogLevel::warning, message); }
inline void log_error(std::string_view message) { log(LogLevel::error, message); }
// An error record followed by the error's description (its type and what()).
void log_exception(std::string_view message, const std::exception& error);
// The same for the exception being handled (call inside a catch block).
void log_current_exception(std::string_view message);

// "At most once per interval": allow(now) is true for the first call and then again once
// interval seconds have passed since the last allowed one. Thread-safe, lock-free.
class RateLimit {
public:
    explicit RateLimit(double interval_s) : _interval(interval_s) {}
    bool allow(double now);
    void reset() { _last.store(-1e300); }

private:
    double _interval;
    std::atomic<double> _last{-1e300};
};

} // namespace brenvik
