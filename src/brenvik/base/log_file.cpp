/*
 * Formats log records as local-time text and appends them to a file through a POSIX descriptor.
 * The public write stamps a record with the clock and hands it to the timed write, which filters,
 * formats and sends it. That step and close share one mutex, so the descriptor cannot be closed
 * while a record is going out.
 */
#include "brenvik/base/log_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace brenvik {

std::string format_log_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto ms = duration_cast<milliseconds>(since - secs).count();
    // duration_cast cuts toward zero, so a time before the epoch leaves a negative rest. Borrowing
    // a second keeps ms within 0 to 999: -0.25 s gives 0 and -250, then -1 and 750.
    if (ms < 0) {
        secs -= seconds(1);
        ms += 1000;
    }
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(ms));
}

std::string format_log_record(const LogRecord &record, std::chrono::system_clock::time_point t) {
    std::string line = fmt::format("{} {} {}: {}\n", format_log_time(t), level_name(record.level),
                                   record.logger, record.message);
    if (!record.detail.empty()) {
        line += record.detail;
        // The detail is not empty here, so back() is its own last character; a line end is added
        // only if it brought none.
        if (line.back() != '\n')
            line += '\n';
    }
    return line;
}

FileLogSink::FileLogSink(std::filesystem::path path, LogFilter filter, WallClock clock)
    : _path(std::move(path)), _filter(std::move(filter)), _clock(std::move(clock)) {
    // An empty std::function would throw when called, so the system clock takes its place.
    if (!_clock)
        _clock = [] { return std::chrono::system_clock::now(); };
    _fd = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (_fd < 0)
        throw std::filesystem::filesystem_error("cannot open the log file", _path,
                                                std::error_code(errno, std::generic_category()));
}

FileLogSink::~FileLogSink() {
    close();
}

void FileLogSink::close() {
    std::lock_guard lock(_mutex);
    if (_fd >= 0)
        ::close(_fd);
    // Marks the sink closed: a second close, such as the destructor's, does nothing, and later
    // writes return early.
    _fd = -1;
}

void FileLogSink::write(const LogRecord &record) {
    write(record, _clock());
}

void FileLogSink::write(const LogRecord &record, std::chrono::system_clock::time_point t) {
    try {
        std::lock_guard lock(_mutex);
        // The filter runs under the lock, so its calls never overlap within one sink. It must not
        // write to this same sink, as the mutex is not recursive.
        if (_fd < 0 || (_filter && !_filter(record)))
            return;
        const std::string text = format_log_record(record, t);
        const char *p = text.data();
        std::size_t left = text.size();
        // The kernel may take only part of the text: with 60 of 100 bytes written, the next turn
        // sends the remaining 40. An interrupted call is repeated; any other failure gives up the
        // rest of the record.
        while (left > 0) {
            const ssize_t n = ::write(_fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    } catch (...) {
        // A failing log write must not fail the caller.
    }
}

} // namespace brenvik
