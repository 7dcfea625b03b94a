/*
 * Tests the fixed OSC addresses in both directions: interpret turns an address and its argument
 * into an action, a release or a refusal, and address_of gives the address for a target in JSON
 * form. show flattens a result into one line of text, so that many tests are plain tables run
 * through check. An unknown address is reported before the argument is judged, and preset names
 * come from a callback in the context. The round-trip test sends a generated list of targets
 * through address_of and back through interpret.
 */
#include "brenvik/osc/fixed.h"

#include "brenvik/base/error.h"
#include "brenvik/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace brenvik::osc {
namespace {

// A null Json stands for a message without arguments, which keeps it apart from 0, false and an
// empty text.
const Json NONE; // no argument
const double INF = std::numeric_limits<double>::infinity();
const double NAN_ = std::numeric_limits<double>::quiet_NaN();

FixedContext ctx(int groups = 2, std::vector<std::string> presets = {}) {
    // The callback holds its own copy of the list, so it stays valid after ctx returns.
    return {groups, [presets] { return presets; }};
}

std::string show(const std::optional<FixedResult> &r) {
    if (!r)
        return "release";
    if (const Reject *j = std::get_if<Reject>(&*r)) {
        std::string s = "Reject " + j->reason;
        for (const auto &[k, v] : j->args)
            s += " " + k + "=" + v;
        return s;
    }
    const Fixed &f = std::get<Fixed>(*r);
    std::string s = "Fixed " + dump_reply_json(f.target.to_dict()) + " " + f.op;
    if (f.value)
        s += std::visit(
            [](const auto &v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // bool has a branch of its own, because in the last one std::to_string would print
                // it as 1 or 0.
                if constexpr (std::is_same_v<T, std::string>)
                    return " '" + v + "'";
                else if constexpr (std::is_same_v<T, bool>)
                    return v ? " true" : " false";
                else if constexpr (std::is_same_v<T, double>)
                    return " real " + float_text(v);
                else
                    return " int " + std::to_string(v);
            },
            *f.value);
    return s;
}

// One row: address, argument, expected result in the form `show` writes.
struct Case {
    std::string address;
    Json arg;
    std::string expected;
};

// EXPECT doesn't stop at the first mismatch, so one run reports the failing rows together. The
// default context has two groups and no presets.
void check(const std::vector<Case> &cases, const FixedContext &c = ctx()) {
    for (const Case &k : cases)
        EXPECT_EQ(show(interpret(k.address, k.arg, c)), k.expected)
            << k.address << " with " << k.arg.dump();
}

const std::string START = R"(Fixed {"type": "control", "action": "start"} press)";

TEST(FixedInterpret, PressReadsMissingAndHighAsPressLowAsReleaseOthersRefused) {
    // The border is 0.5 and belongs to the press: 0.5 presses, 0.49 releases, and so does -1. A
    // missing argument is a press too. Text, arrays, infinity and NaN are bad arguments, and so is
    // true, which isn't read as 1.
    check({
        {"/quorvel/control/start", NONE, START},
        {"/quorvel/control/start", 1, START},
        {"/quorvel/control/start", 0.5, START},
        {"/quorvel/control/start", 0.49, "release"},
        {"/quorvel/control/start", 0, "release"},
        {"/quorvel/control/start", -1, "release"},
        {"/quorvel/control/start", "go", "Reject bad_args"},
        {"/quorvel/control/start", true, "Reject bad_args"},
        {"/quorvel/control/start", INF, "Reject bad_args"},
        {"/quorvel/control/start", NAN_, "Reject bad_args"},
        {"/quorvel/control/start", Json::array({1}), "Reject bad_args"},
        {"/quorvel/bpm/tap", 1, R"(Fixed {"type": "bpm_action", "action": "tap"} press)"},
        {"/quorvel/control/reset", NONE, R"(Fixed {"type": "control", "action": "reset"} press)"},
    });
}

TEST(FixedInterpret, NumbersAreClampedWithinEpsAndRefusedBeyond) {
    // A value just outside the range is pulled to the limit: 300.0000005 gives 300.0 and
    // 29.9999995 gives 30.0, each off by 5e-7, while 300.01 is refused along with the limits. Both
    // limits belong to the range, as 20000 for freq_hz shows, and an integer argument comes out as
    // a real. Infinity is a bad argument here, not a number out of range.
    check({
        {"/quorvel/bpm", 128, R"(Fixed {"type": "bpm"} number real 128.0)"},
        {"/quorvel/bpm", 300.0000005, R"(Fixed {"type": "bpm"} number real 300.0)"},
        {"/quorvel/bpm", 29.9999995, R"(Fixed {"type": "bpm"} number real 30.0)"},
        {"/quorvel/bpm", 300.01, "Reject out_of_range lo=30 hi=300"},
        {"/quorvel/bpm", NONE, "Reject bad_args"},
        {"/quorvel/bpm", "120", "Reject bad_args"},
        {"/quorvel/bpm", false, "Reject bad_args"},
        {"/quorvel/set/g2/gain", 6, R"(Fixed {"type": "group_gain", "group": 2} number real 6.0)"},
        {"/quorvel/set/g2/gain", 41, "Reject out_of_range lo=-40 hi=40"},
        {"/quorvel/set/bars/hold_s", 31, "Reject out_of_range lo=0 hi=30"},
        {"/quorvel/set/bars/lufs_lo", -100,
         R"(Fixed {"type": "bars", "key": "lufs_lo"} number real -100.0)"},
        {"/quorvel/set/meter/tp_limit_dbtp", 3.5, "Reject out_of_range lo=-20 hi=3"},
        {"/quorvel/set/beat/beat_pulse_ms", 39, "Reject out_of_range lo=40 hi=500"},
        {"/quorvel/set/test/freq_hz", 20000,
         R"(Fixed {"type": "test", "key": "freq_hz"} number real 20000.0)"},
        {"/quorvel/set/test/freq_hz", 20001, "Reject out_of_range lo=20 hi=20000"},
        {"/quorvel/slot/16", 0.25, R"(Fixed {"type": "slot", "n": 16} number real 0.25)"},
        {"/quorvel/slot/16", 1.2, "Reject out_of_range lo=0 hi=1"},
        {"/quorvel/slot/1", -INF, "Reject bad_args"},
    });
}

TEST(FixedInterpret, ChoicesBySwitchIntegerNameAndPosition) {
    const std::string BPB = R"(Fixed {"type": "bpm_bpb"} choice int 3)";
    // A named choice takes the exact name or its position counted from 1, so in full, low, mid,
    // high both the text low and the number 2 give this result. Names are neither trimmed nor
    // matched without regard to case, and the text 2 is no position.
    const std::string LOW = R"(Fixed {"type": "group_band", "group": 1} choice 'low')";
    const std::string BANDS = "Reject bad_choice choices=full・low・mid・high";
    // Position 4 in sine, sweep, kick, pink, silence.
    const std::string PINK = R"(Fixed {"type": "test", "key": "kind"} choice 'pink')";
    // A switch reads 0 as false and 0.7 as true. An integer choice accepts a number very close to
    // a whole one, so 2.9999995 reads as 3, but 3.5 is a bad argument and isn't rounded. Only then
    // is the whole number checked: bpb has a gap at 5 and so lists its values, while source
    // reports its limits 1 and 2. 1e300 and -1e19 don't fit a 64-bit integer and must still be
    // refused in the normal way, because converting such a double directly is undefined.
    check({
        {"/quorvel/bpm/auto", 0, R"(Fixed {"type": "bpm_auto"} choice false)"},
        {"/quorvel/bpm/auto", 0.7, R"(Fixed {"type": "bpm_auto"} choice true)"},
        {"/quorvel/bpm/auto", NONE, "Reject bad_args"},
        {"/quorvel/bpm/bpb", 3, BPB},
        {"/quorvel/bpm/bpb", 2.9999995, BPB},
        {"/quorvel/bpm/bpb", 5, "Reject bad_choice choices=2・3・4・6"},
        {"/quorvel/bpm/bpb", 1e300, "Reject bad_choice choices=2・3・4・6"},
        {"/quorvel/bpm/bpb", 3.5, "Reject bad_args"},
        {"/quorvel/bpm/bpb", 2.5, "Reject bad_args"},
        {"/quorvel/bpm/bpb", "4", "Reject bad_args"},
        {"/quorvel/bpm/source", 2, R"(Fixed {"type": "bpm_source"} choice int 2)"},
        {"/quorvel/bpm/source", 3, "Reject out_of_range lo=1 hi=2"},
        {"/quorvel/bpm/source", 0, "Reject out_of_range lo=1 hi=2"},
        {"/quorvel/bpm/source", -1e19, "Reject out_of_range lo=1 hi=2"},
        {"/quorvel/bpm/source", 1.5, "Reject bad_args"},
        {"/quorvel/set/g1/band", "low", LOW},
        {"/quorvel/set/g1/band", 2, LOW},
        {"/quorvel/set/g1/band", "Low", BANDS},
        {"/quorvel/set/g1/band", "custom", BANDS},
        {"/quorvel/set/g1/band", " low", BANDS},
        {"/quorvel/set/g1/band", "2", BANDS},
        {"/quorvel/set/g1/band", 0, BANDS},
        {"/quorvel/set/g1/band", 5, BANDS},
        {"/quorvel/set/g1/band", NONE, "Reject bad_args"},
        {"/quorvel/set/test/kind", "pink", PINK},
        {"/quorvel/set/test/kind", 4, PINK},
        {"/quorvel/set/test/kind", 6, "Reject bad_choice choices=sine・sweep・kick・pink・silence"},
        {"/quorvel/test/enabled", 1, R"(Fixed {"type": "test", "key": "enabled"} choice true)"},
        {"/quorvel/test/enabled", 0, R"(Fixed {"type": "test", "key": "enabled"} choice false)"},
        {"/quorvel/auto_start", 1, R"(Fixed {"type": "auto_start"} choice true)"},
    });
}

TEST(FixedInterpret, ItemsAndNumbersInAddresses) {
    // save and clear behave like buttons: no argument or a high number triggers them, 0 is a
    // release, and a text is refused. Numbers in addresses may have leading zeros, so g02 is group
    // 2, and the long run of zeros before the 8 still gives 8. The size of the value has to
    // decide, not the count of digits.
    check({
        {"/quorvel/save/g1/gain", NONE, R"(Fixed {"type": "group_gain", "group": 1} save)"},
        {"/quorvel/save/g1/gain", 0, "release"},
        {"/quorvel/save/g1/gain", "x", "Reject bad_args"},
        {"/quorvel/clear/bars/lufs_lo", 1, R"(Fixed {"type": "bars", "key": "lufs_lo"} clear)"},
        {"/quorvel/save/test/kind", NONE, R"(Fixed {"type": "test", "key": "kind"} save)"},
        {"/quorvel/clear/g3/band", NONE, R"(Fixed {"type": "group_band", "group": 3} clear)"},
        {"/quorvel/set/g02/gain", 1, R"(Fixed {"type": "group_gain", "group": 2} number real 1.0)"},
        // Whether the group is in use is left to the applying side.
        {"/quorvel/set/g5/gain", 3, R"(Fixed {"type": "group_gain", "group": 5} number real 3.0)"},
        {"/quorvel/set/g00000000000000000008/gain", 3,
         R"(Fixed {"type": "group_gain", "group": 8} number real 3.0)"},
        {"/quorvel/calibrate/3", NONE, R"(Fixed {"type": "calibrate", "group": 3} press)"},
        {"/quorvel/calibrate/03", 1, R"(Fixed {"type": "calibrate", "group": 3} press)"},
        {"/quorvel/slot/002", 1, R"(Fixed {"type": "slot", "n": 2} number real 1.0)"},
    });
}

TEST(FixedInterpret, PresetByTrimmedNameAndByPosition) {
    const std::string B = R"(Fixed {"type": "preset", "name": "B"} press)";
    // Blanks are trimmed at both ends, including the ideographic space U+3000 and the no-break
    // space U+00A0, but kept inside, as in Show A. A name with nothing left is a bad argument.
    // Whether such a preset exists isn't asked: the context used here has no presets, and the
    // names still pass.
    check({
        {"/quorvel/preset", "  Show A  ", R"(Fixed {"type": "preset", "name": "Show A"} press)"},
        {"/quorvel/preset", "\u3000\tShow\u00a0",
         R"(Fixed {"type": "preset", "name": "Show"} press)"},
        {"/quorvel/preset", "", "Reject bad_args"},
        {"/quorvel/preset", " \t\u3000", "Reject bad_args"},
        {"/quorvel/preset", 1, "Reject bad_args"},
        {"/quorvel/preset", NONE, "Reject bad_args"},
    });

    int calls = 0;
    // calls is captured by reference, so the tests below can see whether and how often the list
    // was fetched.
    const FixedContext abc{2, [&calls] {
                               ++calls;
                               return std::vector<std::string>{"A", "B", "C"};
                           }};
    // None of these reads as a whole number: 2.5 lies between two, and a text or a boolean isn't
    // converted.
    for (const Json &arg : {Json(2.5), Json("2"), NONE, Json(true)}) {
        EXPECT_EQ(show(interpret("/quorvel/preset/number", arg, abc)), "Reject bad_args") << arg;
    }
    EXPECT_EQ(calls, 0) << "the list is fetched only after the integer reading";
    EXPECT_EQ(show(interpret("/quorvel/preset/number", 2, abc)), B);
    EXPECT_EQ(calls, 1);
    // Positions count from 1 and the upper limit is the length of the list, so 4 is refused with
    // hi=3. 1.9999999 is close enough to 2 to give B.
    check({{"/quorvel/preset/number", 4, "Reject out_of_range lo=1 hi=3"},
           {"/quorvel/preset/number", 0, "Reject out_of_range lo=1 hi=3"},
           {"/quorvel/preset/number", 1.9999999, B}},
          abc);
    // An empty list leaves the range 1 to 0, in which no position fits, not even 1.
    check({{"/quorvel/preset/number", 1, "Reject out_of_range lo=1 hi=0"}}, ctx(2, {}));

    // A failure while fetching the list isn't turned into a Reject; the exception reaches the
    // caller.
    const FixedContext broken{
        2, []() -> std::vector<std::string> { throw std::runtime_error("presets unreadable"); }};
    EXPECT_THROW(interpret("/quorvel/preset/number", 1, broken), std::runtime_error);
}

TEST(FixedInterpret, AddressesOutsideTheGrammarAreUnknownWhateverTheArgument) {
    // Near misses of valid addresses: parts missing or added, a slash too many, wrong case, a
    // sign, a full-width digit, and numbers outside 1 to 8 for groups or 1 to 16 for slots. One
    // group number is far too long for an int and must not wrap into the valid range. Parts are
    // compared literally, so an OSC pattern such as * matches nothing. kind is found only under
    // set, save and clear, enabled only directly under test.
    for (const char *address : {
             "/quorvel",
             "/quorvel/",
             "/other/control/start",
             "quorvel/control/start",
             "/quorvel/control",
             "/quorvel/control/pause",
             "/quorvel/control/start/",
             "/quorvel//control/start",
             "/quorvel/Control/start",
             "/quorvel/control/*",
             "/quorvel/*",
             "/quorvel/bpm/",
             "/quorvel/bpm/set",
             "/quorvel/bpm/tap/x",
             "/quorvel/set/g9/gain",
             "/quorvel/set/g0/gain",
             "/quorvel/set/G2/gain",
             "/quorvel/set/g/gain",
             "/quorvel/set/g+2/gain",
             "/quorvel/set/g２/gain",
             "/quorvel/set/g2/volume",
             "/quorvel/set/g99999999999999999999/gain",
             "/quorvel/set/test/enabled",
             "/quorvel/save/test/enabled",
             "/quorvel/set/beat/bpm",
             "/quorvel/set/meter/lufs_lo",
             "/quorvel/set/bars",
             "/quorvel/save/g1",
             "/quorvel/save/bpm",
             "/quorvel/calibrate",
             "/quorvel/calibrate/",
             "/quorvel/calibrate/0",
             "/quorvel/calibrate/9",
             "/quorvel/calibrate/x",
             "/quorvel/calibrate/-1",
             "/quorvel/preset/next",
             "/quorvel/auto_start/x",
             "/quorvel/test/kind",
             "/quorvel/slot/0",
             "/quorvel/slot/17",
             "/quorvel/slot/1.0",
             "",
         }) {
        // NaN would be a bad argument at a valid address, so getting unknown_address for it shows
        // that the address is judged first.
        for (const Json &arg : {NONE, Json(1), Json("x"), Json(NAN_)})
            EXPECT_EQ(show(interpret(address, arg, ctx())), "Reject unknown_address")
                << address << " with " << arg.dump();
    }
}

TEST(FixedAddressOf, GivesThePartsAddresses) {
    // Only the preset row returns an argument, because its address is the same whichever preset is
    // meant. The two test keys go to different places: kind below set, enabled directly below
    // test.
    const std::vector<std::pair<Json, FixedAddress>> cases{
        {{{"type", "bpm_source"}}, {"/quorvel/bpm/source", std::nullopt}},
        {{{"type", "test"}, {"key", "kind"}}, {"/quorvel/set/test/kind", std::nullopt}},
        {{{"type", "test"}, {"key", "enabled"}}, {"/quorvel/test/enabled", std::nullopt}},
        {{{"type", "preset"}, {"name", "B"}}, {"/quorvel/preset", "B"}},
        {{{"type", "slot"}, {"n", 3}}, {"/quorvel/slot/3", std::nullopt}},
        {{{"type", "control"}, {"action", "stop"}}, {"/quorvel/control/stop", std::nullopt}},
        {{{"type", "bpm"}}, {"/quorvel/bpm", std::nullopt}},
        {{{"type", "group_band"}, {"group", 4}}, {"/quorvel/set/g4/band", std::nullopt}},
        {{{"type", "meter"}, {"key", "target_lufs"}},
         {"/quorvel/set/meter/target_lufs", std::nullopt}},
        // Nothing is checked beyond the fields read.
        {{{"type", "slot"}, {"n", 17}}, {"/quorvel/slot/17", std::nullopt}},
    };
    for (const auto &[target, expected] : cases)
        EXPECT_EQ(address_of(target), expected) << target.dump();
}

TEST(FixedAddressOf, UnlistedTypeOrMissingFieldIsKeyErrorNamingTheKey) {
    // For an unlisted type the error names the type's value, midi_learn; for a missing field it
    // names the field. An array has no fields at all, so type is the one reported.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"type", "midi_learn"}}, "midi_learn"},
        {{{"group", 1}}, "type"},
        {Json::array(), "type"},
        {{{"type", "group_gain"}}, "group"},
        {{{"type", "test"}}, "key"},
        {{{"type", "preset"}}, "name"},
        {{{"type", "slot"}, {"group", 1}}, "n"},
        {{{"type", "control"}}, "action"},
    };
    for (const auto &[target, key] : cases) {
        try {
            // Any exception other than KeyError isn't caught here and fails the test.
            address_of(target);
            ADD_FAILURE() << target.dump() << " gave an address";
        } catch (const KeyError &e) {
            EXPECT_EQ(std::string(e.what()), key) << target.dump();
        }
    }
}

