#pragma once
// The daily log file in the data folder's "logs" folder and its retention.
// Main thread only, before any other thread of the program exists.
#include "brenvik/base/log.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brenvik {

inline constexpr int LOG_KEEP_DAYS = 10;

// The local calendar date now.
std::chrono::year_month_day local_today();

// root/"logs"/"quorvel-YYYY-MM-DD.log" for the local date of the call; touches no file.
std::filesystem::path log_path(const std::filesystem::path &root);

// The date of a log file name "quorvel-YYYY-MM-DD.log", or none for any other name.
std::optional<std::chrono::year_month_day> log_file_date(std::string_view file_name);

// Deletes the files of `logs` whose name dates lie more than keep_days days before today; a
// name without such a date is left alone. A failure to delete (other than the file already
// being gone) throws std::filesystem::filesystem_error.
void delete_old_logs(const std::filesystem::path &logs, std::chrono::year_month_day today,
                     int keep_days = LOG_KEEP_DAYS);

// Creates root/"logs", deletes old files, then sends every record to the day's file in place
// of the sink of an earlier call (which is closed); records kept while there was no sink
// (keep_records_without_sink) are written first, with their own times. Throws
// std::filesystem::filesystem_error when the folder cannot be created, a file not deleted or the
// day's file not opened.
void setup_logging(const std::filesystem::path &root, int keep_days = LOG_KEEP_DAYS);

// The filter every new log file sink carries: holds back repeats of the OSC layer's
// parameter-type warning.
LogFilter make_log_file_filter();

} // namespace brenvik
