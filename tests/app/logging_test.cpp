/*
 * Tests the daily log from file names up to concurrent writing. The first tests call the date
 * parsing, retention and formatting functions directly with fixed dates. The GlobalSink tests go
 * through setup_logging, which puts a file sink in the process-wide slot, then log through the
 * free functions and read the day's file back. The last two build a FileLogSink themselves, so its
 * filter and closing are tested without the global slot. Files are read while their sink is still
 * installed, so a record must have reached the file when the log call returns.
 */
#include "brenvik/app/app_logging.h"
#include "brenvik/base/error.h"
#include "brenvik/base/log.h"
#include "brenvik/base/log_file.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace brenvik;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The newline that ends the last record adds no empty entry, so the size equals the number of
// written lines.
std::vector<std::string> lines_of(const fs::path &p) {
    std::istringstream in(test::read_file(p));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Lists subfolders as well as files, which the retention test needs for its folder with a log
// file's name.
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Local time 2026-12-27 11:22:15,123 whatever the machine's zone.
system_clock::time_point fixed_time() {
    // Months count from 0, so 11 is December. A tm_isdst of -1 lets mktime work out whether summer
    // time applies; a fixed 0 would shift the hour in zones that have it in December. The
    // milliseconds are added afterwards because time_t holds whole seconds here.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 27;
    tm.tm_hour = 11;
    tm.tm_min = 22;
    tm.tm_sec = 15;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + milliseconds(123);
}

// Keeps the process-wide sink as it was before the test.
class GlobalSink : public ::testing::Test {
protected:
    // Each test begins with an empty sink. TearDown runs before the fixture's members are
    // destroyed, so the sink a test installed is replaced while dir still exists.
    void SetUp() override { _previous = set_log_record_sink({}); }
    void TearDown() override { set_log_record_sink(std::move(_previous)); }
    test::TempDir dir;

private:
    LogRecordSink _previous;
};

// Groups are level, logger name and message. DEBUG and CRITICAL are left out, so a line with
// either fails the match, as does the bare exception text on a line of its own.
const std::regex LINE(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) (\S+): (.*)$)");

} // namespace

// The rejected names cover digit counts, separators, prefix and suffix, and also dates that have
// the right shape but don't exist: 2025 is no leap year, and month 13 and year 0 are refused.
// "+025" has four characters and would pass a number parser that accepts a sign.
TEST(LogFileDate, OnlyYearMonthDayNamesCarryADate) {
    struct Case {
        std::string name;
        bool dated;
    };
    const Case cases[] = {
        {"quorvel-2025-03-21.log", true},
        {"quorvel-0001-01-01.log", true},
        {"quorvel-.log", false},
        {"quorvel-notes.log", false},
        {"quorvel-2025-3-21.log", false},
        {"quorvel-20250321.log", false},
        {"quorvel-2025-02-29.log", false},
        {"quorvel-2025-13-01.log", false},
        {"quorvel-0000-01-01.log", false},
        {"quorvel-2025-03-21.txt", false},
        {"quorvel-+025-03-21.log", false},
        {"other-2025-03-21.log", false},
        {"quorvel-2025-03-21.log.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_file_date(c.name).has_value(), c.dated) << c.name;
    EXPECT_EQ(*log_file_date("quorvel-2024-02-29.log"), 2024y / 2 / 29);
}

TEST(LogRetention, KeepsTenDaysAndFutureAndOddNames) {
    test::TempDir dir;
    for (auto name :
         {"quorvel-2025-03-11.log", "quorvel-2025-03-10.log", "quorvel-2024-12-31.log",
          "quorvel-2025-03-30.log", "quorvel-2025-03-21.log", "quorvel-notes.log", "quorvel-.log",
          "quorvel-2020-1-1.log", "other-2020-01-01.log", "quorvel-2020-01-01.txt"})
        test::write_file(dir / name, "x\n");
    // A folder whose name carries an expired date must survive: the name alone is not enough for
    // deletion.
    fs::create_directory(dir / "quorvel-2020-01-02.log");

    // Ten days before 21 March is 11 March, which is kept; 10 March and 31 December go. Names
    // without a valid date are never old, however early they look.
    delete_old_logs(dir.path(), 2025y / 3 / 21);

    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"quorvel-2025-03-11.log", "quorvel-2025-03-30.log",
                                     "quorvel-2025-03-21.log", "quorvel-notes.log", "quorvel-.log",
                                     "quorvel-2020-1-1.log", "other-2020-01-01.log",
                                     "quorvel-2020-01-01.txt", "quorvel-2020-01-02.log"}));
}

// Five days back from 5 January is 31 December and five more is the 26th, the last day kept.
TEST(LogRetention, CountsDaysAcrossAYearEnd) {
    test::TempDir dir;
    test::write_file(dir / "quorvel-2024-12-26.log", "");
    test::write_file(dir / "quorvel-2024-12-25.log", "");
    delete_old_logs(dir.path(), 2025y / 1 / 5);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"quorvel-2024-12-26.log"});
}

