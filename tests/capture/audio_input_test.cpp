/*
 * Checks audio capture against a fake PortAudio and a clock set by hand, so no sound device is
 * needed. A test fills the fake's device table, lists devices or opens an AudioInput, and fires
 * buffers into the stream callback; the handler then receives them as blocks of doubles. The
 * library state and the count of open streams are shared by all AudioInput objects, and listing
 * may restart the library only while that count is zero. The last group makes stream calls hang,
 * to check that a stuck stream is given up without blocking the caller or being closed.
 */
#include "brenvik/capture/audio_input.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_portaudio.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brenvik {
namespace {

using portaudio::DeviceEntry;

constexpr int ALSA = 0;
constexpr int JACK = 1;

class AudioInputTest : public ::testing::Test {
protected:
    // Has to stay the first member: pa below refers to the fake it owns, and members are built in
    // order of declaration.
    test::FakePortAudioScope scope;
    test::FakePortAudio &pa = *scope.fake;
    test::FakeClock clock;

    struct Received {
        std::size_t frames, channels;
        std::vector<double> samples;
        double stamp;
    };
    std::vector<Received> blocks;

    std::unique_ptr<AudioInput> make() {
        return std::make_unique<AudioInput>(
            [this](const BlockView &b) {
                // Copies the samples, so a test can look at them after the callback has returned.
                // The block time is read inside the handler, which shows that it is already
                // updated when the handler runs.
                blocks.push_back({b.frames,
                                  b.channels,
                                  {b.data, b.data + b.size()},
                                  stamp_source->last_block_time()});
            },
            clock.clock());
    }
    // Must point to the live input before a block is fired, because the handler reads through it
    // without a check.
    AudioInput *stamp_source = nullptr;
};

TEST_F(AudioInputTest, ListsInputDevicesOfEveryHostApiInDeviceOrder) {
    pa.table = {{"hw out", ALSA, 0, 48000.0},
                {"hw in", ALSA, 2, 44100.0},
                {"system", JACK, 8, 48000.0},
                {"odd rate", ALSA, 1, 44100.7}};
    const auto devices = list_input_devices();
    // Indices are PortAudio's own and count the output-only entry at 0, so the list starts at 1.
    // The rate 44100.7 is cut to 44100.
    const std::vector<DeviceInfo> want{{1, "hw in", "ALSA", 2, 44100},
                                       {2, "system", "JACK Audio Connection Kit", 8, 48000},
                                       {3, "odd rate", "ALSA", 1, 44100}};
    EXPECT_EQ(devices, want);
    EXPECT_EQ(preferred_host_api(), "");
}

TEST_F(AudioInputTest, RateThatFitsNoWholeNumberIsListedAsUnknown) {
    // A driver's rate beyond any whole-number rate must not be converted as it stands.
    pa.table = {{"wild", ALSA, 2, 1e300}, {"huge", ALSA, 2, 1e18}};
    const auto devices = list_input_devices();
    ASSERT_EQ(devices.size(), 2u);
    // Converting a double that does not fit into an int is undefined in C++, so such a rate is
    // reported as 0.
    EXPECT_EQ(devices[0].default_fs, 0);
    EXPECT_EQ(devices[1].default_fs, 0);
}

TEST_F(AudioInputTest, ConstructionTouchesNoDevice) {
    auto in = make();
    EXPECT_EQ(pa.initialize_calls, 0);
    EXPECT_EQ(in->fs(), 0);
    EXPECT_EQ(in->channels(), 0);
    EXPECT_EQ(in->last_block_time(), 0.0);
}

TEST_F(AudioInputTest, OpensAllChannelsAtTheDefaultRateInTenMillisecondBlocks) {
    struct Case {
        double rate;
        int channels;
        unsigned long frames;
    };
    // A block is a hundredth of the rate, rounded down: 22050 Hz gives 220 frames, not 220.5.
    for (Case c : {Case{48000.0, 8, 480}, Case{44100.0, 2, 441}, Case{22050.0, 1, 220}}) {
        SCOPED_TRACE(c.rate);
        blocks.clear();
        pa.table = {{"dev", ALSA, c.channels, c.rate}};
        auto in = make();
        stamp_source = in.get();
        const auto [fs, ch] = in->open("dev", "ALSA");
        EXPECT_EQ(fs, static_cast<int>(c.rate));
        EXPECT_EQ(ch, c.channels);
        EXPECT_EQ(in->fs(), fs);
        EXPECT_EQ(in->channels(), ch);
        auto s = pa.stream(pa.last_stream());
        EXPECT_EQ(s.device, 0);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.sample_rate, c.rate);
        EXPECT_EQ(s.frames_per_buffer, c.frames);
        EXPECT_TRUE(s.started);
        EXPECT_EQ(open_stream_count(), 1);

        std::vector<float> input(c.frames * static_cast<std::size_t>(c.channels));
        // Consecutive values make each sample unique, so a swapped channel or frame would show.
        // They are all exact in float, so the comparison as doubles needs no tolerance.
        std::iota(input.begin(), input.end(), -3.5f);
        // The second block proves that the time stamp follows the clock and does not stay at that
        // of the first.
        for (int k = 0; k < 2; ++k) {
            clock.advance(0.01);
            pa.fire(pa.last_stream(), input.data(), c.frames);
        }
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[1].frames, c.frames);
        EXPECT_EQ(blocks[1].channels, static_cast<std::size_t>(c.channels));
        EXPECT_EQ(blocks[1].samples, std::vector<double>(input.begin(), input.end()));
        EXPECT_EQ(blocks[1].stamp, clock.now());
        in->close();
        EXPECT_EQ(open_stream_count(), 0);
    }
}