// Every target the grammar produces, its JSON form as the page carries it.
std::vector<Json> grammar_targets() {
    std::vector<Json> out;
    // Actions, like the number settings below, are taken from the program's own tables, so an
    // entry added there is tested without a change here.
    for (auto a : midi::CONTROL_ACTIONS)
        out.push_back({{"type", "control"}, {"action", a}});
    for (auto a : midi::BPM_ACTIONS)
        out.push_back({{"type", "bpm_action"}, {"action", a}});
    for (const char *t : {"bpm", "bpm_auto", "bpm_bpb", "bpm_source", "auto_start"})
        out.push_back({{"type", t}});
    // The groups the address grammar allows; 0 and 9 are refused as unknown addresses above.
    for (int g = 1; g <= 8; ++g)
        for (const char *t : {"group_gain", "group_band", "calibrate"})
            out.push_back({{"type", t}, {"group", g}});
    for (const SetNumberSection &s : SET_NUMBER)
        for (auto k : s.keys)
            out.push_back({{"type", s.section}, {"key", k}});
    out.push_back({{"type", "test"}, {"key", "kind"}});
    out.push_back({{"type", "test"}, {"key", "enabled"}});
    for (int n = 1; n <= 16; ++n)
        out.push_back({{"type", "slot"}, {"n", n}});
    // One name is enough, since it travels as the argument and doesn't alter the address.
    out.push_back({{"type", "preset"}, {"name", "Show A"}});
    return out;
}

