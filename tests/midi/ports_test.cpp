// The fake back end, the library probe and the port manager over the fake.
#include "brenvik/base/error.h"
#include "brenvik/midi/ports.h"

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::FakeClock;
using test::LogCapture;

// Drives a fake back end, the library probe and the port manager, mostly with no real MIDI device.
// A typical Ports case sets the fake's list of names, calls refresh, then compares the returned
// device states, the handles that reached close and the captured log lines. Injected messages
// travel from the fake through the callback given at open, and arrive in the sink as MidiEvent
// values. A refresh has to come before the injection, since the fake throws KeyError for a port
// that is not open.
const std::string PAD1 = "Pad:Pad MIDI 1 20:0";
const std::string PAD2 = "Pad:Pad MIDI 1 24:0";
// PAD1 and PAD2 differ only in the trailing client and port numbers. Without that suffix both
// become this name, so the manager treats them as one device.
const std::string PAD = "Pad:Pad MIDI 1";

TEST(FakeBackend, ListsOpensDeliversAndCloses) {
    FakeBackend empty;
    EXPECT_TRUE(empty.list_names().empty());
    FakeBackend fb({"a", "b", "c"});
    auto listed = fb.list_names();
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
    // The list is a copy: emptying it must leave the three names in the fake.
    listed.clear();
    EXPECT_EQ(fb.names.size(), 3u);

    std::vector<MidiMessage> got;
    // A name in busy makes open throw before the callback is stored, which is why callbacks is
    // still empty after the catch.
    fb.busy.insert("a");
    try {
        fb.open("a", [&](const MidiMessage &m) { got.push_back(m); });
        FAIL() << "busy port opened";
    } catch (const std::system_error &e) {
        // rfind from position 0 is a prefix test. The tail stays unchecked because
        // std::system_error appends the text of its error code to what().
        EXPECT_EQ(std::string(e.what()).rfind("a: MidiInWinMM::openPort: error creating Windows "
                                              "MM MIDI input port (in use)",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_TRUE(fb.callbacks.empty());
    fb.busy.clear();
    EXPECT_EQ(
        std::any_cast<std::string>(fb.open("a", [&](const MidiMessage &m) { got.push_back(m); })),
        "a");
    // open does not consult the list of names, so a test can open a port that was never listed.
    // The handle is the name itself, held in a std::any.
    EXPECT_EQ(std::any_cast<std::string>(fb.open("not listed", [](const MidiMessage &) {})),
              "not listed");

    // The helpers take channels 1 to 16, while the message stores 0 to 15: channel 1 becomes 0
    // here and channel 16 becomes 15 in the note below.
    fb.cc("a", 1, 7, 100);
    fb.note_on("a", 16, 60);
    fb.note_off("a", 2, 61);
    // The helper takes the unsigned 14-bit value and the message holds it centred on zero: 8192
    // gives 0, 0 gives -8192 and 16383 gives 8191.
    fb.pitchbend("a", 3, 8192);
    fb.pitchbend("a", 3, 0);
    fb.pitchbend("a", 3, 16383);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].type, MessageType::control_change);
    EXPECT_EQ(got[0].channel, 0);
    // event_from_message turns the stored channel 0 back into 1, so events count channels from 1
    // again.
    EXPECT_EQ(event_from_message(got[0], "a", 1.0),
              (MidiEvent{EventKind::cc, 1, 7, 100, "a", 1.0}));
    EXPECT_EQ(got[1].channel, 15);
    // note_on was called without a velocity, so this is its default.
    EXPECT_EQ(got[1].velocity, 100);
    EXPECT_EQ(got[2].type, MessageType::note_off);
    EXPECT_EQ(got[2].velocity, 0);
    EXPECT_EQ(got[3].pitch, 0);
    EXPECT_EQ(got[4].pitch, -8192);
    EXPECT_EQ(got[5].pitch, 8191);

    // close accepts a handle that is already closed or was never opened, and records all three
    // calls. Tests can therefore detect a double close by comparing closed.
    fb.close(std::string("a"));
    fb.close(std::string("a"));
    fb.close(std::string("never"));
    EXPECT_EQ(fb.closed, (std::vector<std::string>{"a", "a", "never"}));
    try {
        fb.cc("a", 1, 1, 1);
        FAIL() << "delivered to a closed port";
    } catch (const KeyError &e) {
        EXPECT_STREQ(e.what(), "a は開いていません");
    }
}

// The probe runs three steps in order: load the layer, check the binding, select the API. An
// exception from one of them becomes the reason as "type: text", without the namespace, and no
// layer is returned.
TEST(ProbeBackend, EveryStepsFailureBecomesTheReason) {
    // The later cases need a layer that really loads, so they use the default loader for this step
    // and fake the others.
    const auto layer = [] { return default_loader().load_layer(); };
    const auto ok = [] {};
    const auto select_ok = [](MidiLayer &) {};
    struct Case {
        const char *what;
        MidiLoader loader;
        // Empty stands for success; the loop derives from it whether a layer is expected.
        std::string reason;
    };
    const std::vector<Case> cases{
        {"layer",
         {[]() -> std::shared_ptr<MidiLayer> { throw ValueError("no layer"); }, ok, select_ok},
         "ValueError: no layer"},
        {"binding",
         {layer, [] { throw std::runtime_error("no binding"); }, select_ok},
         "runtime_error: no binding"},
        {"select", {layer, ok, [](MidiLayer &) { throw KeyError("rtmidi"); }}, "KeyError: rtmidi"},
        {"success", {layer, ok, select_ok}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = probe_backend(c.loader);
        EXPECT_EQ(r.reason, c.reason);
        // A result has either a layer or a reason, not both and not neither.
        EXPECT_EQ(r.layer != nullptr, c.reason.empty());
    }
}

// JACK without a server is MIDI with no devices, so that a server started later brings its ports.
TEST(ProbeBackend, JackWithoutAServerAndAnUnknownApi) {
    // Points JACK at a server name that should not exist, so a server already running on the test
    // machine cannot supply ports.
    test::ScopedEnv server("JACK_DEFAULT_SERVER", "brenvik-midi-no-such-server");
    {
        test::ScopedEnv api("QUORVEL_MIDI_API", "jack");
        const auto r = probe_backend();
        ASSERT_TRUE(r.layer);
        // A missing server is no probe failure: the reason stays empty here, and the back end made
        // from the layer reports NO_JACK_SERVER itself.
        EXPECT_EQ(r.reason, "");
        const auto backend = make_backend(r.layer);
        EXPECT_TRUE(backend->list_names().empty());
        EXPECT_EQ(backend->reason(), NO_JACK_SERVER);
    }
    {
        test::ScopedEnv api("QUORVEL_MIDI_API", "coreaudio");
        const auto r = probe_backend();
        EXPECT_FALSE(r.layer);
        // Checks just that the refused name is in the reason, leaving the rest of the wording
        // free.
        EXPECT_NE(r.reason.find("coreaudio"), std::string::npos) << r.reason;
    }
}

// Objects holding mutexes live on the heap: ThreadSanitizer takes a mutex at a reused stack
// address for the same one and reports lock orders across tests.
struct Rig {
    // Shared with the manager, so a test can change the fake's names and failures while Ports is
    // using it.
    std::shared_ptr<FakeBackend> fb = std::make_shared<FakeBackend>();
    FakeClock clock;
    // Must stay below fb and clock: members are initialised in declaration order, and the manager
    // is built from both. Destruction runs the other way, so it goes before the clock.
    std::unique_ptr<Ports> owned = std::make_unique<Ports>(fb, "linux", clock.clock());
    Ports &ports = *owned;
    std::vector<MidiEvent> events;

    Rig() {
        // The sink keeps a pointer to this Rig, so the object must stay at one address. The tests
        // hold it in a unique_ptr and work through a reference.
        ports.set_sink([this](const MidiEvent &ev) { events.push_back(ev); });
    }
};

// Builds an expected row. The first string is the device name without the port numbers, the second
// the raw name.
DeviceState dev(std::string name, std::string raw, bool enabled, DeviceStatus st) {
    return {std::move(name), std::move(raw), enabled, st};
}

TEST(Ports, TwoRawPortsOfOneDevice) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    r.fb->names = {PAD1, PAD2};
    LogCapture logs;
    // Two raw ports give one row, which carries the raw name listed first, yet both ports are
    // opened and logged separately.
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::open)}));
    EXPECT_EQ(r.fb->callbacks.size(), 2u);
    EXPECT_EQ(logs.count("MIDI 機器（" + PAD1 + "）を開きました"), 1u);
    EXPECT_EQ(logs.count("MIDI 機器（" + PAD2 + "）を開きました"), 1u);
    // Events from both ports carry the shared device name. Their time is read from the clock on
    // delivery: it starts at 1000.0, and after the advance of 0.5 the note gets 1000.5.
    r.fb->cc(PAD1, 1, 7, 100);
    r.clock.advance(0.5);
    r.fb->note_on(PAD2, 2, 60, 1);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], (MidiEvent{EventKind::cc, 1, 7, 100, PAD, 1000.0}));
    EXPECT_EQ(r.events[1], (MidiEvent{EventKind::note, 2, 60, 1, PAD, 1000.5}));

    // The first raw port goes; the device stays open under its first raw name.
    r.fb->names = {PAD2};
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::open)}));
    // The handle of the vanished port alone is closed; PAD2 keeps the one it has.
    EXPECT_EQ(r.fb->closed, (std::vector<std::string>{PAD1}));
}