TEST_F(AudioInputTest, LastBlockTimeIsTheOpenTimeUntilTheFirstBlock) {
    pa.table = {{"dev", ALSA, 2, 48000.0}};
    auto in = make();
    clock.set(1234.5);
    in->open("dev", "ALSA");
    // Until audio arrives the open time stands in, so the age of the last block can be computed
    // from the start.
    EXPECT_EQ(in->last_block_time(), 1234.5);
    in->close();
    EXPECT_EQ(in->last_block_time(), 1234.5);
    EXPECT_EQ(in->fs(), 48000);
}

TEST_F(AudioInputTest, NameAndHostApiMustMatchExactly) {
    pa.table = {{"hw in", ALSA, 2, 48000.0}, {"out only", ALSA, 0, 48000.0}};
    // A trailing space, a different case, the wrong host API, a device without inputs and empty
    // names must all fail.
    const std::pair<std::string, std::string> cases[] = {
        {"hw in ", "ALSA"},   {"HW IN", "ALSA"},
        {"hw in", "alsa"},    {"hw in", "JACK Audio Connection Kit"},
        {"out only", "ALSA"}, {"", ""}};
    for (const auto &[name, api] : cases) {
        SCOPED_TRACE(name + "|" + api);
        auto in = make();
        try {
            in->open(name, api);
            ADD_FAILURE() << "opened";
        } catch (const DeviceNotFound &e) {
            EXPECT_EQ(std::string(e.what()),
                      "入力デバイスが見つかりません: " + name + " (" + api + ")");
            // Compiles only while DeviceNotFound derives from LookupError, so handlers for the
            // base class keep working.
            const LookupError &as_lookup = e;
            (void)as_lookup;
        }
        EXPECT_EQ(in->fs(), 0);
        EXPECT_EQ(in->channels(), 0);
        EXPECT_EQ(in->last_block_time(), 0.0);
        EXPECT_EQ(open_stream_count(), 0);
    }
}

TEST_F(AudioInputTest, DuplicateNamesOpenTheLowestIndex) {
    pa.table = {{"out", ALSA, 0, 48000.0}, {"twin", ALSA, 2, 48000.0}, {"twin", ALSA, 4, 44100.0}};
    auto in = make();
    EXPECT_EQ(in->open("twin", "ALSA"), (std::pair<int, int>{48000, 2}));
    EXPECT_EQ(pa.stream(pa.last_stream()).device, 1);
}

