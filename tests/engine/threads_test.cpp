// The engine with real threads: the generator thread end to end, and every caller at once (the
// run that ThreadSanitizer checks).
#include "rig.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace brenvik {
namespace {

using test::EngineProbe;
using test::Rig;

TEST(EngineThreads, RealTestSignalThreadGivesFiniteLoudness) {
    Settings s = Rig::device_settings("", 1);
    s.test_signal.enabled = true;
    s.test_signal.kind = "sine";
    s.test_signal.level_dbfs = -20.0;
    // Built without the rig: an empty capture factory, no fake clock and no generator factory, so
    // the engine's own generator runs on its own thread. The lister reports no devices, and none
    // is needed.
    Engine e(s, {}, [] { return std::vector<DeviceInfo>{}; });
    e.open_audio();
    ASSERT_TRUE(e.test_signal_on());
    // One second of generated blocks.
    ASSERT_TRUE(test::eventually([&] { return test::EngineProbe::blocks_since_open(e) >= 100; },
                                 10.0, 0.005));
    const Json f = e.frame(1, "");
    EXPECT_EQ(f["status"], "ok");
    auto [values, target] = e.osc_frame();
    ASSERT_EQ(values.groups.size(), 1u);
    EXPECT_TRUE(std::isfinite(values.groups[0].m));
    // The sine was set to -20 dBFS, and the loudness must land within half a unit of that number.
    EXPECT_NEAR(values.groups[0].m, -20.0, 0.5);
    e.close_audio();
}

TEST(EngineThreads, FeederWatchdogPresenceAndReadersRunTogether) {
    Rig rig;
    // Filled before the engine exists, because the lister copies it without a lock and may run on
    // the presence thread.
    rig.devices = Rig::desk();
    Settings s = Rig::device_settings("Desk", 4);
    rig.channels = 8;
    Engine &e = rig.make(s, true, /*presence_async=*/true);
    e.open_audio();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // capture: blocks from whichever source is installed
        // 480 frames of eight channels, matching the channel count the rig's sources are built
        // with.
        std::vector<double> x(480 * 8, 0.01);
        while (!stop) {
            // Holding the shared pointer keeps this source alive during the feed even if the
            // writer thread reopens audio and replaces it.
            std::shared_ptr<AudioSource> src = EngineProbe::installed(e);
            if (auto *fake = dynamic_cast<FakeAudioInput *>(src.get()))
                fake->feed(x.data(), 480, 8);
            rig.clock.advance(0.01);
        }
    });
    threads.emplace_back([&] { // housekeeping
        while (!stop)
            e.watchdog();
    });
    threads.emplace_back([&] { // readers
        while (!stop) {
            e.snapshot();
            e.frame(1, "t");
            e.osc_frame();
            e.settings();
            e.warning();
            e.status();
        }
    });
    // An exception leaving a thread function ends the process, so every value here must be one the
    // engine accepts. For example, the tempo runs from 100 to 149, inside 30 to 300, and MIDI
    // slots run from 1 to 16.
    threads.emplace_back([&] { // writers
        int i = 0;
        while (!stop) {
            e.set_midi_slot(1 + i % 16, (i % 10) / 10.0);
            e.bpm_set(Json(100.0 + i % 50));
            e.control(i % 2 ? "start" : "reset");
            e.set_live("group_gain:1", Json(static_cast<double>(i % 12) - 6.0));
            e.set_live("bars:lufs_lo", Json(-50.0 - i % 10));
            e.set_choice("group_band:2", i % 3 ? "low" : "full");
            if (i % 7 == 0)
                e.clear_override("bars:lufs_lo");
            if (i % 11 == 0)
                e.clear_overrides();
            e.midi_state();
            e.effective_test_signal();
            if (i % 20 == 0) {
                Settings t = e.settings();
                t.input.group_count = 1 + i % 4;
                t.groups[0].band = i % 40 ? "low" : "full";
                e.apply_settings(t);
            }
            // Swaps the source while the feeder and the readers are busy with the old one.
            if (i % 50 == 0)
                e.open_audio();
            ++i;
        }
    });
    Event done;
    // Nothing sets this event, so the wait simply lets the threads run for 1.5 seconds.
    done.wait_for(1.5);
    stop = true;
    // All threads must be joined before the engine is closed, and before the plain counter
    // audio_calls is read.
    for (auto &t : threads)
        t.join();
    e.close_audio();
    e.stop_presence();
    // The first open already makes audio_calls at least 1, so the sum is positive even if a late
    // reopen left few blocks. The run itself is the test: no crash, hang or reported data race.
    EXPECT_GT(EngineProbe::blocks_since_open(e) + rig.audio_calls, 0);
}

} // namespace
} // namespace brenvik
