/*
 * Checks tempo detection from its tables up to whole signals. Audio goes in as mono blocks;
 * process filters each into a low and a high band, turns the rise in level into one onset value
 * and, once the window is full, runs an estimate at intervals. An estimate weighs candidate tempos
 * with a comb, then sets the tempo, the confidence and the time of the latest beat. Some tests
 * feed audio through process, while others place a ready window with the probe and call _estimate
 * or _phase directly, which leaves the filters out.
 */
#include "brenvik/base/error.h"
#include "brenvik/bpm/detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace brenvik::test {

// Reaches into the detector to set an onset window directly and to read the candidate weights.
struct BpmDetectorProbe {
    // Index 0 of x is the oldest block and the last index the newest. The count is set along with
    // the data so that the window is taken as full.
    static void set_window(bpm::BpmDetector &d, const std::array<double, bpm::WINDOW_BLOCKS> &x) {
        d._onsets = x;
        d._count = bpm::WINDOW_BLOCKS;
    }
    // Stands in for the outcome of an earlier estimate, which the next _estimate reads for its
    // continuity boost.
    static void set_results(bpm::BpmDetector &d, std::optional<double> estimate,
                            double confidence) {
        d._estimate_bpm = estimate;
        d._confidence = confidence;
    }
    static std::int64_t count(const bpm::BpmDetector &d) { return d._count; }
    static double newest_onset(const bpm::BpmDetector &d) { return d._ordered().back(); }
    static const std::vector<double> &weighted(const bpm::BpmDetector &d) { return d._weighted; }
    static const std::vector<double> &score(const bpm::BpmDetector &d) { return d._score; }
};

} // namespace brenvik::test

namespace brenvik::bpm {
namespace {

using Probe = test::BpmDetectorProbe;
using Window = std::array<double, WINDOW_BLOCKS>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double FS = 48000.0;
// 480 samples at 48 kHz are 10 ms, so a lag of n blocks is n / 100 seconds.
constexpr std::size_t BLOCK = 480;

// |H| of a cascade of sections at f Hz.
double gain_at(const auto &sos, double f, double fs) {
    // The point on the unit circle for f. Each section holds three numerator and then three
    // denominator coefficients, and the gains of a cascade multiply.
    const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * f / fs);
    std::complex<double> h = 1.0;
    for (const auto &s : sos)
        h *= (s[0] + s[1] / z + s[2] / (z * z)) / (s[3] + s[4] / z + s[5] / (z * z));
    return std::abs(h);
}

// Steps back from the newest pulse, so its distance from the end of the window is exact whatever
// the spacing.
Window pulses(int every, int newest) {
    Window x{};
    for (int i = newest; i >= 0; i -= every)
        x[static_cast<std::size_t>(i)] = 1.0;
    return x;
}

class BpmDetectorTest : public ::testing::Test {
protected:
    BpmDetector d{FS};
    std::vector<double> silence = std::vector<double>(BLOCK, 0.0);

