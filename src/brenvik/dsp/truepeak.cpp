#include "brenvik/dsp/truepeak.h"

#include "brenvik/base/error.h"
#include "brenvik/numeric/fir.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace brenvik::dsp {
namespace {

constexpr std::size_t TAPS = FIR_TAPS_PER_PHASE;
constexpr std::size_t HIST = TAPS - 1;
// Frames filtered per pass; blocks of any length go through in chunks, so nothing is allocated
// per block.
constexpr std::size_t CHUNK = 512;
// Outputs of one run, held in registers across all taps.
constexpr std::size_t RUN = 4;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Largest |x| over n samples spaced `stride` apart, NaN as soon as one sample is NaN.
double max_abs_strided(const double *x, std::size_t n, std::size_t stride) {
    double m = 0.0;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i * stride]);
        m = a > m ? a : m;
        nan |= a != a;
    }
    return nan ? std::nan("") : m;
}

// Largest |y| over the chunk's outputs of all phases. x points at the chunk's first frame, with
// HIST frames of history before it; taps[j * F + p] weighs frame k - j for phase p.
// Returns NaN when an output is NaN.
template <int F>
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
double
polyphase_max(const double *x, std::size_t n, const double *taps) {
    double mx[F][RUN] = {};
    double bad[F][RUN] = {};
    std::size_t k0 = 0;
    for (; k0 + RUN <= n; k0 += RUN) {
        double acc[F][RUN] = {};
        for (std::size_t j = 0; j < TAPS; ++j) {
            const double *src = x + k0 - j;
            for (int p = 0; p < F; ++p) {
                const double c = taps[j * F + p];
                for (std::size_t r = 0; r < RUN; ++r)
                    acc[p][r] += c * src[r];
            }
        }
        for (int p = 0; p < F; ++p)
            for (std::size_t r = 0; r < RUN; ++r) {
                const double a = std::fabs(acc[p][r]);
                mx[p][r] = a > mx[p][r] ? a : mx[p][r];
                bad[p][r] = a != a ? 1.0 : bad[p][r];
            }
    }
    double m = 0.0;
    bool nan = false;
    for (int p = 0; p < F; ++p)
        for (std::size_t r = 0; r < RUN; ++r) {
            m = std::max(m, mx[p][r]);
            nan |= bad[p][r] != 0.0;
        }
    for (; k0 < n; ++k0) {
        for (int p = 0; p < F; ++p) {
            double acc = 0.0;
            for (std::size_t j = 0; j < TAPS; ++j)
                acc += taps[j * F + p] * x[k0 - j];
            const double a = std::fabs(acc);
            m = a > m ? a : m;
            nan |= a != a;
        }
    }
    return nan ? std::nan("") : m;
}

} // namespace

double dbfs(double x) {
    if (x <= 0.0)
        return NEG_INF;
    return 20.0 * std::log10(x);
}

PeakDetector::PeakDetector(double fs, std::size_t channels) {
    if (!std::isfinite(fs) || fs < 1.0 || fs > 1e12)
        throw ValueError("sample rate must be a finite number of at least 1 Hz");
    if (channels == 0)
        throw ValueError("channels must be at least 1");
    _fs = static_cast<std::int64_t>(fs);
    _channels = channels;
    _factor = _fs >= 88200 ? 2 : 4;
    const std::size_t n = TAPS * static_cast<std::size_t>(_factor);
    _fir = numeric::firwin_kaiser(n, 1.0 / _factor, 8.0);
    for (auto &h : _fir)
        h *= _factor;
    _history.assign(channels * (HIST + CHUNK), 0.0);
    _sample_peak_dbfs.assign(channels, NEG_INF);
}

void PeakDetector::process(const BlockView &block) {
    if (block.frames == 0)
        throw ValueError("block has no frames");
    if (block.channels < _channels)
        throw LookupError("block has " + std::to_string(block.channels) + " columns, expected " +
                          std::to_string(_channels));
    if (block.channels > _channels)
        throw ValueError("block has " + std::to_string(block.channels) + " columns, expected " +
                         std::to_string(_channels));

    const std::size_t ch = _channels;
    for (std::size_t c = 0; c < ch; ++c)
        _sample_peak_dbfs[c] = dbfs(max_abs_strided(block.data + c, block.frames, ch));

    double peak = 0.0;
    bool nan = false;
    for (std::size_t start = 0; start < block.frames; start += CHUNK) {
        const std::size_t n = std::min(CHUNK, block.frames - start);
        for (std::size_t c = 0; c < ch; ++c) {
            double *buf = _history.data() + c * (HIST + CHUNK);
            const double *in = block.data + start * ch + c;
            for (std::size_t i = 0; i < n; ++i)
                buf[HIST + i] = in[i * ch];
            const double m = _factor == 4 ? polyphase_max<4>(buf + HIST, n, _fir.data())
                                          : polyphase_max<2>(buf + HIST, n, _fir.data());
            nan |= m != m;
            peak = m > peak ? m : peak;
            // Keep the last HIST frames as the next chunk's history.
            std::copy(buf + n, buf + n + HIST, buf);
        }
    }
    _true_peak_dbtp = nan ? std::nan("") : dbfs(peak);
}

} // namespace brenvik::dsp
