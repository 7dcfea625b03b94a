// The program's JACK MIDI input over a real JACK dummy server that the test starts under its own
// name; the controller is an RtMidi virtual output port.
#include "brenvik/capture/quiet_audio.h"
#include "brenvik/midi/ports.h"

#include "support/eventually.h"
#include "support/jack_midi.h"
#include "support/jack_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <RtMidi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace brenvik::midi {
namespace {

constexpr const char *SOURCE_CLIENT = "brenvik-pad";
constexpr const char *SOURCE_PORT = "out";
const std::string RAW = std::string(SOURCE_CLIENT) + ":" + SOURCE_PORT;

// A virtual output port in another JACK client, standing in for a controller.
struct Source {
    RtMidiOut out{RtMidi::UNIX_JACK, SOURCE_CLIENT};
    Source() { out.openVirtualPort(SOURCE_PORT); }
    void send(std::vector<unsigned char> bytes) { out.sendMessage(&bytes); }
};

bool listed(Backend &backend, const std::string &name) {
    try {
        const auto names = backend.list_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    } catch (const std::exception &) {
        return false;
    }
}

struct Received {
    std::mutex mutex;
    std::vector<MidiEvent> events;
    void push(const MidiEvent &ev) {
        std::lock_guard lock(mutex);
        events.push_back(ev);
    }
    std::vector<MidiEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(MidiJack, OpensAVirtualPortDecodesItsBytesAndFollowsItsLife) {
    quiet_audio_libraries();
    test::JackMidi rig("midi");
    std::string why;
    ASSERT_TRUE(rig.start(why)) << why;
    auto backend = rig.backend;
    ASSERT_EQ(backend->name_platform(), JACK_PLATFORM);

    auto source = std::make_unique<Source>();
    // A virtual port never reports itself open: the listing tells.
    EXPECT_FALSE(source->out.isPortOpen());
    ASSERT_TRUE(test::eventually([&] { return listed(*backend, RAW); }, 5.0, 0.02));

    Received got;
    auto owned = std::make_unique<Ports>(backend);
    Ports &ports = *owned;
    ports.set_sink([&](const MidiEvent &ev) { got.push(ev); });
    const auto devices = ports.refresh({});
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (DeviceState{RAW, RAW, true, DeviceStatus::open}));

    // A new connection carries events from the next cycle on: warm up with a marker until one
    // arrives, and leave the markers out of what is compared.
    const auto is_marker = [](const MidiEvent &ev) {
        return ev.kind == EventKind::note && ev.channel == 16 && ev.number == 127;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            source->send({0x9F, 127, 1});
            return !got.copy().empty();
        },
        5.0, 0.02));
    const auto real = [&] {
        auto all = got.copy();
        std::erase_if(all, is_marker);
        return all;
    };

    source->send({0x90, 60, 100});
    source->send({0xB2, 7, 99});
    source->send({0xF8});
    source->send({0x05, 42}); // running status of the CC before
    source->send({0xB0, 9});  // truncated: nothing
    source->send({0x91, 1, 1});
    ASSERT_TRUE(test::eventually([&] { return real().size() >= 5; }, 5.0, 0.01))
        << real().size() << " events; jackd said:\n"
        << rig.jack.output();
    const auto events = real();
    const std::vector<std::pair<EventKind, std::array<int, 3>>> want{
        {EventKind::note, {1, 60, 100}}, {EventKind::cc, {3, 7, 99}},
        {EventKind::clock, {0, 0, 0}},   {EventKind::cc, {3, 5, 42}},
        {EventKind::note, {2, 1, 1}},
    };
    ASSERT_EQ(events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, want[i].first);
        EXPECT_EQ((std::array{events[i].channel, events[i].number, events[i].value}),
                  want[i].second);
        EXPECT_EQ(events[i].port, RAW);
    }

    // The controller goes away: ours closes and the device shows as missing.
    const std::string first_id = backend->port_id(RAW);
    EXPECT_FALSE(first_id.empty());
    source.reset();
    ASSERT_TRUE(test::eventually([&] { return !listed(*backend, RAW); }, 5.0, 0.02));
    EXPECT_EQ(ports.refresh({}), (std::vector{DeviceState{RAW, RAW, true, DeviceStatus::missing}}));

    // It comes back under the same name and is opened again.
    source = std::make_unique<Source>();
    ASSERT_TRUE(test::eventually([&] { return listed(*backend, RAW); }, 5.0, 0.02));
    EXPECT_EQ(ports.refresh({}), (std::vector{DeviceState{RAW, RAW, true, DeviceStatus::open}}));
    EXPECT_NE(backend->port_id(RAW), first_id) << "a re-created port has a new identity";
    const std::size_t before = got.copy().size();
    EXPECT_TRUE(test::eventually(
        [&] {
            source->send({0xB0, 1, 2});
            return got.copy().size() > before;
        },
        5.0, 0.02));
    ports.close_all();
}

