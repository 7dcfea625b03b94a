/*
 * Hands log records to one replaceable sink and thins out those that repeat. The logging calls end
 * in emit, which drops records below info and, under the sink mutex, calls the sink or else writes
 * to stderr, keeping a copy if that was asked for. Both setters fill the same slot, through an
 * adapter where the signatures differ. Repeating records first go through a table of rate limits,
 * one per message text, under a second mutex. That one is released before emit takes the sink
 * mutex, so the two are not held together.
 */
#include "brenvik/base/log.h"

#include "brenvik/base/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>

namespace brenvik {

namespace {

// A static inside a function is built on first use, so logging also works from the initialisers of
// other static objects.
std::mutex &sink_mutex() {
    static std::mutex m;
    return m;
}

LogRecordSink &sink_slot() {
    static LogRecordSink sink;
    return sink;
}

constexpr std::size_t KEPT_MAX = 100;

// Guarded by the sink mutex.
struct Kept {
    bool on = false;
    std::vector<KeptRecord> records;
};
Kept &kept() {
    static Kept k;
    return k;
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
    // An empty sink must stay empty: wrapped in an adapter it would test as installed, and records
    // would no longer fall back to stderr.
    if (!sink)
        return {};
    // Example: set_log_sink replaces a record sink R and returns RecordAdapter{R}; passing that
    // back to set_log_sink unwraps R here, so R still gets the real logger names.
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
            // Runs under the sink mutex, which is not recursive: a sink must not log or call the
            // sink functions itself. What it throws ends in the catch below.
            sink(record);
            return;
        }
        // The record's views end with the call, so the kept record owns copies of its texts.
        if (Kept &k = kept(); k.on && k.records.size() < KEPT_MAX)
            k.records.push_back({record.level, std::string(record.logger),
                                 std::string(record.message), std::string(record.detail),
                                 std::chrono::system_clock::now()});
        // Plain %s relies on level_name returning string literals, which end in a null; the other
        // views may not, so their length is passed.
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
    // The demangled name is allocated with malloc, hence std::free as the deleter. On failure the
    // raw name is used.
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

std::string log_name(std::string_view s) {
    const std::string_view kept = utf8::head(s, LOG_NAME_MAX);
    // A text of exactly 200 code points comes back unchanged; one of 201 becomes its first 200
    // plus the mark.
    return kept.size() == s.size() ? std::string(s) : std::string(kept) + "…";
}

std::string describe(const std::exception &error) {
    std::string text = error.what();
    // The library repeats whole paths in what(); a long name would flood the log.
    if (const auto *fs = dynamic_cast<const std::filesystem::filesystem_error *>(&error)) {
        for (const auto *p : {&fs->path1(), &fs->path2()}) {
            const std::string &full = p->native();
            if (full.empty())
                continue;
            const std::string cut = log_name(full);
            if (cut == full)
                continue;
            // The search resumes behind the inserted text, so a replacement is never scanned
            // again.
            for (std::size_t at = text.find(full); at != std::string::npos;
                 at = text.find(full, at + cut.size()))
                text.replace(at, full.size(), cut);
        }
    }
    return type_name(typeid(error)) + ": " + text;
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
    // The old sink is moved out and returned, so it is destroyed by the caller, after the lock is
    // released.
    LogRecordSink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

void keep_records_without_sink() {
    std::lock_guard lock(sink_mutex());
    kept().on = true;
}

std::vector<KeptRecord> take_kept_records() {
    std::lock_guard lock(sink_mutex());
    Kept &k = kept();
    k.on = false;
    return std::exchange(k.records, {});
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
        // Rethrows the exception being handled to learn its type; with none active this ends the
        // program through std::terminate.
        throw;
    } catch (const std::exception &e) {
        emit(level, message, describe(e));
    } catch (...) {
        emit(level, message, "unknown error");
    }
}

namespace {

constexpr std::size_t REPEAT_KINDS_MAX = 1000;

struct RepeatRule {
    std::mutex mutex;
    MonotonicClock clock = steady_clock();
    struct Kind {
        explicit Kind(LogLevel l) : level(l) {}
        LogLevel level;
        RateLimit limit{REPEAT_INTERVAL_S};
    };
    // std::less<> lets find take a string_view without building a string. The map's nodes never
    // move, which Kind needs because its atomics can't be copied or moved.
    std::map<std::string, Kind, std::less<>> kinds;
};

RepeatRule &repeat_rule() {
    static RepeatRule r;
    return r;
}

std::string held_suffix(unsigned long long held) {
    return held ? "（ほか " + std::to_string(held) + " 件）" : std::string();
}

// The suffix for a record that may go out now; nullopt when it is held back.
std::optional<std::string> repeat_pass(LogLevel level, std::string_view kind) {
    RepeatRule &r = repeat_rule();
    std::lock_guard lock(r.mutex);
    // Read under the lock so that times reach the limit in order; one earlier than the last would
    // count as the clock going back and let the record through.
    const double now = r.clock();
    auto it = r.kinds.find(kind);
    if (it == r.kinds.end()) {
        // Kinds are fixed texts; the bound only guards against a caller that varies them.
        if (r.kinds.size() >= REPEAT_KINDS_MAX)
            r.kinds.clear();
        it = r.kinds.try_emplace(std::string(kind), level).first;
    }
    // The latest level is stored for log_held_counts, which has no record of its own to take it
    // from.
    it->second.level = level;
    // A count of 0 still means the record goes out, just without a suffix; only nullopt holds it
    // back.
    const auto held = it->second.limit.pass(now);
    if (!held)
        return std::nullopt;
    return held_suffix(*held);
}

} // namespace

void log_repeated(LogLevel level, std::string_view message, std::string_view detail) {
    try {
        if (auto suffix = repeat_pass(level, message))
            emit(level, std::string(message) + *suffix, detail);
    } catch (...) {
    }
}

void log_exception_repeated(std::string_view message, const std::exception &error) {
    try {
        if (auto suffix = repeat_pass(LogLevel::error, message))
            emit(LogLevel::error, std::string(message) + *suffix, describe(error));
    } catch (...) {
    }
}

void set_repeat_clock(MonotonicClock clock) {
    RepeatRule &r = repeat_rule();
    std::lock_guard lock(r.mutex);
    r.clock = clock ? std::move(clock) : steady_clock();
    // Stored times belong to the old clock and can't be compared with the new one's.
    r.kinds.clear();
}

void log_held_counts() {
    try {
        std::vector<std::pair<LogLevel, std::string>> lines;
        {
            RepeatRule &r = repeat_rule();
            std::lock_guard lock(r.mutex);
            const double now = r.clock();
            for (auto &[kind, k] : r.kinds)
                if (const auto held = k.limit.take_held(now))
                    lines.emplace_back(k.level, kind + held_suffix(held));
        }
        // Written after the lock is released, so a slow sink doesn't block threads that only need
        // the repeat table.
        for (const auto &[level, text] : lines)
            emit(level, text, {});
    } catch (...) {
    }
}

std::optional<unsigned long long> RateLimit::pass(double now) {
    double last = _last.load();
    while (_due(now, last)) {
        // A failed exchange reloads last and the loop tests again. With last 0 and interval 10,
        // two threads at 12 both find it due; one stores 12, the other then sees 12 - 12 < 10 and
        // is counted as held.
        if (_last.compare_exchange_weak(last, now))
            return _held.exchange(0);
    }
    _held.fetch_add(1);
    return std::nullopt;
}

unsigned long long RateLimit::take_held(double now) {
    double last = _last.load();
    // The count is tested first so that a tick with nothing held doesn't start a new period. With
    // calls at 0, 3 and 7, a tick at 12 returns 2, and a call at 15 is held back again.
    while (_held.load() > 0 && _due(now, last)) {
        if (_last.compare_exchange_weak(last, now))
            return _held.exchange(0);
    }
    return 0;
}

} // namespace brenvik