TEST_F(AudioInputTest, CloseWithoutStreamChangesNothing) {
    pa.table = {{"dev", ALSA, 2, 48000.0}};
    auto other = make();
    other->open("dev", "ALSA");
    auto in = make();
    in->close();
    in->close();
    // The count covers all inputs, so closing one that holds no stream must not take away the
    // stream of another.
    EXPECT_EQ(open_stream_count(), 1);
    other->close();
    other->close();
    EXPECT_EQ(open_stream_count(), 0);
    EXPECT_EQ(pa.live_streams(), 0);
}

TEST_F(AudioInputTest, EveryListingRescansWhileNoStreamIsOpen) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    list_input_devices(); // first use: brought up only
    EXPECT_EQ(pa.initialize_calls, 1);
    EXPECT_EQ(pa.terminate_calls, 0);
    pa.table.push_back({"plugged", ALSA, 2, 48000.0});
    EXPECT_EQ(list_input_devices().size(), 2u);
    // PortAudio reads its device list when it is initialised, so finding a new device takes a
    // shutdown and a fresh start, one call of each here.
    EXPECT_EQ(pa.initialize_calls, 2);
    EXPECT_EQ(pa.terminate_calls, 1);
}

TEST_F(AudioInputTest, NoRescanWhileAStreamIsOpen) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    auto in = make();
    in->open("a", "ALSA");
    const int inits = pa.initialize_calls, terms = pa.terminate_calls;
    pa.table.clear(); // unplugged during capture
    const auto devices = list_input_devices();
    // The device is gone from the table but still listed, since shutting the library down to look
    // again would also close the running stream.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "a");
    EXPECT_EQ(pa.initialize_calls, inits);
    EXPECT_EQ(pa.terminate_calls, terms);
    in->close();
    EXPECT_TRUE(list_input_devices().empty());
}

TEST_F(AudioInputTest, FailedBringUpIsRetriedAtTheNextListing) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    pa.fail_initialize = -9999;
    try {
        list_input_devices();
        ADD_FAILURE() << "listed";
    } catch (const PortAudioError &e) {
        EXPECT_EQ(e.code(), -9999);
        EXPECT_STREQ(e.what(), "initialize failed");
    }
    auto in = make();
    // The fake fails only once, so open can bring the library up itself after the failed listing.
    EXPECT_EQ(in->open("a", "ALSA"), (std::pair<int, int>{48000, 2}));
    EXPECT_EQ(pa.initialize_calls, 2);
    EXPECT_EQ(pa.terminate_calls, 0); // nothing was up to shut down
}

TEST_F(AudioInputTest, FailedShutdownKeepsTheOldDeviceList) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    list_input_devices();
    pa.fail_terminate = -9999;
    pa.table.push_back({"b", ALSA, 2, 48000.0});
    // When the shutdown fails the library is still up, so it is not initialised again and the old
    // list stands. The next listing tries once more and finds both devices.
    EXPECT_EQ(list_input_devices().size(), 1u);
    EXPECT_EQ(pa.initialize_calls, 1);
    EXPECT_EQ(list_input_devices().size(), 2u);
}

TEST_F(AudioInputTest, StreamCreationFailurePassesOnWithNothingHeld) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    pa.fail_open = -9996;
    auto in = make();
    EXPECT_THROW(in->open("a", "ALSA"), PortAudioError);
    EXPECT_EQ(open_stream_count(), 0);
    EXPECT_EQ(in->last_block_time(), 0.0);
    // No stream came into being, so there is nothing to close.
    EXPECT_EQ(pa.last_stream(), nullptr);
}

