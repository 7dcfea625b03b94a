// Events from decoded messages, port names, mapping matching and stored-row reading.
#include "brenvik/midi/mapping.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

// Checks the steps between a decoded MIDI message and a stored mapping. event_from_message turns a
// message into an event, normalize_port_name trims a port name by the rules of a platform, and
// Mapping::matches decides whether an event belongs to a mapping. mapping_from_dict reads a stored
// row, refusing some bad members and replacing others with defaults, and to_dict writes a mapping
// back out. Most tests are tables whose helpers start from one valid mapping or row and change
// what the case is about.
MidiMessage msg(MessageType type, int channel = 0) {
    MidiMessage m;
    m.type = type;
    m.channel = channel;
    return m;
}

// Message channels run from 0 and event channels from 1, so 0 becomes 1 and 15 becomes 16; clock,
// start, stop and continue get channel 0 because they belong to none. Types without an event give
// nullopt, not an empty event.
TEST(EventFromMessage, EveryTypeWord) {
    struct Case {
        MidiMessage msg;
        std::optional<MidiEvent> want;
    };
    auto cc = msg(MessageType::control_change, 0);
    cc.control = 7;
    cc.value = 100;
    auto cc15 = msg(MessageType::control_change, 15);
    cc15.control = 1;
    cc15.value = 2;
    auto on = msg(MessageType::note_on, 2);
    on.note = 60;
    on.velocity = 90;
    auto on0 = on;
    on0.velocity = 0;
    // The release velocity of 64 must not survive: a note_off becomes a note event with value 0,
    // the same as a note_on with velocity 0, so a release looks alike in both forms.
    auto off = msg(MessageType::note_off, 2);
    off.note = 60;
    off.velocity = 64;
    // Pitch is moved from its signed range to one that starts at 0 by adding 8192: -8192 gives 0,
    // 0 gives 8192 and 8191 gives 16383.
    auto pw = [](int pitch) {
        auto m = msg(MessageType::pitchwheel, 3);
        m.pitch = pitch;
        return m;
    };
    auto prog = msg(MessageType::program_change, 1);
    prog.value = 5;
    const std::vector<Case> cases{
        {cc, MidiEvent{EventKind::cc, 1, 7, 100, "P", 2.5}},
        {cc15, MidiEvent{EventKind::cc, 16, 1, 2, "P", 2.5}},
        {on, MidiEvent{EventKind::note, 3, 60, 90, "P", 2.5}},
        {on0, MidiEvent{EventKind::note, 3, 60, 0, "P", 2.5}},
        {off, MidiEvent{EventKind::note, 3, 60, 0, "P", 2.5}},
        {pw(-8192), MidiEvent{EventKind::pitchbend, 4, 0, 0, "P", 2.5}},
        {pw(0), MidiEvent{EventKind::pitchbend, 4, 0, 8192, "P", 2.5}},
        {pw(8191), MidiEvent{EventKind::pitchbend, 4, 0, 16383, "P", 2.5}},
        {msg(MessageType::clock), MidiEvent{EventKind::clock, 0, 0, 0, "P", 2.5}},
        {msg(MessageType::start), MidiEvent{EventKind::start, 0, 0, 0, "P", 2.5}},
        {msg(MessageType::stop), MidiEvent{EventKind::stop, 0, 0, 0, "P", 2.5}},
        {msg(MessageType::continue_), MidiEvent{EventKind::continue_, 0, 0, 0, "P", 2.5}},
        {prog, std::nullopt},
        {msg(MessageType::aftertouch), std::nullopt},
        {msg(MessageType::polytouch), std::nullopt},
        {msg(MessageType::sysex), std::nullopt},
        {msg(MessageType::songpos), std::nullopt},
        {msg(MessageType::active_sensing), std::nullopt},
        {msg(MessageType::reset), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(message_type_name(c.msg.type)) + " ch " +
                     std::to_string(c.msg.channel) + " pitch " + std::to_string(c.msg.pitch));
        EXPECT_EQ(event_from_message(c.msg, "P", 2.5), c.want);
    }
}

