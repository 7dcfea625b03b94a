/*
 * Drives the loudness meter with synthetic stereo signals, one 10 ms block at a time, and reads it
 * between blocks. Each accepted block is filtered and enters the momentary (400 ms) and short-term
 * (3 s) windows whether or not the meter is started. Integrated loudness, range and elapsed time
 * move only while it runs. Their updates fall on block counts taken from construction, so
 * starting, stopping or resetting does not shift the schedule. Several cases compare against a
 * twin meter, which shows that an operation left no trace in the filter or the windows.
 */
#include "brenvik/dsp/meter.h"

#include "brenvik/base/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace brenvik::dsp {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Feeds a meter continuous stereo signals; left/right take the absolute frame index.
class Feeder {
public:
    using Signal = std::function<double(std::int64_t)>;

    // Keeps a reference, so the meter must outlive the feeder. One block's buffer is allocated
    // here and reused for every block.
    explicit Feeder(LoudnessMeter &m) : _m(m), _buf(m.block_len() * m.channels()) {}

    void blocks(int n, const Signal &left, const Signal &right) {
        for (int b = 0; b < n; ++b) {
            // The frame index carries on across calls, so a signal fed in several pieces has no
            // jump in phase. A new Feeder starts again at frame 0.
            for (std::size_t f = 0; f < _m.block_len(); ++f, ++_frame) {
                _buf[f * 2] = left(_frame);
                _buf[f * 2 + 1] = right(_frame);
            }
            _m.process(BlockView{_buf.data(), _m.block_len(), 2});
        }
    }
    void blocks(int n, const Signal &both) { blocks(n, both, both); }

private:
    LoudnessMeter &_m;
    std::vector<double> _buf;
    std::int64_t _frame = 0;
};

Feeder::Signal sine(double amp, double fs = 48000.0, double hz = 997.0) {
    // Captures by value, because the returned function outlives these parameters.
    return [=](std::int64_t n) {
        return amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / fs);
    };
}

Feeder::Signal silence() {
    return [](std::int64_t) { return 0.0; };
}

// A sine whose level rises 0.02 dB per 10 ms, so every window mean differs from the last.
Feeder::Signal rising(double start_db = -40.0) {
    return [=](std::int64_t n) {
        // 480 frames are one block at 48 kHz, so by block 100 the level has risen 2 dB, from -40
        // to -38.
        const double db = start_db + 0.02 * static_cast<double>(n) / 480.0;
        return std::pow(10.0, db / 20.0) *
               std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(n) / 48000.0);
    };
}

TEST(LoudnessMeter, FreshMeterReadsNothing) {
    LoudnessMeter m(48000.0);
    EXPECT_EQ(m.momentary(), -INF);
    EXPECT_EQ(m.short_term(), -INF);
    EXPECT_EQ(m.integrated(), -INF);
    // With no entries the range reads 0, not minus infinity like the loudness values.
    EXPECT_EQ(m.lra(), 0.0);
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.elapsed_seconds(), 0.0);
    EXPECT_EQ(m.channels(), 2u);
    EXPECT_EQ(m.weights(), (std::vector<double>{1.0, 1.0}));
}

struct RateCase {
    double fs;
    std::int64_t stored;
    std::size_t block_len;
};

class MeterRate : public ::testing::TestWithParam<RateCase> {};

// The block is a hundredth of the rate. Only 22050 gives a tie, 220.5, which goes to the even 220.
// The rate itself is truncated first, so 48000.9 is stored as 48000.
TEST_P(MeterRate, BlockLengthRoundsHalfToEven) {
    LoudnessMeter m(GetParam().fs);
    EXPECT_EQ(m.fs(), GetParam().stored) << GetParam().fs;
    EXPECT_EQ(m.block_len(), GetParam().block_len) << GetParam().fs;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, MeterRate,
    ::testing::Values(RateCase{48000.0, 48000, 480}, RateCase{44100.0, 44100, 441},
                      RateCase{22050.0, 22050, 220}, RateCase{11025.0, 11025, 110},
                      RateCase{48000.9, 48000, 480}, RateCase{96000.0, 96000, 960}));

TEST(LoudnessMeter, FirstBlockGivesItsOwnLoudnessToBothWindows) {
    LoudnessMeter m(48000.0);
    Feeder(m).blocks(1, sine(0.5));
    EXPECT_TRUE(std::isfinite(m.momentary()));
    // With one block received, both windows average that same block, so the values are identical.
    EXPECT_EQ(m.momentary(), m.short_term());
}

