// Unit values, output scaling and press / release edges.
#include "brenvik/base/error.h"
#include "brenvik/midi/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik::midi {
namespace {

// NaN and the infinities serve only as inputs here. NaN is unequal even to itself, so an EXPECT_EQ
// that wanted it could not pass.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Channel 1 is the lowest an event can have, as events count from 1. The value is the raw one: up
// to 127 for cc and note, up to 16383 for pitchbend.
MidiEvent midi(EventKind kind, int value) {
    return {kind, 1, 0, value, "X", 0.0};
}

// With neither number nor text the event is a bare message, which the press rules treat
// differently from one with a text.
MidiEvent osc(std::optional<double> number, std::optional<std::string> text = std::nullopt) {
    MidiEvent e{EventKind::osc, 0, 0, 0, "10.0.0.1", 0.0, "/a"};
    e.number_value = number;
    e.text = std::move(text);
    return e;
}

// The bounds may fall (1 to 0) or be equal; both are cases of their own in the tables below.
Mapping ranged(double in_min, double in_max) {
    Mapping m;
    m.port = "*";
    m.kind = EventKind::osc;
    m.address = "/a";
    m.in_min = in_min;
    m.in_max = in_max;
    return m;
}

TEST(ToUnit, MidiAndOsc) {
    struct Case {
        const char *what;
        MidiEvent ev;
        std::optional<Mapping> m;
        double want;
    };
    // MIDI values are divided by their kind's maximum: 64 / 127 gives 0.5039 and 8192 / 16383
    // gives 0.50003. OSC numbers go through the input range and are then clamped: 0.25 over 1..0
    // is (0.25 - 1) / (0 - 1) = 0.75. Equal bounds would divide by zero, so the number is only
    // clamped. Infinity gives 0.0 like NaN, not the 1.0 that clamping would give.
    const std::vector<Case> cases{
        {"cc 127", midi(EventKind::cc, 127), {}, 1.0},
        {"cc 0", midi(EventKind::cc, 0), {}, 0.0},
        {"cc 64", midi(EventKind::cc, 64), {}, 0.5039370078740157},
        {"pitchbend 8192", midi(EventKind::pitchbend, 8192), {}, 0.5000305194408838},
        {"note 0", midi(EventKind::note, 0), {}, 0.0},
        {"osc 5 over 0..10", osc(5), ranged(0, 10), 0.5},
        {"osc 12 clamped", osc(12), ranged(0, 10), 1.0},
        {"osc -3 clamped", osc(-3), ranged(0, 10), 0.0},
        {"osc 0.25 falling", osc(0.25), ranged(1, 0), 0.75},
        {"osc 0.3 equal bounds", osc(0.3), ranged(2, 2), 0.3},
        {"osc 7 equal bounds", osc(7), ranged(2, 2), 1.0},
        {"osc no number", osc(std::nullopt), ranged(0, 10), 0.0},
        {"osc NaN", osc(NaN), ranged(0, 10), 0.0},
        {"osc inf", osc(Inf), ranged(0, 10), 0.0},
        {"osc no mapping", osc(0.4), {}, 0.4},
        {"osc no mapping clamped", osc(3), {}, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The comparison is exact, so even a reordering of the arithmetic that changes the last
        // bit can fail a row.
        EXPECT_EQ(to_unit(c.ev, c.m ? &*c.m : nullptr), c.want);
    }
    // A clock event has no value to scale, and to_unit throws instead of returning 0.
    EXPECT_THROW(to_unit(midi(EventKind::clock, 0)), KeyError);
}

// The result is lo + u * (hi - lo), with 1 - u for u when inverted: 10 + 0.75 * 10 = 17.5. A unit
// of 1.5 runs past the upper bound to 15, so callers that need a limit must clamp beforehand.
TEST(Scale, LinearWithoutClamp) {
    EXPECT_EQ(scale(0.25, 10, 20, false), 12.5);
    EXPECT_EQ(scale(0.25, 10, 20, true), 17.5);
    EXPECT_EQ(scale(1.5, 0, 10, false), 15.0);
    EXPECT_EQ(scale(0.25, 20, 10, false), 17.5);
}

TEST(NumberValue, BoundsSpecsAndTheCheckValues) {
    const NumberSpec lin{-60, 0, -60, 0, "linear", "dBFS"};
    const NumberSpec log{20, 20000, 20, 20000, "log", "Hz"};
    struct Case {
        const char *what;
        std::optional<double> lo, hi;
        bool invert;
        std::optional<NumberSpec> spec;
        MidiEvent ev;
        double want;
    };
    // A linear spec gives -60 + 60 * 100 / 127 = -12.756 for velocity 100. A log spec multiplies:
    // 20 * 1000^0.5 = 632.46 at half way. A logarithm cannot start at 0, so a lower bound of 0 or
    // none discards both bounds for the spec's own, and the top becomes 20000 rather than 5000.
    const std::vector<Case> cases{
        {"no bounds no spec", {}, {}, false, {}, osc(0.25), 0.25},
        {"no bounds inverted", {}, {}, true, {}, osc(0.25), 0.75},
        {"linear half", -60.0, 0.0, false, lin, osc(0.5), -30.0},
        {"velocity 100 onto -60..0", -60.0, 0.0, false, lin, midi(EventKind::note, 100),
         -12.755905511811022},
        {"log half", 20.0, 20000.0, false, log, osc(0.5), 632.4555320336758},
        {"linear half over 20..20000", 20.0, 20000.0, false, lin, osc(0.5), 10010.0},
        {"log bottom", 20.0, 20000.0, false, log, osc(0.0), 20.0},
        {"log top", 20.0, 20000.0, false, log, osc(1.0), 20000.0},
        {"log bounds 0..5000 replaced", 0.0, 5000.0, false, log, osc(1.0), 20000.0},
        {"log bounds 0..5000 replaced, bottom", 0.0, 5000.0, false, log, osc(0.0), 20.0},
        {"log absent..5000 replaced", {}, 5000.0, false, log, osc(1.0), 20000.0},
        {"falling", 10.0, 0.0, false, {}, osc(0.25), 7.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The input range 0..1 leaves OSC numbers as they are. It must not touch the note event,
        // whose velocity 100 would otherwise be clamped to 1 and give 0.
        Mapping m = ranged(0, 1);
        m.min = c.lo;
        m.max = c.hi;
        m.invert = c.invert;
        EXPECT_EQ(number_value(m, c.ev, c.spec), c.want);
    }
}

TEST(PressRelease, OscNoteAndCc) {
    struct Case {
        const char *what;
        MidiEvent ev;
        std::optional<double> prev;
        bool press, release;
    };
    // An OSC number presses on reaching 0.5 from below and a cc on reaching 64; falling back under
    // that releases, and with no previous value only the press can occur. Notes ignore the
    // previous value: above 0 presses, 0 releases. A bare OSC message presses every time, while
    // text, NaN and infinity give no edge, and neither does pitchbend.
    const std::vector<Case> cases{
        {"osc 0.5 after none", osc(0.5), {}, true, false},
        {"osc 0.5 after 0.49", osc(0.5), 0.49, true, false},
        {"osc 0.5 after 0.5", osc(0.5), 0.5, false, false},
        {"osc 0.49 after none", osc(0.49), {}, false, false},
        {"osc 0.49 after 0.5", osc(0.49), 0.5, false, true},
        {"osc bare", osc(std::nullopt), 0.9, true, false},
        {"osc bare after none", osc(std::nullopt), {}, true, false},
        {"osc text", osc(std::nullopt, "on"), {}, false, false},
        {"osc NaN", osc(NaN), 0.9, false, false},
        {"osc -inf", osc(-Inf), 0.9, false, false},
        {"note 100 after 100", midi(EventKind::note, 100), 100, true, false},
        {"note 1", midi(EventKind::note, 1), {}, true, false},
        {"note 0", midi(EventKind::note, 0), 100, false, true},
        {"note 0 after none", midi(EventKind::note, 0), {}, false, true},
        {"cc 64 after none", midi(EventKind::cc, 64), {}, true, false},
        {"cc 64 after 63", midi(EventKind::cc, 64), 63, true, false},
        {"cc 64 after 64", midi(EventKind::cc, 64), 64, false, false},
        {"cc 100 after 100", midi(EventKind::cc, 100), 100, false, false},
        {"cc 63 after 64", midi(EventKind::cc, 63), 64, false, true},
        {"cc 63 after none", midi(EventKind::cc, 63), {}, false, false},
        {"pitchbend top", midi(EventKind::pitchbend, 16383), 0, false, false},
        {"pitchbend bottom", midi(EventKind::pitchbend, 0), 16383, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_press(c.ev, c.prev), c.press);
        EXPECT_EQ(is_release(c.ev, c.prev), c.release);
    }
}

TEST(PressRelease, OscThroughTheInputRangeAndInvertChangesNoEdge) {
    Mapping m = ranged(0, 10);
    EXPECT_TRUE(is_press(osc(5), std::nullopt, &m));
    EXPECT_FALSE(is_press(osc(4.9), std::nullopt, &m));
    // The previous value is a unit value, not a raw one: 4.9 over 0..10 is 0.49, which falls below
    // 0.5. Read as raw, 0.5 would be 0.05 and there would be no release.
    EXPECT_TRUE(is_release(osc(4.9), 0.5, &m));
    Mapping inv;
    inv.port = "*";
    inv.invert = true;
    const auto cc127 = midi(EventKind::cc, 127);
    // Edges are taken from the value before inversion. Inverted first, 127 would count as 0 and
    // pressing the button would do nothing.
    EXPECT_TRUE(is_press(cc127, std::nullopt, &inv));
    EXPECT_EQ(unit_value(inv, cc127), 0.0);
    // Without min and max the number is the inverted unit value itself.
    EXPECT_EQ(number_value(inv, cc127), 0.0);
}

} // namespace
} // namespace brenvik::midi