// On linux the ending is cut when it is a space, digits, a colon and digits: " 20:0" goes, but
// "Pad 20:" lacks the second number and "Pad:20:0" lacks the space, so both stay. Without the cut,
// one device would change its name whenever its client number does, as with 20:0 and 24:0.
TEST(NormalizePortName, LinuxStripsTheAlsaClientPortOnly) {
    struct Case {
        std::string name, platform, want;
    };
    // On win32 one trailing number goes, not a run of them: "Pad 2 3" becomes "Pad 2". The Unicode
    // rows put an ideographic or no-break space before Arabic-Indic or fullwidth digits, so a
    // check for ASCII spaces and digits would fail them. A name that is nothing but the index
    // becomes empty.
    const std::vector<Case> cases{
        {"Pad:Pad MIDI 1 20:0", "linux", "Pad:Pad MIDI 1"},
        {"Pad:Pad MIDI 1 24:0", "linux", "Pad:Pad MIDI 1"},
        {"Midi Through:Midi Through Port-0 14:0", "linux", "Midi Through:Midi Through Port-0"},
        {"a2j:Pad [20] (capture): Pad MIDI 1", "linux", "a2j:Pad [20] (capture): Pad MIDI 1"},
        {"RtMidi Output Client:pad", "linux", "RtMidi Output Client:pad"},
        {"Pad 1", "linux", "Pad 1"},
        {"Pad 20:", "linux", "Pad 20:"},
        {"Pad:20:0", "linux", "Pad:20:0"},
        {"Pad", "linux", "Pad"},
        // JACK's names stay whole: clients "Pad 2" and "Pad 3" with a port "1" are two devices.
        {"Pad 2:1", "jack", "Pad 2:1"},
        {"Pad 3:1", "jack", "Pad 3:1"},
        {"Pad:Pad MIDI 1 20:0", "jack", "Pad:Pad MIDI 1 20:0"},
        // Windows: one trailing index after white space, in the Unicode sense.
        {"Pad 1", "win32", "Pad"},
        {"Pad\t123", "win32", "Pad"},
        {"Pad 2 3", "win32", "Pad 2"},
        {"Pad2", "win32", "Pad2"},
        {"Pad", "win32", "Pad"},
        {" 12", "win32", ""},
        {"Pad\u3000\u0663", "win32", "Pad"},
        {"Pad\u00a0\uff11\uff12", "win32", "Pad"},
        {"Pad 20:0", "win32", "Pad 20:0"},
        {"Pad 1", "darwin", "Pad 1"},
        {"Pad 20:0", "darwin", "Pad 20:0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.platform + " '" + c.name + "'");
        EXPECT_EQ(normalize_port_name(c.name, c.platform), c.want);
    }
    // Without a platform argument the result has to be that of linux; the jack, win32 and darwin
    // rules would leave this name whole.
    EXPECT_EQ(normalize_port_name("Pad:Pad MIDI 1 20:0"), "Pad:Pad MIDI 1");
}

Target gain(int g) {
    Target t;
    t.type = TargetType::group_gain;
    t.group = g;
    return t;
}

Mapping midi_map(std::string port, EventKind kind, int channel, int number) {
    Mapping m;
    m.port = std::move(port);
    m.kind = kind;
    m.channel = channel;
    m.number = number;
    m.target = gain(1);
    return m;
}

// Channel and number keep their defaults, as an OSC control is told apart by sender and address.
Mapping osc_map(std::string port, std::string address) {
    Mapping m;
    m.port = std::move(port);
    m.kind = EventKind::osc;
    m.address = std::move(address);
    m.target = gain(1);
    return m;
}

// For OSC the port holds the sender and address holds the message path, which is assigned
// separately because the braces stop at the sixth member.
MidiEvent osc_ev(std::string port, std::string address) {
    MidiEvent e{EventKind::osc, 0, 0, 0, std::move(port), 0.0};
    e.address = std::move(address);
    return e;
}

// The wildcard counts on the mapping's side only: a mapping for "*" takes a cc from "X", while an
// event whose port is "*" does not match a mapping for "X". Pitch bend leaves the number out of
// the comparison, so a mapping with number 0 matches an event with number 9, but the device still
// counts.
TEST(Mapping, MatchesPerKindWithAndWithoutWildcard) {
    struct Case {
        const char *what;
        Mapping m;
        MidiEvent ev;
        bool want;
    };
    const std::vector<Case> cases{
        {"osc any sender", osc_map("*", "/a"), osc_ev("10.0.0.1", "/a"), true},
        {"osc one sender", osc_map("10.0.0.1", "/a"), osc_ev("10.0.0.1", "/a"), true},
        {"osc other sender", osc_map("10.0.0.1", "/a"), osc_ev("10.0.0.2", "/a"), false},
        {"osc other address", osc_map("*", "/a"), osc_ev("10.0.0.1", "/b"), false},
        {"osc case", osc_map("*", "/a"), osc_ev("10.0.0.1", "/A"), false},
        {"cc any device",
         midi_map("*", EventKind::cc, 1, 7),
         {EventKind::cc, 1, 7, 5, "X", 0},
         true},
        {"cc its device",
         midi_map("X", EventKind::cc, 1, 7),
         {EventKind::cc, 1, 7, 5, "X", 0},
         true},
        {"cc other device",
         midi_map("X", EventKind::cc, 1, 7),
         {EventKind::cc, 1, 7, 5, "Y", 0},
         false},
        {"cc other number",
         midi_map("*", EventKind::cc, 1, 7),
         {EventKind::cc, 1, 8, 5, "X", 0},
         false},
        {"cc other channel",
         midi_map("*", EventKind::cc, 1, 7),
         {EventKind::cc, 2, 7, 5, "X", 0},
         false},
        {"note other channel",
         midi_map("X", EventKind::note, 1, 60),
         {EventKind::note, 2, 60, 5, "X", 0},
         false},
        {"note same",
         midi_map("X", EventKind::note, 1, 60),
         {EventKind::note, 1, 60, 0, "X", 0},
         true},
        {"pitchbend any number",
         midi_map("X", EventKind::pitchbend, 3, 0),
         {EventKind::pitchbend, 3, 9, 8192, "X", 0},
         true},
        {"pitchbend other device",
         midi_map("X", EventKind::pitchbend, 3, 0),
         {EventKind::pitchbend, 3, 0, 8192, "Y", 0},
         false},
        {"kind differs",
         midi_map("*", EventKind::cc, 1, 7),
         {EventKind::note, 1, 7, 5, "X", 0},
         false},
        {"event wildcard is text",
         midi_map("X", EventKind::cc, 1, 7),
         {EventKind::cc, 1, 7, 5, "*", 0},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.m.matches(c.ev), c.want);
    }
}

// Two mappings are the same control when they name the same source as written, whatever their
// targets. This is stricter than matches: "*" and "X" can both take one cc event, yet they are
// different controls here.
TEST(Mapping, SameControl) {
    struct Case {
        const char *what;
        Mapping a, b;
        bool want;
    };
    // Number 5 against number 0 on one channel still has to count as the same control, because the
    // number means nothing for pitch bend.
    auto pb5 = midi_map("X", EventKind::pitchbend, 3, 5);
    auto target2 = midi_map("X", EventKind::cc, 1, 7);
    target2.target = gain(2);
    const std::vector<Case> cases{
        {"osc wildcard vs sender", osc_map("*", "/a"), osc_map("10.0.0.1", "/a"), false},
        {"osc same", osc_map("*", "/a"), osc_map("*", "/a"), true},
        {"osc other address", osc_map("*", "/a"), osc_map("*", "/b"), false},
        {"pitchbend any number", midi_map("X", EventKind::pitchbend, 3, 0), pb5, true},
        {"pitchbend other channel", midi_map("X", EventKind::pitchbend, 3, 0),
         midi_map("X", EventKind::pitchbend, 4, 0), false},
        {"cc same, target ignored", midi_map("X", EventKind::cc, 1, 7), target2, true},
        {"cc wildcard is text", midi_map("*", EventKind::cc, 1, 7),
         midi_map("X", EventKind::cc, 1, 7), false},
        {"cc other number", midi_map("X", EventKind::cc, 1, 7), midi_map("X", EventKind::cc, 1, 8),
         false},
        {"kind differs", midi_map("X", EventKind::cc, 1, 7), midi_map("X", EventKind::note, 1, 7),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.same_control(c.b), c.want);
    }
}

TEST(Mapping, ModesForAndDefaultMode) {
    Target slot;
    slot.type = TargetType::slot;
    slot.n = 1;
    Target band;
    band.type = TargetType::group_band;
    band.group = 1;
    Target preset;
    preset.type = TargetType::preset;
    preset.name = "A";
    // begin and end come from two separate calls, so modes_for has to hand out views of storage
    // that stays put; a container built anew for each call would give iterators that do not belong
    // together.
    EXPECT_EQ(std::vector<Mode>(modes_for(slot).begin(), modes_for(slot).end()),
              (std::vector<Mode>{Mode::toggle, Mode::momentary}));
    EXPECT_EQ(std::vector<Mode>(modes_for(band).begin(), modes_for(band).end()),
              (std::vector<Mode>{Mode::step, Mode::select}));
    EXPECT_TRUE(modes_for(gain(1)).empty());
    EXPECT_TRUE(modes_for(preset).empty());
    // The event kind changes the default for a cycle target: pitch bend selects, while cc and a
    // call without a kind step. A slot stays on toggle even for pitch bend.
    EXPECT_EQ(default_mode(band, EventKind::pitchbend), Mode::select);
    EXPECT_EQ(default_mode(band, EventKind::cc), Mode::step);
    EXPECT_EQ(default_mode(band), Mode::step);
    EXPECT_EQ(default_mode(slot, EventKind::pitchbend), Mode::toggle);
    // A preset has no modes to choose from, yet default_mode still returns toggle, so its result
    // does not prove that the target has modes.
    EXPECT_EQ(default_mode(preset), Mode::toggle);
}

// Starts from a valid cc row and lays the overrides on top, member by member. A null override
// stays in the row as null; to leave a member out, pass the marker string tested for below, which
// erases the key. The two are different cases: a null invert is refused, while a missing one reads
// as false.
Json row(Json overrides) {
    Json r = Json::parse(R"({"port": "X", "kind": "cc", "channel": 1, "number": 7,
        "target": {"type": "group_gain", "group": 1}})");
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it.value().is_string() && it.value().get<std::string>() == "<del>")
            r.erase(it.key());
        else
            r[it.key()] = it.value();
    }
    return r;
}

