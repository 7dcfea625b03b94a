// Real capture through PortAudio from a JACK dummy server that the test starts itself.
#include "brenvik/base/thread.h"
#include "brenvik/capture/audio_input.h"

#include "support/jack_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace brenvik {
namespace {

constexpr const char *JACK_API = "JACK Audio Connection Kit";

TEST(JackCapture, ReceivesTenMillisecondBlocksFromTheSystemDevice) {
    test::JackServer jack("capture");
    std::string reason;
    if (!jack.start(reason))
        GTEST_SKIP() << reason;

    // Wait until PortAudio sees the server's capture ports, or jackd gives up.
    std::optional<DeviceInfo> system;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    Event pause;
    while (!system && std::chrono::steady_clock::now() < deadline) {
        if (auto status = jack.exited())
            GTEST_SKIP() << "jackd ended at start (status " << *status << "): " << jack.output();
        for (const auto &d : list_input_devices())
            if (d.name == "system" && d.host_api == JACK_API)
                system = d;
        if (!system)
            pause.wait_for(0.1);
    }
    ASSERT_TRUE(system) << "PortAudio never listed the JACK system device; jackd said:\n"
                        << jack.output();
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

} // namespace
} // namespace brenvik
