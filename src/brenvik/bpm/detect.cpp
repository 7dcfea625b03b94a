/*
 * Turns a stream of mono sample blocks into a tempo, a confidence and a beat time. Each finite
 * block is filtered into two bands, and rises in their levels become one onset value in a ring.
 * Once the ring has filled, every HOP_BLOCKS-th counted block starts an estimate, which scores the
 * candidate tempos through tables built by the constructor and then places the latest beat. The
 * last tempo and confidence influence the next scoring, so results depend on block order since the
 * last reset.
 */
#include "brenvik/bpm/detect.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"
#include "brenvik/numeric/autocorr.h"
#include "brenvik/numeric/butter.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace brenvik::bpm {
namespace {

constexpr std::size_t N = WINDOW_BLOCKS;

std::int64_t checked_fs(double fs) {
    // Tests the truncated rate because that is what the filters are designed for: 300.9 would
    // become 300 and put the 150 Hz edge exactly at half the rate.
    if (!std::isfinite(fs) || std::trunc(fs) <= 300.0)
        throw ValueError("サンプリング周波数は 300 Hz より大きい必要があります: " + plain_text(fs));
    // Converting a rate beyond every whole number would be undefined.
    if (fs > 1e12)
        throw ValueError("サンプリング周波数が大きすぎます: " + plain_text(fs));
    return static_cast<std::int64_t>(fs);
}

std::array<numeric::Sos, 2> design_low(double fs) {
    const std::vector<numeric::Sos> sos = numeric::butter_bandpass(2, 20.0, 150.0, fs);
    if (sos.size() != 2)
        throw ValueError("band-pass design gave " + std::to_string(sos.size()) + " sections");
    return {sos[0], sos[1]};
}

std::array<numeric::Sos, 1> design_high(double fs) {
    const std::vector<numeric::Sos> sos = numeric::butter_highpass(2, 150.0, fs);
    if (sos.size() != 1)
        throw ValueError("high-pass design gave " + std::to_string(sos.size()) + " sections");
    return {sos[0]};
}

double level_db(double sum_squares, std::size_t n) {
    // The tiny addend keeps log10 away from zero: digital silence gives -300 dB, which is then
    // raised to FLOOR_DB.
    return std::max(FLOOR_DB, 10.0 * std::log10(sum_squares / static_cast<double>(n) + 1e-30));
}

double octaves(double a, double b) {
    return std::log2(a / b);
}

// Beyond this tempo ratio (0.38 octaves, 9.5 boost deviations) the boost factor is exactly 1.0:
// its excess is below 1e-19, far under half an ulp of 1.0, so skipping exp changes no bit.
constexpr double BOOST_REACH = 1.3;

// False only where the factor is 1.0 for certain; any estimate but a positive one takes the full
// computation.
bool near_estimate(double bpm, double estimate) {
    if (!(estimate > 0.0))
        return true;
    const double r = bpm / estimate;
    return !(r > BOOST_REACH || r < 1.0 / BOOST_REACH);
}

} // namespace

BpmDetector::BpmDetector(double fs)
    : _fs(checked_fs(fs)), _sos_low(design_low(static_cast<double>(_fs))),
      _sos_high(design_high(static_cast<double>(_fs))), _bpms(CANDIDATES), _comb_lags(CANDIDATES),
      _comb_valid(CANDIDATES), _prior(CANDIDATES), _terms(CANDIDATES), _term_count(CANDIDATES),
      _xs(N), _r(N), _score(CANDIDATES), _weighted(CANDIDATES) {
    for (int i = 0; i < CANDIDATES; ++i) {
        const double bpm = BPM_MIN + BPM_STEP * i;
        _bpms[i] = bpm;
        // Beat length in blocks: 120 BPM gives 50, so its comb lags are 50, 100, 150 and 200.
        const double beat = 60.0 / bpm / BLOCK_SEC;
        int valid = 0;
        for (int k = 0; k < COMB_TERMS; ++k) {
            const double lag = beat * (k + 1);
            _comb_lags[i][k] = lag;
            // The limit keeps lo + 1 inside the autocorrelation buffer, whose last index is 599.
            // At 30 BPM the lags are 200, 400, 600 and 800, so two terms remain.
            _comb_valid[i][k] = lag <= MAX_VALID_LAG;
            if (_comb_valid[i][k]) {
                const double lo = std::floor(lag);
                _terms[i][valid++] = CombTerm{static_cast<int>(lo), lag - lo};
            }
        }
        // At least 1, since the longest beat is 200 blocks; _estimate divides by this count.
        _term_count[i] = valid;
        const double o = octaves(bpm, PRIOR_CENTER_BPM) / PRIOR_OCTAVES;
        // A Gaussian over octaves, so half and double tempo are penalised alike: 60 and 240 BPM
        // both get about 0.61.
        _prior[i] = std::exp(-0.5 * (o * o));
    }
    reset();
}