// A refused row gives an empty result, not a repaired mapping. JSON types are held strictly: true
// is not 1, 1.0 is not a channel, and the text "1" is not a number. The number is checked even for
// pitch bend, which does not use it: 128 is refused, although 5 would be read as 0.
TEST(MappingFromDict, RefusedRows) {
    const Json osc = Json::parse(R"({"kind": "osc", "address": "/a", "port": "*"})");
    // A mode is judged together with the target: step is a real mode, but a slot takes toggle or
    // momentary, and toggle does not fit bpm_auto.
    const std::vector<std::pair<const char *, Json>> cases{
        {"not an object", Json::array()},
        {"empty port", row({{"port", ""}})},
        {"port not text", row({{"port", 3}})},
        {"missing port", row({{"port", "<del>"}})},
        {"kind outside", row({{"kind", "clock"}})},
        {"kind not text", row({{"kind", 1}})},
        {"osc without slash", row(Json::parse(R"({"kind": "osc", "address": "a"})"))},
        {"osc address missing", row(Json::parse(R"({"kind": "osc"})"))},
        {"osc address not text", row(Json::parse(R"({"kind": "osc", "address": 3})"))},
        {"channel true", row({{"channel", true}})},
        {"channel 1.0", row({{"channel", 1.0}})},
        {"channel 0", row({{"channel", 0}})},
        {"channel 17", row({{"channel", 17}})},
        {"channel missing", row({{"channel", "<del>"}})},
        {"number 128", row({{"number", 128}})},
        {"number -1", row({{"number", -1}})},
        {"number false", row({{"number", false}})},
        {"pitchbend number 128", row({{"kind", "pitchbend"}, {"number", 128}})},
        {"bad target", row({{"target", Json::parse(R"({"type": "nope"})")}})},
        {"target missing", row({{"target", "<del>"}})},
        {"min text", row({{"min", "1"}})},
        {"min true", row({{"min", true}})},
        {"max object", row({{"max", Json::object()}})},
        {"invert null", row({{"invert", nullptr}})},
        {"invert 1", row({{"invert", 1}})},
        {"mode outside", row({{"mode", "hold"}})},
        {"mode not text", row({{"mode", 2}})},
        {"step on slot",
         row({{"mode", "step"}, {"target", Json::parse(R"({"type": "slot", "n": 1})")}})},
        {"toggle on cycle",
         row({{"mode", "toggle"}, {"target", Json::parse(R"({"type": "bpm_auto"})")}})},
    };
    for (const auto &[what, r] : cases) {
        SCOPED_TRACE(std::string(what) + ": " + r.dump());
        EXPECT_FALSE(mapping_from_dict(r));
    }
    // The counterpart to the OSC refusals: with a leading slash such a row is read, so those cases
    // fail because of their address.
    EXPECT_TRUE(mapping_from_dict(row(osc)));
}

