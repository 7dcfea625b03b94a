#pragma once
// Gated statistics of ITU-R BS.1770 (integrated loudness) and EBU Tech 3342 (loudness range):
// a fixed-size running histogram for unbounded runs, and exact array forms as the reference.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brenvik::dsp {

inline constexpr double ABS_GATE = -70.0;              // LUFS; also the histogram's lower edge
inline constexpr double INTEGRATED_REL_GATE_LU = 10.0; // LU below the loudness of the mean power
inline constexpr double LRA_REL_GATE_LU = 20.0;        // LU below the loudness of the mean power

// 800 bins of 0.1 LU from -70 to +10 LUFS, each with a count and the exact sum of its values'
// powers. Readings cost one pass over the bins, whatever was added. Not thread-safe: the owner
// serialises every call.
class LoudnessHistogram {
public:
    static constexpr double STEP = 0.1; // LU
    static constexpr double TOP = 10.0; // LUFS
    static constexpr std::size_t N_BINS = 800;

    LoudnessHistogram();

    // lufs in LUFS; power is the block's linear mean square, derived from lufs when absent.
    // Values not above -70 LUFS (NaN included) are only counted in discarded(); values of
    // +9.9 LUFS and more land in the top bin with their exact power.
    // Throws OverflowError (histogram unchanged) for +inf, or when the derived power overflows.
    void add(double lufs, std::optional<double> power = std::nullopt);
    // Gated integrated loudness in LUFS, -inf when nothing passes the gates.
    double integrated() const;
    // Loudness range in LU, 0.0 with fewer than two values past the gates.
    double loudness_range() const;
    void clear();

    // Values refused by the absolute gate since construction or the last clear().
    std::int64_t discarded() const { return _discarded; }
    const std::array<std::int64_t, N_BINS> &counts() const { return _count; }
    const std::array<double, N_BINS> &centers() const { return _centers; }

private:
    // First bin whose centre is strictly above gate (N_BINS when none is).
    std::size_t _first_above(double gate) const;
    double _percentile(const std::array<std::int64_t, N_BINS> &cum, std::int64_t n, double q) const;

    std::array<std::int64_t, N_BINS> _count{};
    std::array<double, N_BINS> _power{};
    std::array<double, N_BINS> _centers{};
    std::int64_t _discarded = 0;
};

// Exact gated integrated loudness (LUFS, or -inf) of blocks given as loudness and linear power.
// Throws IndexError when the lengths differ (unless the result is -inf before powers are read).
double integrated_loudness(std::span<const double> block_lufs, std::span<const double> block_power);

// Exact loudness range (LU) of short-term loudness values; non-finite values are dropped.
double loudness_range(std::span<const double> short_term_lufs);

} // namespace brenvik::dsp