TEST(MidiJack, EventsBeyondAFullRingAreDroppedAndCounted) {
    quiet_audio_libraries();
    test::JackMidi rig("midi-full");
    std::string why;
    ASSERT_TRUE(rig.start(why)) << why;
    auto backend = rig.backend;
    Source source;
    ASSERT_TRUE(test::eventually([&] { return listed(*backend, RAW); }, 5.0, 0.02));

    test::LogCapture logs;
    Event gate;
    std::atomic<bool> held{false};
    Received got;
    auto ports = std::make_unique<Ports>(backend);
    // The first event holds the port's reader until the gate opens; the ring fills meanwhile.
    ports->set_sink([&](const MidiEvent &ev) {
        held = true;
        gate.wait();
        got.push(ev);
    });
    // Open on every way out, so that closing the port never waits for the held reader.
    const std::unique_ptr<Event, void (*)(Event *)> open_at_exit(&gate, [](Event *g) { g->set(); });
    ASSERT_EQ(ports->refresh({})[0].status, DeviceStatus::open);
    ASSERT_TRUE(test::eventually(
        [&] {
            source.send({0x9F, 127, 1});
            return held.load();
        },
        5.0, 0.02));
    // System exclusive messages make no events; 150 of 1000 bytes are more than twice what the ring
    // holds.
    std::vector<unsigned char> sysex(1000, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    int sent = 0;
    // Paced so that the sender's own buffer never overflows.
    ASSERT_TRUE(test::eventually(
        [&] {
            source.send(sysex);
            return ++sent == 150;
        },
        10.0, 0.005));
    gate.set();
    const std::string line = "MIDI 機器（" + RAW + "）の受信が追いつかず ";
    ASSERT_TRUE(test::eventually([&] { return logs.count(line) == 1; }, 5.0, 0.01));
    for (const auto &r : logs.records()) {
        if (!r.message.starts_with(line))
            continue;
        // Some but not all of the 150 came through.
        const int n = std::stoi(r.message.substr(line.size()));
        EXPECT_GT(n, 0) << r.message;
        EXPECT_LT(n, 150) << r.message;
        EXPECT_TRUE(r.message.ends_with(" 件のメッセージを捨てました")) << r.message;
    }
    // The port goes on.
    EXPECT_TRUE(test::eventually(
        [&] {
            source.send({0xB0, 7, 5});
            const auto events = got.copy();
            return !events.empty() && events.back().kind == EventKind::cc;
        },
        5.0, 0.02));
    ports->close_all();
}

TEST(MidiJack, WithoutAServerTheListingIsEmpty) {
    quiet_audio_libraries();
    test::ScopedEnv server("JACK_DEFAULT_SERVER", "brenvik-midi-no-such-server");
    JackMidiBackend backend;
    EXPECT_TRUE(backend.list_names().empty());
    EXPECT_TRUE(backend.list_names().empty());
}

} // namespace
} // namespace brenvik::midi
