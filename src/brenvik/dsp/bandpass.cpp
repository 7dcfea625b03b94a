/*
 * Chooses a frequency band and filters interleaved blocks through it, or leaves them untouched
 * when the band spans all that is usable at the sample rate. The constructor settles the edges,
 * the bypass decision and the filter; after that, both `process` overloads feed the same filter,
 * so blocks must arrive in stream order and each block should go through just one of them.
 */
#include "brenvik/dsp/bandpass.h"

#include "brenvik/dsp/rate.h"

#include "brenvik/base/error.h"
#include "brenvik/numeric/butter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace brenvik::dsp {

std::pair<double, double> band_range(std::string_view band, double lo_hz, double hi_hz) {
    if (band == "custom")
        return {lo_hz, hi_hz};
    for (const auto &p : BAND_PRESETS)
        if (p.name == band)
            return {p.lo_hz, p.hi_hz};
    // "full" has no entry in the presets and is resolved here.
    return FULL_RANGE;
}

BandPass::BandPass(double fs, double lo_hz, double hi_hz, std::size_t channels)
    : _fs(whole_rate(fs)), _channels(channels) {
    if (channels == 0)
        throw ValueError("channels must be at least 1");
    const double rate = static_cast<double>(_fs);
    const double cap = (rate / 2.0) * NYQUIST_MARGIN;
    _hi_hz = std::min(hi_hz, cap);
    // Needs the capped upper edge, so that is set first. Custom edges of 5000 and 3000 Hz become
    // 1500 and 3000 Hz.
    _lo_hz = lo_hz < _hi_hz ? lo_hz : _hi_hz / 2.0;
    // The upper edge is compared with the cap too, so a low rate can still bypass: at 32000 Hz the
    // cap is 15200 Hz, and a request for 20 to 20000 Hz counts as full range.
    _bypass = _lo_hz <= FULL_RANGE.first && _hi_hz >= std::min(FULL_RANGE.second, cap);
    if (_bypass)
        return;
    _filter = numeric::SosFilter(numeric::butter_bandpass(ORDER, _lo_hz, _hi_hz, rate), channels);
    const auto frames = static_cast<std::size_t>(std::nearbyint(rate * 10.0 / 1000.0));
    _out.assign(std::max<std::size_t>(frames, 1) * channels, 0.0);
}

void BandPass::process(const BlockView &block, double *out) {
    if (block.channels != _channels)
        throw ValueError("block has " + std::to_string(block.channels) + " columns, expected " +
                         std::to_string(_channels));
    if (_bypass) {
        // In-place calls need no copy; `memmove` also copes with buffers that partly overlap.
        if (out != block.data && block.size() > 0)
            std::memmove(out, block.data, block.size() * sizeof(double));
        return;
    }
    _filter.process(block.data, out, block.frames);
}

BlockView BandPass::process(const BlockView &block) {
    if (_bypass)
        return block;
    if (block.channels != _channels)
        throw ValueError("block has " + std::to_string(block.channels) + " columns, expected " +
                         std::to_string(_channels));
    if (_out.size() < block.size())
        _out.resize(block.size());
    _filter.process(block.data, _out.data(), block.frames);
    return {_out.data(), block.frames, _channels};
}

std::optional<BandPass> make_bandpass(double fs, std::string_view band, double lo_hz, double hi_hz,
                                      std::size_t channels) {
    const auto [lo, hi] = band_range(band, lo_hz, hi_hz);
    BandPass filter(fs, lo, hi, channels);
    if (filter.bypass())
        return std::nullopt;
    return filter;
}

} // namespace brenvik::dsp
