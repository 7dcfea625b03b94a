#pragma once
// Band presets and the Butterworth band-pass a channel group may measure through. The filter
// runs continuously over successive blocks; a band covering the full range is a bypass.
// Not thread-safe; the engine calls it under its lock.
#include "brenvik/numeric/block.h"
#include "brenvik/numeric/sos.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::dsp {

inline constexpr std::array<std::string_view, 5> BANDS{"full", "low", "mid", "high", "custom"};

struct BandPreset {
    std::string_view name;
    double lo_hz;
    double hi_hz;
};
inline constexpr std::array<BandPreset, 3> BAND_PRESETS{
    {{"low", 20.0, 250.0}, {"mid", 250.0, 4000.0}, {"high", 4000.0, 20000.0}}};
inline constexpr std::pair<double, double> FULL_RANGE{20.0, 20000.0};
inline constexpr double NYQUIST_MARGIN = 0.95; // upper edge at most this fraction of fs/2
inline constexpr int ORDER = 4;                // prototype order; the band-pass has 8 poles

// (lo, hi) in Hz: "custom" gives the edges as passed, a preset name its pair, any other name
// (exact case) FULL_RANGE.
std::pair<double, double> band_range(std::string_view band, double lo_hz, double hi_hz);

class BandPass {
public:
    // fs in Hz, truncated toward zero. The upper edge is capped at 0.95 × fs/2; a lower edge at
    // or above it becomes half the upper edge. Throws ValueError when fs is not finite or out of
    // range, or when an edge ends up at or below 0 Hz.
    BandPass(double fs, double lo_hz, double hi_hz, std::size_t channels = 2);

    // Filters frames × channels() into out (may be block.data). No allocation.
    // Throws ValueError for another column count. A bypass copies.
    void process(const BlockView &block, double *out);
    // A bypass returns block itself; otherwise the filtered block in a buffer owned by the
    // filter, valid until the next call. Sized at construction for a 10 ms block; only a
    // longer block allocates.
    BlockView process(const BlockView &block);

    std::int64_t fs() const { return _fs; }
    double lo_hz() const { return _lo_hz; }
    double hi_hz() const { return _hi_hz; }
    bool bypass() const { return _bypass; }
    std::size_t channels() const { return _channels; }
    // Empty for a bypass.
    const std::vector<numeric::Sos> &sos() const { return _filter.sections(); }

private:
    std::int64_t _fs = 0;
    double _hi_hz = 0.0;
    double _lo_hz = 0.0;
    bool _bypass = false;
    std::size_t _channels = 0;
    numeric::SosFilter _filter;
    std::vector<double> _out;
};

// The group's filter for band and its custom edges at fs; no value for a bypass (measure
// unfiltered). Throws what BandPass throws.
std::optional<BandPass> make_bandpass(double fs, std::string_view band, double lo_hz, double hi_hz,
                                      std::size_t channels = 2);

} // namespace brenvik::dsp
