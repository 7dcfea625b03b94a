// The test-signal generator.
#include "brenvik/base/log.h"
#include "brenvik/base/text.h"
#include "brenvik/capture/audio_input.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brenvik {

// What the generator thread needs besides the parameters.
struct TestSignalInput::Run {
    // Shared ownership keeps the buffers alive for the thread even after _reset() has given the
    // object a new Render.
    std::shared_ptr<Render> state;
    BlockHandler on_block;
    MonotonicClock clock;
    SleepFn sleep;
};

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

bool known_kind(std::string_view kind) {
    return std::find(TEST_SIGNAL_KINDS.begin(), TEST_SIGNAL_KINDS.end(), kind) !=
           TEST_SIGNAL_KINDS.end();
}

bool uses_noise(std::string_view kind) {
    return kind == "kick" || kind == "pink";
}

// The result takes the divisor's sign.
double floor_mod(double a, double b) {
    // fmod takes the dividend's sign, so a nonzero remainder of the wrong sign is moved up by one
    // divisor: floor_mod(-1, 4) gets -1 from fmod and returns 3.
    double m = std::fmod(a, b);
    if (m != 0.0 && ((m < 0.0) != (b < 0.0)))
        m += b;
    return m;
}

// Resizes instead of reserving capacity, because callers write through data() up to n. It never
// shrinks, so blocks of a constant length allocate only once.
void reserve(std::vector<double> &v, std::size_t n) {
    if (v.size() < n)
        v.resize(n);
}

} // namespace

TestSignalInput::TestSignalInput(BlockHandler on_block, TestSignalOptions options,
                                 MonotonicClock clock, SleepFn sleep)
    : AudioInput(std::move(on_block), std::move(clock)), _sweep_s(options.sweep_s),
      _seed(options.seed), _sleep(std::move(sleep)), _block_len(block_length(TEST_SIGNAL_FS)),
      _kind(options.kind), _freq_hz(options.freq_hz), _level_dbfs(options.level_dbfs),
      _kick_bpm(options.kick_bpm) {
    if (!known_kind(_kind))
        throw ValueError("テスト信号の種類が不正です: " + quoted_text(_kind));
    // Rate, channels and render state are set here already, so next_block() and generate() work
    // without open().
    _fs.store(TEST_SIGNAL_FS);
    _channels.store(2);
    _reset();
}

TestSignalInput::~TestSignalInput() {
    close();
}

std::pair<int, int> TestSignalInput::open(const std::string &, const std::string &) {
    close();
    _reset();
    _stamp();
    // The thread gets its own copies of the handler, clock and sleep function, plus a share of the
    // render state, so it can finish its last block without reading these from the object.
    auto run = std::make_shared<Run>(Run{_state, on_block, _clock, _sleep});
    auto worker = std::make_unique<Worker>("brenvik-test-signal", [this, run](const Event &stop) {
        constexpr double period = BLOCK_MS / 1000.0;
        double deadline = run->clock();
        // After a close, only run-owned state is touched: the object may be gone.
        while (!stop.is_set()) {
            try {
                const BlockView block = _render(*run->state, _block_len);
                _stamp();
                run->on_block(block);
            } catch (...) {
                // An exception from the handler costs one block and does not end the thread; the
                // pacing below still runs, so repeated failures do not spin.
                log_current_exception("テスト信号のブロック処理でエラー");
            }
            try {
                // The deadline advances by a fixed period, so time spent in the handler does not
                // add up as drift: with a 10 ms period and 3 ms of work, the wait is 7 ms. Small
                // delays are caught up by skipping the wait; beyond RESYNC_BEHIND_S the backlog is
                // given up instead of being sent as a burst.
                deadline += period;
                const double now = run->clock();
                if (now - deadline > RESYNC_BEHIND_S)
                    deadline = now;
                const double wait = deadline - now;
                if (wait > 0) {
                    // A supplied sleep function replaces the wait on the stop event, so a stop is
                    // then noticed only once it returns.
                    if (run->sleep)
                        run->sleep(wait);
                    else
                        stop.wait_for(wait);
                }
            } catch (...) {
                log_current_exception("テスト信号のブロック処理でエラー");
            }
        }
    });
    // Held across the start so that a close from the first block finds the worker complete.
    std::lock_guard lock(_thread_lock);
    _thread = std::move(worker);
    _thread->start();
    return {fs(), channels()};
}

