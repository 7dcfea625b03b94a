/*
 * Checks a cascade of second-order filter sections against a plain scalar loop. Both get the same
 * generated sections and interleaved signal, and their samples have to agree bit for bit, so the
 * filter under test must round just as the loop does. Signals are also cut into blocks, because
 * the filter carries its state from one process call to the next until reset.
 */
#include "brenvik/numeric/sos.h"

#include "brenvik/base/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brenvik::numeric {
namespace {

// Section after section, channel by channel, sample by sample: the plain form of the filter.
std::vector<double> reference(const std::vector<Sos> &sos, std::size_t ch,
                              const std::vector<double> &in) {
    const std::size_t frames = in.size() / ch;
    std::vector<double> x = in;
    for (const auto &s : sos)
        for (std::size_t c = 0; c < ch; ++c) {
            // State belongs to one section and one channel and starts at rest.
            double z1 = 0.0, z2 = 0.0;
            for (std::size_t f = 0; f < frames; ++f) {
                const double v = x[f * ch + c];
                // The order in s is b0, b1, b2, a0, a1, a2; a0 isn't read, so this holds only for
                // a0 = 1. With {0.3, -0.2, 0.15, 1, -0.5, 0.075}, an input of 1 from rest gives y
                // = 0.3, z1 = -0.05 and z2 = 0.1275.
                const double y = s[0] * v + z1;
                // z1 goes first, because it needs z2 from the previous sample.
                z1 = s[1] * v - s[4] * y + z2;
                z2 = s[2] * v - s[5] * y;
                x[f * ch + c] = y;
            }
        }
    return x;
}

std::vector<Sos> sections(std::size_t n) {
    std::vector<Sos> sos;
    for (std::size_t i = 0; i < n; ++i) {
        // The poles have radius sqrt(0.3) * r, about 0.27 for i = 0 and 0.47 for i = 4, so the
        // sections used here are stable.
        const double r = 0.5 + 0.09 * static_cast<double>(i);
        sos.push_back({0.3 + 0.1 * static_cast<double>(i), -0.2, 0.15, 1.0, -r, 0.3 * r * r});
    }
    return sos;
}

std::vector<double> signal(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] =
            std::sin(0.37 * static_cast<double>(i)) + 0.25 * std::cos(1.9 * static_cast<double>(i));
    return v;
}

TEST(SosFilter, SplitBlocksMatchOnePassBitForBit) {
    for (std::size_t ns : {0u, 1u, 2u, 3u, 4u, 5u})
        for (std::size_t ch : {1u, 2u, 3u}) {
            const auto sos = sections(ns);
            const std::size_t frames = 1000;
            const auto in = signal(frames * ch);
            const auto want = reference(sos, ch, in);
            SosFilter filter(sos, ch);
            std::vector<double> out(in.size());
            std::size_t done = 0;
            // Adds up to 1000 frames; the empty block must leave the state alone.
            for (std::size_t len : {1u, 479u, 480u, 0u, 40u}) {
                filter.process(in.data() + done * ch, out.data() + done * ch, len);
                done += len;
            }
            ASSERT_EQ(done, frames);
            for (std::size_t i = 0; i < in.size(); ++i)
                ASSERT_EQ(out[i], want[i]) << ns << " sections, " << ch << " channels, at " << i;
        }
}

TEST(SosFilter, SumOfSquaresAddsUpEachChannelsOutput) {
    for (std::size_t ns : {0u, 2u, 5u})
        for (std::size_t ch : {1u, 2u, 3u}) {
            const auto sos = sections(ns);
            const auto in = signal(960 * ch);
            const auto want = reference(sos, ch, in);
            std::vector<double> want_sq(ch, 0.0);
            for (std::size_t i = 0; i < want.size(); ++i)
                want_sq[i % ch] += want[i] * want[i];
            SosFilter filter(sos, ch);
            std::vector<double> out(in.size()), sq(ch, 0.0);
            // sq is added to, not overwritten, so two calls give the sum over 960 frames.
            filter.process(in.data(), out.data(), 480, sq.data());
            filter.process(in.data() + 480 * ch, out.data() + 480 * ch, 480, sq.data());
            EXPECT_EQ(out, want) << ns << " sections, " << ch << " channels";
            for (std::size_t c = 0; c < ch; ++c)
                EXPECT_NEAR(sq[c], want_sq[c], 1e-12 * want_sq[c])
                    << ns << " sections, " << ch << " channels, channel " << c;
        }
}

TEST(SosFilter, InPlaceAndResetStartFromRest) {
    const auto sos = sections(2);
    const auto in = signal(960);
    const auto want = reference(sos, 2, in);
    SosFilter filter(sos, 2);
    auto buf = in;
    filter.process(buf.data(), buf.data(), 480);
    EXPECT_EQ(buf, want);
    // Without this the second pass would begin with the state left by the first.
    filter.reset();
    buf = in;
    filter.process(buf.data(), buf.data(), 480);
    EXPECT_EQ(buf, want);
}

TEST(SosFilter, RefusesBadSectionsAndNoChannels) {
    EXPECT_THROW(SosFilter(sections(2), 0), ValueError);
    auto bad = sections(2);
    // Index 3 is a0, which has to be 1.
    bad[1][3] = 2.0;
    EXPECT_THROW(SosFilter(bad, 2), ValueError);
}

} // namespace
} // namespace brenvik::numeric