    // True means that this block triggered an estimate.
    bool feed(const std::vector<double> &block, double now = 0.0) {
        return d.process(block.data(), block.size(), now);
    }
};

TEST(BpmDetectorTables, CandidatesLagsAndPrior) {
    const BpmDetector d(FS);
    ASSERT_EQ(d.bpms().size(), 2701u);
    EXPECT_EQ(d.bpms().front(), 30.0);
    EXPECT_NEAR(d.bpms().back(), 300.0, 1e-9);
    // A beat at 30 BPM lasts 2 s, or 200 blocks; at 300 BPM it lasts 20. The four lags of a
    // candidate are one to four beats, hence 80 for the last one at 300 BPM.
    EXPECT_EQ(d.comb_lags()[0][0], 200.0);
    EXPECT_NEAR(d.comb_lags()[2700][0], 20.0, 1e-9);
    EXPECT_NEAR(d.comb_lags()[2700][3], 80.0, 1e-9);

    auto valid = [&](int i) {
        int n = 0;
        for (bool v : d.comb_valid()[static_cast<std::size_t>(i)])
            n += v;
        return n;
    };
    struct Case {
        int index; // bpm = 30 + index / 10
        int valid;
    };
    // The counts change where a multiple of the beat gets too long for the window. Three beats at
    // 30.1 BPM are 598.0 blocks and do not fit, while at 30.2 BPM they are 596.0 and do. Four
    // beats switch in the same way between 40.1 BPM (598.5) and 40.2 BPM (597.0).
    const Case cases[] = {{0, 2},   {1, 2},   {2, 3},   {100, 3},
                          {101, 3}, {102, 4}, {900, 4}, {2700, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(valid(c.index), c.valid) << d.bpms()[static_cast<std::size_t>(c.index)];
    for (int i = 0; i < CANDIDATES; ++i)
        ASSERT_TRUE(d.comb_valid()[static_cast<std::size_t>(i)][0]) << i;

    struct Prior {
        int index;
        double value;
    };
    // The values follow exp(-o * o / 2), where o is the distance from 120 BPM in octaves: 60 and
    // 240 BPM are one octave away and give 0.6065, 30 BPM is two away and gives 0.1353.
    const Prior priors[] = {{900, 1.0}, {300, 0.6065}, {2100, 0.6065}, {0, 0.1353}, {2700, 0.4174}};
    for (const Prior &p : priors)
        EXPECT_NEAR(d.prior()[static_cast<std::size_t>(p.index)], p.value, 5e-5) << p.index;
}

TEST(BpmDetectorFilters, BandEdgesAndCentre) {
    const BpmDetector d(FS);
    ASSERT_EQ(d.sos_low().size(), 2u);
    ASSERT_EQ(d.sos_high().size(), 1u);
    // Half power, about 0.7071, is the gain of a Butterworth design at its band edges.
    const double edge = std::pow(10.0, -3.0103 / 20.0);
    EXPECT_NEAR(gain_at(d.sos_low(), 20.0, FS), edge, 1e-5);
    EXPECT_NEAR(gain_at(d.sos_low(), 150.0, FS), edge, 1e-5);
    // The bilinear transform bends the frequency axis, so the centre is the geometric mean of the
    // edges after the tangent mapping, carried back to hertz.
    const double f0 = FS / std::numbers::pi *
                      std::atan(std::sqrt(std::tan(std::numbers::pi * 20.0 / FS) *
                                          std::tan(std::numbers::pi * 150.0 / FS)));
    EXPECT_NEAR(f0, 54.773, 5e-4);
    EXPECT_NEAR(gain_at(d.sos_low(), f0, FS), 1.0, 1e-9);
    EXPECT_NEAR(gain_at(d.sos_high(), 150.0, FS), edge, 1e-5);
    EXPECT_NEAR(gain_at(d.sos_high(), FS / 2.0, FS), 1.0, 1e-9);
}

TEST(BpmDetectorConstruction, RefusesRatesThatCannotBeDesigned) {
    // 1e300 fits no whole-number rate; it must be refused before any conversion.
    for (double fs :
         {0.0, -48000.0, 300.0, 300.9, NaN, std::numeric_limits<double>::infinity(), 1e300})
        EXPECT_THROW(BpmDetector{fs}, ValueError) << fs;
    // The rate is cut to whole hertz. That fits the refusal of 300.9 along with 300, where half
    // the rate falls right on the 150 Hz band edge.
    EXPECT_EQ(BpmDetector(44100.7).fs(), 44100);
}

TEST_F(BpmDetectorTest, FreshStateHasNoResults) {
    EXPECT_EQ(d.estimate(), std::nullopt);
    EXPECT_EQ(d.confidence(), 0.0);
    EXPECT_EQ(d.beat_time(), std::nullopt);
}

TEST_F(BpmDetectorTest, EstimatesAfter600BlocksThenEvery50) {
    for (int i = 1; i <= 760; ++i) {
        // Block 600 fills the window, and from then on an estimate runs every 50 blocks, or half a
        // second.
        const bool want = i == 600 || i == 650 || i == 700 || i == 750;
        ASSERT_EQ(feed(silence), want) << "block " << i;
    }
}

TEST_F(BpmDetectorTest, SilenceLeavesNoEstimate) {
    for (int i = 0; i < 700; ++i)
        feed(silence);
    EXPECT_EQ(d.estimate(), std::nullopt);
    EXPECT_EQ(d.confidence(), 0.0);
    EXPECT_EQ(d.beat_time(), std::nullopt);
}

TEST_F(BpmDetectorTest, NonFiniteBlockRestartsFiltersWithoutCounting) {
    std::vector<double> loud(BLOCK, 0.5);
    for (int i = 0; i < 9; ++i)
        feed(silence);
    feed(loud);
    // Makes sure the filters hold a non-zero state, since the zero checks below would otherwise
    // prove nothing.
    ASSERT_NE(d.zl()[1][0], 0.0);
    std::vector<double> bad = loud;
    for (double v : {NaN, std::numeric_limits<double>::infinity()}) {
        // Overwrites the same sample on both passes, so each block carries exactly one bad value.
        bad[100] = v;
        EXPECT_FALSE(feed(bad));
        EXPECT_EQ(Probe::count(d), 10);
        EXPECT_EQ(d.zl(), (std::array<std::array<double, 2>, 2>{}));
        EXPECT_EQ(d.zh(), (std::array<std::array<double, 2>, 1>{}));
    }
    // Without a previous level the rise from silence is not counted.
    feed(loud);
    EXPECT_EQ(Probe::count(d), 11);
    EXPECT_EQ(Probe::newest_onset(d), 0.0);
}

TEST_F(BpmDetectorTest, NonFiniteBlockDelaysTheEstimateByOneBlock) {
    for (int i = 0; i < 599; ++i)
        feed(silence);
    std::vector<double> bad = silence;
    bad[0] = NaN;
    EXPECT_FALSE(feed(bad));
    EXPECT_TRUE(feed(silence));
}

TEST_F(BpmDetectorTest, EmptyBlockFailsWithoutChange) {
    feed(silence);
    EXPECT_THROW(d.process(silence.data(), 0, 0.0), ValueError);
    // The same 480 values read as 240 stereo frames are refused: the detector takes one channel.
    EXPECT_THROW(d.process(BlockView{silence.data(), 240, 2}, 0.0), ValueError);
    // The count is still 1, so a refused block does not move the window on.
    EXPECT_EQ(Probe::count(d), 1);
    EXPECT_FALSE(d.process(BlockView{silence.data(), BLOCK, 1}, 0.0));
    EXPECT_EQ(Probe::count(d), 2);
}

// The onsets must equal those of one continuous filtering of the whole signal, whatever the
// block lengths: the filter states carry over from block to block.
TEST_F(BpmDetectorTest, OnsetsFollowOneContinuousFiltering) {
    // A block of one sample and one of 2000 would show any state that is dropped or counted twice
    // at a block border.
    const std::size_t lengths[] = {480, 441, 1, 480, 2000, 479, 480, 480};
    std::size_t total = 0;
    for (std::size_t n : lengths)
        total += n;
    std::vector<double> audio(total);
    // Short loud bursts over a quiet, fixed pseudo-random signal, so that levels both rise and
    // fall between blocks.
    for (std::size_t i = 0; i < total; ++i)
        audio[i] =
            (i % 700 < 40 ? 0.9 : 0.05) * std::sin(0.013 * static_cast<double>(i * i % 9973));

    const auto &sl = d.sos_low();
    const auto &sh = d.sos_high();
    numeric::SosFilter low({sl.begin(), sl.end()}, 1);
    numeric::SosFilter high({sh.begin(), sh.end()}, 1);
    std::vector<double> yl(total), yh(total);
    low.process(audio.data(), yl.data(), total);
    high.process(audio.data(), yh.data(), total);

    auto level = [](const std::vector<double> &y, std::size_t at, std::size_t n) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + n; ++i)
            sum += y[i] * y[i];
        // Mean power in decibels with a floor at -100. The tiny addend keeps the logarithm finite
        // for a silent block.
        return std::max(-100.0, 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30));
    };
    std::size_t at = 0;
    std::optional<double> prev_l, prev_h;
    for (std::size_t n : lengths) {
        d.process(audio.data() + at, n, 0.0);
        const double el = level(yl, at, n), eh = level(yh, at, n);
        // Only rises count, and the high band weighs 0.3. A low rise of 10 dB with a high rise of
        // 5 dB gives 11.5, and a fall in one band does not cancel a rise in the other. The first
        // block has nothing to compare with and gives 0. Both previous levels are set together, so
        // testing one is enough.
        const double want =
            prev_l ? std::max(0.0, el - *prev_l) + 0.3 * std::max(0.0, eh - *prev_h) : 0.0;
        EXPECT_NEAR(Probe::newest_onset(d), want, 1e-9) << "block at " << at;
        prev_l = el;
        prev_h = eh;
        at += n;
    }
}

