// Start, stop and restart of the worker, the periodic device refresh; the service over the JACK
// MIDI input on a real JACK server.
#include "brenvik/capture/quiet_audio.h"
#include "midi_service/rig.h"

#include "support/eventually.h"
#include "support/jack_midi.h"
#include "support/jack_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <RtMidi.h>
#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::eventually;
using test::MidiServiceProbe;
using test::ServiceRig;

const char *ONE_MAPPING = R"({"mappings": [{"port": "*", "kind": "cc", "channel": 1, "number": 7,
    "target": {"type": "group_gain", "group": 1}}]})";

TEST(MidiServiceLife, ReasonOnlyWithoutABackEnd) {
    {
        auto rig = std::make_unique<ServiceRig<>>(false, "not_configured");
        EXPECT_FALSE(rig->service->midi_available());
        EXPECT_EQ(rig->service->reason(), "not_configured");
    }
    {
        auto rig = std::make_unique<ServiceRig<>>(true, "not_configured");
        EXPECT_TRUE(rig->service->midi_available());
        EXPECT_EQ(rig->service->reason(), "");
    }
}

TEST(MidiServiceLife, StartLoadsOnceAndRunsOneWorker) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    rig->fb->names = {"Pad 20:0"};
    test::write_file(rig->dir / "midi.json", ONE_MAPPING);
    s.start();
    EXPECT_TRUE(s.running());
    EXPECT_EQ(MidiServiceProbe::config(s).mappings.size(), 1u);
    EXPECT_EQ(MidiServiceProbe::devices(s),
              (std::vector{DeviceState{"Pad", "Pad 20:0", true, DeviceStatus::open}}));

    // The ports' events reach the worker.
    rig->fb->cc("Pad 20:0", 2, 9, 1);
    ASSERT_TRUE(eventually([&] { return MidiServiceProbe::processed(s) == 1; }));
    EXPECT_EQ((*MidiServiceProbe::last(s))["reason"], "unmapped");

    test::write_file(rig->dir / "midi.json", "{}");
    s.start();
    EXPECT_TRUE(s.running());
    EXPECT_EQ(MidiServiceProbe::config(s).mappings.size(), 1u);

    s.stop();
    EXPECT_FALSE(s.running());
    EXPECT_EQ(rig->fb->closed, (std::vector<std::string>{"Pad 20:0"}));
    // A restart reads nothing again, and the inputs stay closed until the next refresh.
    s.start();
    EXPECT_TRUE(s.running());
    EXPECT_EQ(MidiServiceProbe::config(s).mappings.size(), 1u);
    EXPECT_TRUE(rig->fb->callbacks.empty());
    s.refresh_devices();
    EXPECT_EQ(rig->fb->callbacks.size(), 1u);
    s.stop();
    s.stop();
    EXPECT_FALSE(s.running());
}

TEST(MidiServiceLife, StopWithoutStartClosesTheInputsAndSavesTheTempo) {
    auto rig = std::make_unique<ServiceRig<>>();
    rig->fb->names = {"Pad"};
    rig->service->refresh_devices();
    rig->service->_mark_bpm_dirty();
    EXPECT_NO_THROW(rig->service->stop());
    EXPECT_EQ(rig->recorded(), (std::vector<std::string>{"save_state"}));
    EXPECT_EQ(rig->fb->closed, (std::vector<std::string>{"Pad"}));
}

// housekeeping only asks: the device thread (stepped here) lists and opens.
TEST(MidiServiceLife, TheWorkerRefreshesTheDevicesEveryTwoSeconds) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    s.housekeeping(1100.0); // nothing before the first load
    EXPECT_FALSE(s._device_step());
    s.load(); // at 1000.0
    rig->fb->names = {"Pad"};
    s.housekeeping(1000.0 + DEVICE_REFRESH_SEC - 0.1);
    EXPECT_FALSE(s._device_step());
    s.housekeeping(1000.0 + DEVICE_REFRESH_SEC);
    EXPECT_TRUE(rig->fb->callbacks.empty());
    EXPECT_TRUE(s._device_step());
    EXPECT_EQ(rig->fb->callbacks.size(), 1u);
    EXPECT_EQ(MidiServiceProbe::devices(s),
              (std::vector{DeviceState{"Pad", "Pad", true, DeviceStatus::open}}));
    // A plugged-out controller is seen the same way.
    rig->fb->names.clear();
    rig->clock.advance(DEVICE_REFRESH_SEC);
    s.housekeeping(rig->clock.now());
    EXPECT_TRUE(s._device_step());
    EXPECT_EQ(MidiServiceProbe::devices(s)[0].status, DeviceStatus::missing);
}

