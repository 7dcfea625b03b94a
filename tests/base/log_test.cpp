#include "brenvik/base/error.h"
#include "brenvik/base/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace brenvik;

TEST(LogSinkAdapters, SinksRoundTripThroughBothSetters) {
    std::vector<std::string> seen;
    LogRecordSink full = [&](const LogRecord &r) { seen.push_back(std::string(r.logger)); };
    LogRecordSink before = set_log_record_sink(full);
    // A plain-sink user (the test log capture) takes the sink and puts it back.
    LogSink plain = set_log_sink([](LogLevel, std::string_view, std::string_view) {});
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
        log_current_exception("failed");
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].detail, "brenvik::KeyError: preset");
}
