// The group chain: channel pair with gain, optional band-pass, loudness, peaks, over hold, bars.
#include "brenvik/engine/engine_internal.h"

#include <cmath>

namespace brenvik {

// Carries one group's audio from device channels to readings: the map extracts a stereo pair, the
// optional band-pass filters it, and the loudness and peak meters feed the bars. That order
// matters, because the bars read results of the same block. The key functions reduce settings to
// comparable values, which tell a caller what part of a chain to replace. For the test signal the
// map takes channels 1 and 2 and keeps only the group's gain.
ChannelMap make_group_map(const GroupSettings &g, int device_channels, bool test_signal) {
    if (test_signal)
        return ChannelMap(1, 2, g.gain_db, device_channels);
    return ChannelMap(g.left_ch, g.right_ch, g.gain_db, device_channels);
}

GroupChain::GroupChain(const GroupSettings &g, int fs, int device_channels,
                       const BarSettings &bar_settings, bool test_signal)
    : map(make_group_map(g, device_channels, test_signal)),
      bandpass(dsp::make_bandpass(fs, g.band, g.band_lo_hz, g.band_hi_hz)), meter(fs, 2),
      peaks(fs, 2), bars(bar_settings), bar_values(ZERO_BARS) {
    _frames = meter.block_len();
    _stereo.assign(_frames * 2, 0.0);
    _filtered.assign(_frames * 2, 0.0);
}

void GroupChain::process(const BlockView &block, double tp_limit, double tpover_hold_s,
                         double now) {
    if (block.frames != _frames) {
        _frames = block.frames;
        _stereo.resize(_frames * 2);
        _filtered.resize(_frames * 2);
    }
    map.extract(block, _stereo.data());
    _has_last = true;
    BlockView stereo{_stereo.data(), _frames, 2};
    if (bandpass) {
        // The result goes to a second buffer, so _stereo still holds the unfiltered pair.
        bandpass->process(stereo, _filtered.data());
        stereo.data = _filtered.data();
    }
    meter.process(stereo);
    peaks.process(stereo);
    const double tp = peaks.true_peak_dbtp();
    // The maximum rises only while the meter runs; the over hold below works even when it is
    // stopped.
    if (meter.running() && tp > tpmax)
        tpmax = tp;
    if (tp > tp_limit)
        tpover_until = now + tpover_hold_s;
    const auto &sp = peaks.sample_peak_dbfs();
    bar_values =
        bars.update(BLOCK_MS / 1000.0, meter.momentary(), meter.short_term(), sp[0], sp[1]);
}

TestSignalKey test_signal_key(const Settings &s) {
    if (!s.test_signal.enabled)
        return std::nullopt;
    return s.test_signal.sweep_s;
}

ChannelKey channel_key(const GroupSettings &g) {
    return {g.left_ch, g.right_ch, g.gain_db};
}

BandKey band_key(const GroupSettings &g) {
    auto [lo, hi] = dsp::band_range(g.band, g.band_lo_hz, g.band_hi_hz);
    return {g.band, lo, hi};
}

MapKey map_key(const GroupSettings &g) {
    return {channel_key(g), band_key(g)};
}

double shown_lufs(double lufs) {
    // -70.0 is kept, -70.1 becomes NEG_INF, and so does NaN, since its comparison is false.
    return lufs >= SILENT_LUFS ? lufs : NEG_INF;
}

} // namespace brenvik