// These rows are odd but still read. The expected mapping is the base with the named fields
// changed, and mappings are compared as a whole, so a side effect on another field can show up
// too.
TEST(MappingFromDict, Fallbacks) {
    const Json band = Json::parse(R"({"type": "group_band", "group": 2})");
    const Json freq = Json::parse(R"({"type": "test", "key": "freq_hz"})");
    struct Case {
        const char *what;
        Json row;
        Mapping want;
    };
    Mapping base = midi_map("X", EventKind::cc, 1, 7);
    // Works on a copy of base, so an edit for one case does not reach the next.
    auto with = [&](auto f) {
        Mapping m = base;
        f(m);
        return m;
    };
    // The result is dereferenced unchecked, so both targets above must be ones that
    // validate_target accepts.
    Target band_t = *validate_target(band);
    Target freq_t = *validate_target(freq);
    const std::vector<Case> cases{
        {"defaults", row({}), base},
        {"min null", row({{"min", nullptr}, {"max", 3}}), with([](Mapping &m) { m.max = 3.0; })},
        {"invert true", row({{"invert", true}}), with([](Mapping &m) { m.invert = true; })},
        {"cycle without mode", row({{"target", band}}), with([&](Mapping &m) {
             m.target = band_t;
             // No mode in the row means the default for this target and kind, which is step for a
             // cc and select for the pitch bend case below.
             m.mode = Mode::step;
         })},
        {"pitchbend cycle without mode", row({{"kind", "pitchbend"}, {"target", band}}),
         with([&](Mapping &m) {
             m.kind = EventKind::pitchbend;
             // The row's number 7 is dropped to 0; otherwise two rows for the same wheel could
             // differ in a field that matching ignores.
             m.number = 0;
             m.target = band_t;
             m.mode = Mode::select;
         })},
        {"pitchbend step becomes select",
         row({{"kind", "pitchbend"}, {"target", band}, {"mode", "step"}}), with([&](Mapping &m) {
             m.kind = EventKind::pitchbend;
             m.number = 0;
             m.target = band_t;
             // An explicit step is replaced by select under pitch bend, whereas step on a slot
             // refuses the row.
             m.mode = Mode::select;
         })},
        {"pitchbend number 5", row({{"kind", "pitchbend"}, {"number", 5}}), with([](Mapping &m) {
             m.kind = EventKind::pitchbend;
             m.number = 0;
         })},
        {"momentary on number", row({{"mode", "momentary"}}),
         with([](Mapping &m) { m.mode = Mode::momentary; })},
        {"log bounds 0..5000", row({{"target", freq}, {"min", 0}, {"max", 5000}}),
         with([&](Mapping &m) {
             m.target = freq_t;
             // A logarithmic scale cannot start at 0, so the pair is replaced as a whole: the
             // given 5000 is lost too, and the range becomes 20 to 20000.
             m.min = 20.0;
             m.max = 20000.0;
         })},
        {"log bounds absent..5000", row({{"target", freq}, {"max", 5000}}), with([&](Mapping &m) {
             m.target = freq_t;
             // One bound alone is not enough on this scale; the missing minimum brings in both
             // defaults.
             m.min = 20.0;
             m.max = 20000.0;
         })},
        {"log bounds kept", row({{"target", freq}, {"min", 100}, {"max", 5000}}),
         with([&](Mapping &m) {
             m.target = freq_t;
             // Both bounds are present and above 0, so they are kept, narrower than the defaults
             // though they are.
             m.min = 100.0;
             m.max = 5000.0;
         })},
        {"midi ignores osc fields", row({{"in_min", 5}, {"address", "/x"}}), base},
        {"unknown members ignored", row({{"extra", 1}}), base},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.row.dump());
        const auto got = mapping_from_dict(c.row);
        // ASSERT leaves the test at the first row that is refused, which keeps the dereference
        // below from reaching an empty optional.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
}

