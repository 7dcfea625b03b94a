// The device thread: a slow open holds up no event, view or fixed control; a server's death
// notice marks the devices missing before any listing.
#include "midi_service/rig.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::eventually;
using test::MidiServiceProbe;
using test::osc_event;
using test::ServiceRig;

// Holds the open of one port until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // The flags remember what happened, so it does not matter whether the opener or the test
    // reaches the gate first.
    bool entered = false, released = false;

    void hold() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    // Gives up after five seconds and returns false, so an open that never happens fails the test
    // instead of hanging it.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

TEST(MidiServiceDevices, ASlowOpenHoldsUpNoEventViewOrFixedControl) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    rig->fb->names = {"Pad"};
    s.start();
    auto gate = std::make_unique<Gate>();
    // Runs on the device thread and blocks only for "Slow", leaving "Pad" usable.
    rig->fb->on_open = [&gate](const std::string &raw) {
        if (raw == "Slow")
            gate->hold();
    };
    rig->fb->names = {"Pad", "Slow"};
    s._request_devices();
    ASSERT_TRUE(gate->wait_entered());

    rig->fb->cc("Pad", 1, 9, 1);
    s.enqueue_osc(osc_event("/quorvel/slot/3", 1.0));
    // Both events are handled while the open is still held, since release() comes later.
    EXPECT_TRUE(eventually([&] { return MidiServiceProbe::processed(s) == 2; }));
    const Json brief = s.brief();
    // The view still lists one device: the new listing appears only once its opens are done.
    ASSERT_EQ(brief["devices"].size(), 1u) << brief;
    EXPECT_EQ(brief["devices"][0]["status"], "open");

    gate->release();
    EXPECT_TRUE(eventually([&] { return MidiServiceProbe::devices(s).size() == 2; }));
    EXPECT_EQ(MidiServiceProbe::devices(s)[1],
              (DeviceState{"Slow", "Slow", true, DeviceStatus::open}));
    // The hook refers to gate, which is destroyed before the rig, so the service is stopped first.
    s.stop();
}

TEST(MidiServiceDevices, ADeathNoticeMarksTheDevicesMissingBeforeAnyListing) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    rig->fb->names = {"Off", "Pad"};
    s.load();
    s.set_device_enabled(Json("Off"), Json(false));
    // This one close is the baseline for the later check that nothing else gets closed.
    ASSERT_EQ(rig->fb->closed, std::vector<std::string>{"Off"});
    rig->fb->dead = {"Pad"};
    rig->fb->names.clear();
    ASSERT_TRUE(rig->fb->gone);
    rig->fb->gone();
    // The switched-off device stays disabled; only the enabled one turns missing.
    EXPECT_EQ(MidiServiceProbe::devices(s),
              (std::vector{DeviceState{"Off", "Off", false, DeviceStatus::disabled},
                           DeviceState{"Pad", "Pad", true, DeviceStatus::missing}}));
    // The listing comes a little later; it drops the dead port unclosed.
    s.housekeeping(rig->clock.now() + GONE_REFRESH_SEC - 0.01);
    // The clock itself never moves. A hundredth of a second before the delay ends no listing is
    // due; at exactly the delay one is.
    EXPECT_FALSE(s._device_step());
    s.housekeeping(rig->clock.now() + GONE_REFRESH_SEC);
    EXPECT_TRUE(s._device_step());
    // Closing the dead port would have added "Pad" here.
    EXPECT_EQ(rig->fb->closed, std::vector<std::string>{"Off"});
    EXPECT_EQ(MidiServiceProbe::devices(s)[1].status, DeviceStatus::missing);
}

} // namespace
} // namespace brenvik::midi
