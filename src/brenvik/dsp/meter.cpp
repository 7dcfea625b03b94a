/*
 * Turns blocks of samples into loudness readings. Each process() call filters one block, reduces
 * it to a single weighted power and stores that in a ring of the newest 300; momentary and
 * short-term are means over the ring's end. While running, the block counter decides when these
 * means also enter the two histograms, from which integrated loudness and range are read. reset()
 * empties the histograms but leaves ring and counter going, so the live readings carry on.
 */
#include "brenvik/dsp/meter.h"

#include "brenvik/dsp/rate.h"

#include "brenvik/base/error.h"
#include "brenvik/dsp/kweight.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace brenvik::dsp {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// The check comes before the cast; a usable 44100.9 becomes 44100.
std::int64_t truncated_rate(double fs) {
    if (!usable_rate(fs)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", fs);
        throw ValueError(std::string("サンプルレートが不正です: ") + text);
    }
    return static_cast<std::int64_t>(fs);
}

std::vector<double> checked_weights(std::optional<std::vector<double>> weights,
                                    std::size_t channels) {
    // Only an absent vector means unit weights; one that is present but empty goes on to the size
    // check.
    if (!weights)
        return std::vector<double>(channels, 1.0);
    if (weights->size() != channels)
        throw ValueError("weights の数は " + std::to_string(channels) +
                         " である必要があります: " + std::to_string(weights->size()));
    return std::move(*weights);
}

// Eight interleaved partial sums: the add latency, not the count, bounds a plain loop.
double sum_of(const double *v, std::size_t n) {
    typedef double Pair __attribute__((vector_size(16)));
    Pair p[4] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 4; ++k) {
            Pair x;
            // Copying lets v have any double alignment, where a direct Pair load would need 16
            // bytes.
            __builtin_memcpy(&x, v + i + 2 * k, sizeof x);
            p[k] += x;
        }
    const Pair t = (p[0] + p[1]) + (p[2] + p[3]);
    double sum = t[0] + t[1];
    // Up to seven values remain: for n = 300 the vector loop covers 296 and this one adds four.
    for (; i < n; ++i)
        sum += v[i];
    return sum;
}

std::string shape_text(std::size_t frames, std::size_t channels) {
    return "(" + std::to_string(frames) + ", " + std::to_string(channels) + ")";
}

} // namespace

double lufs_from_power(double power) {
    if (power <= 0.0)
        return NEG_INF;
    return -0.691 + 10.0 * std::log10(power);
}

// Members are initialised in declaration order, so _fs and _block_len are ready for those computed
// from them. At 44100 Hz a block is 441 frames.
LoudnessMeter::LoudnessMeter(double fs, std::size_t channels,
                             std::optional<std::vector<double>> weights)
    : _fs(truncated_rate(fs)), _channels(channels),
      _weights(checked_weights(std::move(weights), channels)),
      _block_len(
          static_cast<std::size_t>(std::nearbyint(static_cast<double>(_fs) * BLOCK_MS / 1000.0))),
      _filter(design_k_filter(static_cast<double>(_fs)), channels),
      _scratch(_block_len * channels, 0.0), _sum_squares(channels, 0.0) {}

void LoudnessMeter::process(const BlockView &block) {
    if (block.frames != _block_len || block.channels != _channels)
        throw ValueError("ブロックは " + shape_text(_block_len, _channels) +
                         " である必要があります: " + shape_text(block.frames, block.channels));

    _filter.process(block.data, _scratch.data(), _block_len, _sum_squares.data());
    const auto frames = static_cast<double>(_block_len);
    double power = 0.0;
    for (std::size_t c = 0; c < _channels; ++c) {
        power += _weights[c] * (_sum_squares[c] / frames);
        // Cleared after use so the next block's sums start from zero.
        _sum_squares[c] = 0.0;
    }

    _power[_power_head] = power;
    _power_head = (_power_head + 1) % S_BLOCKS;
    if (_power_size < S_BLOCKS)
        ++_power_size;
    ++_block_count;

    // The block just stored makes _power_size at least 1, so _mean_last does not divide by zero.
    const double m_power = _mean_last(M_BLOCKS);
    _momentary = lufs_from_power(m_power);
    _short_term = lufs_from_power(_mean_last(S_BLOCKS));

    if (!_running)
        return;
    _samples_running += static_cast<std::int64_t>(_block_len);

    // The counter also advances while stopped, so hops fall on multiples of ten blocks since
    // construction, not since start().
    if (_block_count % I_HOP_BLOCKS == 0 && _power_size >= M_BLOCKS) {
        _i_hist.add(lufs_from_power(m_power), m_power);
        _integrated = _i_hist.integrated();
    }
    if (_block_count % LRA_HOP_BLOCKS == 0 && _power_size >= S_BLOCKS)
        _st_hist.add(_short_term);
    if (_block_count % LRA_CALC_BLOCKS == 0)
        _lra = _st_hist.loudness_range();
}

double LoudnessMeter::_mean_last(std::size_t n) const {
    n = std::min(n, _power_size);
    // Oldest first, in at most two contiguous runs of the ring.
    const std::size_t first = (_power_head + S_BLOCKS - n) % S_BLOCKS;
    // With _power_head 10 and n 40, first is 270: 30 values up to the ring's end, then 10 from
    // slot 0.
    const std::size_t run = std::min(n, S_BLOCKS - first);
    return (sum_of(_power.data() + first, run) + sum_of(_power.data(), n - run)) /
           static_cast<double>(n);
}

void LoudnessMeter::reset() {
    _i_hist.clear();
    _st_hist.clear();
    _samples_running = 0;
    _integrated = NEG_INF;
    _lra = 0.0;
}

double LoudnessMeter::elapsed_seconds() const {
    return static_cast<double>(_samples_running) / static_cast<double>(_fs);
}

} // namespace brenvik::dsp
