#pragma once
// Picks a group's left and right channels out of a device block and applies the group's gain.
// A channel the device lacks is not an error: the map falls back to the first two channels and
// reports the missing numbers with a warning text. Immutable after construction.
#include "brenvik/numeric/block.h"

#include <cstddef>
#include <string>
#include <vector>

namespace brenvik {

class ChannelMap {
public:
    // left_ch, right_ch: channel numbers from 1; gain_db: dB (0 gives exactly 1.0);
    // device_channels: the open source's channel count.
    // Throws ValueError when device_channels is below 1.
    ChannelMap(int left_ch, int right_ch, double gain_db, int device_channels);

    // Writes block.frames × 2 samples (left, right, times gain) to out, which must not overlap
    // the block. No allocation.
    // Throws IndexError when the block lacks column left() or right().
    void extract(const BlockView &block, double *out) const;
    // Same, into a buffer owned by the map; the view is valid until the next extract. Sized at
    // construction for a 10 ms block at 192 kHz; only a longer block allocates.
    BlockView extract(const BlockView &block);

    const std::string &warning() const { return _warning; } // "" when both channels exist
    int device_channels() const { return _device_channels; }
    const std::vector<int> &missing() const { return _missing; } // requested numbers, from 1
    int left() const { return _left; }                           // column index, from 0
    int right() const { return _right; }
    double gain() const { return _gain; } // linear

private:
    std::string _warning;
    int _device_channels = 0;
    std::vector<int> _missing;
    int _left = 0;
    int _right = 0;
    double _gain = 1.0;
    std::vector<double> _out;
};

} // namespace brenvik