TEST_F(AudioInputTest, StartFailureClosesTheStreamAndRaises) {
    pa.table = {{"a", ALSA, 6, 44100.0}};
    pa.fail_start = -9985;
    auto in = make();
    try {
        in->open("a", "ALSA");
        ADD_FAILURE() << "opened";
    } catch (const PortAudioError &e) {
        EXPECT_STREQ(e.what(), "start failed");
    }
    EXPECT_EQ(open_stream_count(), 0);
    EXPECT_TRUE(pa.stream(pa.last_stream()).closed);
    // Rate and channels are stored before the stream starts and stay after the failure, while the
    // block time is set only on success.
    EXPECT_EQ(in->fs(), 44100);
    EXPECT_EQ(in->channels(), 6);
    EXPECT_EQ(in->last_block_time(), 0.0);
    in->close();
    EXPECT_EQ(open_stream_count(), 0);
}

TEST_F(AudioInputTest, CloseReleasesTheStreamEvenWhenStoppingFails) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    auto in = make();
    in->open("a", "ALSA");
    pa.fail_stop = -9999;
    in->close();
    // A failed stop must not skip the close, or the stream would stay counted and block later
    // scans.
    EXPECT_TRUE(pa.stream(pa.last_stream()).closed);
    EXPECT_EQ(open_stream_count(), 0);
    // A failed close is swallowed too.
    in->open("a", "ALSA");
    // The count drops even when the close itself fails, for the same reason.
    pa.fail_close = -9999;
    in->close();
    EXPECT_EQ(open_stream_count(), 0);
}

TEST_F(AudioInputTest, DestructorClosesTheStream) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    {
        auto in = make();
        in->open("a", "ALSA");
        EXPECT_EQ(open_stream_count(), 1);
    }
    EXPECT_EQ(open_stream_count(), 0);
    EXPECT_EQ(pa.live_streams(), 0);
}

TEST_F(AudioInputTest, ReopeningAHeldSourceReleasesItsFirstStream) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    auto in = make();
    in->open("a", "ALSA");
    // Kept because last_stream points to the new stream after the second open.
    void *first = pa.last_stream();
    in->open("a", "ALSA");
    EXPECT_TRUE(pa.stream(first).closed);
    EXPECT_EQ(open_stream_count(), 1);
}

TEST_F(AudioInputTest, NothingEscapesTheStreamCallback) {
    pa.table = {{"a", ALSA, 2, 48000.0}};
    int calls = 0;
    AudioInput in(
        [&](const BlockView &) {
            ++calls;
            // An exception must not pass through PortAudio's C code, so the callback catches and
            // counts it. The second call shows that the stream goes on after a failure.
            throw std::runtime_error("handler failed");
        },
        clock.clock());
    in.open("a", "ALSA");
    std::vector<float> input(960, 0.25f);
    pa.fire(pa.last_stream(), input.data(), 480);
    pa.fire(pa.last_stream(), input.data(), 480);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(in.callback_errors(), 2u);
}

TEST_F(AudioInputTest, OversizedBufferIsCutToTheBlockLength) {
    pa.table = {{"a", ALSA, 1, 48000.0}};
    std::size_t frames = 0;
    AudioInput in([&](const BlockView &b) { frames = b.frames; }, clock.clock());
    in.open("a", "ALSA");
    std::vector<float> input(1024, 0.0f);
    // The buffer has 1024 frames where the stream was opened for 480; the surplus is dropped and
    // the block keeps its agreed length.
    pa.fire(pa.last_stream(), input.data(), 1024);
    EXPECT_EQ(frames, 480u);
}

// Starts and stops that wait, as PortAudio's JACK host does once the server has gone away.
class StuckStreamTest : public AudioInputTest {
protected:
    // Shortens the wait for a hanging call to 0.2 s. The setter returns the old limit, which is
    // kept for the destructor to restore, as the setting outlives the test.
    StuckStreamTest() : _timeout(portaudio::set_stream_call_timeout(0.2)) {
        pa.table = {{"system", JACK, 2, 48000.0}};
    }
    ~StuckStreamTest() override {
        // Runs while the fake still exists, since the base class that owns it is destroyed after
        // this body.
        pa.release(); // lets the given-up calls end
        portaudio::set_stream_call_timeout(_timeout);
    }
    test::LogCapture logs;
    // Part of the Japanese log message saying that a stream is let go without being closed.
    const std::string GIVEN_UP = "閉じずに手放します";

private:
    double _timeout;
};

