#include "brenvik/dsp/meter.h"

#include "brenvik/base/error.h"
#include "brenvik/dsp/kweight.h"

#include <cmath>
#include <string>

namespace brenvik::dsp {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

std::int64_t truncated_rate(double fs) {
    // Checked before converting: a NaN, infinite or sub-hertz rate has no meaningful filter or
    // block length, and converting an out-of-range double to an integer is undefined.
    if (!(fs >= 1.0) || !std::isfinite(fs) || fs > 1e12)
        throw ValueError("サンプルレートが不正です: " + std::to_string(fs));
    return static_cast<std::int64_t>(fs);
}

std::vector<double> checked_weights(std::optional<std::vector<double>> weights,
                                    std::size_t channels) {
    if (!weights)
        return std::vector<double>(channels, 1.0);
    if (weights->size() != channels)
        throw ValueError("weights の数は " + std::to_string(channels) +
                         " である必要があります: " + std::to_string(weights->size()));
    return std::move(*weights);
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

LoudnessMeter::LoudnessMeter(double fs, std::size_t channels,
                             std::optional<std::vector<double>> weights)
    : _fs(truncated_rate(fs)), _channels(channels),
      _weights(checked_weights(std::move(weights), channels)),
      _block_len(
          static_cast<std::size_t>(std::nearbyint(static_cast<double>(_fs) * BLOCK_MS / 1000.0))),
      _filter(design_k_filter(static_cast<double>(_fs)), channels),
      _scratch(_block_len * channels, 0.0) {}

void LoudnessMeter::process(const BlockView &block) {
    if (block.frames != _block_len || block.channels != _channels)
        throw ValueError("ブロックは " + shape_text(_block_len, _channels) +
                         " である必要があります: " + shape_text(block.frames, block.channels));

    _filter.process(block.data, _scratch.data(), _block_len);

    double power = 0.0;
    const auto frames = static_cast<double>(_block_len);
    for (std::size_t c = 0; c < _channels; ++c) {
        // Four partial sums break the add latency chain.
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        const double *y = _scratch.data() + c;
        std::size_t f = 0;
        for (; f + 4 <= _block_len; f += 4)
            for (int k = 0; k < 4; ++k) {
                const double v = y[(f + k) * _channels];
                s[k] += v * v;
            }
        for (; f < _block_len; ++f) {
            const double v = y[f * _channels];
            s[0] += v * v;
        }
        const double mean_square = ((s[0] + s[1]) + (s[2] + s[3])) / frames;
        power += _weights[c] * mean_square;
    }

    _power[_power_head] = power;
    _power_head = (_power_head + 1) % S_BLOCKS;
    if (_power_size < S_BLOCKS)
        ++_power_size;
    ++_block_count;

    const double m_power = _mean_last(M_BLOCKS);
    _momentary = lufs_from_power(m_power);
    _short_term = lufs_from_power(_mean_last(S_BLOCKS));

    if (!_running)
        return;
    _samples_running += static_cast<std::int64_t>(_block_len);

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
    double sum = 0.0;
    std::size_t i = (_power_head + S_BLOCKS - n) % S_BLOCKS;
    for (std::size_t k = 0; k < n; ++k) {
        sum += _power[i];
        if (++i == S_BLOCKS)
            i = 0;
    }
    return sum / static_cast<double>(n);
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