void TestSignalInput::close() {
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard lock(_thread_lock);
        // Taking the worker out under the lock lets only one of several concurrent closes stop it.
        // The stop itself runs unlocked, so a handler that calls close() meanwhile can still get
        // the lock.
        worker = std::move(_thread);
    }
    if (!worker)
        return;
    // From the generator thread itself this does not wait; the thread ends after this block.
    worker->stop(2.0);
}

void TestSignalInput::set_params(const TestSignalParams &p) {
    // All checks come before the first write, so one bad value leaves every parameter unchanged.
    // isfinite also rejects NaN.
    if (p.kind && !known_kind(*p.kind))
        throw ValueError("テスト信号の種類が不正です: " + quoted_text(*p.kind));
    if (p.freq_hz && !(std::isfinite(*p.freq_hz) && *p.freq_hz > 0))
        throw ValueError("テスト信号の周波数が不正です: " + float_text(*p.freq_hz));
    if (p.level_dbfs && !std::isfinite(*p.level_dbfs))
        throw ValueError("テスト信号の音量が不正です: " + float_text(*p.level_dbfs));
    if (p.kick_bpm && !(std::isfinite(*p.kick_bpm) && *p.kick_bpm > 0))
        throw ValueError("テスト信号のキックの BPM が不正です: " + float_text(*p.kick_bpm));

    std::lock_guard lock(_params_lock);
    if (p.kind)
        _kind = *p.kind;
    if (p.level_dbfs)
        _level_dbfs = *p.level_dbfs;
    if (p.freq_hz)
        _freq_hz = *p.freq_hz;
    if (p.kick_bpm)
        _kick_bpm = *p.kick_bpm;
    // Tests the kind after the update, so a new level alone also reaches the noise. An existing
    // generator is kept and only rescaled, which continues its sequence without a restart.
    if (uses_noise(_kind)) {
        const double rms = _noise_rms(_kind, _level_dbfs);
        if (!_noise)
            _noise = std::make_shared<PinkNoise>(rms, _seed);
        else
            _noise->set_rms(rms);
    }
}

BlockView TestSignalInput::next_block() {
    // The view points into the render state's buffer and the next render overwrites it, which is
    // why generate() copies each block out.
    return _render(*_state, _block_len);
}

std::vector<double> TestSignalInput::generate(int n_blocks) {
    std::vector<double> out;
    if (n_blocks <= 0)
        return out;
    out.reserve(static_cast<std::size_t>(n_blocks) * _block_len * 2);
    for (int b = 0; b < n_blocks; ++b) {
        const BlockView v = next_block();
        out.insert(out.end(), v.data, v.data + v.size());
    }
    return out;
}

std::string TestSignalInput::kind() const {
    std::lock_guard lock(_params_lock);
    return _kind;
}
double TestSignalInput::freq_hz() const {
    std::lock_guard lock(_params_lock);
    return _freq_hz;
}
double TestSignalInput::level_dbfs() const {
    std::lock_guard lock(_params_lock);
    return _level_dbfs;
}
double TestSignalInput::kick_bpm() const {
    std::lock_guard lock(_params_lock);
    return _kick_bpm;
}

double TestSignalInput::_noise_rms(std::string_view kind, double level_dbfs) {
    // Decibels to linear amplitude: -20 gives 0.1. The noise under the kick has a fixed level and
    // ignores level_dbfs.
    return std::pow(10.0, (kind == "kick" ? KICK_NOISE_DBFS : level_dbfs) / 20.0);
}

void TestSignalInput::_reset() {
    // A new Render replaces the old one instead of clearing it, because an earlier thread may
    // still hold that. The noise is rebuilt too, so a given seed repeats the same noise after
    // every open.
    auto state = std::make_shared<Render>();
    reserve(state->mono, _block_len);
    reserve(state->noise, _block_len);
    reserve(state->out, _block_len * 2);
    std::lock_guard lock(_params_lock);
    _state = std::move(state);
    _noise = uses_noise(_kind) ? std::make_shared<PinkNoise>(_noise_rms(_kind, _level_dbfs), _seed)
                               : nullptr;
}

