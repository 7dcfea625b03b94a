/*
 * Computes gated loudness and loudness range, either from a running histogram or from complete
 * arrays. Both routes average power rather than LUFS, derive a relative gate from the values above
 * the absolute gate, and then evaluate only what lies above it. In the histogram, `add` applies
 * the absolute gate on entry, so a reading has only the relative gate left to apply. It trades
 * exactness for fixed memory: the relative gate and the percentiles work on bin centres, while
 * power sums stay exact.
 */
#include "brenvik/dsp/gating.h"

#include "brenvik/base/error.h"
#include "brenvik/dsp/meter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace brenvik::dsp {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

struct Totals {
    std::int64_t n = 0;
    double power = 0.0;
};

// Count and power of bins from..N_BINS-1; eight partial power sums so the pass is not bound by
// the add latency.
Totals totals_from(const std::array<std::int64_t, LoudnessHistogram::N_BINS> &count,
                   const std::array<double, LoudnessHistogram::N_BINS> &power, std::size_t from) {
    typedef double Pair __attribute__((vector_size(16)));
    Pair p[4] = {};
    std::int64_t n = 0;
    std::size_t i = from;
    // Single steps up to a multiple of 8, so the loop below can take whole groups and end exactly
    // at 800. Starting from 13, bins 13 to 15 are added here and the groups begin at 16.
    for (; i < LoudnessHistogram::N_BINS && i % 8 != 0; ++i) {
        n += count[i];
        p[0][0] += power[i];
    }
    for (; i < LoudnessHistogram::N_BINS; i += 8)
        for (std::size_t k = 0; k < 4; ++k) {
            Pair x;
            // Copying loads two doubles without requiring 16-byte alignment of the array.
            __builtin_memcpy(&x, power.data() + i + 2 * k, sizeof x);
            p[k] += x;
            n += count[i + 2 * k] + count[i + 2 * k + 1];
        }
    const Pair t = (p[0] + p[1]) + (p[2] + p[3]);
    return {n, t[0] + t[1]};
}

double power_from_lufs(double lufs) {
    return std::pow(10.0, (lufs + 0.691) / 10.0);
}

// Linear interpolation at position (q / 100) × (n − 1) of sorted values.
double percentile_sorted(const std::vector<double> &v, double q) {
    // `v` must not be empty, or `size() - 1` wraps around. With 11 values, the 95th percentile
    // sits at position 9.5, halfway between the last two.
    const double pos = (q / 100.0) * static_cast<double>(v.size() - 1);
    const double fl = std::floor(pos);
    const auto lo = static_cast<std::size_t>(fl);
    const double frac = pos - fl;
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + frac * (v[hi] - v[lo]);
}

} // namespace

LoudnessHistogram::LoudnessHistogram() {
    // Centres run from -69.95 to 9.95 LUFS.
    for (std::size_t i = 0; i < N_BINS; ++i)
        _centers[i] = ABS_GATE + (static_cast<double>(i) + 0.5) * STEP;
}

void LoudnessHistogram::add(double lufs, std::optional<double> power) {
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    if (!(lufs > ABS_GATE)) {
        ++_discarded;
        return;
    }
    if (std::isinf(lufs))
        throw OverflowError("loudness +inf cannot be counted");
    const double p = power ? *power : power_from_lufs(lufs);
    if (!power && std::isinf(p))
        throw OverflowError("power of the loudness value is out of range");
    // Ten bins per LU: -23 LUFS gives position 470, the bin centred on -22.95.
    const double pos = (lufs - ABS_GATE) * 10;
    // Compared before converting, so huge loudness values cannot overflow the index.
    const std::size_t i =
        pos >= static_cast<double>(N_BINS - 1) ? N_BINS - 1 : static_cast<std::size_t>(pos);
    _count[i] += 1;
    _power[i] += p;
}

double LoudnessHistogram::integrated() const {
    const Totals all = totals_from(_count, _power, 0);
    if (all.n == 0)
        return NEG_INF;
    const double rel_gate =
        lufs_from_power(all.power / static_cast<double>(all.n)) - INTEGRATED_REL_GATE_LU;
    // A bin passes or fails as a whole by its centre. A mean of -23 LUFS puts the gate at -33, and
    // the first bin kept is the one centred on -32.95. A gate below the lowest centre keeps
    // everything.
    const Totals kept = totals_from(_count, _power, _first_above(rel_gate));
    if (kept.n == 0)
        return NEG_INF;
    return lufs_from_power(kept.power / static_cast<double>(kept.n));
}