struct SineCase {
    const char *name;
    double left_amp;
    double right_amp;
    double lufs;
};

class SineLevel : public ::testing::TestWithParam<SineCase> {};

TEST_P(SineLevel, ReadsTheStandardLevelFromBlock40On) {
    const auto &c = GetParam();
    LoudnessMeter m(48000.0);
    Feeder feed(m);
    // 40 blocks are the full 400 ms momentary window. The short-term window is not yet full, but
    // it already reads correctly because it averages only what has arrived.
    feed.blocks(40, sine(c.left_amp), sine(c.right_amp));
    for (int checkpoint : {40, 100, 300, 450}) {
        // Checkpoints are total block counts, so only the difference is fed: 60 blocks between 40
        // and 100.
        if (checkpoint > 40)
            feed.blocks(checkpoint - m.block_count(), sine(c.left_amp), sine(c.right_amp));
        EXPECT_NEAR(m.momentary(), c.lufs, 0.01) << c.name << " block " << checkpoint;
        EXPECT_NEAR(m.short_term(), c.lufs, 0.01) << c.name << " block " << checkpoint;
    }
}

INSTANTIATE_TEST_SUITE_P(Sine997, SineLevel,
                         ::testing::Values(SineCase{"one_channel", 1.0, 0.0, -3.01},
                                           SineCase{"both_channels", 1.0, 1.0, 0.0},
                                           SineCase{"minus_23", std::pow(10.0, -23.0 / 20.0),
                                                    std::pow(10.0, -23.0 / 20.0), -23.0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LoudnessMeter, SteadySineIntegratesToItsLevel) {
    LoudnessMeter m(48000.0);
    m.start();
    const double amp = std::pow(10.0, -23.0 / 20.0);
    // Six seconds is twice the short-term window, which leaves time for the range to collect
    // entries.
    Feeder(m).blocks(600, sine(amp));
    EXPECT_NEAR(m.integrated(), -23.0, 0.01);
    EXPECT_NEAR(m.lra(), 0.0, 0.1);
}

TEST(LoudnessMeter, SilenceStaysMinusInfinity) {
    LoudnessMeter m(48000.0);
    m.start();
    Feeder feed(m);
    // 400 blocks in steps of 10 run past the point where both windows are full, so readings are
    // checked during filling and afterwards.
    for (int i = 0; i < 40; ++i) {
        feed.blocks(10, silence());
        ASSERT_EQ(m.momentary(), -INF);
        ASSERT_EQ(m.short_term(), -INF);
        ASSERT_EQ(m.integrated(), -INF);
        ASSERT_EQ(m.lra(), 0.0);
    }
}

TEST(LoudnessMeter, WrongShapeIsRefusedBeforeAnythingChanges) {
    LoudnessMeter m(48000.0);
    LoudnessMeter twin(48000.0);
    Feeder(m).blocks(5, sine(0.3));
    Feeder(twin).blocks(5, sine(0.3));
    // The refused samples are loud, so any that reached the filter or the windows would separate
    // this meter from its twin.
    std::vector<double> mono(480, 0.9);
    try {
        m.process(BlockView{mono.data(), 480, 1});
        FAIL() << "no error";
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "ブロックは (480, 2) である必要があります: (480, 1)");
    }
    std::vector<double> longer(481 * 2, 0.9);
    EXPECT_THROW(m.process(BlockView{longer.data(), 481, 2}), ValueError);
    // Neither refused block is counted.
    EXPECT_EQ(m.block_count(), 5);
    // Same filter state and queue: the next blocks read exactly as in a meter that saw no error.
    Feeder(m).blocks(3, sine(0.7));
    Feeder(twin).blocks(3, sine(0.7));
    EXPECT_EQ(m.momentary(), twin.momentary());
    EXPECT_EQ(m.short_term(), twin.short_term());
}

TEST(LoudnessMeter, WeightsOfWrongLengthAreRefused) {
    EXPECT_THROW(LoudnessMeter(48000.0, 2, std::vector<double>{1.0}), ValueError);
    EXPECT_THROW(LoudnessMeter(48000.0, 2, std::vector<double>{1.0, 1.0, 1.0}), ValueError);
    EXPECT_NO_THROW(LoudnessMeter(48000.0, 2, std::vector<double>{1.0, 1.41}));
}

TEST(LoudnessMeter, UnusableRateIsRefused) {
    // 0.5 is positive but truncates to a stored rate of 0.
    for (double fs : {0.0, 0.5, -48000.0, std::nan(""), INF})
        EXPECT_THROW(LoudnessMeter{fs}, ValueError) << fs;
}

TEST(LoudnessMeter, ZeroWeightSilencesItsChannel) {
    LoudnessMeter weighted(48000.0, 2, std::vector<double>{1.0, 0.0});
    LoudnessMeter plain(48000.0);
    weighted.start();
    plain.start();
    // The right channel is loud and changing, yet with weight 0 the result must equal a silent
    // right channel exactly, integrated value included.
    Feeder(weighted).blocks(150, sine(0.5), rising(-10.0));
    Feeder(plain).blocks(150, sine(0.5), silence());
    EXPECT_EQ(weighted.momentary(), plain.momentary());
    EXPECT_EQ(weighted.short_term(), plain.short_term());
    EXPECT_EQ(weighted.integrated(), plain.integrated());
}

TEST(LoudnessMeter, NeverStartedMeterOnlyFollowsTheSignal) {
    LoudnessMeter m(48000.0);
    Feeder(m).blocks(400, sine(0.5));
    EXPECT_EQ(m.block_count(), 400);
    EXPECT_TRUE(std::isfinite(m.momentary()));
    EXPECT_TRUE(std::isfinite(m.short_term()));
    EXPECT_EQ(m.integrated(), -INF);
    EXPECT_EQ(m.lra(), 0.0);
    EXPECT_EQ(m.elapsed_seconds(), 0.0);
}

// Records, block by block, when integrated and lra take a new value.
struct Changes {
    std::vector<int> integrated;
    std::vector<int> lra;
};

// Feeds single blocks up to a total count of until, not until further blocks. A change is seen
// only when the value differs, so the signal must keep moving: a steady tone could add an entry
// without being noticed.
Changes track(LoudnessMeter &m, Feeder &feed, int until, const Feeder::Signal &s) {
    Changes c;
    // Starts from the current readings, so it also works on a meter that has already run or been
    // reset.
    double last_i = m.integrated(), last_l = m.lra();
    while (m.block_count() < until) {
        feed.blocks(1, s);
        if (m.integrated() != last_i)
            c.integrated.push_back(static_cast<int>(m.block_count()));
        if (m.lra() != last_l)
            c.lra.push_back(static_cast<int>(m.block_count()));
        last_i = m.integrated();
        last_l = m.lra();
    }
    return c;
}

std::vector<int> range_step(int from, int to, int step) {
    std::vector<int> v;
    for (int i = from; i <= to; i += step)
        v.push_back(i);
    return v;
}

TEST(LoudnessMeterSchedule, HopsCountFromConstruction) {
    LoudnessMeter m(48000.0);
    m.start();
    Feeder feed(m);
    const auto c = track(m, feed, 620, rising());
    // The first entry comes at block 40, when the 400 ms window is full, and then one follows
    // every 10 blocks.
    EXPECT_EQ(c.integrated, range_step(40, 620, 10));
    // Short-term entries start at block 300; the range needs two of them, first read at 400.
    EXPECT_EQ(c.lra, range_step(400, 600, 100));
}

TEST(LoudnessMeterSchedule, StartAfter45BlocksEntersAtBlock50) {
    LoudnessMeter m(48000.0);
    Feeder feed(m);
    feed.blocks(45, rising());
    // The next multiple of 10 after block 45 is 50, so the first entry comes 5 blocks after the
    // start instead of waiting for 40 new ones. Elapsed time counts just those 5 blocks, 0.05 s.
    m.start();
    feed.blocks(4, rising());
    EXPECT_EQ(m.integrated(), -INF);
    feed.blocks(1, rising());
    // The single entry is the 400 ms window of blocks 11 to 50.
    EXPECT_NEAR(m.integrated(), m.momentary(), 1e-12);
    EXPECT_NEAR(m.elapsed_seconds(), 0.05, 1e-12);
}

TEST(LoudnessMeterSchedule, ResetKeepsPhasesAndWindows) {
    LoudnessMeter m(48000.0);
    m.start();
    Feeder feed(m);
    feed.blocks(1234, rising());
    ASSERT_TRUE(std::isfinite(m.integrated()));
    ASSERT_GT(m.lra(), 0.0);
    const double mom = m.momentary(), st = m.short_term();
    m.reset();
    EXPECT_EQ(m.integrated(), -INF);
    EXPECT_EQ(m.lra(), 0.0);
    EXPECT_EQ(m.elapsed_seconds(), 0.0);
    EXPECT_EQ(m.momentary(), mom);
    EXPECT_EQ(m.short_term(), st);
    EXPECT_TRUE(m.running());
    feed.blocks(1, rising());
    // The signal rises 0.02 dB per block, so one more block barely moves a window that was kept.
    // An emptied window would hold only the newest block.
    EXPECT_NEAR(m.momentary(), mom, 0.05);
    EXPECT_NEAR(m.short_term(), st, 0.05);
    const auto c = track(m, feed, 1300, rising());
    // The next update after 1234 is 1240, the next multiple of 10 since construction.
    EXPECT_EQ(c.integrated, range_step(1240, 1300, 10));
    // The range is refreshed at multiples of 100. It already moves at 1300, so more than one
    // short-term entry has arrived since the reset: entries come more often than refreshes.
    EXPECT_EQ(c.lra, std::vector<int>{1300});
    // 1300 - 1234 = 66 blocks of 10 ms.
    EXPECT_NEAR(m.elapsed_seconds(), 0.66, 1e-12);
}

TEST(LoudnessMeterSchedule, StopThenStartResumesTheIntegration) {
    LoudnessMeter m(48000.0);
    LoudnessMeter twin(48000.0);
    m.start();
    twin.start();
    Feeder feed(m), feed_twin(twin);
    // The soft tone is about 4.4 dB below the loud one, within the 10 dB relative gate, so the
    // twin really averages it in.
    const auto loud = sine(0.5), soft = sine(0.3);
    feed.blocks(200, loud);
    feed_twin.blocks(200, loud);
    m.stop();
    const double held = m.integrated(), held_elapsed = m.elapsed_seconds();
    feed.blocks(100, soft);
    EXPECT_EQ(m.integrated(), held);
    EXPECT_EQ(m.elapsed_seconds(), held_elapsed);
    m.start();
    // Starting a running meter again must not clear the totals or count time twice.
    m.start();
    feed.blocks(100, loud);
    // 200 blocks before the stop and 100 after the restart count, and the 100 in between do not.
    EXPECT_NEAR(m.elapsed_seconds(), 3.0, 1e-12);
    // Only the entries straddling the restart hold soft audio; a meter that ran through the
    // soft part integrated all of it.
    feed_twin.blocks(100, soft);
    feed_twin.blocks(100, loud);
    EXPECT_GT(m.integrated(), twin.integrated() + 0.5);
    EXPECT_LT(m.integrated(), held);
}

TEST(LoudnessMeter, ElapsedSecondsCountsRunningFrames) {
    // Time comes from frames, not from a nominal 10 ms per block: at 22050 Hz, 100 blocks of 220
    // frames are 22000 frames, slightly less than a second.
    for (auto [fs, want] : {std::pair{48000.0, 1.0}, std::pair{22050.0, 22000.0 / 22050.0}}) {
        LoudnessMeter m(fs);
        m.start();
        Feeder(m).blocks(100, sine(0.1, fs));
        EXPECT_DOUBLE_EQ(m.elapsed_seconds(), want) << fs;
    }
}

TEST(LoudnessMeter, NonFiniteSampleSpoilsWindowsButNotHistograms) {
    LoudnessMeter m(48000.0);
    m.start();
    Feeder feed(m);
    feed.blocks(400, sine(0.3));
    const double integrated = m.integrated(), lra = m.lra();
    const double nan = std::nan("");
    feed.blocks(1, [&](std::int64_t n) { return n % 480 == 7 ? nan : 0.3; });
    feed.blocks(200, sine(0.3));
    // The bad block left the 40-block momentary window long ago, yet the value is still NaN: the
    // recursive filter feeds its own output back, so the NaN never leaves its state.
    EXPECT_TRUE(std::isnan(m.momentary()));
    EXPECT_TRUE(std::isnan(m.short_term()));
    // NaN does not pass the absolute gate, so the totals from before the bad sample stay exactly
    // as they were.
    EXPECT_EQ(m.integrated(), integrated);
    EXPECT_EQ(m.lra(), lra);
}

TEST(LufsFromPower, Edges) {
    EXPECT_EQ(lufs_from_power(0.0), -INF);
    // A negative power reads as minus infinity, where a bare logarithm would give NaN.
    EXPECT_EQ(lufs_from_power(-1.0), -INF);
    EXPECT_TRUE(std::isnan(lufs_from_power(std::nan(""))));
    EXPECT_DOUBLE_EQ(lufs_from_power(1.0), -0.691);
    EXPECT_DOUBLE_EQ(lufs_from_power(10.0), 9.309);
}

} // namespace
} // namespace brenvik::dsp
