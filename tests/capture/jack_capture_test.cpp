// Real capture through PortAudio from a JACK dummy server that the test starts itself.
#include "brenvik/base/clock.h"
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input.h"
#include "brenvik/capture/audio_input_backend.h"
#include "support/eventually.h"
#include "support/jack_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace brenvik {
namespace {

using test::eventually;
using test::JackServer;

constexpr const char *JACK_API = "JACK Audio Connection Kit";

std::optional<DeviceInfo> listed_system() {
    for (const auto &d : list_input_devices())
        if (d.name == "system" && d.host_api == JACK_API)
            return d;
    return std::nullopt;
}

// Starts jackd and waits until PortAudio lists its capture ports; fails the test otherwise.
std::optional<DeviceInfo> start_and_find(JackServer &jack) {
    std::string reason;
    if (!jack.start(reason)) {
        ADD_FAILURE() << reason;
        return std::nullopt;
    }
    std::optional<DeviceInfo> system;
    eventually(
        [&] {
            system = listed_system();
            return system || jack.exited();
        },
        15.0, 0.1);
    if (!system)
        ADD_FAILURE() << "PortAudio never listed the JACK system device; jackd said:\n"
                      << jack.output();
    return system;
}

TEST(JackCapture, ReceivesTenMillisecondBlocksFromTheSystemDevice) {
    JackServer jack;
    const std::optional<DeviceInfo> system = start_and_find(jack);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->default_fs, 48000);
    ASSERT_GE(system->channels, 1);

    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    AudioInput in([&](const BlockView &b) {
        std::lock_guard lock(m);
        ++count;
        shapes.emplace_back(b.frames, b.channels);
        cv.notify_all();
    });
    const double before = monotonic_now();
    const auto [fs, channels] = in.open("system", JACK_API);
    EXPECT_EQ(fs, 48000);
    EXPECT_EQ(channels, system->channels);
    EXPECT_GE(in.last_block_time(), before);
    EXPECT_EQ(open_stream_count(), 1);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= 100; }))
            << "only " << count << " blocks";
    }
    in.close();
    EXPECT_EQ(open_stream_count(), 0);
    int after_close;
    {
        std::lock_guard lock(m);
        after_close = count;
    }
    // Stopping waited for the last callback: nothing arrives later, also across a re-scan.
    list_input_devices();
    std::lock_guard lock(m);
    for (auto [frames, ch] : shapes) {
        EXPECT_EQ(frames, 480u);
        EXPECT_EQ(ch, static_cast<std::size_t>(channels));
    }
    EXPECT_EQ(count, after_close);
    EXPECT_EQ(in.callback_errors(), 0u);
}

// The server killed (as a crash) or stopped while PortAudio is connected to it, with and without
// a running stream, twice: nothing hangs or aborts, the device goes from the listing and comes
// back with the server.
TEST(JackCapture, ServerGoingAwayNeitherHangsNorAbortsAndComesBack) {
    ASSERT_TRUE(portaudio::jack_calls_guarded());
    JackServer jack("vanish");
    ASSERT_TRUE(start_and_find(jack));

    // Without a stream: the next listings shut down a PortAudio whose server has gone.
    jack.kill_now();
    EXPECT_TRUE(eventually([] { return !listed_system(); }, 10.0, 0.1));
    ASSERT_TRUE(start_and_find(jack));

    std::atomic<int> count{0};
    AudioInput in([&](const BlockView &) { ++count; });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        count = 0;
        in.open("system", JACK_API);
        ASSERT_TRUE(eventually([&] { return count.load() >= 20; }, 10.0, 0.01));
        if (round == 0)
            jack.kill_now();
        else
            jack.stop();
        // Closed once blocks have stopped, as the engine's watchdog does: the server's shutdown
        // notice has come and gone by then.
        ASSERT_TRUE(
            eventually([&] { return monotonic_now() - in.last_block_time() > 0.5; }, 10.0, 0.05));
        in.close();
        EXPECT_EQ(abandoned_stream_count(), 0) << "the stop was woken, not given up";
        EXPECT_EQ(open_stream_count(), 0);
        EXPECT_TRUE(eventually([] { return !listed_system(); }, 10.0, 0.1));
        ASSERT_TRUE(start_and_find(jack));
    }
    count = 0;
    in.open("system", JACK_API);
    EXPECT_TRUE(eventually([&] { return count.load() >= 20; }, 10.0, 0.01));
    in.close();
    EXPECT_EQ(open_stream_count(), 0);
}

} // namespace
} // namespace brenvik