void BpmDetector::reset() {
    _zl = {};
    _zh = {};
    _prev_low.reset();
    _prev_high.reset();
    _onsets.fill(0.0);
    _count = 0;
    _estimate_bpm.reset();
    _confidence = 0.0;
    _beat_time.reset();
}

void BpmDetector::_band_powers(const double *mono, std::size_t n, double &low, double &high) {
    // Both bands in one pass: the three recurrences overlap in the pipeline instead of running
    // one after the other. The arithmetic per sample is that of SosFilter, so the outputs match
    // filtering each band on its own bit for bit.
    const numeric::Sos &p = _sos_low[0];
    const numeric::Sos &q = _sos_low[1];
    const numeric::Sos &h = _sos_high[0];
    double p1 = _zl[0][0], p2 = _zl[0][1], q1 = _zl[1][0], q2 = _zl[1][1];
    double h1 = _zh[0][0], h2 = _zh[0][1];
    double sl = 0.0, sh = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = mono[i];
        const double y = p[0] * x + p1;
        // The first delay takes the old second delay, so it must be updated before the second is
        // overwritten. The same order holds in all three sections.
        p1 = p[1] * x - p[4] * y + p2;
        p2 = p[2] * x - p[5] * y;
        const double yl = q[0] * y + q1;
        q1 = q[1] * y - q[4] * yl + q2;
        q2 = q[2] * y - q[5] * yl;
        const double yh = h[0] * x + h1;
        h1 = h[1] * x - h[4] * yh + h2;
        h2 = h[2] * x - h[5] * yh;
        sl += yl * yl;
        sh += yh * yh;
    }
    _zl = {{{p1, p2}, {q1, q2}}};
    _zh = {{{h1, h2}}};
    low = sl;
    high = sh;
}

bool BpmDetector::process(const BlockView &mono, double now) {
    if (mono.channels != 1)
        throw ValueError("テンポ検出にはモノラルのブロックが必要です: " +
                         std::to_string(mono.channels) + " チャンネル");
    return process(mono.data, mono.frames, now);
}

bool BpmDetector::process(const double *mono, std::size_t n, double now) {
    if (n == 0)
        throw ValueError("テンポ検出のブロックにサンプルがありません");
    // The whole block is checked before filtering, because a NaN entering the recursive states
    // would stay there for later blocks.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(mono[i])) {
            // The onset window, the count and the last results are kept. With no previous levels,
            // the next finite block records onset 0 instead of a false rise.
            _zl = {};
            _zh = {};
            _prev_low.reset();
            _prev_high.reset();
            return false;
        }
    double low = 0.0, high = 0.0;
    _band_powers(mono, n, low, high);
    const double el = level_db(low, n);
    const double eh = level_db(high, n);
    double onset = 0.0;
    if (_prev_low)
        onset = LOW_WEIGHT * std::max(0.0, el - *_prev_low) +
                HIGH_WEIGHT * std::max(0.0, eh - *_prev_high);
    _prev_low = el;
    _prev_high = eh;
    _onsets[static_cast<std::size_t>(_count % WINDOW_BLOCKS)] = onset;
    ++_count;
    // Tested after the increment, so estimates run at blocks 600, 650, 700 and so on; rejected
    // blocks are not counted.
    if (_count >= WINDOW_BLOCKS && _count % HOP_BLOCKS == 0) {
        _estimate(now);
        return true;
    }
    return false;
}

std::array<double, WINDOW_BLOCKS> BpmDetector::_ordered() const {
    std::array<double, WINDOW_BLOCKS> x;
    // The next slot to be written holds the oldest onset. At a count of 650 that is slot 50, so
    // 50..599 are copied first, then 0..49.
    const std::size_t start = static_cast<std::size_t>(_count % WINDOW_BLOCKS);
    std::copy(_onsets.begin() + static_cast<std::ptrdiff_t>(start), _onsets.end(), x.begin());
    std::copy(_onsets.begin(), _onsets.begin() + static_cast<std::ptrdiff_t>(start),
              x.begin() + static_cast<std::ptrdiff_t>(N - start));
    return x;
}

