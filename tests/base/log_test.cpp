/*
 * Checks how log lines reach a sink and what text they carry: the logger name, the error detail,
 * the count of repeats held back and shortened names. The sink belongs to the whole process, so a
 * test that replaces it puts the former one back. LogCapture collects the records in the other
 * tests that need them.
 */
#include "brenvik/base/error.h"
#include "brenvik/base/log.h"
#include "support/log_capture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace brenvik;

TEST(LogSinkAdapters, SinksRoundTripThroughBothSetters) {
    std::vector<std::string> seen;
    // The sink refers to `seen` by reference, so it has to be taken out again before that vector
    // goes away.
    LogRecordSink full = [&](const LogRecord &r) { seen.push_back(std::string(r.logger)); };
    LogRecordSink before = set_log_record_sink(full);
    // A plain-sink user (the test log capture) takes the sink and puts it back.
    LogSink plain = set_log_sink([](LogLevel, std::string_view, std::string_view) {});
    // What comes back from set_log_sink is the record sink in plain form. Setting it again must
    // lead to `full` with the logger name intact.
    set_log_sink(std::move(plain));
    log_named("osc", LogLevel::warning, "x");
    set_log_record_sink(std::move(before));
    EXPECT_EQ(seen, std::vector<std::string>{"osc"});
}

TEST(LogException, DetailNamesTheErrorTypeReadably) {
    test::LogCapture capture;
    try {
        throw KeyError("preset");
    } catch (...) {
        // Called inside the handler, because the error is not passed in and is current just until
        // the handler ends.
        log_current_exception("failed");
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].detail, "brenvik::KeyError: preset");
}

// The count of a kind goes out with its next line, or with the housekeeping tick once the kind's
// quiet period is over, whichever comes first; either starts the period again.
TEST(LogRepeated, OneLinePerKindPer10sAndTheNextLineOrTheTickCarriesTheCount) {
    test::LogCapture logs;
    double now = 1000.0;
    set_repeat_clock([&now] { return now; });
    // Lines go out at 1000 and the four later ones of each kind are held, which leaves the clock
    // at 1005.
    for (int i = 0; i < 5; ++i) {
        log_repeated(LogLevel::error, "保存できませんでした");
        log_repeated(LogLevel::warning, "別の失敗");
        now += 1.0;
    }
    log_held_counts(); // 1005: both still quiet
    now += 5.0;        // 10 s after the first lines
    // At 1010 this error line goes out with the 4 held ones and restarts its period, so the next
    // error is held. The first tick then emits the warning's 4, and the second finds nothing due.
    // At 1020 the tick emits the one held error, and the warning, with nothing held, gives no
    // line.
    log_repeated(LogLevel::error, "保存できませんでした");
    log_repeated(LogLevel::error, "保存できませんでした");
    log_held_counts();
    log_held_counts();
    now += 10.0;
    log_held_counts();
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const auto &r : logs.records())
        lines.emplace_back(r.level, r.message);
    EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{
                         {LogLevel::error, "保存できませんでした"},
                         {LogLevel::warning, "別の失敗"},
                         {LogLevel::error, "保存できませんでした（ほか 4 件）"},
                         {LogLevel::warning, "別の失敗（ほか 4 件）"},
                         {LogLevel::error, "保存できませんでした（ほか 1 件）"},
                     }));
}

TEST(LogName, LongNamesAndPathsOfFileErrorsAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 300; ++i)
        name += "音";
    const std::string cut = log_name(name);
    // The limit is 200 characters, not bytes: 200 times 3 bytes and the ellipsis.
    EXPECT_EQ(cut.size(), 200u * 3 + std::string("…").size());
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(log_name("Show"), "Show");

    const std::string path = "/data/presets/" + std::string(520000, 'x') + ".json";
    const std::filesystem::filesystem_error e("open", path, path,
                                              std::make_error_code(std::errc::no_space_on_device));
    const std::string text = describe(e);
    // The error names the path twice. Both are shortened to 200 characters and an ellipsis, and
    // the system's message still has to be there.
    EXPECT_LT(text.size(), 1000u) << "the whole name, twice, no more";
    EXPECT_NE(text.find(log_name(path)), std::string::npos);
    EXPECT_NE(text.find(std::make_error_code(std::errc::no_space_on_device).message()),
              std::string::npos);
}
