// The caller-fed source.
#include "brenvik/capture/audio_input.h"

namespace brenvik {

// Cuts the audio passed to feed() into whole blocks and runs the block handler on each within the
// call, with no thread or device. open() publishes the given rate and channel count; _feed, shared
// by the overloads, derives the block length from fs(), so open() comes first.
FakeAudioInput::FakeAudioInput(BlockHandler on_block, int fs, int channels, MonotonicClock clock)
    : AudioInput(std::move(on_block), std::move(clock)), _fs_given(fs), _channels_given(channels) {}

std::pair<int, int> FakeAudioInput::open(const std::string &, const std::string &) {
    _fs.store(_fs_given);
    _channels.store(_channels_given);
    _stamp();
    return {_fs_given, _channels_given};
}

void FakeAudioInput::close() {
    _closed = true;
}

template <class T>
void FakeAudioInput::_feed(const T *x, std::size_t frames, std::size_t channels) {
    const std::size_t n = block_length(fs());
    if (n == 0)
        throw ValueError("ブロック長が 0 です: fs=" + std::to_string(fs()));
    // A tail shorter than n is dropped, not kept for the next call: with n = 480, 1000 frames give
    // two blocks and lose the last 40 frames.
    for (std::size_t i = 0; i + n <= frames; i += n) {
        _stamp();
        const T *src = x + i * channels;
        if constexpr (std::is_same_v<T, double>) {
            on_block(BlockView{src, n, channels});
        } else {
            // Widened without scaling: an int16 16384 arrives as 16384.0. The next block
            // overwrites this buffer.
            _scratch.resize(n * channels);
            for (std::size_t k = 0; k < n * channels; ++k)
                _scratch[k] = static_cast<double>(src[k]);
            on_block(BlockView{_scratch.data(), n, channels});
        }
    }
}

void FakeAudioInput::feed(const double *x, std::size_t frames, std::size_t channels) {
    _feed(x, frames, channels);
}
void FakeAudioInput::feed(const float *x, std::size_t frames, std::size_t channels) {
    _feed(x, frames, channels);
}
void FakeAudioInput::feed(const std::int16_t *x, std::size_t frames, std::size_t channels) {
    _feed(x, frames, channels);
}
void FakeAudioInput::feed(const std::int32_t *x, std::size_t frames, std::size_t channels) {
    _feed(x, frames, channels);
}

} // namespace brenvik