TEST_F(BpmDetectorTest, ToneAfterSilenceGivesOneLargeOnset) {
    feed(silence);
    feed(silence);
    EXPECT_EQ(Probe::newest_onset(d), 0.0);
    std::vector<double> tone(BLOCK);
    double first = 0.0;
    double late = 0.0;
    for (int b = 0; b < 200; ++b) {
        // The sample index runs on across blocks, so the tone has no jumps. At 100 Hz one cycle
        // fills a block exactly, and the level stays constant once the filters have settled.
        for (std::size_t i = 0; i < BLOCK; ++i)
            tone[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 100.0 *
                                     static_cast<double>(b * BLOCK + i) / FS);
        feed(tone);
        if (b == 0)
            first = Probe::newest_onset(d);
        else if (b > 100)
            late = std::max(late, Probe::newest_onset(d));
    }
    EXPECT_GT(first, 50.0); // from the -100 dB floor
    EXPECT_LT(late, 1e-6);
}

TEST_F(BpmDetectorTest, ResetForgetsEverything) {
    // The window is placed by hand so that there are results to forget without feeding 600 blocks.
    Probe::set_window(d, pulses(50, 592));
    d._estimate(10.0);
    ASSERT_TRUE(d.estimate());
    d.reset();
    EXPECT_EQ(d.estimate(), std::nullopt);
    EXPECT_EQ(d.confidence(), 0.0);
    EXPECT_EQ(d.beat_time(), std::nullopt);
    EXPECT_EQ(Probe::count(d), 0);
    for (double v : d._ordered())
        ASSERT_EQ(v, 0.0);
    std::vector<double> loud(BLOCK, 0.5);
    feed(loud);
    // After the reset there is no previous level, so even a loud first block is no onset.
    EXPECT_EQ(Probe::newest_onset(d), 0.0);
}