// A bad input range does not refuse the row, unlike a bad min or max: both ends go back to 0 and 1
// together, even when one of them was a good number. A falling range is kept as it is, from 1 down
// to 0.
TEST(MappingFromDict, OscRowsAndInputRange) {
    struct Case {
        const char *what;
        Json extra;
        double in_min, in_max;
    };
    // The overflowing row has two finite bounds, but 1.7e308 - (-1.7e308) is 3.4e308, past the
    // largest double of about 1.8e308, so the span would be infinite and useless for scaling.
    const std::vector<Case> cases{
        {"plain", Json::object(), 0.0, 1.0},
        {"equal bounds", {{"in_min", 2}, {"in_max", 2}}, 0.0, 1.0},
        {"text bound", {{"in_min", "0.5"}, {"in_max", 2}}, 0.0, 1.0},
        {"one missing", {{"in_max", 2}}, 0.0, 1.0},
        {"overflowing span", {{"in_min", -1.7e308}, {"in_max", 1.7e308}}, 0.0, 1.0},
        {"falling", {{"in_min", 1.0}, {"in_max", 0.0}}, 1.0, 0.0},
        {"custom", {{"in_min", -10}, {"in_max", 10}}, -10.0, 10.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Channel 3 and number 9 are read as 0, since an OSC mapping has neither. The slot number
        // 2.0 is taken as the integer 2, whereas a channel of 1.0 is refused.
        Json r = Json::parse(R"({"port": "*", "kind": "osc", "address": "/fader", "channel": 3,
            "number": 9, "target": {"type": "slot", "n": 2.0}})");
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            r[it.key()] = it.value();
        const auto m = mapping_from_dict(r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->channel, 0);
        EXPECT_EQ(m->number, 0);
        EXPECT_EQ(m->address, "/fader");
        EXPECT_EQ(m->target.n, 2);
        EXPECT_EQ(m->in_min, c.in_min);
        EXPECT_EQ(m->in_max, c.in_max);
    }
}

