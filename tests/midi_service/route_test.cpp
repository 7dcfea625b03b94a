// Routing of mapped events: FakeBackend -> Ports -> enqueue -> pump on a real engine; OSC
// through enqueue_osc, and once through a real receiver on loopback.
#include "midi_service/app_rig.h"

#include "brenvik/osc/receiver.h"
#include "osc/osc_bytes.h"
#include "support/eventually.h"

#include "support/udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace brenvik::midi {
namespace {

using test::AppRig;
using test::osc_msg;
using Probe = MidiServiceRouteProbe;

// value() throws when validation refuses t, so a mistyped target ends the test at set-up.
Target target(const Json &t) {
    return validate_target(t).value();
}

// Bounds left empty give the target's own range: a slot then runs from 0 to 1, and a CC value of
// 64 becomes 64/127.
Mapping midi_map(EventKind kind, int number, const Json &t, std::optional<double> lo = {},
                 std::optional<double> hi = {}, Mode mode = Mode::toggle, bool invert = false) {
    Mapping m;
    m.port = "Pad";
    m.kind = kind;
    m.channel = 1;
    // A pitch bend belongs to a channel and has no controller number, so whatever the caller
    // passed becomes 0.
    m.number = kind == EventKind::pitchbend ? 0 : number;
    m.target = target(t);
    m.min = lo;
    m.max = hi;
    m.mode = mode;
    m.invert = invert;
    return m;
}

Mapping osc_map(const std::string &address, const Json &t, Mode mode = Mode::toggle,
                std::optional<double> lo = {}, std::optional<double> hi = {}) {
    Mapping m;
    // Takes messages from whichever sender; channel and number keep their defaults, as OSC is
    // matched by address.
    m.port = "*";
    m.kind = EventKind::osc;
    m.target = target(t);
    m.mode = mode;
    m.min = lo;
    m.max = hi;
    m.address = address;
    return m;
}

const Json GAIN1 = {{"type", "group_gain"}, {"group", 1}};
const Json BAND1 = {{"type", "group_band"}, {"group", 1}};
const Json SLOT1 = {{"type", "slot"}, {"n", 1}};

struct Route {
    std::unique_ptr<AppRig> rig;
    explicit Route(Settings s = test::app_settings()) : rig(std::make_unique<AppRig>(s)) {
        // The port is listed before load(), since none of the helpers below asks for a device
        // refresh.
        rig->fb->names = {"Pad"};
        rig->service->load();
    }
    MidiService &s() { return *rig->service; }
    FakeBackend &fb() { return *rig->fb; }
    Engine &engine() { return *rig->engine; }
    std::shared_ptr<Mapping> add(Mapping m) { return Probe::add(s(), std::move(m)); }
    Json last() { return Probe::last(s()).value_or(Json()); }
    // One batch of whatever the ports and enqueue_osc queued; the shown event afterwards.
    Json pump() {
        // Runs in the test's own thread, so results can be read right after. When the batch
        // recorded nothing, last() is still the older event, and several tests rely on that.
        s().pump();
        return last();
    }
    Json osc(const std::string &address, const Json &arg = nullptr) {
        s().enqueue_osc(osc_msg(address, arg));
        return pump();
    }
    double gain(int g) {
        // NaN stands for no override; it equals nothing, not even itself, so a comparison with a
        // missing gain fails.
        return engine().midi_state()["overrides"].value("group_gain:" + std::to_string(g),
                                                        Json(std::nan("")));
    }
    double slot(int n) { return engine().midi_state()["slots"][n - 1].get<double>(); }
    std::string band(int g) { return engine().effective_choice("group_band:" + std::to_string(g)); }
};

Json entries(std::initializer_list<std::pair<const char *, Json>> list) {
    // A JSON array compares in order, so an expected list also checks the order of recording.
    Json out = Json::array();
    for (const auto &[k, v] : list)
        out.push_back(Json{{"key", k}, {"value", v}});
    return out;
}

TEST(MidiServiceRoute, FaderBurstsBecomeOneUpdatePerTargetInFirstSeenOrder) {
    Route r;
    // With bounds -127 and 0 one step of the controller is exactly 1, so value v gives v - 127,
    // and the last value 117 ends at -10.
    r.add(midi_map(EventKind::cc, 7, GAIN1, -127.0, 0.0));
    for (const int v : {10, 20, 30, 40, 117})
        r.fb().cc("Pad", 1, 7, v);
    const Json last = r.pump();
    EXPECT_EQ(last["value"], 117);
    EXPECT_EQ(last["targets"], entries({{"group_gain:1", -10.0}}));
    EXPECT_EQ(r.gain(1), -10.0);
    EXPECT_EQ(Probe::hot(r.s()).size(), 1u);

    // A (the low bar end), B (the high end), A: A first with its last value, then B, which the
    // engine then keeps 1.0 above A. B before A would have pushed A down to -15 instead.
    Route o;
    o.add(midi_map(EventKind::cc, 1, {{"type", "bars"}, {"key", "lufs_lo"}}, -127.0, 0.0));
    o.add(midi_map(EventKind::cc, 2, {{"type", "bars"}, {"key", "lufs_hi"}}, -127.0, 0.0));
    // The values mean -100 for A, -14 for B, then -10 for A. One update per target leaves A at -10
    // and B asking for -14, which the engine lifts to -9.
    o.fb().cc("Pad", 1, 1, 27);
    o.fb().cc("Pad", 1, 2, 113);
    o.fb().cc("Pad", 1, 1, 117);
    o.pump();
    const Json ov = o.engine().midi_state()["overrides"];
    EXPECT_EQ(ov["bars:lufs_lo"], -10.0);
    EXPECT_EQ(ov["bars:lufs_hi"], -9.0);
}

TEST(MidiServiceRoute, NotesDriveNumbersWhileTheySound) {
    Route r;
    r.add(midi_map(EventKind::note, 60, GAIN1, -60.0, 0.0));
    r.fb().note_on("Pad", 1, 60, 100);
    const Json on = r.pump();
    // Velocity 100 on the range -60 to 0 is -60 + 60 * 100 / 127 = -12.7559.
    EXPECT_EQ(r.gain(1), -12.755905511811022);
    EXPECT_EQ(on["targets"], entries({{"group_gain:1", -12.755905511811022}}));
    r.fb().note_off("Pad", 1, 60);
    // The release changes neither the gain nor the shown event; the value does not fall back to
    // -60.
    EXPECT_EQ(r.pump(), on);
    EXPECT_EQ(r.gain(1), -12.755905511811022);
}

TEST(MidiServiceRoute, SlotsSwitchOnNotesAndBareMessagesAndFollowFaders) {
    struct Case {
        const char *what;
        Mode mode;
        std::optional<double> lo, hi;
        bool invert;
        std::vector<double> after_each; // slot 1 after press, release, press, release
    };
    // Inverting swaps the ends, so the first press gives 0.2 and the next 0.8. The momentary
    // bounds -1 and 3 lie outside a slot's range and end up as 0 and 1.
    const std::vector<Case> cases{
        {"toggle", Mode::toggle, {}, {}, false, {1.0, 1.0, 0.0, 0.0}},
        {"toggle inverted 0.2..0.8", Mode::toggle, 0.2, 0.8, true, {0.2, 0.2, 0.8, 0.8}},
        {"momentary -1..3", Mode::momentary, -1.0, 3.0, false, {1.0, 0.0, 1.0, 0.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each case, as the toggle state would otherwise carry over.
        Route r;
        r.add(midi_map(EventKind::note, 36, SLOT1, c.lo, c.hi, c.mode, c.invert));
        for (std::size_t i = 0; i < c.after_each.size(); ++i) {
            if (i % 2 == 0)
                r.fb().note_on("Pad", 1, 36, 100);
            else
                r.fb().note_off("Pad", 1, 36);
            const Json last = r.pump();
            EXPECT_EQ(r.slot(1), c.after_each[i]) << i;
            // A toggle's release records nothing: the press stays the shown event.
            if (c.mode == Mode::toggle && i % 2 == 1)
                EXPECT_EQ(last["value"], 100);
            else
                EXPECT_EQ(last["targets"], entries({{"slot:1", c.after_each[i]}}));
        }
    }
    // A CC on a toggle slot follows the fader; the toggle state is not used.
    Route f;
    f.add(midi_map(EventKind::cc, 1, SLOT1, {}, {}, Mode::toggle));
    // As a press on a toggle 64 would give 1.0; here it gives 64/127.
    f.fb().cc("Pad", 1, 1, 64);
    f.pump();
    EXPECT_EQ(f.slot(1), 64.0 / 127.0);
    f.fb().cc("Pad", 1, 1, 127);
    f.pump();
    EXPECT_EQ(f.slot(1), 1.0);

    // Bare OSC messages: a toggle flips on each, a momentary slot switches on each time.
    Route b;
    b.add(osc_map("/t", SLOT1, Mode::toggle));
    b.add(osc_map("/m", {{"type", "slot"}, {"n", 2}}, Mode::momentary));
    for (const double want : {1.0, 0.0, 1.0}) {
        b.osc("/t");
        EXPECT_EQ(b.slot(1), want);
    }
    for (int i = 0; i < 2; ++i) {
        // A bare message has no release, so the slot is set back by hand; otherwise the second
        // round would pass without the message doing anything.
        b.engine().set_midi_slot(2, 0.0);
        b.osc("/m");
        EXPECT_EQ(b.slot(2), 1.0);
    }
}

TEST(MidiServiceRoute, UnusableOscArgumentsAreRefused) {
    Route r;
    const auto slot = r.add(osc_map("/s", SLOT1));
    const auto step = r.add(osc_map("/b", BAND1, Mode::step));
    // Gives both mappings a state that a refused value must leave alone: the slot at 0.5, and a
    // press at 0.7 that moved the band from full to low.
    r.osc("/s", 0.5);
    r.osc("/b", 0.7);
    ASSERT_EQ(r.band(1), "low");
    Json last = r.osc("/s", std::nan(""));
    EXPECT_EQ(last["reason"], "bad_args");
    EXPECT_EQ(last["targets"], entries({{"slot:1", nullptr}}));
    EXPECT_EQ(last["osc_value"], nullptr);
    EXPECT_EQ(r.slot(1), 0.5);
    r.osc("/b", INFINITY);
    // Infinity is not stored as the previous value, so the next edge is still judged from 0.7.
    EXPECT_EQ(Probe::prev(r.s(), step.get()), 0.7);
    EXPECT_EQ(r.band(1), "low");

    struct Case {
        const char *address;
        Json target;
        Json arg;
    };
    // A text is taken where it names an option exactly: "6" does so for bpm_bpb but "6.0" does
    // not, and "MID" is not "mid".
    const std::vector<Case> cases{
        {"/g", GAIN1, "loud"},                                  // a text to a number
        {"/g", GAIN1, nullptr},                                 // no argument to a number
        {"/c", {{"type", "control"}, {"action", "stop"}}, "x"}, // a text to a press
        {"/a", {{"type", "bpm_auto"}}, "true"},                 // switches have no text form
        {"/a", {{"type", "auto_start"}}, "1"},
        {"/band", BAND1, "MID"}, // names compare exactly
        {"/bpb", {{"type", "bpm_bpb"}}, "6.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg.dump());
        Route x;
        x.add(osc_map(c.address, c.target, Mode::select));
        const Json shown = x.osc(c.address, c.arg);
        EXPECT_EQ(shown["reason"], "bad_args");
        EXPECT_EQ(shown["applied"], false);
        // A gain would land in the overrides and the beats per bar in the bpm settings, so both
        // places are checked.
        EXPECT_TRUE(x.engine().midi_state()["overrides"].empty());
        EXPECT_EQ(x.engine().settings().bpm, Settings::defaults().bpm);
    }
}

TEST(MidiServiceRoute, OscTextsNameOptions) {
    Route r;
    r.add(osc_map("/band", BAND1, Mode::step));
    r.add(osc_map("/bpb", {{"type", "bpm_bpb"}}, Mode::select));
    // The text picks the option directly even in step mode; a step from full would have led to
    // low.
    Json last = r.osc("/band", "mid");
    EXPECT_EQ(last["targets"], entries({{"group_band:1", "mid"}}));
    EXPECT_EQ(r.band(1), "mid");
    EXPECT_TRUE(r.rig->hot("group_band:1"));
    // The same text later: recorded again, nothing changed, not touched again.
    const double touched = Probe::hot(r.s())["group_band:1"];
    // The clock has to move, or a second touch would carry the same time and go unnoticed.
    r.rig->clock.advance(0.5);
    last = r.osc("/band", "mid");
    EXPECT_EQ(last["targets"], entries({{"group_band:1", "mid"}}));
    EXPECT_EQ(Probe::hot(r.s())["group_band:1"], touched);

    // The text becomes the number 6 in the record and in the settings, and the change is marked
    // for the delayed save.
    last = r.osc("/bpb", "6");
    EXPECT_EQ(last["targets"], entries({{"bpm_bpb", 6}}));
    EXPECT_EQ(r.engine().settings().bpm.beats_per_bar, 6);
    EXPECT_TRUE(Probe::bpm_dirty(r.s()));
}

TEST(MidiServiceRoute, SelectAndStepCycles) {
    for (const bool invert : {false, true}) {
        SCOPED_TRACE(invert);
        Route r;
        r.add(midi_map(EventKind::cc, 5, BAND1, {}, {}, Mode::select, invert));
        // Four options share 0 to 127 in bins of 32, so v / 32 is the index, and both edges of
        // each bin are tried. Inverted, 31 gives index 3 - 0 = 3, which is high instead of full.
        const std::vector<std::pair<int, std::string>> bins{{0, "full"},  {31, "full"}, {32, "low"},
                                                            {63, "low"},  {64, "mid"},  {95, "mid"},
                                                            {96, "high"}, {127, "high"}};
        for (const auto &[v, want] : bins) {
            r.fb().cc("Pad", 1, 5, v);
            r.pump();
            const std::string expected = invert ? std::string(BAND_CHOICES[3 - (v / 32)]) : want;
            EXPECT_EQ(r.band(1), expected) << v;
        }
    }
    Route s;
    const auto step = s.add(midi_map(EventKind::cc, 6, BAND1, {}, {}, Mode::step));
    // A step needs a rise across 64: 63 is below, 64 steps, 100 is still above, 20 arms it again,
    // 90 steps.
    const std::vector<std::pair<int, std::string>> moves{
        {63, "full"}, {64, "low"}, {100, "low"}, {20, "low"}, {90, "mid"}};
    for (const auto &[v, want] : moves) {
        s.fb().cc("Pad", 1, 6, v);
        s.pump();
        EXPECT_EQ(s.band(1), want) << v;
        EXPECT_EQ(Probe::prev(s.s(), step.get()), v);
    }
}

TEST(MidiServiceRoute, BlockedTargetsAreRecordedWithTheirReason) {
    Route r;
    r.add(midi_map(EventKind::cc, 1, {{"type", "test"}, {"key", "freq_hz"}}, 20.0, 20000.0));
    r.engine().set_choice("test:kind", "pink");
    r.fb().cc("Pad", 1, 1, 10);
    r.fb().cc("Pad", 1, 1, 90);
    const Json last = r.pump();
    EXPECT_EQ(last["value"], 90);
    EXPECT_EQ(last["reason"], "kind_mismatch");
    // The two events give one entry, with null in place of a value because nothing was applied.
    EXPECT_EQ(last["targets"], entries({{"test:freq_hz", nullptr}}));
    EXPECT_FALSE(r.engine().midi_state()["overrides"].contains("test:freq_hz"));

    // A press edge on an unused group waits for a fall below the threshold once it is in use.
    Route c;
    const auto cal = c.add(midi_map(EventKind::cc, 2, {{"type", "calibrate"}, {"group", 3}}));
    // Starts below the threshold, so that 100 is a press edge. The refusal uses that edge up: 100
    // is kept as the previous value, so the 120 sent later is no edge even though the group is
    // then in use.
    c.fb().cc("Pad", 1, 2, 0);
    c.pump();
    c.fb().cc("Pad", 1, 2, 100);
    EXPECT_EQ(c.pump()["reason"], "group_unused");
    EXPECT_EQ(Probe::prev(c.s(), cal.get()), 100);
    Settings three = c.engine().settings();
    three.input.group_count = 3;
    c.engine().apply_settings(three);
    const Json before = c.last();
    c.fb().cc("Pad", 1, 2, 120);
    c.fb().cc("Pad", 1, 2, 30);
    EXPECT_EQ(c.pump(), before); // no edge, then a release: nothing acts
    // From 30 to 64 is an edge, as 64 itself counts as pressed.
    c.fb().cc("Pad", 1, 2, 64);
    const Json pressed = c.pump();
    EXPECT_EQ(pressed["value"], 64);
    EXPECT_EQ(pressed["reason"], "silent"); // calibration attempted: no signal here
}

TEST(MidiServiceRoute, OneControlDrivesAStepAtOnceAndAGainAfterTheBatch) {
    Route r;
    r.add(midi_map(EventKind::cc, 9, {{"type", "bpm_bpb"}}, {}, {}, Mode::step));
    r.add(midi_map(EventKind::cc, 9, GAIN1, -20.0, 20.0));
    // The step sees the rise from 60 to 70 across 64, while the gain takes the last value: -20 +
    // 40 * 70 / 127 = 2.047.
    r.fb().cc("Pad", 1, 9, 60);
    r.fb().cc("Pad", 1, 9, 70);
    const Json last = r.pump();
    EXPECT_EQ(last["value"], 70);
    // In recording order: the step during routing, the gain after the batch.
    EXPECT_EQ(last["targets"], entries({{"bpm_bpb", 6}, {"group_gain:1", r.gain(1)}}));
    EXPECT_NEAR(r.gain(1), 2.047, 0.001);
    EXPECT_EQ(r.engine().settings().bpm.beats_per_bar, 6);
}

using test::Sender;

TEST(MidiServiceRoute, RealDatagramsReachOscMappingsAndTheirSourceFilter) {
    Route r;
    Mapping m = osc_map("/fader", SLOT1);
    // The input range 0 to 10 maps onto the slot's 0 to 1, so the 5.0 sent below becomes 0.5.
    m.in_min = 0.0;
    m.in_max = 10.0;
    r.add(m);
    // Port 0 lets the system choose a free one, which bound_port() reports. The handler just
    // queues the event, so the engine changes when the test pumps. Declared after r, the receiver
    // is destroyed before the service it feeds.
    osc::Receiver receiver(
        "127.0.0.1", 0, {}, [&](const MidiEvent &ev) { r.s().enqueue_osc(ev); },
        r.rig->clock.clock());
    receiver.start();
    ASSERT_EQ(receiver.status(), "listening");
    namespace b = test::oscb;
    const std::string fader = b::msg("/fader", ",f", b::f32(5.0f));
    Sender("127.0.0.1").send(receiver.bound_port(), fader);
    // A datagram arrives at no fixed moment, so each try pumps and looks again.
    ASSERT_TRUE(test::eventually([&] {
        r.pump();
        return r.slot(1) == 0.5;
    }));
    EXPECT_EQ(r.last()["source"], "127.0.0.1");

    r.s().update_mapping(0, {{"source", "127.0.0.1"}});
    // Back to 0, so that a message let through the filter would show as 0.5.
    r.engine().set_midi_slot(1, 0.0);
    Sender("127.0.0.2").send(receiver.bound_port(), fader);
    // A refused message changes no slot to wait for; the source of the shown event tells that it
    // has been handled.
    ASSERT_TRUE(test::eventually([&] {
        r.pump();
        return r.last()["source"] == "127.0.0.2";
    }));
    EXPECT_EQ(r.last()["reason"], "unmapped");
    EXPECT_EQ(r.slot(1), 0.0);
    receiver.stop();
}

} // namespace
} // namespace brenvik::midi