TEST(LogRecordFormat, LinesFollowTheTemplate) {
    const auto t = fixed_time();
    EXPECT_EQ(format_log_time(t), "2026-12-27 11:22:15,123");
    EXPECT_EQ(format_log_record({LogLevel::info, LOGGER_NAME, "起動しました", ""}, t),
              "2026-12-27 11:22:15,123 INFO brenvik: 起動しました\n");
    EXPECT_EQ(
        format_log_record({LogLevel::warning, ROOT_LOGGER, "Unhandled parameter type", ""}, t),
        "2026-12-27 11:22:15,123 WARNING root: Unhandled parameter type\n");
    // Exception text follows on a line of its own, without time, level or logger, so one record
    // can take two lines.
    EXPECT_EQ(
        format_log_record({LogLevel::error, LOGGER_NAME, "失敗", "brenvik::ValueError: x"}, t),
        "2026-12-27 11:22:15,123 ERROR brenvik: 失敗\nbrenvik::ValueError: x\n");
    EXPECT_EQ(format_log_record({LogLevel::critical, LOGGER_NAME, "m", ""}, t),
              "2026-12-27 11:22:15,123 CRITICAL brenvik: m\n");
}

TEST_F(GlobalSink, SetupWritesOneRecordPerLineIntoTheDaysFile) {
    setup_logging(dir.path());
    const fs::path file = log_path(dir.path());
    EXPECT_EQ(file.parent_path(), dir / "logs");
    ASSERT_TRUE(fs::exists(file)) << "the day's file is opened at once";

    log_info("監視を始めます 1");
    log(LogLevel::debug, "not written");
    log_named(ROOT_LOGGER, LogLevel::warning, "from a library");
    try {
        throw ValueError("bad value");
    } catch (...) {
        // Must be called inside the handler, since it takes the exception being handled and gets
        // only the message as argument.
        log_current_exception("失敗しました");
    }

    const auto lines = lines_of(file);
    // Three records pass and the debug one is dropped; the fourth line is the exception text of
    // the error record.
    ASSERT_EQ(lines.size(), 4u) << test::read_file(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, LINE)) << lines[0];
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "brenvik");
    EXPECT_EQ(m[3], "監視を始めます 1");
    ASSERT_TRUE(std::regex_match(lines[1], m, LINE)) << lines[1];
    EXPECT_EQ(m[1], "WARNING");
    EXPECT_EQ(m[2], "root");
    ASSERT_TRUE(std::regex_match(lines[2], m, LINE)) << lines[2];
    EXPECT_EQ(m[1], "ERROR");
    EXPECT_EQ(m[3], "失敗しました");
    EXPECT_EQ(lines[3], "brenvik::ValueError: bad value");
}

TEST_F(GlobalSink, RecordsFromBeforeTheFileReachItOnce) {
    // Has to come before the warning. SetUp left no sink, so the warning goes to stderr and is
    // also held for the first setup_logging to write.
    keep_records_without_sink();
    ::testing::internal::CaptureStderr();
    log_warning("設定ファイルを読めないため退避しました: early");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("early"), std::string::npos)
        << "still shown at once";
    setup_logging(dir.path());
    log_info("after");
    // A second setup on the same folder would show up as a third line if the kept records were not
    // used up by the first.
    setup_logging(dir.path());

    const auto lines = lines_of(log_path(dir.path()));
    ASSERT_EQ(lines.size(), 2u) << "written once, by the first setup";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, LINE)) << lines[0];
    EXPECT_EQ(m[1], "WARNING");
    EXPECT_EQ(m[3], "設定ファイルを読めないため退避しました: early");
    EXPECT_NE(lines[1].find("after"), std::string::npos);
    EXPECT_TRUE(take_kept_records().empty()) << "keeping stopped";
}

// The day's sink carries the OSC warning filter: repeats of the library's parameter-type
// warning within a minute are held back, the program's own records never.
TEST_F(GlobalSink, TheDaysSinkHoldsBackRepeatedParameterTypeWarnings) {
    setup_logging(dir.path());
    log_named(ROOT_LOGGER, LogLevel::warning, "Unhandled parameter type: 'x'");
    // Differs from the record before only in the quoted part, yet counts as a repeat: of the four
    // records, this is the one missing from the file.
    log_named(ROOT_LOGGER, LogLevel::warning, "Unhandled parameter type: 'y'");
    log_warning("Unhandled parameter type: 'x'");
    log_warning("Unhandled parameter type: 'x'");
    const auto lines = lines_of(log_path(dir.path()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" WARNING root: Unhandled parameter type: 'x'"), std::string::npos);
    EXPECT_NE(lines[1].find(" WARNING brenvik: "), std::string::npos);
    EXPECT_NE(lines[2].find(" WARNING brenvik: "), std::string::npos);
    // Each sink has a filter of its own.
    EXPECT_TRUE(
        make_log_file_filter()({LogLevel::warning, ROOT_LOGGER, "Unhandled parameter type", ""}));
}