BlockView TestSignalInput::_render(Render &st, std::size_t n) {
    std::string kind;
    double freq, level, bpm, scale = 0.0;
    std::shared_ptr<PinkNoise> noise;
    {
        // One snapshot serves the whole block, so a parameter change takes effect at the next
        // block. The scale is read here and passed to take(), since set_rms() may change it while
        // the noise is drawn outside the lock.
        std::lock_guard lock(_params_lock);
        kind = _kind;
        freq = _freq_hz;
        level = _level_dbfs;
        bpm = _kick_bpm;
        noise = _noise;
        if (noise)
            scale = noise->scale();
    }
    reserve(st.mono, n);
    reserve(st.noise, n);
    reserve(st.out, n * 2);
    double *y = st.mono.data();
    const double fs = static_cast<double>(TEST_SIGNAL_FS);
    const double amp = std::pow(10.0, level / 20.0);

    if (kind == "sine" || kind == "sweep") {
        const bool sweep = kind == "sweep";
        const double period = _sweep_s * fs;
        const double w_sine = TWO_PI * freq / fs;
        double phase = st.phase;
        for (std::size_t i = 0; i < n; ++i) {
            double w = w_sine;
            if (sweep) {
                // The position in the sweep follows the absolute frame index only.
                const double k = static_cast<double>(st.pos + static_cast<std::int64_t>(i));
                // Runs from 0 up to 1 over a sweep and is used as an exponent, so each octave
                // takes equal time: at 0.5 the frequency is the geometric mean of the two limits.
                const double frac = floor_mod(k, period) / period;
                w = TWO_PI * (SWEEP_LO_HZ * std::pow(SWEEP_HI_HZ / SWEEP_LO_HZ, frac)) / fs;
            }
            y[i] = amp * std::sin(phase);
            phase += w;
        }
        // The phase carries into the next block, so a frequency change bends the wave without a
        // jump; wrapping keeps it small and precise.
        st.phase = floor_mod(phase, TWO_PI);
    } else if (kind == "kick") {
        const double beat = 60.0 / bpm * fs;
        const double pos = static_cast<double>(st.pos);
        // A kick start a full beat or more back, as after another kind has played or the tempo
        // rose, is replaced by this block's first frame.
        if (pos - st.last_kick >= beat)
            st.last_kick = pos;
        for (std::size_t i = 0; i < n; ++i) {
            const double k = pos + static_cast<double>(i);
            // The modulo lets a beat begin inside a block: with a beat of 1000 frames, last_kick 0
            // and pos 900, tau returns to 0 at i = 100.
            const double tau = floor_mod(k - st.last_kick, beat) / fs;
            double s = 0.0;
            if (tau < KICK_LEN_S) {
                // c stays 1 until the last KICK_FADE_S seconds, then falls to 0. The raised cosine
                // below maps 1, 0.5 and 0 to gains 1, 0.5 and 0, so the kick ends without a click.
                const double c = std::clamp((KICK_LEN_S - tau) / KICK_FADE_S, 0.0, 1.0);
                s = amp * std::sin(TWO_PI * KICK_HZ * tau) * std::exp(-tau / KICK_DECAY_S) *
                    (0.5 - 0.5 * std::cos(std::numbers::pi * c));
            }
            y[i] = s;
        }
        if (noise) {
            noise->take(std::span<double>(st.noise.data(), n), scale);
            for (std::size_t i = 0; i < n; ++i)
                y[i] += st.noise[i];
        }
        // Moves to the latest beat start not after the block's end: with last_kick 0, a beat of
        // 1000 and an end at 2500, it becomes 2000.
        st.last_kick += std::floor((pos + static_cast<double>(n) - st.last_kick) / beat) * beat;
    } else if (kind == "pink" && noise) {
        noise->take(std::span<double>(y, n), scale);
    } else {
        std::fill(y, y + n, 0.0);
    }
    // Advances for every kind, silence included, since sweep and kick take their timing from it.
    st.pos += static_cast<std::int64_t>(n);

    double *out = st.out.data();
    for (std::size_t i = 0; i < n; ++i)
        out[2 * i] = out[2 * i + 1] = y[i];
    return BlockView{out, n, 2};
}

} // namespace brenvik