TEST(Ports, BusyPortsAndTheirLogLines) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    r.fb->names = {PAD1, PAD2};
    r.fb->busy = {PAD2};
    LogCapture logs;
    // One open port is enough for the device to count as open, even though PAD2 failed.
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::open)}));
    // Stops before the error text because count matches part of a line.
    const std::string line =
        "MIDI 機器（" + PAD2 + "）を開けません（別のアプリが使っている可能性）: ";
    EXPECT_EQ(logs.count(line), 1u);
    r.fb->names = {PAD2};
    // With PAD1 gone, the busy PAD2 is all that is left, so the status drops to in_use. The next
    // refresh fails again without adding a second line.
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::in_use)}));
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::in_use)}));
    EXPECT_EQ(logs.count(line), 1u);
    // Once it has opened, a later failure is logged again.
    r.fb->busy.clear();
    EXPECT_EQ(r.ports.refresh({})[0].status, DeviceStatus::open);
    // Drops the open handle so that the next refresh has to open PAD2 again and meets the busy
    // port.
    r.ports.close_all();
    r.fb->busy = {PAD2};
    EXPECT_EQ(r.ports.refresh({})[0].status, DeviceStatus::in_use);
    EXPECT_EQ(logs.count(line), 2u);
}

TEST(Ports, APortGoneBeforeItsOpenIsMissingWithNoBusyLine) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    r.fb->names = {PAD1, "Zeta"};
    // The port vanishes between the listing and its open.
    r.fb->on_open = [&r](const std::string &raw) {
        if (raw != PAD1)
            return;
        r.fb->names = {"Zeta"};
        throw std::runtime_error(raw + ": no such MIDI input port");
    };
    LogCapture logs;
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev(PAD, PAD1, true, DeviceStatus::missing),
                                                dev("Zeta", "Zeta", true, DeviceStatus::open)}));
    EXPECT_EQ(logs.count("別のアプリが使っている可能性"), 0u);
}