double LoudnessHistogram::loudness_range() const {
    const Totals all = totals_from(_count, _power, 0);
    if (all.n < 2)
        return 0.0;
    const double rel_gate =
        lufs_from_power(all.power / static_cast<double>(all.n)) - LRA_REL_GATE_LU;
    // Running totals of the kept values. Bins below the gate stay 0 and the totals never decrease,
    // which the binary search in `_percentile` relies on.
    std::array<std::int64_t, N_BINS> cum{};
    std::int64_t kept_n = 0;
    for (std::size_t i = _first_above(rel_gate); i < N_BINS; ++i) {
        kept_n += _count[i];
        cum[i] = kept_n;
    }
    if (kept_n < 2)
        return 0.0;
    return _percentile(cum, kept_n, 95.0) - _percentile(cum, kept_n, 10.0);
}

double LoudnessHistogram::_percentile(const std::array<std::int64_t, N_BINS> &cum, std::int64_t n,
                                      double q) const {
    const double pos = (q / 100.0) * static_cast<double>(n - 1);
    const double fl = std::floor(pos);
    const auto lo = static_cast<std::int64_t>(fl);
    const double frac = pos - fl;
    // Finds the bin holding the value of zero-based rank `v`: the first whose running total
    // exceeds it. With 3 and 2 values in two kept bins the totals are 3 and 5, so ranks 0 to 2
    // fall in the first and 3 and 4 in the second. Bins under the gate are skipped, as their 0
    // exceeds no rank.
    const auto first_above = [&](std::int64_t v) {
        return static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), v) - cum.begin());
    };
    const double v_lo = _centers[first_above(lo)];
    // No total exceeds `n`, so a rank above `n - 1` would index past the last bin.
    const double v_hi = _centers[first_above(std::min(lo + 1, n - 1))];
    return v_lo + frac * (v_hi - v_lo);
}

std::size_t LoudnessHistogram::_first_above(double gate) const {
    // Centres rise with the index, so the bins above a gate are a suffix.
    return static_cast<std::size_t>(std::upper_bound(_centers.begin(), _centers.end(), gate) -
                                    _centers.begin());
}

void LoudnessHistogram::clear() {
    _count.fill(0);
    _power.fill(0.0);
    _discarded = 0;
}

double integrated_loudness(std::span<const double> block_lufs,
                           std::span<const double> block_power) {
    if (block_lufs.empty())
        return NEG_INF;
    const auto above_abs = [](double l) { return l > ABS_GATE; };
    // Guarantees at least one value for the division that sets the relative gate.
    if (std::none_of(block_lufs.begin(), block_lufs.end(), above_abs))
        return NEG_INF;
    if (block_power.size() != block_lufs.size())
        throw IndexError("block_power and block_lufs differ in length");
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < block_lufs.size(); ++i)
        if (above_abs(block_lufs[i])) {
            sum += block_power[i];
            ++n;
        }
    const double rel_gate = lufs_from_power(sum / static_cast<double>(n)) - INTEGRATED_REL_GATE_LU;
    double kept = 0.0;
    std::size_t kept_n = 0;
    for (std::size_t i = 0; i < block_lufs.size(); ++i)
        if (above_abs(block_lufs[i]) && block_lufs[i] > rel_gate) {
            kept += block_power[i];
            ++kept_n;
        }
    if (kept_n == 0)
        return NEG_INF;
    return lufs_from_power(kept / static_cast<double>(kept_n));
}

double loudness_range(std::span<const double> short_term_lufs) {
    std::vector<double> above_abs;
    for (double v : short_term_lufs)
        if (std::isfinite(v) && v > ABS_GATE)
            above_abs.push_back(v);
    if (above_abs.size() < 2)
        return 0.0;
    double sum = 0.0;
    // Only levels are passed in, so each is turned back into power before averaging.
    for (double v : above_abs)
        sum += power_from_lufs(v);
    const double rel_gate =
        lufs_from_power(sum / static_cast<double>(above_abs.size())) - LRA_REL_GATE_LU;
    std::vector<double> kept;
    for (double v : above_abs)
        if (v > rel_gate)
            kept.push_back(v);
    if (kept.size() < 2)
        return 0.0;
    // `percentile_sorted` reads neighbouring ranks by index and needs ascending order.
    std::sort(kept.begin(), kept.end());
    return percentile_sorted(kept, 95.0) - percentile_sorted(kept, 10.0);
}

} // namespace brenvik::dsp
