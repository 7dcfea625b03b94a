/*
 * Pins down how two requested device inputs become a stereo block. Construction checks the request
 * against the device's channel count and settles columns, gain and any fallback warning, and
 * extract then copies the two columns out, scaled. Blocks are interleaved, one frame after
 * another. A bad device count is refused at construction, a block too narrow for the chosen
 * columns only at extract.
 */
#include "brenvik/base/error.h"
#include "brenvik/dsp/channel_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brenvik {
namespace {

TEST(ChannelMap, FallbackAndWarning) {
    struct Case {
        int left, right, device;
        std::vector<int> missing;
        int l, r;
        std::string warning;
    };
    // Requests count from 1 and stored columns from 0, so 5/5 gives columns 4 and 4. One missing
    // input resets both sides: 3/9 on 8 channels becomes 0 and 1, and the valid 3 is dropped. With
    // a single channel both sides fall back to column 0.
    const std::vector<Case> cases = {
        {1, 2, 2, {}, 0, 1, ""},
        {5, 5, 8, {}, 4, 4, ""},
        {1, 2, 1, {2}, 0, 0, "入力 2 はありません（このデバイスは 1ch）。1/1 に戻しました"},
        {9, 9, 8, {9, 9}, 0, 1, "入力 9/9 はありません（このデバイスは 8ch）。1/2 に戻しました"},
        {0, 3, 4, {0}, 0, 1, "入力 0 はありません（このデバイスは 4ch）。1/2 に戻しました"},
        {3, 9, 8, {9}, 0, 1, "入力 9 はありません（このデバイスは 8ch）。1/2 に戻しました"},
    };
    for (const auto &c : cases) {
        const ChannelMap m(c.left, c.right, 0.0, c.device);
        SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.right) + " on " +
                     std::to_string(c.device));
        EXPECT_EQ(m.missing(), c.missing);
        EXPECT_EQ(m.left(), c.l);
        EXPECT_EQ(m.right(), c.r);
        EXPECT_EQ(m.warning(), c.warning);
        EXPECT_EQ(m.device_channels(), c.device);
    }
}

TEST(ChannelMap, GainFromDecibels) {
    const std::vector<std::pair<double, double>> cases = {{0.0, 1.0},
                                                          {-6.0, 0.5011872336272722},
                                                          {6.0, 1.9952623149688795},
                                                          {-40.0, 0.01},
                                                          {40.0, 100.0}};
    // Gain is 10^(dB/20), so -40 gives 0.01. The comparison is exact, so even a last-digit change
    // in the formula shows up.
    for (const auto &[db, gain] : cases)
        EXPECT_EQ(ChannelMap(1, 2, db, 2).gain(), gain) << db;
}

TEST(ChannelMap, ExtractPicksColumnsWithGain) {
    ChannelMap m(3, 1, -6.0, 4);
    const std::vector<double> block = {0.1, 0.2, 0.3, 0.4, -1.0, -2.0, -3.0, -4.0};
    const BlockView out = m.extract(BlockView{block.data(), 2, 4});
    ASSERT_EQ(out.frames, 2u);
    ASSERT_EQ(out.channels, 2u);
    // The scaled result has its own storage, and the caller's block is left as it was.
    EXPECT_NE(out.data, block.data());
    EXPECT_EQ(out(0, 0), 0.3 * m.gain());
    EXPECT_EQ(out(0, 1), 0.1 * m.gain());
    // Frame 1 starts at index 4, and input 3 is column 2 of it, which is block[6] = -3.0.
    EXPECT_EQ(out(1, 0), -3.0 * m.gain());
    EXPECT_EQ(out(1, 1), -1.0 * m.gain());
}

TEST(ChannelMap, ZeroDecibelsKeepsValuesAndNonFinitePasses) {
    ChannelMap m(1, 2, 0.0, 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> block = {0.123456789, nan, -inf, 1e-300};
    std::vector<double> out(4);
    // This form writes into the caller's memory, which needs two doubles per frame, here 4.
    m.extract(BlockView{block.data(), 2, 2}, out.data());
    EXPECT_EQ(out[0], 0.123456789);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], -inf);
    EXPECT_EQ(out[3], 1e-300);
}

TEST(ChannelMap, EmptyBlockGivesNoRows) {
    ChannelMap m(1, 2, 0.0, 2);
    // A null pointer is accepted with zero frames, and the result still reports two channels.
    const BlockView out = m.extract(BlockView{nullptr, 0, 2});
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(out.channels, 2u);
}

TEST(ChannelMap, LongBlockStillExtracts) {
    ChannelMap m(2, 2, 0.0, 2);
    std::vector<double> block(5000 * 2);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<double>(i);
    const BlockView out = m.extract(BlockView{block.data(), 5000, 2});
    // Input 2 is column 1, so the last frame reads index 9999.
    EXPECT_EQ(out(4999, 0), block[4999 * 2 + 1]);
}

TEST(ChannelMap, RefusesBadInput) {
    EXPECT_THROW(ChannelMap(1, 2, 0.0, 0), ValueError);
    EXPECT_THROW(ChannelMap(1, 2, 0.0, -1), ValueError);
    ChannelMap m(1, 4, 0.0, 4);
    const std::vector<double> block(3 * 2, 0.0);
    // The block has 3 columns, but input 4 needs column 3.
    EXPECT_THROW(m.extract(BlockView{block.data(), 2, 3}), IndexError);
}

} // namespace
} // namespace brenvik
