// The test-signal generator.
#include "brenvik/audio_input.h"

#include <algorithm>
#include <cmath>

namespace brenvik {

// What carries over from one block to the next, together with the buffer the returned views point
// into.
struct TestSignalInput::Render {
    // Counts frames, not single values: a block of n frames adds n, although it holds 2 * n
    // values.
    std::int64_t pos = 0;
    double phase = 0.0;
    double last_kick = 0.0;
    // A BlockView from _render points in here, so it is valid only until the next render or the
    // end of this state.
    std::vector<double> out;
};

struct TestSignalInput::Run {};

namespace {

bool known_kind(std::string_view kind) {
    return std::find(TEST_SIGNAL_KINDS.begin(), TEST_SIGNAL_KINDS.end(), kind) !=
           TEST_SIGNAL_KINDS.end();
}

} // namespace

TestSignalInput::TestSignalInput(BlockHandler on_block, TestSignalOptions options,
                                 MonotonicClock clock, SleepFn sleep)
    : AudioInput(std::move(on_block), std::move(clock)), _sweep_s(options.sweep_s),
      _seed(options.seed), _sleep(std::move(sleep)), _block_len(block_length(TEST_SIGNAL_FS)),
      _kind(options.kind), _freq_hz(options.freq_hz), _level_dbfs(options.level_dbfs),
      _kick_bpm(options.kick_bpm) {
    if (!known_kind(_kind))
        throw ValueError("テスト信号の種類が不正です: '" + _kind + "'");
    _fs.store(TEST_SIGNAL_FS);
    _channels.store(2);
    _reset();
}

TestSignalInput::~TestSignalInput() {
    close();
}

std::pair<int, int> TestSignalInput::open(const std::string &, const std::string &) {
    close();
    // A fresh state puts the position back to 0, so each open starts the signal anew. Both name
    // arguments are ignored.
    _reset();
    _stamp();
    return {fs(), channels()};
}

void TestSignalInput::close() {
    _thread.reset();
}

void TestSignalInput::set_params(const TestSignalParams &) {}

BlockView TestSignalInput::next_block() {
    return _render(*_state, _block_len);
}

std::vector<double> TestSignalInput::generate(int n_blocks) {
    std::vector<double> out;
    for (int b = 0; b < n_blocks; ++b) {
        BlockView v = next_block();
        // Copied before the next round because next_block reuses one buffer. A count of zero or
        // less gives an empty result.
        out.insert(out.end(), v.data, v.data + v.size());
    }
    return out;
}

std::string TestSignalInput::kind() const {
    // The text is copied under the lock, so the caller holds no reference to the guarded member.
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
    // Decibels to linear amplitude: -20 gives 0.1 and 0 gives 1.0. For "kick" the level_dbfs
    // argument is ignored in favour of the constant.
    return std::pow(10.0, (kind == "kick" ? KICK_NOISE_DBFS : level_dbfs) / 20.0);
}

void TestSignalInput::_reset() {
    _state = std::make_shared<Render>();
}

BlockView TestSignalInput::_render(Render &state, std::size_t n) {
    // Two values per frame, matching the channel count the constructor stores. assign keeps the
    // capacity, so blocks of equal length do not allocate again.
    state.out.assign(n * 2, 0.0);
    state.pos += static_cast<std::int64_t>(n);
    return BlockView{state.out.data(), n, 2};
}

} // namespace brenvik
