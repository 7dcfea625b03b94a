/*
 * Reduces a device block of any width to an interleaved stereo pair scaled by a fixed gain. The
 * constructor resolves channel numbers to column indexes once, including the fallback and its
 * warning, so `extract` only has to check the block's width and copy.
 */
#include "brenvik/dsp/channel_map.h"

#include "brenvik/base/error.h"

#include <algorithm>
#include <cmath>

namespace brenvik {
namespace {

// 10 ms at the highest rate a device offers.
constexpr std::size_t RESERVED_FRAMES = 1920;

} // namespace

ChannelMap::ChannelMap(int left_ch, int right_ch, double gain_db, int device_channels)
    : _device_channels(device_channels) {
    if (device_channels < 1)
        throw ValueError("device channel count must be at least 1, got " +
                         std::to_string(device_channels));
    // Both numbers are tested separately, so asking for 5 and 5 on a stereo device lists 5 twice.
    for (int c : {left_ch, right_ch})
        if (c < 1 || c > device_channels)
            _missing.push_back(c);
    // One missing channel replaces both: a request for 2 and 4 on a stereo device becomes 1 and 2,
    // not 2 and 2. A mono device gets channel 1 on both sides.
    if (!_missing.empty()) {
        left_ch = 1;
        right_ch = std::min(2, device_channels);
        std::string joined;
        for (std::size_t i = 0; i < _missing.size(); ++i) {
            if (i > 0)
                joined += "/";
            joined += std::to_string(_missing[i]);
        }
        _warning = "入力 " + joined + " はありません（このデバイスは " +
                   std::to_string(device_channels) + "ch）。" + std::to_string(left_ch) + "/" +
                   std::to_string(right_ch) + " に戻しました";
    }
    _left = left_ch - 1;
    _right = right_ch - 1;
    // Amplitude ratio, hence the division by 20: -20 dB gives 0.1.
    _gain = std::pow(10.0, gain_db / 20.0);
    _out.assign(RESERVED_FRAMES * 2, 0.0);
}

void ChannelMap::extract(const BlockView &block, double *out) const {
    // Only the columns in use must exist, whatever the device's channel count; indexes 2 and 0
    // need three columns.
    const auto need = static_cast<std::size_t>(std::max(_left, _right)) + 1;
    if (block.channels < need)
        throw IndexError("block has " + std::to_string(block.channels) + " columns, channel " +
                         std::to_string(need) + " needed");
    const std::size_t ch = block.channels;
    const auto l = static_cast<std::size_t>(_left), r = static_cast<std::size_t>(_right);
    // `__restrict` promises the compiler that input and output do not overlap; breaking that is
    // undefined behaviour, so in-place use is ruled out.
    const double *__restrict in = block.data;
    double *__restrict o = out;
    const double g = _gain;
    if (ch == 2 && l == 0 && r == 1) {
        // The usual stereo pair: one contiguous scaled copy.
        for (std::size_t i = 0; i < block.frames * 2; ++i)
            o[i] = in[i] * g;
        return;
    }
    for (std::size_t f = 0; f < block.frames; ++f) {
        o[2 * f] = in[f * ch + l] * g;
        o[2 * f + 1] = in[f * ch + r] * g;
    }
}

BlockView ChannelMap::extract(const BlockView &block) {
    // The buffer grows but never shrinks; the returned view is limited to this block's frames,
    // which keeps leftovers of a longer block out of it.
    if (_out.size() < block.frames * 2)
        _out.resize(block.frames * 2);
    extract(block, _out.data());
    return {_out.data(), block.frames, 2};
}

} // namespace brenvik