TEST(Ports, DisabledMissingAndBackAgain) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    r.fb->names = {PAD1, PAD2, "Zeta", "alpha"};
    r.ports.refresh({});
    // The disabled set holds device names, so one entry closes both raw ports of the pad.
    EXPECT_EQ(r.ports.refresh({PAD}),
              (std::vector{dev(PAD, PAD1, false, DeviceStatus::disabled),
                           dev("Zeta", "Zeta", true, DeviceStatus::open),
                           dev("alpha", "alpha", true, DeviceStatus::open)}));
    EXPECT_EQ(r.fb->closed, (std::vector<std::string>{PAD1, PAD2}));
    // A raw name in the disabled set disables nothing.
    EXPECT_EQ(r.ports.refresh({PAD1})[0], dev(PAD, PAD1, true, DeviceStatus::open));

    r.fb->names = {"alpha"};
    // Missing takes precedence over disabled when the port is not listed, while the enabled flag
    // still follows the set. Rows of vanished devices stay in the result.
    EXPECT_EQ(r.ports.refresh({PAD}),
              (std::vector{dev(PAD, PAD1, false, DeviceStatus::missing),
                           dev("Zeta", "Zeta", true, DeviceStatus::missing),
                           dev("alpha", "alpha", true, DeviceStatus::open)}));
    r.fb->names = {"Zeta"};
    // Zeta is reopened in its old place, index 1, because the missing pad still holds index 0.
    EXPECT_EQ(r.ports.refresh({})[1], dev("Zeta", "Zeta", true, DeviceStatus::open));
}