TEST_F(GlobalSink, SetupDeletesOldFilesOfItsFolder) {
    fs::create_directories(dir / "logs");
    test::write_file(dir / "logs" / "quorvel-2000-01-01.log", "old\n");
    test::write_file(dir / "logs" / "quorvel-notes.log", "notes\n");
    setup_logging(dir.path());
    EXPECT_FALSE(fs::exists(dir / "logs" / "quorvel-2000-01-01.log"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "quorvel-notes.log"));
}

// Setting up again replaces the sink instead of adding one, so "second" must not appear in the
// first folder's file.
TEST_F(GlobalSink, SecondSetupMovesOutputToTheNewFile) {
    test::TempDir other;
    setup_logging(dir.path());
    log_info("first");
    setup_logging(other.path());
    log_info("second");

    const auto a = lines_of(log_path(dir.path()));
    const auto b = lines_of(log_path(other.path()));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].find("first"), std::string::npos);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("second"), std::string::npos);
}

// The second setup must open the existing file for appending; truncating it would leave only "run
// 2".
TEST_F(GlobalSink, TwoStartsOnOneDayAppendToTheSameFile) {
    setup_logging(dir.path());
    log_info("run 1");
    setup_logging(dir.path());
    log_info("run 2");
    EXPECT_EQ(lines_of(log_path(dir.path())).size(), 2u);
}

TEST_F(GlobalSink, SetupFailsWhenTheLogFolderCannotBeMade) {
    // A regular file named "logs" keeps the folder from being created, and the error must reach
    // the caller.
    test::write_file(dir / "logs", "a file in the way");
    EXPECT_THROW(setup_logging(dir.path()), fs::filesystem_error);
}

TEST_F(GlobalSink, RecordsOfManyThreadsStayWhole) {
    setup_logging(dir.path());
    constexpr int threads = 8, per_thread = 300;
    const std::string filler(200, 'x');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                log_info("t" + std::to_string(t) + " " + std::to_string(i) + " " + filler);
        });
    for (auto &th : pool)
        th.join();

    const auto lines = lines_of(log_path(dir.path()));
    // 8 threads with 300 records each give 2400 lines. A lost record changes the count, and mixed
    // writes would break the line pattern or the 200-character ending checked below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
    for (const auto &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, LINE)) << line;
        ASSERT_TRUE(m[3].str().ends_with(" " + filler)) << line;
    }
}

// The file sink asks its filter with the record's logger name; a 60 s limit on the OSC layer's
// root-logger warning holds repeats back while other records pass.
TEST(FileLogSinkFilter, HeldBackRecordsNeverReachTheFile) {
    test::TempDir dir;
    test::FakeClock clock;
    RateLimit limit(60.0);
    // Holds limit and clock by reference, so both are declared before the sink and outlive it.
    // Records of other loggers return before the limit is asked and don't use up its allowance.
    auto filter = [&](const LogRecord &r) {
        if (r.logger != ROOT_LOGGER || !r.message.starts_with("Unhandled parameter type"))
            return true;
        return limit.allow(clock.now());
    };
    FileLogSink sink(dir / "f.log", filter);
    const LogRecord warning{LogLevel::warning, ROOT_LOGGER, "Unhandled parameter type: 'r'", ""};
    const LogRecord own{LogLevel::warning, LOGGER_NAME, "Unhandled parameter type: 'r'", ""};

    sink.write(warning); // first: passes
    clock.advance(59.9);
    sink.write(warning); // held back
    sink.write(own);     // another logger: passes
    // The record held back at 59.9 s must not restart the interval, or only 0.1 s would have
    // passed here and the last warning would be missing.
    clock.advance(0.1);
    sink.write(warning); // 60 s after the last that passed

    const auto lines = lines_of(dir / "f.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" WARNING root: "), std::string::npos);
    EXPECT_NE(lines[1].find(" WARNING brenvik: "), std::string::npos);
    EXPECT_NE(lines[2].find(" WARNING root: "), std::string::npos);
}

// Writing after close is silently ignored, not an error. The constructor doesn't create the parent
// folder; it throws at once.
TEST(FileLogSink, ClosedSinkDropsRecordsAndMissingFolderFailsToOpen) {
    test::TempDir dir;
    FileLogSink sink(dir / "f.log");
    sink.write({LogLevel::info, LOGGER_NAME, "a", ""});
    sink.close();
    sink.write({LogLevel::info, LOGGER_NAME, "b", ""});
    EXPECT_EQ(lines_of(dir / "f.log").size(), 1u);
    EXPECT_THROW(FileLogSink(dir / "missing" / "f.log"), fs::filesystem_error);
}
