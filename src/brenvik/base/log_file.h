#pragma once
// The log file sink: one line per record in the template
// "%(asctime)s %(levelname)s %(name)s: %(message)s", asctime as local
// "YYYY-MM-DD HH:MM:SS,mmm", the error's description on the lines after its record.
#include "brenvik/base/log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace brenvik {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "2026-12-27 11:22:15,123" in local time. Thread-safe.
std::string format_log_time(std::chrono::system_clock::time_point t);

// One whole formatted record with its line end(s).
std::string format_log_record(const LogRecord &record, std::chrono::system_clock::time_point t);

// Appends records to one file, UTF-8. Each record goes out in one write, under the sink's own
// lock, so lines of different threads never mix. Install it with install().
class FileLogSink {
public:
    // Opens (creates) the file for appending at once; throws std::system_error when it cannot.
    explicit FileLogSink(std::filesystem::path path, LogFilter filter = {}, WallClock clock = {});
    ~FileLogSink();
    FileLogSink(const FileLogSink &) = delete;
    FileLogSink &operator=(const FileLogSink &) = delete;

    // Writes the record unless the filter holds it back; write errors are swallowed.
    void write(const LogRecord &record);
    // The same for a record stamped earlier, at t.
    void write(const LogRecord &record, std::chrono::system_clock::time_point t);
    // Closes the file; later records are dropped.
    void close();
    const std::filesystem::path &path() const { return _path; }

private:
    std::filesystem::path _path;
    LogFilter _filter;
    WallClock _clock;
    std::mutex _mutex;
    int _fd = -1;
};

} // namespace brenvik