TEST(Ports, AFailedListingKeepsTheStatusesWithNewEnabledFlags) {
    // Lists normally until fail is set, so the first refresh can open the port and the second one
    // meets the error.
    struct FailingList : FakeBackend {
        bool fail = false;
        std::vector<std::string> list_names() override {
            if (fail)
                throw std::runtime_error("gone");
            return FakeBackend::list_names();
        }
    };
    auto fb = std::make_shared<FailingList>();
    fb->names = {"A"};
    auto owned = std::make_unique<Ports>(fb);
    Ports &ports = *owned;
    ports.refresh({});
    fb->fail = true;
    LogCapture logs;
    // Without a fresh list the manager leaves ports and statuses alone and applies just the new
    // set. The row is therefore disabled by flag but still open, and nothing is closed.
    EXPECT_EQ(ports.refresh({"A"}), (std::vector{dev("A", "A", false, DeviceStatus::open)}));
    EXPECT_TRUE(fb->closed.empty());
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message, "MIDI 機器の一覧を取得できません（前の状態のまま続けます）");
    // The exception text goes into the detail of the record, not into its message.
    EXPECT_NE(records[0].detail.find("gone"), std::string::npos);
}

TEST(Ports, CloseAllKeepsTheListAndRefreshReopens) {
    struct FailingClose : FakeBackend {
        void close(const std::any &h) override {
            // The base call comes first so that the close is recorded and the callback removed
            // before the throw.
            FakeBackend::close(h);
            throw std::runtime_error("stuck");
        }
    };
    auto fb = std::make_shared<FailingClose>();
    fb->names = {"A", "B"};
    LogCapture logs;
    auto owned = std::make_unique<Ports>(fb);
    Ports &ports = *owned;
    ports.refresh({});
    // Removes the lines from the first opening, so the count of two further down covers the
    // reopening alone.
    logs.clear();
    ports.close_all();
    // The failure on A must not keep B from being closed.
    EXPECT_EQ(fb->closed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(logs.count("MIDI 機器（A）を閉じられませんでした"), 1u);
    EXPECT_EQ(logs.count("MIDI 機器（B）を閉じられませんでした"), 1u);
    // close_all leaves the remembered statuses as they were, so devices still says open although
    // the handles are gone.
    EXPECT_EQ(ports.devices({}), (std::vector{dev("A", "A", true, DeviceStatus::open),
                                              dev("B", "B", true, DeviceStatus::open)}));
    // A handle whose close failed is let go all the same; otherwise this refresh would find both
    // ports held and open nothing.
    ports.refresh({});
    EXPECT_EQ(logs.count("を開きました"), 2u);
    EXPECT_EQ(fb->callbacks.size(), 2u);
}

TEST(Ports, ADeadHandleIsNeverClosedAndAReCreatedPortIsReopened) {
    struct Case {
        std::string what;
        // Applied after the first refresh, when "A" is already open.
        std::function<void(FakeBackend &)> change;
        std::set<std::string> disabled;
        // Selects close_all followed by devices in place of a second refresh.
        bool close_all = false;
        std::vector<std::string> closed; // what reached close
        DeviceStatus status;             // "A" after the step
        std::size_t reopened;            // opens after the first
        std::size_t dropped;             // "given up" warnings
    };
    const auto dead = [](FakeBackend &fb) { fb.dead = {"A"}; };
    // A dead handle is given up with one warning and never reaches close; if its name is still
    // listed and enabled, the port is opened again. A changed id under the same name means a new
    // port behind a live handle: the old one is closed normally, then "A" is opened once more,
    // with no warning.
    const std::vector<Case> cases{
        {"server away: no ports",
         [&](FakeBackend &fb) { dead(fb), fb.names.clear(); },
         {},
         false,
         {},
         DeviceStatus::missing,
         0,
         1},
        {"server back, same name", dead, {}, false, {}, DeviceStatus::open, 1, 1},
        {"disabled while dead", dead, {"A"}, false, {}, DeviceStatus::disabled, 0, 1},
        {"close_all while dead", dead, {}, true, {}, DeviceStatus::open, 0, 1},
        {"port re-created",
         [](FakeBackend &fb) { fb.ids["A"] = "2"; },
         {},
         false,
         {"A"},
         DeviceStatus::open,
         1,
         0},
        {"same port", [](FakeBackend &) {}, {}, false, {}, DeviceStatus::open, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = std::make_unique<Rig>();
        Rig &r = *rig;
        r.fb->names = {"A"};
        // Set before the first refresh, so the manager opens the port under id "1" and can notice
        // the change to "2".
        r.fb->ids["A"] = "1";
        r.ports.refresh({});
        // Created after the first opening, so reopened counts later openings only.
        LogCapture logs;
        c.change(*r.fb);
        if (c.close_all)
            r.ports.close_all();
        const auto devices =
            c.close_all ? r.ports.devices(c.disabled) : r.ports.refresh(c.disabled);
        EXPECT_EQ(r.fb->closed, c.closed);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].status, c.status);
        EXPECT_EQ(logs.count("MIDI 機器（A）を開きました"), c.reopened);
        EXPECT_EQ(logs.count("MIDI 機器（A）はサーバーが消えたため閉じずに手放しました"),
                  c.dropped);
        if (c.reopened) {
            // The new port delivers, and stays open at the next refresh.
            r.fb->cc("A", 1, 7, 1);
            EXPECT_EQ(r.events.size(), 1u);
            r.ports.refresh({});
            EXPECT_EQ(logs.count("を開きました"), c.reopened);
        }
        r.fb->dead.clear();
    }
}

