#pragma once
// A sample block: frames (rows, in time order) by channels (columns), interleaved, 1.0 = full
// scale. Views never own their samples; a receiver must not keep one past the call.
#include <cstddef>

namespace brenvik {

struct BlockView {
    const double *data = nullptr;
    std::size_t frames = 0;
    std::size_t channels = 0;

    double operator()(std::size_t frame, std::size_t channel) const {
        return data[frame * channels + channel];
    }
    std::size_t size() const { return frames * channels; }
};

} // namespace brenvik
