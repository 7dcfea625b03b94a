/*
 * Tests the per-block sample peak of each channel and the true peak across channels, which is
 * found by oversampling with an FIR filter. A block passes through the filter together with the
 * last 47 frames before it, so a peak at the end of one block can appear in the next. Readings
 * describe the latest block and are not held as a maximum. A plain zero-stuffed filter written out
 * here serves as the reference for the faster polyphase form.
 */
#include "brenvik/base/error.h"
#include "brenvik/dsp/truepeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace brenvik::dsp {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const double pi = std::acos(-1.0);

// The view only points into the vector, which has to stay alive while the view is used.
BlockView view(const std::vector<double> &v, std::size_t channels) {
    return {v.data(), v.size() / channels, channels};
}

// Stereo block of `frames` zeros with one value at (frame, channel).
std::vector<double> impulse(std::size_t frames, std::size_t frame, std::size_t channel,
                            double value = 1.0) {
    std::vector<double> v(frames * 2, 0.0);
    v[frame * 2 + channel] = value;
    return v;
}

TEST(Dbfs, Values) {
    // Zero and negative input read as minus infinity, and 0.1 gives 20 log10(0.1) = -20.
    const std::vector<std::pair<double, double>> cases = {{0.0, -inf}, {-0.5, -inf}, {-inf, -inf},
                                                          {1.0, 0.0},  {inf, inf},   {0.1, -20.0}};
    for (const auto &[x, expected] : cases)
        EXPECT_DOUBLE_EQ(dbfs(x), expected) << "x=" << x;
    EXPECT_TRUE(std::isnan(dbfs(nan)));
}

TEST(PeakDetector, RateSetsFactorAndTaps) {
    struct Case {
        double fs;
        std::int64_t whole;
        int factor;
    };
    // The rate is truncated and 88200 is where the factor drops from 4 to 2, so 88199.9 is still
    // oversampled by 4.
    for (const Case &c : {Case{44100, 44100, 4}, Case{48000, 48000, 4}, Case{88199.9, 88199, 4},
                          Case{88200, 88200, 2}, Case{96000, 96000, 2}, Case{192000, 192000, 2}}) {
        PeakDetector d(c.fs);
        SCOPED_TRACE(c.fs);
        EXPECT_EQ(d.fs(), c.whole);
        EXPECT_EQ(d.factor(), c.factor);
        EXPECT_EQ(d.fir().size(), static_cast<std::size_t>(48 * c.factor));
        // Zero stuffing divides the average level by the factor, so the taps must add up to the
        // factor to restore it. There are 48 taps per phase, 192 or 96 in total.
        EXPECT_NEAR(std::accumulate(d.fir().begin(), d.fir().end(), 0.0), c.factor, 1e-12);
    }
}

TEST(PeakDetector, CentreTaps) {
    PeakDetector d4(48000), d2(96000);
    // With an even number of taps the symmetric filter has two equal middle ones, 95 and 96 of
    // 192, or 47 and 48 of 96.
    EXPECT_NEAR(d4.fir()[95], 0.974410, 5e-7);
    EXPECT_NEAR(d4.fir()[96], 0.974410, 5e-7);
    EXPECT_NEAR(d4.fir()[0], -1.1933e-5, 5e-10);
    EXPECT_NEAR(d2.fir()[47], 0.899955, 5e-7);
    EXPECT_NEAR(d2.fir()[48], 0.899955, 5e-7);
}

TEST(PeakDetector, NewAndSilentReadMinusInfinity) {
    PeakDetector d(48000);
    EXPECT_EQ(d.true_peak_dbtp(), -inf);
    EXPECT_EQ(d.sample_peak_dbfs(), (std::vector<double>{-inf, -inf}));
    std::vector<double> zeros(480 * 2, 0.0);
    d.process(view(zeros, 2));
    EXPECT_EQ(d.true_peak_dbtp(), -inf);
    EXPECT_EQ(d.sample_peak_dbfs(), (std::vector<double>{-inf, -inf}));
}

TEST(PeakDetector, SingleFullScaleSample) {
    struct Case {
        double fs;
        double dbtp;
    };
    // One sample of 1.0 makes the filter output its own taps, so the true peak is the largest tap:
    // 20 log10(0.974410) = -0.2252 and 20 log10(0.899955) = -0.9156.
    for (const Case &c : {Case{48000, -0.2252}, Case{96000, -0.9156}}) {
        PeakDetector d(c.fs);
        const auto block = impulse(480, 100, 0);
        d.process(view(block, 2));
        SCOPED_TRACE(c.fs);
        EXPECT_EQ(d.sample_peak_dbfs()[0], 0.0);
        EXPECT_EQ(d.sample_peak_dbfs()[1], -inf);
        EXPECT_NEAR(d.true_peak_dbtp(), c.dbtp, 5e-5);
    }
}

