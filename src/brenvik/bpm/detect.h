#pragma once
// Tempo detection from a mono signal in 10 ms blocks: band-level rises make one onset value per
// block, a 6 s onset window is autocorrelated every 0.5 s and tempos from BPM_MIN to BPM_MAX are
// scored by a four-beat comb, weighted towards 120 BPM and towards the previous estimate. Also
// gives a confidence and the time of the most recent beat.
// Reads no clock (times are the caller's seconds), takes no lock, does no I/O; allocates only at
// construction.
#include "brenvik/bpm/clock.h"
#include "brenvik/numeric/block.h"
#include "brenvik/numeric/sos.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brenvik::test {
struct BpmDetectorProbe;
} // namespace brenvik::test

namespace brenvik::bpm {

inline constexpr double BLOCK_SEC = 0.01;  // every block counts as 10 ms, whatever its length
inline constexpr int WINDOW_BLOCKS = 600;  // onset window (6 s)
inline constexpr int HOP_BLOCKS = 50;      // blocks between estimates (0.5 s)
inline constexpr int COMB_TERMS = 4;       // beat lags scored per candidate: 1..4 beats
inline constexpr double BPM_STEP = 0.1;    // spacing of the candidate tempos
inline constexpr double LOW_WEIGHT = 1.0;  // weight of the low band's rise (20..150 Hz)
inline constexpr double HIGH_WEIGHT = 0.3; // weight of the high band's rise (above 150 Hz)
inline constexpr double FLOOR_DB = -100.0; // lowest band level
inline constexpr double PRIOR_CENTER_BPM = 120.0;
inline constexpr double PRIOR_OCTAVES = 1.0;       // standard deviation of the tempo preference
inline constexpr double CONTINUITY_OCTAVES = 0.04; // standard deviation of the boost
inline constexpr double CONTINUITY_GAIN = 0.3;     // a candidate at the last estimate: x 1.3
inline constexpr double CONFIDENCE_FLOOR = 0.1;    // raw score giving confidence 0
inline constexpr double CONFIDENCE_SPAN = 0.5;     // raw score span from confidence 0 to 1
// A window whose largest onset stays below this has no variation to time. A steady tone still
// ripples by hundredths of a dB from block to block (its cycles do not fit a block whole), and
// the autocorrelation would lock onto that ripple. Onsets are level ratios, so the floor holds
// at any signal level; the weakest beat worth following rises by whole dB.
inline constexpr double MIN_ONSET_DB = 0.5;
// The 7-point Hann window without its zero ends, normalised to sum 1.
inline constexpr std::array<double, 5> SMOOTH_KERNEL{1.0 / 12.0, 1.0 / 4.0, 1.0 / 3.0, 1.0 / 4.0,
                                                     1.0 / 12.0};
// Candidate i is BPM_MIN + BPM_STEP * i, i = 0..CANDIDATES - 1 (30.0 to 300.0).
inline constexpr int CANDIDATES = 2701;
// A comb term counts only up to this lag in blocks.
inline constexpr int MAX_VALID_LAG = WINDOW_BLOCKS - 2;

// Not thread-safe: the engine creates it, feeds it and reads it under its lock.
class BpmDetector {
public:
    // fs in Hz, truncated toward zero. Designs the band filters and the candidate tables.
    // Throws ValueError when fs is not finite, truncates to 300 Hz or less (the 150 Hz edge
    // must lie below half the sample rate) or is above 1e12 Hz.
    explicit BpmDetector(double fs);

    // Back to the fresh state: filters at rest, no previous levels, empty window, no results.
    void reset();

    // One block of mono samples (at least one; normally fs / 100) at now (seconds, used only to
    // stamp the beat time). Returns true when this call ran an estimate. A block holding a NaN or
    // an infinity restarts the filters and the level history and returns false without writing
    // an onset. No allocation. Throws ValueError for an empty block (nothing changes) and, for
    // a BlockView, when it has more than one channel.
    bool process(const double *mono, std::size_t n, double now);
    bool process(const BlockView &mono, double now);

    // Detected tempo in BPM with one decimal, 30.0..300.0; nothing until an estimate has seen a
    // varying onset window.
    std::optional<double> estimate() const { return _estimate_bpm; }
    // 0.0..1.0; 0.0 until the first estimate.
    double confidence() const { return _confidence; }
    // Time of the most recent beat, on the clock of the now values given to process.
    std::optional<double> beat_time() const { return _beat_time; }

    std::int64_t fs() const { return _fs; }
    // Band filters as second-order sections (b0, b1, b2, 1, a1, a2) and their carried states
    // (two delay values per section, all zero at rest).
    const std::array<numeric::Sos, 2> &sos_low() const { return _sos_low; }
    const std::array<numeric::Sos, 1> &sos_high() const { return _sos_high; }
    const std::array<std::array<double, 2>, 2> &zl() const { return _zl; }
    const std::array<std::array<double, 2>, 1> &zh() const { return _zh; }

    // Candidate tables, CANDIDATES rows each.
    const std::vector<double> &bpms() const { return _bpms; }
    const std::vector<std::array<double, COMB_TERMS>> &comb_lags() const { return _comb_lags; }
    const std::vector<std::array<bool, COMB_TERMS>> &comb_valid() const { return _comb_valid; }
    const std::vector<double> &prior() const { return _prior; }

    // The onset window, oldest first; the newest onset is the last element.
    std::array<double, WINDOW_BLOCKS> _ordered() const;
    // One estimate from the onset window at now; writes the three results. A window without
    // variation (all onsets below MIN_ONSET_DB, or constant) only sets the confidence to 0.
    void _estimate(double now);
    // The beat time from an onset window x of n values (oldest first), a beat period in blocks
    // and the current time. Throws ValueError unless 1 <= n <= WINDOW_BLOCKS and period is a
    // finite number of at least one block.
    double _phase(const double *x, std::size_t n, double period, double now) const;

private:
    friend struct test::BpmDetectorProbe;

    // Interpolation point of a valid comb term: rn[lo] + frac * (rn[lo + 1] - rn[lo]).
    struct CombTerm {
        int lo = 0;
        double frac = 0.0;
    };

    // Sums of squares of the low and high band outputs of one block; carries the states.
    void _band_powers(const double *mono, std::size_t n, double &low, double &high);

    std::int64_t _fs = 0;
    std::array<numeric::Sos, 2> _sos_low;  // Butterworth band-pass 20..150 Hz, prototype order 2
    std::array<numeric::Sos, 1> _sos_high; // Butterworth high-pass 150 Hz, order 2
    std::array<std::array<double, 2>, 2> _zl{};
    std::array<std::array<double, 2>, 1> _zh{};
    std::vector<double> _bpms;
    std::vector<std::array<double, COMB_TERMS>> _comb_lags; // blocks
    std::vector<std::array<bool, COMB_TERMS>> _comb_valid;
    std::vector<double> _prior;
    std::vector<std::array<CombTerm, COMB_TERMS>> _terms; // the valid terms of each candidate
    std::vector<int> _term_count;

    std::optional<double> _prev_low;  // dB
    std::optional<double> _prev_high; // dB
    std::array<double, WINDOW_BLOCKS> _onsets{};
    std::int64_t _count = 0;
    std::optional<double> _estimate_bpm;
    double _confidence = 0.0;
    std::optional<double> _beat_time;

    // Work buffers, sized at construction.
    std::vector<double> _xs;
    std::vector<double> _r;
    std::vector<double> _score;
    std::vector<double> _weighted;
};

} // namespace brenvik::bpm
