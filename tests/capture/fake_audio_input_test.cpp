/*
 * Drives FakeAudioInput with a hand-moved clock and records what its handler receives. After
 * open() sets the rate, feed() cuts the caller's samples into blocks of block_length(fs) frames,
 * stamps the time before each block and calls the handler in the same thread. The tests fix what
 * happens at the edges: leftover frames, a zero block length, other sample types, feeding after
 * close and a handler that throws. The input keeps the clock and handler for later calls, so both
 * must outlive their use.
 */
#include "brenvik/capture/audio_input.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brenvik {
namespace {

class FakeAudioInputTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    struct Received {
        std::size_t frames, channels;
        const double *data;
        std::vector<double> samples;
    };
    std::vector<Received> blocks;

    BlockHandler handler() {
        return [this](const BlockView &b) {
            // The samples are copied because the view points to storage that may be gone when a
            // test looks at them. The bare pointer is kept just to compare addresses.
            blocks.push_back({b.frames, b.channels, b.data, {b.data, b.data + b.size()}});
            clock.advance(0.001);
        };
    }
    // Each sample equals its own index, so the first and last value of a block show which part of
    // the input it covers.
    static std::vector<double> ramp(std::size_t n) {
        std::vector<double> x(n);
        std::iota(x.begin(), x.end(), 0.0);
        return x;
    }
};

TEST_F(FakeAudioInputTest, OpenAnnouncesTheConstructionValues) {
    FakeAudioInput in(handler(), 48000, 2, clock.clock());
    // The rate and channel count stay 0 until open(), although the constructor was given both.
    EXPECT_EQ(in.fs(), 0);
    EXPECT_EQ(in.channels(), 0);
    EXPECT_EQ(in.open("", ""), (std::pair<int, int>{48000, 2}));
    EXPECT_EQ(in.fs(), 48000);
    EXPECT_EQ(in.channels(), 2);
    EXPECT_EQ(in.last_block_time(), 1000.0);
    FakeAudioInput other(handler(), 44100, 8, clock.clock());
    EXPECT_EQ(other.open("any device", "any api"), (std::pair<int, int>{44100, 8}));
}

TEST_F(FakeAudioInputTest, FeedDeliversWholeBlocksAndDropsTheRest) {
    struct Case {
        int fs;
        std::size_t frames;
        std::size_t blocks;
        std::size_t block_len;
    };
    // 1000 frames at 48000 make two blocks of 480 and drop 40; 500 at 22050 make two of 220 and
    // drop 60.
    for (Case c : {Case{48000, 1000, 2, 480}, Case{48000, 960, 2, 480}, Case{48000, 479, 0, 480},
                   Case{44100, 900, 2, 441}, Case{22050, 500, 2, 220}}) {
        SCOPED_TRACE(std::to_string(c.fs) + " " + std::to_string(c.frames));
        blocks.clear();
        FakeAudioInput in(handler(), c.fs, 1, clock.clock());
        in.open();
        const auto x = ramp(c.frames);
        in.feed(x.data(), c.frames, 1);
        ASSERT_EQ(blocks.size(), c.blocks);
        for (std::size_t k = 0; k < c.blocks; ++k) {
            EXPECT_EQ(blocks[k].frames, c.block_len);
            EXPECT_EQ(blocks[k].samples.front(), static_cast<double>(k * c.block_len));
            EXPECT_EQ(blocks[k].samples.back(), static_cast<double>((k + 1) * c.block_len - 1));
        }
    }
}

TEST_F(FakeAudioInputTest, LeftoversOfTwoCallsAreNeverJoined) {
    FakeAudioInput in(handler(), 48000, 2, clock.clock());
    in.open();
    const auto x = ramp(240 * 2);
    in.feed(x.data(), 240, 2);
    // Together the two calls hold 480 frames, a full block, so a leftover carried over would show
    // up here.
    in.feed(x.data(), 240, 2);
    EXPECT_TRUE(blocks.empty());
}

TEST_F(FakeAudioInputTest, ZeroBlockLengthRaisesBeforeAnything) {
    const auto x = ramp(1000);
    FakeAudioInput unopened(handler(), 48000, 2, clock.clock());
    // Before open() the rate is 0, so the block length is 0 as well; at 50 Hz it is 0.5 rounded to
    // 0. Both must throw, as no whole number of such blocks exists.
    EXPECT_THROW(unopened.feed(x.data(), 1000, 1), ValueError);
    FakeAudioInput slow(handler(), 50, 1, clock.clock());
    slow.open();
    const double opened_at = slow.last_block_time();
    clock.advance(1.0);
    EXPECT_THROW(slow.feed(x.data(), 1000, 1), ValueError);
    EXPECT_TRUE(blocks.empty());
    // The clock has moved on by a second, so an equal stamp proves that the error came before the
    // time was taken.
    EXPECT_EQ(slow.last_block_time(), opened_at);
}