// Stops the service from its own worker when it sees a CC of value 99.
class SelfStoppingService : public MidiService {
public:
    using MidiService::MidiService;
    std::atomic<bool> stopped{false};
    void _process(const std::vector<MidiEvent> &batch) override {
        MidiService::_process(batch);
        for (const auto &ev : batch)
            if (ev.value == 99) {
                stop();
                stopped = true;
            }
    }
};

TEST(MidiServiceLife, StopOnTheWorkerDoesNotWaitForItself) {
    auto rig = std::make_unique<ServiceRig<SelfStoppingService>>();
    auto &s = *rig->service;
    s.start();
    s.enqueue(cc_event("Pad", 1, 1, 99));
    ASSERT_TRUE(eventually([&] { return s.stopped.load(); }));
    ASSERT_TRUE(eventually([&] { return !s.running(); }));
    s.start();
    EXPECT_TRUE(s.running());
    s.enqueue(cc_event("Pad", 1, 1, 1));
    EXPECT_TRUE(eventually([&] { return MidiServiceProbe::processed(s) == 2; }));
    s.stop();
}

// A virtual output port of another JACK client stands in for a controller.
struct Source {
    RtMidiOut out{RtMidi::UNIX_JACK, "brenvik-svc-pad"};
    Source() { out.openVirtualPort("out"); }
    void send(std::vector<unsigned char> bytes) { out.sendMessage(&bytes); }
};

TEST(MidiServiceJack, ACcFromARealPortReachesTheLastEventThroughTheWorker) {
    quiet_audio_libraries();
    test::JackServer jack("midi-service");
    std::string why;
    ASSERT_TRUE(jack.start(why)) << why;
    test::ScopedEnv api("QUORVEL_MIDI_API", "jack");
    const ProbeResult probe = test::probe_jack_midi(jack);
    ASSERT_TRUE(probe.layer) << probe.reason << "\njackd said: " << jack.output();
    auto backend = make_backend(probe.layer);
    Source source;
    const std::string raw = "brenvik-svc-pad:out";
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = backend->list_names();
            return std::find(names.begin(), names.end(), raw) != names.end();
        },
        5.0, 0.02));

    auto rig = std::make_unique<ServiceRig<>>(true, "", backend);
    auto &s = *rig->service;
    s.start();
    ASSERT_EQ(MidiServiceProbe::devices(s).size(), 1u);
    // A new connection carries events from the next cycle on: send until one arrives.
    ASSERT_TRUE(eventually(
        [&] {
            source.send({0xB0, 7, 64});
            const auto last = MidiServiceProbe::last(s);
            return last && (*last)["kind"] == "cc";
        },
        5.0, 0.02));
    const Json last = *MidiServiceProbe::last(s);
    EXPECT_EQ(last["reason"], "unmapped");
    EXPECT_EQ(last["port"], raw);
    EXPECT_EQ(last["channel"], 1);
    EXPECT_EQ(last["number"], 7);
    EXPECT_EQ(last["value"], 64);

    s.stop();
    // Copies sent while waiting may have arrived before the close; once they are taken, the
    // closed input adds nothing.
    s.pump();
    const Json settled = *MidiServiceProbe::last(s);
    source.send({0xB0, 7, 1});
    EXPECT_EQ(s.pump(), 0);
    EXPECT_EQ(*MidiServiceProbe::last(s), settled);
}

} // namespace
} // namespace brenvik::midi