TEST(PeakDetector, PeakInLastFrameShowsInNextBlock) {
    PeakDetector d(48000);
    const auto first = impulse(480, 479, 0);
    const std::vector<double> silent(480 * 2, 0.0);
    d.process(view(first, 2));
    // The impulse is in the last frame, so only the first 4 small taps have been applied to it.
    // The centre taps come out during the next block.
    EXPECT_NEAR(d.true_peak_dbtp(), -85.61, 5e-3);
    d.process(view(silent, 2));
    // The sample peak looks at the current block alone, so it is already silent while the true
    // peak still shows the carried impulse.
    EXPECT_EQ(d.sample_peak_dbfs(), (std::vector<double>{-inf, -inf}));
    EXPECT_NEAR(d.true_peak_dbtp(), -0.2252, 5e-5);
    d.process(view(silent, 2));
    // All 48 taps of each phase have passed over the impulse by now.
    EXPECT_EQ(d.true_peak_dbtp(), -inf);
}

std::vector<double> stereo_sine(double fs, double hz, double amp, double phase, std::size_t n,
                                std::size_t offset) {
    std::vector<double> v(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // offset is the number of frames already sent, which keeps the phase continuous from block
        // to block.
        const double x = amp * std::sin(2 * pi * hz * static_cast<double>(offset + i) / fs + phase);
        v[2 * i] = v[2 * i + 1] = x;
    }
    return v;
}

// The 12 kHz true peak is the zero-stuffed FIR's value from scipy (-0.16857567...), which reads
// -0.1685 when cut to four decimals.
TEST(PeakDetector, SineLevels) {
    struct Case {
        double hz, amp, phase;
        double sample_db, true_db, tol;
    };
    // At 12 kHz there are 4 samples per cycle, and a phase of pi/4 puts them all at 0.7071 of the
    // peak, -3.01 dB. The oversampled value recovers nearly all of that. At 997 Hz the samples are
    // dense enough for both readings to agree.
    for (const Case &c : {Case{12000, 1.0, pi / 4, -3.0103, -0.168576, 1e-6},
                          Case{997, std::pow(10.0, -23.0 / 20), 0.0, -23.0, -23.0, 1e-3}}) {
        PeakDetector d(48000);
        // Only the last of the ten blocks is read, well after the overshoot caused by the sudden
        // start.
        for (std::size_t b = 0; b < 10; ++b) {
            const auto block = stereo_sine(48000, c.hz, c.amp, c.phase, 480, b * 480);
            d.process(view(block, 2));
        }
        SCOPED_TRACE(c.hz);
        EXPECT_NEAR(d.sample_peak_dbfs()[0], c.sample_db, c.tol);
        EXPECT_NEAR(d.sample_peak_dbfs()[1], c.sample_db, c.tol);
        EXPECT_NEAR(d.true_peak_dbtp(), c.true_db, c.tol);
    }
}

TEST(PeakDetector, ConstantInputGivesPhaseTapSums) {
    PeakDetector d(48000);
    const std::vector<double> ones(480 * 2, 1.0);
    d.process(view(ones, 2));
    // In the second block the 47 earlier frames are also ones, so each phase outputs the sum of
    // its own taps. The largest of those sums is the expected value.
    d.process(view(ones, 2));
    EXPECT_NEAR(d.true_peak_dbtp(), 20 * std::log10(1.0000058213231409), 1e-9);
    EXPECT_NEAR(d.true_peak_dbtp(), 0.00005, 1e-6);
}

// The zero-stuffed oversampled FIR, written out directly.
struct ReferenceOversampler {
    std::vector<double> h;
    int factor;
    std::vector<std::vector<double>> u; // per channel, all zero-stuffed input so far

    // Keeps the input history between calls but starts the peak afresh, matching the detector's
    // per-block reading.
    double process(const std::vector<double> &block, std::size_t channels) {
        u.resize(channels);
        const std::size_t frames = block.size() / channels;
        double peak = 0.0;
        bool any_nan = false;
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t k = 0; k < frames; ++k) {
                u[c].push_back(block[k * channels + c]);
                for (int z = 1; z < factor; ++z)
                    u[c].push_back(0.0);
                for (int z = 0; z < factor; ++z) {
                    // Index of the output within the stuffed signal. For the first frame with
                    // factor 4 it runs from 0 to 3, and i <= m treats everything before the start
                    // as zero.
                    const std::size_t m = u[c].size() - factor + z;
                    double y = 0.0;
                    for (std::size_t i = 0; i < h.size() && i <= m; ++i)
                        y += h[i] * u[c][m - i];
                    // NaN is tracked separately because std::max(peak, NaN) returns peak and would
                    // lose it.
                    any_nan |= std::isnan(y);
                    peak = std::max(peak, std::fabs(y));
                }
            }
        }
        return any_nan ? nan : dbfs(peak);
    }
};