struct WindowCase {
    const char *name;
    int every;
    int newest;
    double estimate;
    double confidence;
    // The end of the newest block counts as now, so a pulse n blocks back started n + 1 blocks
    // ago: 7 back gives 0.08 s, the last one 0.01 s.
    double beat_ago; // now - beat_time
};

TEST_F(BpmDetectorTest, SyntheticWindows) {
    const WindowCase cases[] = {
        {"every 50, newest 7 back", 50, 592, 120.0, 1.0, 0.08},
        {"every 40, newest last", 40, 599, 150.0, 1.0, 0.01},
    };
    for (const WindowCase &c : cases) {
        // Without the reset, the result of one case would boost nearby candidates in the next.
        d.reset();
        Probe::set_window(d, pulses(c.every, c.newest));
        const double now = 1000.0;
        d._estimate(now);
        ASSERT_TRUE(d.estimate()) << c.name;
        EXPECT_EQ(*d.estimate(), c.estimate) << c.name;
        EXPECT_EQ(d.confidence(), c.confidence) << c.name;
        ASSERT_TRUE(d.beat_time()) << c.name;
        EXPECT_NEAR(now - *d.beat_time(), c.beat_ago, 1e-9) << c.name;
    }
}

TEST_F(BpmDetectorTest, SinglePulseGivesTheFirstCandidate) {
    Window x{};
    x[300] = 1.0;
    Probe::set_window(d, x);
    d._estimate(5.0);
    for (double w : Probe::weighted(d))
        ASSERT_EQ(w, 0.0);
    // One pulse has no partner at any lag, so all weights tie at zero and the first candidate
    // wins. A beat time is still set, because the window is not flat.
    EXPECT_EQ(d.estimate(), 30.0);
    EXPECT_EQ(d.confidence(), 0.0);
    EXPECT_TRUE(d.beat_time());
}

TEST_F(BpmDetectorTest, FlatWindowKeepsResultsAndZeroesConfidence) {
    Probe::set_window(d, pulses(50, 592));
    d._estimate(10.0);
    ASSERT_EQ(d.estimate(), 120.0);
    Probe::set_window(d, Window{});
    d._estimate(20.0);
    EXPECT_EQ(d.estimate(), 120.0);
    EXPECT_EQ(d.confidence(), 0.0);
    // The beat time stays at the one from the first estimate and does not move to 20 s; only the
    // confidence reports that the window held nothing.
    EXPECT_NEAR(*d.beat_time(), 10.0 - 0.08, 1e-9);
}