TEST_F(FakeAudioInputTest, ConvertsOtherSampleTypesUnchanged) {
    FakeAudioInput in(handler(), 48000, 2, clock.clock());
    in.open();
    std::vector<float> f(480 * 8);
    // The values run from 0.5 to 3839.5, which float and double both hold exactly, so the
    // comparison can be for equality.
    std::iota(f.begin(), f.end(), 0.5f);
    in.feed(f.data(), 480, 8);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].channels, 8u);
    EXPECT_EQ(blocks[0].samples, std::vector<double>(f.begin(), f.end()));

    std::vector<std::int16_t> s(480, 16384);
    in.feed(s.data(), 480, 1);
    ASSERT_EQ(blocks.size(), 2u);
    // The integer keeps its value and is not scaled to a range of -1 to 1.
    EXPECT_EQ(blocks[1].samples[0], 16384.0);
    std::vector<std::int32_t> w(480, -7);
    in.feed(w.data(), 480, 1);
    EXPECT_EQ(blocks[2].samples[479], -7.0);
}

TEST_F(FakeAudioInputTest, DoubleDataIsPassedAsAViewOfTheCallersStorage) {
    FakeAudioInput in(handler(), 48000, 2, clock.clock());
    in.open();
    const auto x = ramp(960 * 2);
    in.feed(x.data(), 960, 2);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data, x.data());
    // The second block starts 480 frames of 2 channels further on, at sample 960.
    EXPECT_EQ(blocks[1].data, x.data() + 960);
}

TEST_F(FakeAudioInputTest, CloseIsOnlyAFlag) {
    FakeAudioInput in(handler(), 48000, 2, clock.clock());
    EXPECT_FALSE(in.closed());
    in.open();
    in.close();
    EXPECT_TRUE(in.closed());
    const auto x = ramp(480);
    in.feed(x.data(), 480, 1);
    // feed() still delivers after close(), and opening again does not clear the flag.
    EXPECT_EQ(blocks.size(), 1u);
    in.open();
    EXPECT_TRUE(in.closed());
}

TEST_F(FakeAudioInputTest, StampsBeforeEveryBlock) {
    std::vector<double> seen;
    // The handler needs the input that is being built from it, so it goes through a pointer that
    // must be set before the first feed().
    FakeAudioInput *self = nullptr;
    FakeAudioInput in(
        [&](const BlockView &) {
            seen.push_back(self->last_block_time());
            clock.advance(0.25);
        },
        48000, 2, clock.clock());
    self = &in;
    in.open();
    clock.advance(1.0);
    const auto x = ramp(1440);
    in.feed(x.data(), 1440, 1);
    // The clock stands at 1001.0 when the first block is stamped and each handler call adds 0.25.
    // After the third it reads 1001.75, but the stamp stays at 1001.5.
    EXPECT_EQ(seen, (std::vector<double>{1001.0, 1001.25, 1001.5}));
    EXPECT_EQ(in.last_block_time(), 1001.5);
    in.feed(x.data(), 100, 1); // no block: unchanged
    EXPECT_EQ(in.last_block_time(), 1001.5);
}

TEST_F(FakeAudioInputTest, HandlerErrorStopsTheCall) {
    int calls = 0;
    FakeAudioInput *self = nullptr;
    double stamp_at_failure = 0.0;
    FakeAudioInput in(
        [&](const BlockView &) {
            clock.advance(0.5);
            if (++calls == 2) {
                stamp_at_failure = self->last_block_time();
                throw std::runtime_error("stop");
            }
        },
        48000, 2, clock.clock());
    self = &in;
    in.open();
    const auto x = ramp(480 * 4);
    EXPECT_THROW(in.feed(x.data(), 480 * 4, 1), std::runtime_error);
    EXPECT_EQ(calls, 2);
    // The second block was stamped at 1000.5 and its handler moved the clock to 1001.0 before
    // throwing. The stamp does not follow, and blocks three and four are not delivered.
    EXPECT_EQ(in.last_block_time(), stamp_at_failure);
}

} // namespace
} // namespace brenvik