TEST(PeakDetector, PolyphaseMatchesZeroStuffedFilter) {
    for (double fs : {48000.0, 96000.0}) {
        for (std::size_t channels : {1u, 2u, 3u}) {
            PeakDetector d(fs, channels);
            // The reference borrows the detector's own taps, so agreement proves the phase split
            // and the carried history, not the filter design.
            ReferenceOversampler ref{d.fir(), d.factor(), {}};
            std::mt19937 gen(42);
            std::uniform_real_distribution<double> dist(-1.0, 1.0);
            // Lengths below, at and above the internal chunk, and odd run remainders.
            for (std::size_t frames : {1u, 7u, 480u, 47u, 1100u, 3u, 513u}) {
                std::vector<double> block(frames * channels);
                for (auto &x : block)
                    x = dist(gen);
                d.process(view(block, channels));
                const double expected = ref.process(block, channels);
                ASSERT_NEAR(d.true_peak_dbtp(), expected, 1e-9)
                    << "fs " << fs << " channels " << channels << " frames " << frames;
            }
        }
    }
}

TEST(PeakDetector, NanPropagatesThenClears) {
    PeakDetector d(48000);
    auto block = impulse(480, 470, 1, nan);
    block[0] = 0.5;
    const std::vector<double> silent(480 * 2, 0.0);
    d.process(view(block, 2));
    // Sample peaks are kept apart, so channel 0 still reads 0.5. The true peak covers both
    // channels and turns NaN.
    EXPECT_NEAR(d.sample_peak_dbfs()[0], dbfs(0.5), 1e-12);
    EXPECT_TRUE(std::isnan(d.sample_peak_dbfs()[1]));
    EXPECT_TRUE(std::isnan(d.true_peak_dbtp()));
    d.process(view(silent, 2)); // the NaN is still among the last 47 frames
    EXPECT_TRUE(std::isnan(d.true_peak_dbtp()));
    EXPECT_EQ(d.sample_peak_dbfs()[1], -inf);
    d.process(view(silent, 2));
    // The filter has no feedback, so the NaN is gone once it leaves the last 47 frames.
    EXPECT_EQ(d.true_peak_dbtp(), -inf);
}

TEST(PeakDetector, InfinitySampleReadsPlusInfinity) {
    PeakDetector d(48000);
    const auto block = impulse(480, 100, 0, inf);
    d.process(view(block, 2));
    EXPECT_EQ(d.sample_peak_dbfs()[0], inf);
    // A single infinite sample meets one tap at a time, so infinities of opposite sign are never
    // added, which would give NaN.
    EXPECT_EQ(d.true_peak_dbtp(), inf);
}

TEST(PeakDetector, RefusesBadBlocksBeforeAnyChange) {
    PeakDetector d(48000);
    const auto first = impulse(480, 479, 0);
    d.process(view(first, 2));
    const double tp = d.true_peak_dbtp();
    const auto sp = d.sample_peak_dbfs();

    const std::vector<double> three(480 * 3, 1.0), one(480, 1.0), none;
    // The error type depends on the shape: too many channels or no frames is a ValueError, too few
    // channels is a LookupError.
    EXPECT_THROW(d.process(view(three, 3)), ValueError);
    EXPECT_THROW(d.process(view(one, 1)), LookupError);
    EXPECT_THROW(d.process(BlockView{none.data(), 0, 2}), ValueError);
    EXPECT_EQ(d.true_peak_dbtp(), tp);
    EXPECT_EQ(d.sample_peak_dbfs(), sp);

    // The filter state is untouched too: the carried impulse still comes out.
    const std::vector<double> silent(480 * 2, 0.0);
    d.process(view(silent, 2));
    EXPECT_NEAR(d.true_peak_dbtp(), -0.2252, 5e-5);
}

TEST(PeakDetector, RefusesBadConstruction) {
    // 0.5 truncates to a rate of 0, and the last case has a usable rate but no channels.
    EXPECT_THROW(PeakDetector{nan}, ValueError);
    EXPECT_THROW(PeakDetector{inf}, ValueError);
    EXPECT_THROW(PeakDetector{0.5}, ValueError);
    EXPECT_THROW((PeakDetector{48000, 0}), ValueError);
}

} // namespace
} // namespace brenvik::dsp
