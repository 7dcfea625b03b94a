// The group chain and its rebuild keys.
#include "brenvik/base/error.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik {
namespace {

using test::sine_block;

using test::INF;

// Runs single group chains without an engine, then checks the keys that decide what an apply
// rebuilds and the floor for shown loudness. group() builds the settings for a chain. The fixture
// feeds it blocks of sine or silence with a time of its own, and the tests read the chain's meter,
// peaks, bars and hold time. The key tests process no audio and just compare settings records.
GroupSettings group(int left = 1, int right = 2, double gain = 0.0, std::string band = "full") {
    GroupSettings g;
    g.left_ch = left;
    g.right_ch = right;
    g.gain_db = gain;
    g.band = std::move(band);
    return g;
}

// fed is the running sample offset that lets successive sine blocks join without a phase jump. now
// is the time handed to process(), and it is what hold times are measured from.
struct ChainFixture : ::testing::Test {
    std::size_t fed = 0;
    double now = 1000.0;

    // Time moves on before the block is processed, so after the call now is the time of the last
    // block. Tests of the hold rely on that.
    void feed(GroupChain &c, int blocks, double amplitude, double tp_limit = -1.0,
              double hold = 3.0, std::size_t channels = 2) {
        for (int b = 0; b < blocks; ++b) {
            auto x = sine_block(480, channels, 48000, 997.0, amplitude, fed);
            fed += 480;
            now += 0.01;
            c.process(BlockView{x.data(), 480, channels}, tp_limit, hold, now);
        }
    }
    // Leaves fed alone, so a sine fed afterwards resumes at the phase where it stopped.
    void feed_silence(GroupChain &c, int blocks, double tp_limit = -1.0) {
        std::vector<double> x(480 * 2, 0.0);
        for (int b = 0; b < blocks; ++b) {
            now += 0.01;
            c.process(BlockView{x.data(), 480, 2}, tp_limit, 3.0, now);
        }
    }
};

TEST_F(ChainFixture, KnownSineGivesItsLevelsAndPeakMaximumOnlyWhileRunning) {
    GroupChain c(group(), 48000, 2, BarSettings{});
    feed(c, 50, 0.1); // -20 dBFS peak on both channels
    // At 997 Hz a sine on both channels reads about the same in LUFS as its peak in dBFS. 50
    // blocks are 0.5 s, enough to fill the 400 ms momentary window.
    EXPECT_NEAR(c.meter.momentary(), -20.0, 0.15);
    EXPECT_NEAR(c.peaks.true_peak_dbtp(), -20.0, 0.1);
    EXPECT_EQ(c.tpmax, -INF) << "the maximum does not move while the meter is stopped";
    EXPECT_GT(c.bar_values, ZERO_BARS);

    c.meter.start();
    feed(c, 10, 0.1);
    EXPECT_NEAR(c.tpmax, -20.0, 0.1);
    const double held = c.tpmax;
    // Half the amplitude peaks about 6 dB lower, so the maximum must stay exactly where it was.
    feed(c, 10, 0.05);
    EXPECT_EQ(c.tpmax, held);
    ASSERT_TRUE(c.has_last_stereo());
    EXPECT_EQ(c.last_stereo().frames, 480u);
}

TEST_F(ChainFixture, GainScalesThePair) {
    GroupChain c(group(1, 2, 6.0), 48000, 2, BarSettings{});
    feed(c, 50, 0.1);
    // The 6 dB of gain is applied before the meter: -20 + 6 = -14.
    EXPECT_NEAR(c.meter.momentary(), -14.0, 0.15);
}

TEST_F(ChainFixture, OverLimitHoldsAndSilenceNeitherStartsNorMovesIt) {
    GroupChain c(group(), 48000, 2, BarSettings{});
    c.meter.start();
    feed(c, 5, 0.5, /*tp_limit=*/-10.0, /*hold=*/3.0); // about -6 dBTP
    // A block over the limit sets the end of the hold anew, so it counts from the last of the five
    // blocks and not the first.
    EXPECT_DOUBLE_EQ(c.tpover_until, now + 3.0);
    feed_silence(c, 1, -10.0); // the oversampler's tail of the loud block
    // Read after the tail block, which may still carry a peak of its own. From here on the input
    // is pure silence.
    const double until = c.tpover_until;
    const double tpmax = c.tpmax;
    feed_silence(c, 20, -10.0);
    EXPECT_EQ(c.peaks.true_peak_dbtp(), -INF);
    EXPECT_EQ(c.tpover_until, until);
    EXPECT_EQ(c.tpmax, tpmax);
}

TEST_F(ChainFixture, OverNeedsAPeakStrictlyAboveTheLimit) {
    GroupChain c(group(), 48000, 2, BarSettings{});
    feed(c, 1, 0.1, -1.0);
    const double tp = c.peaks.true_peak_dbtp();
    feed(c, 1, 0.1, /*tp_limit=*/INF);
    // No peak can exceed an infinite limit, so the hold time keeps its starting value of 0.
    EXPECT_EQ(c.tpover_until, 0.0);
    // A limit equal to the block's peak: the same block again gives the same peak.
    GroupChain d(group(), 48000, 2, BarSettings{});
    // Back to offset 0, so d gets the very samples c got first. Another phase could give a
    // slightly different peak and spoil the equality.
    fed = 0;
    feed(d, 1, 0.1, tp);
    EXPECT_EQ(d.tpover_until, 0.0);
}

TEST_F(ChainFixture, StoppedMeterStillShowsOverAndBars) {
    GroupChain c(group(), 48000, 2, BarSettings{});
    feed(c, 10, 0.5, -10.0);
    EXPECT_GT(c.tpover_until, 0.0);
    EXPECT_TRUE(std::isfinite(c.meter.momentary()));
    EXPECT_EQ(c.tpmax, -INF);
}

TEST_F(ChainFixture, WrongBlockLengthFailsAfterTheStereoCopy) {
    GroupChain c(group(), 48000, 2, BarSettings{});
    // 0.45 s of sound, so momentary loudness has a real value that the failing block could
    // disturb.
    feed(c, 45, 0.1);
    const double m = c.meter.momentary();
    const auto bars = c.bar_values;
    auto x = sine_block(441, 2, 48000, 997.0, 0.5);
    // The stereo copy is written before the length is refused, so it shows the 441 frames, while
    // loudness and bars keep the values of the last good block.
    EXPECT_THROW(c.process(BlockView{x.data(), 441, 2}, -1.0, 3.0, now), ValueError);
    EXPECT_EQ(c.last_stereo().frames, 441u);
    EXPECT_EQ(c.meter.momentary(), m);
    EXPECT_EQ(c.bar_values, bars);
    feed(c, 1, 0.1); // the next good block measures again
    EXPECT_EQ(c.last_stereo().frames, 480u);
}

TEST(ChainMap, TestSignalAlwaysReadsChannelsOneAndTwo) {
    // Channels 5 and 6 do not exist in a two-channel block, but in generator mode the saved
    // channels are ignored and no warning arises.
    GroupChain gen(group(5, 6, 0.0), 48000, 2, BarSettings{}, /*test_signal=*/true);
    EXPECT_TRUE(gen.map.warning().empty());
    GroupChain dev(group(9, 10), 48000, 8, BarSettings{});
    EXPECT_FALSE(dev.map.warning().empty());
    // Missing channels are reported with the numbers used in the settings, counted from 1.
    EXPECT_EQ(dev.map.missing(), (std::vector<int>{9, 10}));
}

TEST(ChainBand, FullBandHasNoFilterAndMeasuresTheExtractedPair) {
    GroupChain c(group(1, 2, 0.0, "full"), 48000, 2, BarSettings{});
    EXPECT_FALSE(c.bandpass.has_value());
    GroupChain low(group(1, 2, 0.0, "low"), 48000, 2, BarSettings{});
    EXPECT_TRUE(low.bandpass.has_value());
    GroupSettings custom = group(1, 2, 0.0, "custom");
    // A custom band spanning 20 Hz to 20 kHz counts as the full band, so no filter is built.
    custom.band_lo_hz = 20.0;
    custom.band_hi_hz = 20000.0;
    GroupChain whole(custom, 48000, 2, BarSettings{});
    EXPECT_FALSE(whole.bandpass.has_value());
}

TEST(RebuildKeys, CompareWhatEachPieceNeeds) {
    Settings s = Settings::defaults();
    s.test_signal.enabled = false;
    s.test_signal.sweep_s = 5.0;
    Settings t = s;
    t.test_signal.sweep_s = 20.0;
    // A disabled generator has no key at all, so a new sweep time makes no difference and causes
    // no reopen.
    EXPECT_EQ(test_signal_key(s), test_signal_key(t));
    EXPECT_EQ(test_signal_key(s), std::nullopt);
    t.test_signal.enabled = true;
    EXPECT_NE(test_signal_key(s), test_signal_key(t));
    EXPECT_EQ(test_signal_key(t), TestSignalKey{20.0});

    GroupSettings a = group(1, 2, 0.0, "low");
    GroupSettings b = a;
    b.band_lo_hz = 100.0;
    b.band_hi_hz = 300.0;
    // The band edges matter for "custom" only. A named band ignores them, so editing them must not
    // restart the meter.
    EXPECT_EQ(band_key(a), band_key(b));
    b.band = "custom";
    b.band_lo_hz = 20.0;
    b.band_hi_hz = 20000.0;
    EXPECT_EQ(band_key(b), (BandKey{"custom", 20.0, 20000.0}));

    GroupSettings louder = a;
    louder.gain_db = 3.0;
    // Gain belongs to the channel and map keys but not to the band key, so a gain change remaps
    // the pair without restarting the integration.
    EXPECT_NE(channel_key(a), channel_key(louder));
    EXPECT_NE(map_key(a), map_key(louder));
    EXPECT_EQ(band_key(a), band_key(louder));
}

TEST(ShownLufs, FloorsAtMinusSeventy) {
    EXPECT_EQ(shown_lufs(-70.0), -70.0);
    // The floor itself is still shown; anything below it becomes minus infinity.
    EXPECT_EQ(shown_lufs(-70.01), -INF);
    // NaN is false in an ordered comparison, so this case needs its own check here.
    EXPECT_EQ(shown_lufs(std::numeric_limits<double>::quiet_NaN()), -INF);
    EXPECT_EQ(shown_lufs(-23.0), -23.0);
}

} // namespace
} // namespace brenvik
