#pragma once
// Per-channel sample peak (dBFS) and the true peak of all channels together (dBTP) after
// oversampling, in the sense of ITU-R BS.1770: 4× below 88.2 kHz, 2× from there up, with a
// Kaiser-windowed sinc interpolator. Not thread-safe; the engine calls it under its lock.
#include "brenvik/numeric/block.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace brenvik::dsp {

inline constexpr int FIR_TAPS_PER_PHASE = 48;

// 20·log10(x); -infinity for x <= 0, NaN stays NaN, +infinity stays +infinity.
double dbfs(double x);

class PeakDetector {
public:
    // fs in Hz, truncated toward zero. Throws ValueError when fs is not finite or out of range,
    // or channels is 0.
    explicit PeakDetector(double fs, std::size_t channels = 2);

    // One block of frames × channels() in stream order; replaces both peaks and advances the
    // filter state. No allocation. Throws, before anything changes: ValueError for a block with
    // no frames or more columns than channels(), LookupError for fewer columns.
    void process(const BlockView &block);

    // Of the last block; -infinity before the first. A NaN sample makes them NaN.
    double true_peak_dbtp() const { return _true_peak_dbtp; }
    const std::vector<double> &sample_peak_dbfs() const { return _sample_peak_dbfs; }

    std::int64_t fs() const { return _fs; }
    std::size_t channels() const { return _channels; }
    int factor() const { return _factor; }
    // FIR_TAPS_PER_PHASE × factor() taps of the interpolator.
    const std::vector<double> &fir() const { return _fir; }

    // Largest |y| over n frames at x (history before it) of every phase; for tame samples.
    using Kernel = double (*)(const double *x, std::size_t n, const double *pairs,
                              const double *taps);

private:
    std::int64_t _fs = 0;
    std::size_t _channels = 0;
    int _factor = 4;
    std::vector<double> _fir;
    std::vector<double> _pairs; // per tap pair and mirrored phase pair: (A+B)/2, (A-B)/2
    Kernel _kernel = nullptr;
    std::vector<double> _history; // per channel: the last TAPS - 1 frames, then one chunk
    double _true_peak_dbtp = -std::numeric_limits<double>::infinity();
    std::vector<double> _sample_peak_dbfs;
};

} // namespace brenvik::dsp
