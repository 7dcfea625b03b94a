#pragma once
// Loudness of one channel group as ITU-R BS.1770 and EBU Tech 3342 prescribe: momentary (400 ms),
// short-term (3 s), gated integrated loudness and loudness range, fed one 10 ms block at a time.
// Reads no clock, takes no lock, does no I/O; constant memory for runs of any length.
#include "brenvik/dsp/gating.h"
#include "brenvik/numeric/block.h"
#include "brenvik/numeric/sos.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace brenvik::dsp {

inline constexpr int BLOCK_MS = 10;         // length of every processing block, ms
inline constexpr int M_BLOCKS = 40;         // momentary window, blocks (400 ms)
inline constexpr int S_BLOCKS = 300;        // short-term window and power queue capacity (3 s)
inline constexpr int I_HOP_BLOCKS = 10;     // step of integrated-loudness entries (100 ms)
inline constexpr int LRA_HOP_BLOCKS = 10;   // step of loudness-range entries (100 ms)
inline constexpr int LRA_CALC_BLOCKS = 100; // step of loudness-range recomputation (1 s)

// Mean-square power to LUFS: -inf for power <= 0, NaN stays NaN.
double lufs_from_power(double power);

// Not thread-safe: the engine serialises every call under its lock.
class LoudnessMeter {
public:
    // fs in Hz, truncated toward zero; weights default to 1.0 per channel (channel mean squares
    // are added, as for a left/right pair).
    // Throws ValueError when weights has not `channels` entries, when fs truncates to less than
    // 1 Hz or is not finite, or when channels is 0.
    explicit LoudnessMeter(double fs, std::size_t channels = 2,
                           std::optional<std::vector<double>> weights = std::nullopt);

    // One block of block_len() frames × channels() columns. No allocation.
    // Throws ValueError "ブロックは (480, 2) である必要があります: (480, 1)" for any other shape,
    // before anything changes.
    void process(const BlockView &block);

    void start() { _running = true; }
    void stop() { _running = false; }
    // New integration: empties both histograms and the running time; keeps filter state, power
    // queue, block count (hop phases), running, momentary and short-term.
    void reset();

    // Running time in seconds since construction or the last reset().
    double elapsed_seconds() const;

    double momentary() const { return _momentary; }   // LUFS
    double short_term() const { return _short_term; } // LUFS
    double integrated() const { return _integrated; } // LUFS
    double lra() const { return _lra; }               // LU
    bool running() const { return _running; }

    std::int64_t fs() const { return _fs; }
    std::size_t channels() const { return _channels; }
    const std::vector<double> &weights() const { return _weights; }
    std::size_t block_len() const { return _block_len; }
    std::int64_t block_count() const { return _block_count; }

private:
    double _mean_last(std::size_t n) const;

    std::int64_t _fs = 0;
    std::size_t _channels = 0;
    std::vector<double> _weights;
    std::size_t _block_len = 0;
    numeric::SosFilter _filter;
    std::vector<double> _scratch;     // block_len × channels filtered samples
    std::vector<double> _sum_squares; // per channel, zero between blocks
    std::array<double, S_BLOCKS> _power{};
    std::size_t _power_head = 0; // next slot to write
    std::size_t _power_size = 0;
    std::int64_t _block_count = 0;
    bool _running = false;
    LoudnessHistogram _i_hist;
    LoudnessHistogram _st_hist;
    std::int64_t _samples_running = 0;
    double _momentary = -std::numeric_limits<double>::infinity();
    double _short_term = -std::numeric_limits<double>::infinity();
    double _integrated = -std::numeric_limits<double>::infinity();
    double _lra = 0.0;
};

} // namespace brenvik::dsp