// A null back end is allowed: the manager reports itself unavailable, returns empty lists and
// accepts close_all.
TEST(Ports, WithoutABackEnd) {
    auto owned = std::make_unique<Ports>(nullptr);
    Ports &ports = *owned;
    EXPECT_FALSE(ports.available());
    EXPECT_TRUE(ports.refresh({}).empty());
    EXPECT_TRUE(ports.devices({}).empty());
    ports.close_all();
}

TEST(Ports, AFailingSinkDropsOneMessageAndLogsAtMostOncePerTenSeconds) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    r.fb->names = {"A"};
    r.ports.refresh({});
    int calls = 0;
    // Replaces the sink set by Rig. Value 1 fails and value 2 is stored, so the four sends below
    // give four calls and one event.
    r.ports.set_sink([&](const MidiEvent &ev) {
        ++calls;
        if (ev.value == 1)
            throw std::runtime_error("full");
        r.events.push_back(ev);
    });
    LogCapture logs;
    r.fb->cc("A", 1, 1, 1);
    r.fb->cc("A", 1, 1, 2);
    r.fb->cc("A", 1, 1, 1);
    // The third message failed at the same clock time as the first and was not logged. Exactly ten
    // seconds later the limit has run out, so the fourth is, which makes two records.
    r.clock.advance(10.0);
    r.fb->cc("A", 1, 1, 1);
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].value, 2);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "MIDI のコールバックでエラー（このメッセージは捨てます）");
    // Unused message types reach no sink.
    MidiMessage prog;
    prog.type = MessageType::program_change;
    // A program change is dropped before the sink, so calls stays at 4.
    r.fb->deliver("A", prog);
    EXPECT_EQ(calls, 4);
}

TEST(Ports, ANameThatIsNotUtf8IsShownWithReplacementCharacters) {
    auto rig = std::make_unique<Rig>();
    Rig &r = *rig;
    // The byte FF cannot occur in UTF-8. Rows, log lines and events show U+FFFD, the bytes EF BF
    // BD, in its place.
    const std::string raw = "Pad\xFF 20:0";
    r.fb->names = {raw};
    LogCapture logs;
    EXPECT_EQ(r.ports.refresh({}), (std::vector{dev("Pad\xEF\xBF\xBD", "Pad\xEF\xBF\xBD 20:0", true,
                                                    DeviceStatus::open)}));
    // The back end must get the original bytes, both here and at the close below, since the
    // replaced text would not match the port's real name.
    EXPECT_TRUE(r.fb->callbacks.contains(raw));
    EXPECT_EQ(logs.count("MIDI 機器（Pad\xEF\xBF\xBD 20:0）を開きました"), 1u);
    r.fb->cc(raw, 1, 1, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].port, "Pad\xEF\xBF\xBD");
    r.fb->names.clear();
    r.ports.refresh({});
    EXPECT_EQ(r.fb->closed, (std::vector<std::string>{raw}));
}

} // namespace
} // namespace brenvik::midi
