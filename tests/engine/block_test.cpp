// The block callback: dropping, muting, settling, block errors and their log lines.
#include "rig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::LogCapture;
using test::Rig;

using test::INF;

// Feeds blocks through the engine's source and checks what the block callback does with them:
// count, drop, mute, process or report an error. Good blocks come from the rig and bad ones from
// deliver_bad(), which also moves the rig's clock. A failing block puts up a warning that the next
// good block takes down, so the order of good and bad blocks decides what warning() returns.
struct BlockFixture : ::testing::Test {
    Rig rig;
    LogCapture logs;
    Engine *e = nullptr;

    void make(Settings s) { e = &rig.make(std::move(s)); }
    GroupChain &chain(std::size_t i = 0) { return *EngineProbe::groups(*e).at(i); }

    // A block of the wrong length: every chain's meter refuses it.
    void deliver_bad() {
        std::vector<double> x(441 * 2, 0.1);
        // Time has to pass as it would for a real 10 ms block, because the number of log lines
        // depends on elapsed time.
        rig.clock.advance(0.01);
        rig.raw()->deliver(BlockView{x.data(), 441, 2});
    }
};

TEST_F(BlockFixture, BlocksWithoutAnInstalledSourceAreDropped) {
    make(Rig::device_settings());
    e->open_audio();
    // Holding the pointer keeps the closed source alive, so it can still deliver a late block
    // below.
    std::shared_ptr<AudioSource> old = EngineProbe::installed(*e);
    e->close_audio();
    // Puts up a warning first, so the comparison below shows that a dropped block leaves it alone.
    e->report_start_error("x");
    const EngineWarning w = e->warning();
    std::vector<double> x(480 * 2, 0.1);
    dynamic_cast<FakeAudioInput &>(*old).feed(x.data(), 480, 2);
    EXPECT_EQ(EngineProbe::blocks_since_open(*e), 0);
    EXPECT_EQ(e->warning(), w);

    // A block of a replaced source is dropped too.
    e->open_audio();
    dynamic_cast<FakeAudioInput &>(*old).feed(x.data(), 480, 2);
    EXPECT_EQ(EngineProbe::blocks_since_open(*e), 0);
    // The counter started at zero with the new open, and blocks of the installed source do count.
    rig.feed_sine(1);
    EXPECT_EQ(EngineProbe::blocks_since_open(*e), 1);
}

TEST_F(BlockFixture, MutedInputRunsAsSilenceAndKeepsStatusOk) {
    make(Rig::device_settings());
    e->open_audio();
    rig.feed_sine(50);
    ASSERT_TRUE(std::isfinite(chain().meter.momentary()));
    EngineProbe::set_input_muted(*e, true);
    rig.feed_sine(50);
    EXPECT_LT(chain().meter.momentary(), -200.0) << "only the filters' decay is left";
    EXPECT_EQ(chain().peaks.true_peak_dbtp(), -INF);
    EXPECT_EQ(e->status(), "ok");
    // Muted blocks still go through the whole path and are counted: 50 before the mute and 50
    // after.
    EXPECT_EQ(EngineProbe::blocks_since_open(*e), 100);
}

TEST_F(BlockFixture, FiftySettleBlocksAfterARecoveringOpen) {
    make(Rig::device_settings());
    // A no-signal warning standing at the time of the open is what makes this a recovering one
    // with blocks to settle.
    EngineProbe::set_warning(*e, no_signal_warning());
    e->open_audio();
    ASSERT_EQ(EngineProbe::settle_blocks(*e), 50);
    rig.feed_sine(50);
    // The sine was fed during all 50 settle blocks (0.5 s), yet none of it reached the meter.
    EXPECT_EQ(chain().meter.momentary(), -INF);
    EXPECT_EQ(EngineProbe::settle_blocks(*e), 0);
    rig.feed_sine(1);
    EXPECT_TRUE(std::isfinite(chain().meter.momentary()));
}

TEST_F(BlockFixture, BlockErrorReplacesTheMapWarningUntilTheNextGoodBlock) {
    Settings s = Rig::device_settings("Desk", 1);
    // The device lacks channels 5 and 6, so a map warning stands from the open on and must come
    // back after the block error.
    s.groups[0].left_ch = 5;
    s.groups[0].right_ch = 6;
    make(s);
    e->open_audio();
    const EngineWarning map_warning = e->warning();
    ASSERT_EQ(map_warning.code, "channel_missing");
    rig.feed_sine(3);
    deliver_bad();
    const EngineWarning w = e->warning();
    EXPECT_EQ(w.code, "block_error");
    // rfind() with position 0 matches at the very start only, so this tests for the prefix.
    EXPECT_EQ(w.text.rfind("音声処理でエラーが発生しました: ", 0), 0u) << w.text;
    EXPECT_EQ(w.args["error"].get<std::string>(),
              w.text.substr(std::string("音声処理でエラーが発生しました: ").size()));
    EXPECT_EQ(EngineProbe::blocks_since_open(*e), 4) << "counted before the failure";
    rig.feed_sine(1);
    EXPECT_EQ(e->warning(), map_warning);
    EXPECT_EQ(e->status(), "ok");
}

TEST_F(BlockFixture, ANewerWarningStaysWhenBlocksRecover) {
    make(Rig::device_settings());
    e->open_audio();
    rig.feed_sine(1);
    deliver_bad();
    EngineProbe::set_warning(*e, no_signal_warning());
    // A good block clears a block error, not whatever warning happens to stand, so the newer one
    // stays.
    rig.feed_sine(1);
    EXPECT_EQ(e->warning(), no_signal_warning());
    // This error replaces the no-signal warning, and the recovery then leaves no warning rather
    // than bringing the old one back.
    deliver_bad();
    rig.feed_sine(1);
    EXPECT_EQ(e->warning(), EngineWarning{}) << "the block error was cleared, not kept";
}

TEST_F(BlockFixture, FailuresForTwentyFiveSecondsLogThreeLines) {
    make(Rig::device_settings());
    e->open_audio();
    rig.feed_sine(1);
    // 2500 blocks of 10 ms make 25 s of steady failure. The first is logged at once as an error,
    // followed by two reminders instead of a line per block.
    for (int i = 0; i < 2500; ++i)
        deliver_bad();
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "音声ブロックの処理中にエラーが発生しました");
    EXPECT_FALSE(records[0].detail.empty());
    for (int i : {1, 2}) {
        EXPECT_EQ(records[i].level, LogLevel::warning);
        EXPECT_EQ(records[i].message,
                  "音声ブロックの処理でエラーが続いています: " + e->warning().text);
    }
}

TEST_F(BlockFixture, InactiveSourceGroupNeverFeedsTheDetector) {
    Settings s = Rig::device_settings("Desk", 2);
    // Two groups are active, so group 3 has no chain. With automatic tempo on, the engine must
    // cope with that at each block.
    s.bpm.source_group = 3;
    s.bpm.auto_ = true;
    make(s);
    e->open_audio();
    rig.feed_sine(700);
    EXPECT_FALSE(EngineProbe::detector(*e)->estimate().has_value());
}

} // namespace
} // namespace brenvik