// Null is valid and means no value, a finite number is valid, and true, text, NaN and infinity are
// invalid. A caller has to look at invalid before it treats an absent number as unset.
TEST(FiniteOrNone, ThreeOutcomes) {
    EXPECT_EQ(finite_or_none(Json()), FiniteOrNone{});
    EXPECT_EQ(finite_or_none(Json(0.0)), (FiniteOrNone{false, 0.0}));
    EXPECT_EQ(finite_or_none(Json(3)), (FiniteOrNone{false, 3.0}));
    EXPECT_TRUE(finite_or_none(Json(true)).invalid);
    EXPECT_TRUE(finite_or_none(Json("1")).invalid);
    EXPECT_TRUE(finite_or_none(Json(std::nan(""))).invalid);
    EXPECT_TRUE(finite_or_none(Json(-INFINITY)).invalid);
    // The order of the ends does not matter; they have to differ, and their difference has to be
    // finite.
    EXPECT_TRUE(usable_range(1.0, 0.0));
    EXPECT_FALSE(usable_range(2.0, 2.0));
    EXPECT_FALSE(usable_range(-1.7e308, 1.7e308));
}

TEST(Mapping, ToDictKeysInFieldOrderAndACopiedTarget) {
    const auto m = mapping_from_dict(row({{"min", 3}, {"mode", "momentary"}}));
    ASSERT_TRUE(m);
    Json d = m->to_dict();
    // Comparing text pins the key order and the number format as well as the values: the integer 3
    // from the row comes out as 3.0, and the unset max as null.
    EXPECT_EQ(dump_reply_json(d),
              R"({"port": "X", "kind": "cc", "channel": 1, "number": 7, "target": )"
              R"({"type": "group_gain", "group": 1}, "min": 3.0, "max": null, "invert": false, )"
              R"("mode": "momentary", "address": "", "in_min": 0.0, "in_max": 1.0})");
    // The edit goes one level down, into the nested target, where JSON that shared data with the
    // mapping would change the mapping's group.
    d["target"]["group"] = 5;
    EXPECT_EQ(m->target.group, 1);
    // This takes a fresh to_dict because d was edited above. The null max and the empty address of
    // a cc must be accepted on reading, or a written mapping could not be read back.
    EXPECT_EQ(mapping_from_dict(m->to_dict()), m);
}

} // namespace
} // namespace brenvik::midi
