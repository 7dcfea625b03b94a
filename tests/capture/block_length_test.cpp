/*
 * Checks that a 10 ms block is fs / 100 frames rounded half to even: 220.5 gives 220, 0.5 gives 0.
 */
#include "brenvik/capture/audio_input.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(BlockLength, RoundsHalfToEven) {
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {48000, 480}, {44100, 441}, {22050, 220}, {11025, 110}, {96000, 960}, {50, 0}, {0, 0}};
    for (auto [fs, n] : cases)
        EXPECT_EQ(block_length(fs), n) << "fs=" << fs;
}

} // namespace
} // namespace brenvik