TEST_F(StuckStreamTest, StopWokenForAVanishedServerClosesAsUsual) {
    pa.hang_stop = true;
    // The hanging stop returns once the waiters are released, so the close can finish in the
    // normal way and nothing is abandoned.
    pa.woken_by_release_waiters = true;
    auto in = make();
    in->open("system", "JACK Audio Connection Kit");
    in->close();
    EXPECT_GE(pa.release_waiters_calls.load(), 1);
    EXPECT_TRUE(pa.stream(pa.last_stream()).closed);
    EXPECT_EQ(open_stream_count(), 0);
    EXPECT_EQ(abandoned_stream_count(), 0);
    EXPECT_EQ(logs.count(GIVEN_UP), 0u);
}

TEST_F(StuckStreamTest, StopThatNeverReturnsGivesTheStreamUp) {
    auto in = make();
    stamp_source = in.get();
    in->open("system", "JACK Audio Connection Kit");
    void *stuck = pa.last_stream();
    // Set after open, so only the stop hangs.
    pa.hang_stop = true;
    in->close();
    EXPECT_EQ(abandoned_stream_count(), 1);
    EXPECT_EQ(logs.count(GIVEN_UP), 1u);
    EXPECT_FALSE(pa.stream(stuck).closed) << "never closed";
    EXPECT_EQ(open_stream_count(), 1) << "still counted, so no re-scan closes it";
    const int terms = pa.terminate_calls;
    // A rescan would shut the library down and touch the stuck stream, so the listing has to leave
    // the library up.
    list_input_devices();
    EXPECT_EQ(pa.terminate_calls, terms);

    // Its blocks reach no one, also once the object is gone.
    std::vector<float> input(960, 0.5f);
    pa.fire(stuck, input.data(), 480);
    in.reset();
    // The input object is destroyed by now, so the callback must not reach into it. The handler
    // would have added to blocks.
    pa.fire(stuck, input.data(), 480);
    EXPECT_TRUE(blocks.empty());

    // A new stream opens and closes as usual beside it.
    pa.hang_stop = false;
    auto next = make();
    // The input it pointed to is gone, and the handler will read through this pointer for the next
    // block.
    stamp_source = next.get();
    next->open("system", "JACK Audio Connection Kit");
    EXPECT_EQ(open_stream_count(), 2);
    pa.fire(pa.last_stream(), input.data(), 480);
    EXPECT_EQ(blocks.size(), 1u);
    next->close();
    EXPECT_EQ(open_stream_count(), 1);

    // Should the stop return after all, the stream is still left alone.
    pa.release();
    // The given-up stop ends on another thread, so the result is polled for instead of read at
    // once.
    ASSERT_TRUE(test::eventually([&] { return pa.stream(stuck).stopped; }));
    EXPECT_FALSE(pa.stream(stuck).closed);
    EXPECT_EQ(logs.count(GIVEN_UP), 1u);
}

TEST_F(StuckStreamTest, StartThatNeverReturnsFailsAndGivesTheStreamUp) {
    pa.hang_start = true;
    auto in = make();
    try {
        in->open("system", "JACK Audio Connection Kit");
        ADD_FAILURE() << "opened";
    } catch (const PortAudioError &e) {
        EXPECT_EQ(e.code(), -9987);
    }
    // A start that hangs cannot be cleaned up by closing, so open gives the stream up and reports
    // an error.
    EXPECT_EQ(abandoned_stream_count(), 1);
    EXPECT_EQ(logs.count(GIVEN_UP), 1u);
    EXPECT_FALSE(pa.stream(pa.last_stream()).closed);
    in->close(); // holds nothing any more
    // The abandoned stream stays counted, and closing the input does not change that.
    EXPECT_EQ(open_stream_count(), 1);
}

} // namespace
} // namespace brenvik