TEST_F(BpmDetectorTest, WindowBelowTheOnsetFloorCountsAsFlat) {
    // The same comb of pulses just below and at the floor.
    Window x = pulses(50, 592);
    // Scaling leaves the spacing untouched, so only the height of the pulses separates the two
    // halves of this test. A height equal to the floor is accepted.
    for (double &v : x)
        v *= std::nextafter(MIN_ONSET_DB, 0.0);
    Probe::set_window(d, x);
    d._estimate(10.0);
    EXPECT_FALSE(d.estimate());
    EXPECT_EQ(d.confidence(), 0.0);
    EXPECT_FALSE(d.beat_time());

    x = pulses(50, 592);
    for (double &v : x)
        v *= MIN_ONSET_DB;
    Probe::set_window(d, x);
    d._estimate(10.0);
    EXPECT_EQ(d.estimate(), 120.0);
    EXPECT_EQ(d.confidence(), 1.0);
}

TEST_F(BpmDetectorTest, ContinuityBoostOnlyAfterAConfidentEstimate) {
    const Window x = pulses(50, 592);
    Probe::set_window(d, x);
    d._estimate(0.0);
    // Taken as a copy from an estimate without a predecessor; the detector overwrites its weights
    // on the next call.
    const std::vector<double> plain = Probe::weighted(d);
    const std::size_t at = 1000; // 130.0 BPM

    struct Case {
        std::optional<double> estimate;
        double confidence;
        double factor;
    };
    // The boost of 1.3 needs both an earlier estimate near the candidate and enough confidence:
    // 130 BPM with 0.0 gives none, nor does 0.7 without an estimate.
    const Case cases[] = {{130.0, 0.0, 1.0}, {std::nullopt, 0.7, 1.0}, {130.0, 0.5, 1.3}};
    for (const Case &c : cases) {
        Probe::set_window(d, x);
        // Has to be repeated for each case, since every _estimate call stores its own results over
        // these.
        Probe::set_results(d, c.estimate, c.confidence);
        d._estimate(0.0);
        EXPECT_DOUBLE_EQ(Probe::weighted(d)[at], plain[at] * c.factor) << c.confidence;
    }
}

TEST_F(BpmDetectorTest, ConfidenceFollowsTheRawScoreOfTheWinner) {
    // Pulses every 50 blocks with noise between them lower the comb score below 0.6.
    Window x = pulses(50, 592);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += 0.35 * (0.5 + 0.5 * std::sin(static_cast<double>(i) * 1.7 + 0.3 * i * i));
    Probe::set_window(d, x);
    d._estimate(0.0);
    const auto &score = Probe::score(d);
    const auto &w = Probe::weighted(d);
    const std::size_t best =
        static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
    // The winner is picked by weight, but its confidence comes from the unweighted score: 0.1 or
    // less gives 0, 0.35 gives 0.5, and 0.6 or more gives 1.
    const double want = std::min(1.0, std::max(0.0, (score[best] - 0.1) / 0.5));
    EXPECT_DOUBLE_EQ(d.confidence(), want);
    EXPECT_GT(d.confidence(), 0.0);
    EXPECT_LT(d.confidence(), 1.0);
}

TEST(BpmDetectorPhase, SmallestOffsetWinsTies) {
    const BpmDetector d(FS);
    std::vector<double> x(600, 0.0);
    // With no pulses all offsets tie and offset 0 wins, which is the start of the newest block.
    EXPECT_EQ(d._phase(x.data(), x.size(), 50.0, 100.0), 100.0 - 0.01);
    x[590] = 1.0;
    x[540] = 1.0;
    // Indices 590 and 540 are offset 9 from the end, so the beat started (9 + 1) * 0.01 s ago.
    EXPECT_NEAR(d._phase(x.data(), x.size(), 50.0, 100.0), 100.0 - 0.10, 1e-12);
    // Rounded comb positions: a period of 40.5 blocks puts beat k at 599 - round(40.5 k).
    std::vector<double> y(600, 0.0);
    // Halves round to even: k = 1 gives 40.5, rounded to 40 and index 559, while k = 3 gives
    // 121.5, rounded to 122 and index 477.
    for (int k = 0; k * 40.5 <= 599; ++k)
        y[static_cast<std::size_t>(599 - std::nearbyint(k * 40.5))] = 1.0;
    EXPECT_EQ(d._phase(y.data(), y.size(), 40.5, 10.0), 10.0 - 0.01);
    EXPECT_THROW(d._phase(y.data(), 0, 40.5, 10.0), ValueError);
    EXPECT_THROW(d._phase(y.data(), y.size(), NaN, 10.0), ValueError);
    EXPECT_THROW(d._phase(y.data(), y.size(), 0.0, 10.0), ValueError);
}

