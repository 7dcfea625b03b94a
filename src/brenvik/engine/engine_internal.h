#pragma once
// Pieces of the engine shared by its implementation files and its tests: the group chain with
// its rebuild keys, and the live override store. Not for other layers.
#include "brenvik/dsp/ballistics.h"
#include "brenvik/dsp/bandpass.h"
#include "brenvik/dsp/channel_map.h"
#include "brenvik/dsp/meter.h"
#include "brenvik/dsp/truepeak.h"
#include "brenvik/engine/engine.h"
#include "brenvik/model/config.h"
#include "brenvik/numeric/block.h"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brenvik {

inline constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// One active group's measurement chain. No lock of its own: built, replaced, processed and read
// only under the engine lock.
class GroupChain {
public:
    // g: the group's effective settings; bars: the effective bar settings; test_signal: the
    // source is the generator (whose signal is always on channels 1 and 2).
    GroupChain(const GroupSettings &g, int fs, int device_channels, const BarSettings &bars,
               bool test_signal = false);

    // One block of frames × device channels. now: the block's monotonic time. Allocates only
    // when the block length differs from the last one. Throws what a step throws (the meter's
    // ValueError for a block of the wrong length); steps already done keep their effect.
    void process(const BlockView &block, double tp_limit, double tpover_hold_s, double now);

    // The last block's channel pair with gain, before the band-pass (frames × 2).
    bool has_last_stereo() const { return _has_last; }
    BlockView last_stereo() const { return {_stereo.data(), _frames, 2}; }

    ChannelMap map;
    std::optional<dsp::BandPass> bandpass; // absent: the full band, no filtering
    dsp::LoudnessMeter meter;
    dsp::PeakDetector peaks;
    Ballistics bars;
    BarValues bar_values;
    double tpmax = NEG_INF;
    double tpover_until = 0.0;

private:
    std::vector<double> _stereo;   // frames × 2, the extracted pair
    std::vector<double> _filtered; // frames × 2, after the band-pass
    std::size_t _frames = 0;
    bool _has_last = false;
};

// The chain's channel map: the generator always on channels 1 and 2, with the group's gain.
ChannelMap make_group_map(const GroupSettings &g, int device_channels, bool test_signal);

// Rebuild keys: equal keys need the same piece.
using TestSignalKey = std::optional<double>; // the sweep time while on, nothing while off
using ChannelKey = std::tuple<int, int, double>;
using BandKey = std::tuple<std::string, double, double>;
using MapKey = std::pair<ChannelKey, BandKey>;

TestSignalKey test_signal_key(const Settings &s);
ChannelKey channel_key(const GroupSettings &g);
BandKey band_key(const GroupSettings &g);
MapKey map_key(const GroupSettings &g);

// The settings member behind a numeric override key ("bars:hold_s" → hold_s), or null for a key
// of another section.
double BarSettings::*bar_field(std::string_view key);
double MeterSettings::*meter_field(std::string_view key);
double TestSignalSettings::*test_number_field(std::string_view key);

// "group_gain:3" for family "group_gain:" and index 2.
std::string group_key(std::string_view family, int index);

// The loudness shown: the value from SILENT_LUFS up, else minus infinity (NaN included).
double shown_lufs(double lufs);

// Live overrides in insertion order; setting a present key keeps its place. Lookups take a
// string_view and allocate nothing.
struct Engine::Overrides {
    std::vector<std::pair<std::string, OverrideValue>> items;

    const OverrideValue *find(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    const std::string *text(std::string_view key) const;
    void set(const std::string &key, OverrideValue value);
    bool erase(std::string_view key);
    bool empty() const { return items.empty(); }
};

// The JSON form of an override value.
Json override_json(const OverrideValue &v);

// {"overrides": {key: value, ...}, "slots": [...]}, the MIDI part of the state.
Json midi_state_json(const std::vector<std::pair<std::string, OverrideValue>> &overrides,
                     const std::array<double, SLOT_COUNT> &slots);

} // namespace brenvik
