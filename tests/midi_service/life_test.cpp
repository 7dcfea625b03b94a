// Start, stop and restart of the worker, the periodic device refresh; the service over the JACK
// MIDI input on a real JACK server.
#include "brenvik/capture/quiet_audio.h"
#include "midi_service/rig.h"

#include "support/eventually.h"
#include "support/jack_midi.h"
#include "support/jack_server.h"
#include "support/log_capture.h"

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
    RtMidiOut out;
    std::string raw;
    explicit Source(const std::string &client)
        : out(RtMidi::UNIX_JACK, client), raw(client + ":out") {
        out.openVirtualPort("out");
    }
    void send(std::vector<unsigned char> bytes) { out.sendMessage(&bytes); }
};

TEST(MidiServiceJack, ACcFromARealPortReachesTheLastEventThroughTheWorker) {
    quiet_audio_libraries();
    test::JackMidi jack("midi-service");
    std::string why;
    ASSERT_TRUE(jack.start(why)) << why;
    auto backend = jack.backend;
    Source pad("brenvik-svc-pad");
    Source marker("brenvik-svc-marker");
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = backend->list_names();
            return std::find(names.begin(), names.end(), pad.raw) != names.end() &&
                   std::find(names.begin(), names.end(), marker.raw) != names.end();
        },
        5.0, 0.02));

    auto rig = std::make_unique<ServiceRig<>>(true, "", backend);
    auto &s = *rig->service;
    s.start();
    ASSERT_EQ(MidiServiceProbe::devices(s).size(), 2u);
    // A new connection carries events from the next cycle on: send until one arrives.
    const auto arrives = [&](Source &from, std::vector<unsigned char> bytes) {
        return eventually(
            [&] {
                from.send(bytes);
                const auto last = MidiServiceProbe::last(s);
                return last && (*last)["port"] == from.raw && (*last)["value"] == bytes[2];
            },
            5.0, 0.02);
    };
    ASSERT_TRUE(arrives(pad, {0xB0, 7, 64}));
    const Json last = *MidiServiceProbe::last(s);
    EXPECT_EQ(last["kind"], "cc");
    EXPECT_EQ(last["reason"], "unmapped");
    EXPECT_EQ(last["channel"], 1);
    EXPECT_EQ(last["number"], 7);

    s.set_device_enabled(pad.raw, false);
    ASSERT_TRUE(eventually([&] {
        for (const auto &d : MidiServiceProbe::devices(s))
            if (d.raw == pad.raw)
                return d.status == DeviceStatus::disabled;
        return false;
    }));
    // Copies sent while waiting may still arrive, stamped before this; the closed input adds
    // nothing later. The marker comes through a cycle after the pad's send.
    rig->clock.advance(1.0);
    const double closed_at = rig->clock.now();
    pad.send({0xB0, 7, 1});
    ASSERT_TRUE(arrives(marker, {0xB0, 9, 99}));
    EXPECT_LT(MidiServiceProbe::activity(s).at(pad.raw), closed_at);
    s.stop();
}

} // namespace
} // namespace brenvik::midi