// A synthetic kick drum: a decaying low sine sweep on every beat over a little noise.
std::vector<double> render_kicks(double bpm, double seconds, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(seconds * FS);
    std::vector<double> out(n);
    const double period = 60.0 / bpm;
    unsigned state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / FS;
        const double since = std::fmod(t, period);
        // Pitch falling from 150 Hz to 50 Hz: the integral of 50 + 100 exp(-30 t).
        const double phase = 2.0 * std::numbers::pi *
                             (50.0 * since + 100.0 / 30.0 * (1.0 - std::exp(-since * 30.0)));
        // A linear congruential generator on wrapping unsigned arithmetic, so a seed gives the
        // same noise on each run. The top 24 bits become a value from -0.5 up to 0.5, scaled here
        // to at most 0.01.
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        out[i] = 0.8 * std::exp(-since * 12.0) * std::sin(phase) + noise;
    }
    return out;
}

std::vector<double> render_tone(double hz, double seconds) {
    std::vector<double> out(static_cast<std::size_t>(seconds * FS));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0.1 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / FS);
    return out;
}

// Pink-ish noise: white noise through three leaky integrators of spread time constants.
std::vector<double> render_pink(double seconds, unsigned seed) {
    std::vector<double> out(static_cast<std::size_t>(seconds * FS));
    unsigned state = seed;
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    for (double &y : out) {
        state = state * 1664525u + 1013904223u;
        const double w = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        // The last term adds some of the white noise unfiltered, which keeps the top of the
        // spectrum from falling away.
        y = 0.1 * (b0 + b1 + b2 + w * 0.1848);
    }
    return out;
}

// Every confidence the detector reports over the whole signal.
std::vector<double> confidences(const std::vector<double> &audio) {
    BpmDetector d(FS);
    std::vector<double> out;
    double now = 1000.0;
    for (std::size_t at = 0; at + BLOCK <= audio.size(); at += BLOCK) {
        // The time moves on before the call, because process expects the time at the end of the
        // block. A remainder shorter than a block is left out.
        now += BLOCK_SEC;
        if (d.process(audio.data() + at, BLOCK, now))
            out.push_back(d.confidence());
    }
    return out;
}

TEST(BpmDetectorEndToEnd, SteadyTonesAndNoiseHaveNoTempo) {
    // 997 Hz and 440 Hz ripple in level from block to block; 1000 Hz fits a block whole.
    struct Case {
        const char *name;
        std::vector<double> audio;
    };
    const Case cases[] = {
        {"440 Hz", render_tone(440.0, 9.0)},
        {"997 Hz", render_tone(997.0, 9.0)},
        {"1000 Hz", render_tone(1000.0, 9.0)},
        {"pink noise", render_pink(9.0, 11)},
    };
    for (const Case &c : cases) {
        const std::vector<double> got = confidences(c.audio);
        // Nine seconds are 900 blocks, with estimates at 600, 650 and so on up to 900, which makes
        // seven.
        ASSERT_EQ(got.size(), 7u) << c.name;
        for (double conf : got)
            EXPECT_EQ(conf, 0.0) << c.name;
    }
}

TEST(BpmDetectorEndToEnd, FindsTheTempoOfAKickPattern) {
    for (double bpm : {120.0, 128.0}) {
        BpmDetector d(FS);
        const std::vector<double> audio = render_kicks(bpm, 12.0, 7);
        double now = 1000.0;
        int estimates = 0;
        for (std::size_t at = 0; at + BLOCK <= audio.size(); at += BLOCK) {
            now += BLOCK_SEC;
            estimates += d.process(audio.data() + at, BLOCK, now);
        }
        EXPECT_GT(estimates, 0) << bpm;
        ASSERT_TRUE(d.estimate()) << bpm;
        EXPECT_NEAR(*d.estimate(), bpm, 0.5) << bpm;
        EXPECT_GE(d.confidence(), 0.8) << bpm;
        ASSERT_TRUE(d.beat_time()) << bpm;
        // The reported beat lies within a block or two of a true kick onset.
        const double t = *d.beat_time() - 1000.0 + BLOCK_SEC; // audio time of the block start
        const double off = std::fmod(t, 60.0 / bpm);
        // The distance is taken to the nearer true beat, so a time slightly early, where off is
        // close to a full period, passes as well.
        EXPECT_LT(std::min(off, 60.0 / bpm - off), 0.03) << bpm;
    }
}

} // namespace
} // namespace brenvik::bpm