void BpmDetector::_estimate(double now) {
    const std::array<double, WINDOW_BLOCKS> x = _ordered();
    if (*std::max_element(x.begin(), x.end()) < MIN_ONSET_DB) {
        // Keeps the last tempo and beat time, but zero confidence also switches off the continuity
        // boost in the next estimate.
        _confidence = 0.0;
        return;
    }

    double mean = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        double s = 0.0;
        for (int j = -2; j <= 2; ++j) {
            // Neighbours outside the window count as zero, so the first and last two values are
            // smoothed with a partial kernel.
            const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(i) + j;
            if (p >= 0 && p < static_cast<std::ptrdiff_t>(N))
                s +=
                    SMOOTH_KERNEL[static_cast<std::size_t>(j + 2)] * x[static_cast<std::size_t>(p)];
        }
        _xs[i] = s;
        mean += s;
    }
    // A constant offset would correlate at every lag and blur the differences between candidates.
    mean /= static_cast<double>(N);
    for (double &v : _xs)
        v -= mean;

    numeric::autocorrelation(_xs.data(), N, _r.data());
    // Lag 0 holds the energy of the window; a constant one leaves almost none, and dividing by it
    // would be meaningless.
    if (_r[0] <= 1e-12) {
        _confidence = 0.0;
        return;
    }
    const double r0 = _r[0];
    for (double &v : _r)
        v /= r0;

    const bool boost = _estimate_bpm.has_value() && _confidence > 0.0;
    for (int i = 0; i < CANDIDATES; ++i) {
        double sum = 0.0;
        const int count = _term_count[i];
        for (int k = 0; k < count; ++k) {
            const CombTerm &t = _terms[i][k];
            const double a = _r[static_cast<std::size_t>(t.lo)];
            const double b = _r[static_cast<std::size_t>(t.lo) + 1];
            // Linear interpolation between whole lags: 128 BPM has a beat of 46.875 blocks, so lag
            // 47 weighs 0.875 and lag 46 weighs 0.125.
            sum += (b - a) * t.frac + a;
        }
        // The average lets slow tempos with fewer valid terms compete evenly with fast ones.
        _score[i] = sum / count;
        // Negative scores are cut to 0; otherwise a small prior would shrink them towards zero and
        // rank unlikely tempos higher.
        double w = std::max(_score[i], 0.0) * _prior[i];
        if (boost && near_estimate(_bpms[i], *_estimate_bpm)) {
            const double o = octaves(_bpms[i], *_estimate_bpm) / CONTINUITY_OCTAVES;
            w *= 1.0 + CONTINUITY_GAIN * std::exp(-0.5 * (o * o));
        }
        _weighted[i] = w;
    }

    int best = 0;
    for (int i = 1; i < CANDIDATES; ++i)
        if (_weighted[i] > _weighted[best])
            best = i;
    double bpm = _bpms[best];
    // Refines the peak with a parabola through its neighbours, which the two end candidates lack.
    // Weights 0.8, 1.0, 0.9 give a den of -0.3 and move the tempo up by about 0.017 BPM.
    if (best > 0 && best < CANDIDATES - 1) {
        const double a = _weighted[best - 1], b = _weighted[best], c = _weighted[best + 1];
        const double den = a - 2.0 * b + c;
        if (den < 0.0)
            bpm = bpm + BPM_STEP * 0.5 * (a - c) / den;
    }
    _estimate_bpm = round_to(bpm, 1);
    // Uses the raw score, so the prior and the boost help choose the tempo without raising the
    // confidence. A score of 0.35 gives 0.5.
    _confidence = std::min(1.0, std::max(0.0, (_score[best] - CONFIDENCE_FLOOR) / CONFIDENCE_SPAN));
    // Takes the unsmoothed onsets and the unrounded tempo, since a period error would grow with
    // each beat back through the window.
    _beat_time = _phase(x.data(), N, 60.0 / bpm / BLOCK_SEC, now);
}

double BpmDetector::_phase(const double *x, std::size_t n, double period, double now) const {
    if (n == 0 || n > WINDOW_BLOCKS || !std::isfinite(period) || !(period >= 1.0))
        throw ValueError("beat phase needs 1 to 600 onsets and a period of at least one block");
    // Comb positions back from the newest block, rounded once per estimate.
    std::array<std::int64_t, WINDOW_BLOCKS> steps;
    // Last beat index that fits: 600 onsets and a period of 50 give 11, so 12 steps. A period of
    // at least 1 keeps the number of steps within the array.
    const double kmax = std::floor(static_cast<double>(n - 1) / period);
    std::size_t ks = 0;
    for (double k = 0.0; k <= kmax; k += 1.0)
        steps[ks++] = static_cast<std::int64_t>(std::nearbyint(k * period));
    const std::int64_t last = static_cast<std::int64_t>(n) - 1;
    const std::int64_t offsets = static_cast<std::int64_t>(std::ceil(period));
    std::int64_t best_off = 0;
    // Onsets from process are never negative, so offset 0 replaces this start value. Later ties
    // lose, which favours the most recent beat.
    double best_sum = -1.0;
    for (std::int64_t off = 0; off < offsets; ++off) {
        double s = 0.0;
        for (std::size_t k = 0; k < ks; ++k) {
            const std::int64_t p = last - off - steps[k];
            if (p >= 0)
                s += x[p];
        }
        if (s > best_sum) {
            best_off = off;
            best_sum = s;
        }
    }
    // now is treated as the end of the newest block; offset 0 therefore gives its start, 10 ms
    // earlier.
    return now - static_cast<double>(best_off + 1) * BLOCK_SEC;
}

} // namespace brenvik::bpm