TEST(FixedAddressOf, InterpretOfTheAddressGivesAnEqualTarget) {
    for (const Json &target : grammar_targets()) {
        const FixedAddress a = address_of(target);
        const std::string type = target["type"];
        // An argument the row accepts.
        Json arg = 1;
        // 1 suits the presses, the switches, bpm_source and the named choices, where it is the
        // first position. It doesn't suit bpm, whose range begins at 30, or bpb, which takes 2, 3,
        // 4 or 6. Settings with a range of their own take the value from number_spec, so no limits
        // are repeated here. A preset uses the argument that address_of returned.
        if (a.arg)
            arg = *a.arg;
        else if (type == "bpm")
            arg = 120;
        else if (type == "slot")
            arg = 0.5;
        else if (type == "group_gain" ||
                 (target.contains("key") && target["key"] != "enabled" && target["key"] != "kind"))
            arg = midi::number_spec(*midi::validate_target(target))->saved_lo;
        else if (type == "bpm_bpb")
            arg = 4;
        const std::optional<FixedResult> r = interpret(a.address, arg, ctx(8));
        // Has to stop the test on failure, because the next line dereferences r and expects a
        // Fixed in it.
        ASSERT_TRUE(r && std::holds_alternative<Fixed>(*r)) << a.address << ": " << show(r);
        // Compares targets and not addresses, because several addresses can lead to one target,
        // such as g2 and g02.
        EXPECT_EQ(std::get<Fixed>(*r).target.to_dict(), target) << a.address;
    }
    // A name with blanks at its ends goes out unchanged and comes back trimmed.
    const FixedAddress a = address_of({{"type", "preset"}, {"name", " B "}});
    EXPECT_EQ(a.arg, " B ");
    EXPECT_EQ(show(interpret(a.address, *a.arg, ctx())),
              R"(Fixed {"type": "preset", "name": "B"} press)");
}

} // namespace
} // namespace brenvik::osc
