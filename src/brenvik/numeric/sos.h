#pragma once
// Second-order sections: rows of (b0, b1, b2, a0, a1, a2) with a0 = 1, applied row after row,
// each a transposed direct form II biquad with two state values per channel. State starts at
// zero and carries over, so successive blocks are filtered as one signal.
#include <array>
#include <cstddef>
#include <vector>

namespace brenvik::numeric {

using Sos = std::array<double, 6>;

class SosFilter {
public:
    SosFilter() = default;
    // Throws ValueError when a row's a0 is not 1 or channels is 0.
    SosFilter(std::vector<Sos> sections, std::size_t channels);

    // Filters frames × channels interleaved samples; in and out may be the same buffer.
    // No allocation.
    void process(const double *in, double *out, std::size_t frames);
    // The same, and adds each channel's sum of squared outputs to sum_squares[channel] (one
    // entry per channel); almost free, as it hides under the filter's own latency.
    void process(const double *in, double *out, std::size_t frames, double *sum_squares);
    // Zeroes the carried state.
    void reset();

    const std::vector<Sos> &sections() const { return _sos; }
    std::size_t channels() const { return _channels; }

private:
    std::vector<Sos> _sos;
    std::size_t _channels = 0;
    std::vector<double> _z; // [section][channel][2]
};

} // namespace brenvik::numeric
