/*
 * Checks the band-pass filter from band names to filtered samples. band_range() turns a name into
 * edges, make_bandpass() returns a filter or nothing when the band covers the whole range, and
 * BandPass runs interleaved stereo blocks through second-order sections. Its state carries over
 * between process() calls and is separate for each channel, which the signal tests check by
 * splitting a signal, silencing one side and feeding a NaN.
 */
#include "brenvik/base/error.h"
#include "brenvik/dsp/bandpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brenvik::dsp {
namespace {

const double pi = std::acos(-1.0);

TEST(BandRange, NamesAndCustomEdges) {
    struct Case {
        std::string band;
        double lo, hi;
        std::pair<double, double> expected;
    };
    // The given edges count only for "custom", which passes them on unchecked, even in reverse
    // order. Names are case-sensitive, and an unknown one such as "Low" gives the full range.
    const std::vector<Case> cases = {
        {"full", 100, 200, {20.0, 20000.0}}, {"bass", 100, 200, {20.0, 20000.0}},
        {"Low", 100, 200, {20.0, 20000.0}},  {"low", 100, 200, {20.0, 250.0}},
        {"mid", 1, 2, {250.0, 4000.0}},      {"high", 1, 2, {4000.0, 20000.0}},
        {"custom", 100, 50, {100.0, 50.0}},  {"custom", 10, 24000, {10.0, 24000.0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(band_range(c.band, c.lo, c.hi), c.expected) << c.band << " " << c.lo;
}

TEST(MakeBandpass, EdgesAndBypass) {
    struct Case {
        double fs;
        std::string band;
        double lo, hi;
        std::optional<std::pair<double, double>> expected; // none: bypass
    };
    // The upper edge is capped at 95% of half the sample rate, 3800 Hz at 8 kHz. A lower edge that
    // is not below it becomes half of it, so "high" gives 1900 to 3800 Hz there. No filter is made
    // when the band reaches down to 20 Hz and up to 20 kHz or the cap; missing either by 1 Hz is
    // enough to need one.
    const std::vector<Case> cases = {
        {48000, "full", 20, 20000, std::nullopt},
        {8000, "full", 20, 20000, std::nullopt},
        {48000, "low", 0, 0, std::pair{20.0, 250.0}},
        {48000, "high", 0, 0, std::pair{4000.0, 20000.0}},
        {8000, "high", 0, 0, std::pair{1900.0, 3800.0}},
        {8000, "mid", 0, 0, std::pair{250.0, 3800.0}},
        {16000, "high", 0, 0, std::pair{4000.0, 7600.0}},
        {48000, "custom", 10, 24000, std::nullopt},
        {44100, "custom", 10, 24000, std::nullopt},
        {48000, "custom", 20, 19999, std::pair{20.0, 19999.0}},
        {48000, "custom", 21, 20000, std::pair{21.0, 20000.0}},
        {48000, "custom", 5000, 1000, std::pair{500.0, 1000.0}},
        {44100, "custom", 20, 30000, std::nullopt}, // reaches the cap 20947.5
    };
    for (const auto &c : cases) {
        const auto f = make_bandpass(c.fs, c.band, c.lo, c.hi);
        SCOPED_TRACE(c.band + " at " + std::to_string(c.fs));
        ASSERT_EQ(f.has_value(), c.expected.has_value());
        if (!f)
            continue;
        EXPECT_EQ(f->lo_hz(), c.expected->first);
        EXPECT_EQ(f->hi_hz(), c.expected->second);
        EXPECT_FALSE(f->bypass());
        EXPECT_EQ(f->sos().size(), 4u);
    }
}

TEST(BandPass, CapAtNyquistMargin) {
    EXPECT_EQ(BandPass(48000, 20, 30000).hi_hz(), 22800.0);
    EXPECT_EQ(BandPass(44100, 100, 30000).hi_hz(), 20947.5);
    EXPECT_EQ(BandPass(8000, 100, 30000).hi_hz(), 3800.0);
    // The sample rate is truncated to an integer; rounding would give 48001.
    EXPECT_EQ(BandPass(48000.9, 100, 1000).fs(), 48000);
}

double gain_db(const BandPass &f, double hz) {
    // Evaluates the sections on the unit circle and multiplies their responses. Each section holds
    // three numerator coefficients, then three denominator ones.
    const double w = 2 * pi * hz / static_cast<double>(f.fs());
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    std::complex<double> h = 1.0;
    for (const auto &s : f.sos())
        h *= (s[0] + s[1] * z1 + s[2] * z2) / (s[3] + s[4] * z1 + s[5] * z2);
    return 20 * std::log10(std::abs(h));
}

TEST(BandPass, ResponseOfPresets) {
    struct Case {
        std::string band;
        double hz, db, tol;
    };
    // Edges are at half power, -3.0103 dB. The 0 dB points follow the bilinear transform's warped
    // frequencies and not the plain geometric mean: at 48 kHz, 4000 and 20000 Hz correspond to 15°
    // and 75°, whose tangents multiply to 1. That is 45°, or 12000 Hz, where the plain mean would
    // be 8944 Hz.
    const std::vector<Case> cases = {
        {"low", 70.713, 0.0, 1e-6},  {"low", 20, -3.0103, 1e-4},    {"low", 250, -3.0103, 1e-4},
        {"low", 10, -26.3, 0.05},    {"low", 500, -26.3, 0.05},     {"mid", 1010.25, 0.0, 1e-6},
        {"high", 12000, 0.0, 1e-12}, {"high", 4000, -3.0103, 1e-4}, {"high", 20000, -3.0103, 1e-4},
    };
    for (const auto &c : cases) {
        const auto f = make_bandpass(48000, c.band, 0, 0);
        ASSERT_TRUE(f);
        EXPECT_NEAR(gain_db(*f, c.hz), c.db, c.tol) << c.band << " at " << c.hz;
    }
}

TEST(BandPass, SplitBlocksFilterAsOneSignal) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> x(1000 * 2);
    for (auto &v : x)
        v = dist(gen);
    BandPass whole(48000, 250, 4000), split(48000, 250, 4000);
    std::vector<double> a(x.size()), b(x.size());
    whole.process(BlockView{x.data(), 1000, 2}, a.data());
    std::size_t at = 0;
    // The sizes add up to 1000 and include a single frame and an empty block, which must leave the
    // state as it was.
    for (std::size_t n : {1u, 479u, 0u, 480u, 40u}) {
        const BlockView out = split.process(BlockView{x.data() + at * 2, n, 2});
        // Copied out before the next call, so the comparison does not depend on how long the
        // returned view stays valid.
        std::copy(out.data, out.data + out.size(), b.begin() + static_cast<long>(at * 2));
        at += n;
    }
    ASSERT_EQ(at, 1000u);
    // Exact equality holds only if every call picks up the state precisely where the last one
    // ended.
    EXPECT_EQ(a, b);
}

TEST(BandPass, ChannelsAreIndependent) {
    BandPass f(48000, 250, 4000);
    std::vector<double> x(480 * 2, 0.0);
    // Only the left channel gets a tone, well inside the band. Any mixing of the channels' states
    // would show as a nonzero sample on the right.
    for (std::size_t i = 0; i < 480; ++i)
        x[2 * i] = std::sin(2 * pi * 1000 * static_cast<double>(i) / 48000);
    const BlockView y = f.process(BlockView{x.data(), 480, 2});
    double left = 0;
    for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_EQ(y(i, 1), 0.0);
        left = std::max(left, std::fabs(y(i, 0)));
    }
    EXPECT_GT(left, 0.5);
}

TEST(BandPass, BypassReturnsTheInputItself) {
    BandPass f(48000, 20, 20000);
    ASSERT_TRUE(f.bypass());
    EXPECT_TRUE(f.sos().empty());
    const std::vector<double> x(480 * 2, 0.25);
    const BlockView in{x.data(), 480, 2};
    const BlockView out = f.process(in);
    // The same pointer comes back, so nothing is copied and the result lives only as long as the
    // caller's input.
    EXPECT_EQ(out.data, in.data);
    EXPECT_EQ(out.frames, 480u);
}

TEST(BandPass, NonFiniteSampleEntersTheState) {
    BandPass f(48000, 250, 4000);
    std::vector<double> x(480 * 2, 0.0);
    // Index 0 is the left channel of the first frame. The filter feeds its output back, so one NaN
    // is still there at the end of a following block of zeros, while the right channel stays
    // exactly zero.
    x[0] = std::numeric_limits<double>::quiet_NaN();
    f.process(BlockView{x.data(), 480, 2});
    const std::vector<double> zeros(480 * 2, 0.0);
    const BlockView y = f.process(BlockView{zeros.data(), 480, 2});
    EXPECT_TRUE(std::isnan(y(479, 0)));
    EXPECT_EQ(y(479, 1), 0.0);
}

TEST(BandPass, RefusesBadInput) {
    BandPass f(48000, 250, 4000);
    const std::vector<double> x(480 * 3, 0.0);
    std::vector<double> out(x.size());
    // The filter keeps state for two channels, so three are refused whether or not the caller
    // supplies the output buffer.
    EXPECT_THROW(f.process(BlockView{x.data(), 480, 3}), ValueError);
    EXPECT_THROW(f.process(BlockView{x.data(), 480, 3}, out.data()), ValueError);
    EXPECT_THROW(BandPass(48000, -5, 1000), ValueError);
    EXPECT_THROW(BandPass(48000, 100, -1000), ValueError);
    // A lower edge of 0 Hz is refused here because 1000 Hz does not reach the top: the band is no
    // bypass, and a real filter has to be built.
    EXPECT_THROW(make_bandpass(48000, "custom", 0, 1000), ValueError);
    EXPECT_THROW(BandPass(std::numeric_limits<double>::quiet_NaN(), 100, 1000), ValueError);
}

} // namespace
} // namespace brenvik::dsp
