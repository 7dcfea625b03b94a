#pragma once
// Collects the records of the program logger while in scope. The repeat rule starts afresh (real
// clock, no kind seen), so that what earlier tests logged holds nothing back here; a test may
// give it a fake clock for as long as the capture lives.
#include "brenvik/base/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace brenvik::test {

class LogCapture {
public:
    struct Record {
        LogLevel level;
        std::string message;
        std::string detail;
    };

    LogCapture() {
        set_repeat_clock({});
        _previous = set_log_sink([this](LogLevel l, std::string_view m, std::string_view d) {
            std::lock_guard lock(_mutex);
            _records.push_back({l, std::string(m), std::string(d)});
        });
    }
    ~LogCapture() {
        set_log_sink(std::move(_previous));
        set_repeat_clock({});
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Record> records() const {
        std::lock_guard lock(_mutex);
        return _records;
    }
    // How many records contain `text` in their message.
    std::size_t count(const std::string &text) const {
        std::lock_guard lock(_mutex);
        std::size_t n = 0;
        for (const auto &r : _records)
            n += r.message.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _records.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<Record> _records;
    LogSink _previous;
};

} // namespace brenvik::test
