// The block callback: every chain, the tempo detector and the automatic tempo follow. Runs on the
// capture or generator thread under the engine lock; allocates nothing on the normal path.
#include "brenvik/base/log.h"
#include "brenvik/bpm/clock.h"
#include "brenvik/bpm/detect.h"
#include "brenvik/engine/engine.h"
#include "brenvik/engine/engine_internal.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace brenvik {

// Turns each delivered block into readings for the chains, then mixes one group's stereo pair to
// mono for the tempo detector, which may in turn steer the beat clock. A block whose source id is
// not the installed one is dropped before it is counted. Exceptions end here: the failure path
// stores an error text and shows it as the warning, and the next block that succeeds withdraws it.
void Engine::_on_block(const BlockView &block, std::uint64_t source_id) {
    std::lock_guard lock(_lock);
    double now = 0.0;
    try {
        if (_groups.empty() || source_id == 0 || _installed_id.load() != source_id)
            return;
        now = _now();
        _blocks_since_open.fetch_add(1);
        bool muted = _input_muted.load();
        const int settle = _settle_blocks.load();
        // Each block uses up one step of the settling time, so a count of 3 silences three blocks,
        // whatever the mute switch says.
        if (settle > 0) {
            _settle_blocks.store(settle - 1);
            muted = true;
        }
        BlockView b = block;
        if (muted) {
            // Zeros of the received shape; the buffer is sized at open and never written.
            if (_silence.size() < block.size())
                _silence.resize(block.size(), 0.0);
            b.data = _silence.data();
        }
        // Both limits are read anew for every block, so a live override takes effect without
        // rebuilding a chain.
        const double tp_limit =
            _effective_number("meter:tp_limit_dbtp", _settings.meter.tp_limit_dbtp);
        const double hold = _effective_number("meter:tpover_hold_s", _settings.meter.tpover_hold_s);
        for (auto &chain : _groups)
            chain->process(b, tp_limit, hold, now);
        if (!muted)
            _feed_detector_locked(now);
        _set_status(true);
        if (!_block_error.empty()) {
            {
                std::lock_guard state(_state_mutex);
                // The text comparison leaves a different warning set since then untouched.
                // Otherwise the channel map's warning returns, which is empty when there is none.
                if (_warning.text == _block_error)
                    _warning = _map_warning;
            }
            _block_error.clear();
        }
    } catch (const std::exception &e) {
        _on_block_failed(e.what(), &e, now);
    } catch (...) {
        _on_block_failed("unknown error", nullptr, now);
    }
}

void Engine::_on_block_failed(const std::string &message, const std::exception *error, double now) {
    try {
        // Still 0.0 when the exception came before the clock was read.
        if (now == 0.0)
            now = _now();
        // Must run before _block_error is assigned: the log tells a first failure from a
        // continuing one by whether that text is empty.
        _log_block_error_locked(message, error, now);
        EngineWarning w = block_error_warning(message);
        _block_error = w.text;
        _set_warning(std::move(w));
    } catch (...) {
        // Nothing may escape into the audio source's thread.
    }
}

void Engine::_log_block_error_locked(const std::string &message, const std::exception *error,
                                     double now) {
    if (!_block_error_log.allow(now))
        return;
    if (!_block_error.empty()) {
        log_warning("音声ブロックの処理でエラーが続いています: " + _block_error);
    } else if (error != nullptr) {
        log_exception("音声ブロックの処理中にエラーが発生しました", *error);
    } else {
        log_error("音声ブロックの処理中にエラーが発生しました: " + message);
    }
}

void Engine::_feed_detector_locked(double now) {
    // source_group counts from 1, so a value of 0 becomes -1 and ends the method at the check
    // below.
    const int src = _settings.bpm.source_group - 1;
    if (!_detector || src < 0 || static_cast<std::size_t>(src) >= _groups.size())
        return;
    const GroupChain &chain = *_groups[static_cast<std::size_t>(src)];
    if (!chain.has_last_stereo())
        return;
    const BlockView pair = chain.last_stereo();
    if (_mono.size() < pair.frames)
        _mono.resize(pair.frames);
    for (std::size_t i = 0; i < pair.frames; ++i)
        _mono[i] = (pair(i, 0) + pair(i, 1)) / 2.0;
    if (_detector->process(BlockView{_mono.data(), pair.frames, 1}, now))
        _auto_follow_locked(now);
}

void Engine::_auto_follow_locked(double now) {
    if (!_settings.bpm.auto_ || !_detector)
        return;
    const bpm::BpmDetector &d = *_detector;
    if (!d.estimate() || d.confidence() < AUTO_MIN_CONFIDENCE)
        return;
    // The tempo is set first, so that the beat position below is measured with the new tempo.
    _set_bpm_locked(*d.estimate(), now);
    if (!d.beat_time())
        return;
    const double pos = _beat_clock->position(*d.beat_time());
    // Distance to the nearest whole beat, from -0.5 to 0.5. Position 7.9 gives -0.1 and a gentle
    // shift of 0.03 beats; 7.6 gives -0.4, beyond the limit, and the full 0.4 is corrected at
    // once.
    const double err = pos - std::nearbyint(pos);
    if (std::fabs(err) <= PHASE_NUDGE_LIMIT)
        _beat_clock->shift(-err * PHASE_NUDGE_RATE);
    else
        _beat_clock->shift(-err);
}

} // namespace brenvik
