/*
 * Sends log records to a file named after the local day and deletes files whose day is too far
 * back. A file's age comes from the date in its name, so log_file_date() must accept exactly what
 * log_path() writes. setup_logging() ties the parts together: clean up, open the new sink, route
 * records to it, close the previous one, then write the records kept until then.
 */
#include "brenvik/app/app_logging.h"

#include "brenvik/base/log_file.h"
#include "brenvik/osc/receiver.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace brenvik {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view LOG_PREFIX = "quorvel-";
constexpr std::string_view LOG_SUFFIX = ".log";

// The file sink attached by the last setup_logging; lives until the process ends.
std::shared_ptr<FileLogSink> &log_handler() {
    // The pointer is never deleted, so no static destructor drops the sink during exit.
    static auto *handler = new std::shared_ptr<FileLogSink>();
    return *handler;
}

// The loop refuses a sign, since from_chars alone would take "-5"; empty text and overflow fail in
// from_chars.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

year_month_day local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
    localtime_r(&now, &tm);
    return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
           day{static_cast<unsigned>(tm.tm_mday)};
}

fs::path log_path(const fs::path &root) {
    const year_month_day today = local_today();
    return root / "logs" /
           fmt::format("{}{:04d}-{:02d}-{:02d}{}", LOG_PREFIX, static_cast<int>(today.year()),
                       static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()),
                       LOG_SUFFIX);
}

std::optional<year_month_day> log_file_date(std::string_view name) {
    // The length test keeps prefix and suffix from overlapping, which would make the substr length
    // below wrap around.
    if (name.size() < LOG_PREFIX.size() + LOG_SUFFIX.size() || !name.starts_with(LOG_PREFIX) ||
        !name.ends_with(LOG_SUFFIX))
        return std::nullopt;
    const std::string_view date =
        name.substr(LOG_PREFIX.size(), name.size() - LOG_PREFIX.size() - LOG_SUFFIX.size());
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return std::nullopt;
    const auto y = digits(date.substr(0, 4));
    const auto m = digits(date.substr(5, 2));
    const auto d = digits(date.substr(8, 2));
    if (!y || !m || !d || *y < 1)
        return std::nullopt;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                             day{static_cast<unsigned>(*d)}};
    // Refuses days the calendar lacks, such as 2024-02-30.
    if (!ymd.ok())
        return std::nullopt;
    return ymd;
}

void delete_old_logs(const fs::path &logs, year_month_day today, int keep_days) {
    const sys_days today_days{today};
    for (const auto &entry : fs::directory_iterator(logs)) {
        const auto date = log_file_date(entry.path().filename().string());
        if (!date)
            continue;
        // With keep_days 7 on 10 March, the file of 3 March stays and that of 2 March goes; a
        // future date gives a negative count and stays.
        if ((today_days - sys_days{*date}).count() <= keep_days)
            continue;
        std::error_code ec;
        if (entry.is_directory(ec))
            continue;
        // A file already gone counts as deleted; any other error ends the clean-up and, through
        // setup_logging(), leaves the previous sink in place.
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
            throw fs::filesystem_error("cannot delete an old log file", entry.path(),
                                       std::error_code(errno, std::generic_category()));
    }
}

void setup_logging(const fs::path &root, int keep_days) {
    const fs::path logs = root / "logs";
    fs::create_directories(logs);
    delete_old_logs(logs, local_today(), keep_days);
    // Opened before the old sink goes, so no record falls between the two files.
    auto sink = std::make_shared<FileLogSink>(log_path(root), make_log_file_filter());
    set_log_record_sink([sink](const LogRecord &record) { sink->write(record); });
    if (auto old = std::exchange(log_handler(), sink))
        old->close();
    // Written straight to the sink with r.time, the time stored with each record.
    for (const KeptRecord &r : take_kept_records())
        sink->write(LogRecord{r.level, r.logger, r.message, r.detail}, r.time);
}

LogFilter make_log_file_filter() {
    // Held by shared_ptr so that copies of the returned function use one filter object.
    auto filter = std::make_shared<osc::OscWarningFilter>();
    return [filter](const LogRecord &record) { return filter->filter(record); };
}

} // namespace brenvik
