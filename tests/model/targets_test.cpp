/*
 * Tests the rules for targets: which JSON is accepted, and which key, class, number range,
 * options, labels and availability follow from a target. Most tests walk a table of JSON texts,
 * turn each one into a Target through validate_target, and compare one or more derived values with
 * the row. The override tables are checked entry by entry against the lookups and against the
 * target keys, since both sides must spell a key the same way. Failure messages carry the row's
 * text or value, so a broken row can be found without a debugger.
 */
#include "brenvik/base/error.h"
#include "brenvik/model/targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brenvik::midi {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// For literals that must parse. Whether the parsed value is a target is left to the caller.
Json J(const char *text) {
    return Json::parse(text);
}

// Gives later tests the normalised target, as callers of validate_target would get it: a preset
// named " Intro " arrives here as "Intro". A refused text throws, so a mistyped row fails its test
// with the text in the message instead of dereferencing an empty optional.
Target valid(const char *text) {
    const std::optional<Target> t = validate_target(J(text));
    if (!t)
        throw std::runtime_error(std::string("not a target: ") + text);
    return *t;
}

// Skips validation on purpose, so a type can be paired with a key that does not belong to it, such
// as bars with sweep_s. The other fields keep their defaults.
Target keyed(TargetType type, std::string_view key) {
    Target t;
    t.type = type;
    t.key = std::string(key);
    return t;
}

// ---- Validation ----

struct ValidateCase {
    const char *in;
    const char *out; // normalised JSON form, nullptr when refused
};

// A group must be a whole number from 1 to 8 and a slot one from 1 to 16. 2.0 passes and is
// written back as 2, while true, "2" and 2.5 are refused. Fields that do not belong to the type
// are dropped, so bpm with group 3 becomes plain bpm. Preset names lose outer blanks, and a name
// of blanks alone is refused.
TEST(ValidateTarget, AcceptedAndRefusedForms) {
    // The huge groups guard the conversion: 18446744073709551615 is the largest unsigned 64-bit
    // value and would become -1 in a signed one, and 1e300 fits no integer type at all.
    const ValidateCase cases[] = {
        // group types
        {R"({"type": "group_gain", "group": 2})", R"({"type": "group_gain", "group": 2})"},
        {R"({"type": "group_gain", "group": 2.0})", R"({"type": "group_gain", "group": 2})"},
        {R"({"type": "group_band", "group": 8, "key": "x"})",
         R"({"type": "group_band", "group": 8})"},
        {R"({"type": "calibrate", "group": 1})", R"({"type": "calibrate", "group": 1})"},
        {R"({"type": "group_gain", "group": true})", nullptr},
        {R"({"type": "group_gain", "group": 2.5})", nullptr},
        {R"({"type": "group_gain", "group": "2"})", nullptr},
        {R"({"type": "group_gain", "group": 0})", nullptr},
        {R"({"type": "group_gain", "group": 9})", nullptr},
        {R"({"type": "group_gain", "group": -1})", nullptr},
        {R"({"type": "group_gain", "group": 18446744073709551615})", nullptr},
        {R"({"type": "group_gain", "group": 1e300})", nullptr},
        {R"({"type": "group_band"})", nullptr},
        {R"({"type": "calibrate", "group": null})", nullptr},
        // keyed types
        {R"({"type": "bars", "key": "lufs_lo"})", R"({"type": "bars", "key": "lufs_lo"})"},
        {R"({"type": "bars", "key": "hold_s", "group": 1})",
         R"({"type": "bars", "key": "hold_s"})"},
        {R"({"type": "bars", "key": "beat_pulse_ms"})", nullptr},
        {R"({"type": "beat", "key": "hit_decay_ms"})",
         R"({"type": "beat", "key": "hit_decay_ms"})"},
        {R"({"type": "beat", "key": "bpm"})", nullptr},
        {R"({"type": "meter", "key": "tpover_hold_s"})",
         R"({"type": "meter", "key": "tpover_hold_s"})"},
        {R"({"type": "meter", "key": "inf_text"})", nullptr},
        {R"({"type": "test", "key": "enabled"})", R"({"type": "test", "key": "enabled"})"},
        {R"({"type": "test", "key": "kick_bpm"})", R"({"type": "test", "key": "kick_bpm"})"},
        {R"({"type": "test", "key": "sweep_s"})", nullptr},
        {R"({"type": "test", "key": 3})", nullptr},
        {R"({"type": "test"})", nullptr},
        // plain types
        {R"({"type": "bpm", "group": 3})", R"({"type": "bpm"})"},
        {R"({"type": "bpm_auto"})", R"({"type": "bpm_auto"})"},
        {R"({"type": "bpm_bpb", "n": 4})", R"({"type": "bpm_bpb"})"},
        {R"({"type": "bpm_source"})", R"({"type": "bpm_source"})"},
        {R"({"type": "auto_start"})", R"({"type": "auto_start"})"},
        // actions
        {R"({"type": "bpm_action", "action": "tap"})",
         R"({"type": "bpm_action", "action": "tap"})"},
        {R"({"type": "bpm_action", "action": "adopt"})",
         R"({"type": "bpm_action", "action": "adopt"})"},
        {R"({"type": "bpm_action", "action": "start"})", nullptr},
        {R"({"type": "control", "action": "reset"})", R"({"type": "control", "action": "reset"})"},
        {R"({"type": "control", "action": "Tap"})", nullptr},
        {R"({"type": "control"})", nullptr},
        // presets
        {R"({"type": "preset", "name": "  Show A \t"})", R"({"type": "preset", "name": "Show A"})"},
        {R"({"type": "preset", "name": "a:b"})", R"({"type": "preset", "name": "a:b"})"},
        {R"({"type": "preset", "name": "   "})", nullptr},
        {R"({"type": "preset", "name": ""})", nullptr},
        {R"({"type": "preset", "name": 5})", nullptr},
        // slots
        {R"({"type": "slot", "n": 1})", R"({"type": "slot", "n": 1})"},
        {R"({"type": "slot", "n": 16})", R"({"type": "slot", "n": 16})"},
        {R"({"type": "slot", "n": 17})", nullptr},
        {R"({"type": "slot", "n": 0})", nullptr},
        {R"({"type": "slot", "n": false})", nullptr},
        // not targets
        {R"({"type": "volume"})", nullptr},
        {R"({"type": 3})", nullptr},
        {R"({"group": 1})", nullptr},
        {R"(["bpm"])", nullptr},
        {R"("bpm")", nullptr},
        {R"(null)", nullptr},
    };
    for (const ValidateCase &c : cases) {
        const Json in = J(c.in);
        // Kept to show that validation leaves the caller's JSON as it was, even when the result
        // drops or trims something.
        const Json before = in;
        const std::optional<Target> t = validate_target(in);
        EXPECT_EQ(in, before) << c.in;
        // A refused row ends here, because the checks below dereference t.
        if (!c.out) {
            EXPECT_FALSE(t.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.in;
        // Both sides go through the same serialiser, so the spacing used in the table does not
        // matter, but the written form of a number does.
        EXPECT_EQ(dump_reply_json(t->to_dict()), dump_reply_json(J(c.out))) << c.in;
        // The normalised form validates to itself.
        EXPECT_EQ(validate_target(t->to_dict()), t) << c.in;
    }
}

// JSON text has no literal for NaN or infinity, so these values cannot stand in the table above
// and the object is built in code.
TEST(ValidateTarget, NonFiniteGroupIsRefused) {
    for (double v : {NaN, INF, -INF}) {
        Json t = {{"type", "group_gain"}, {"group", v}};
        EXPECT_FALSE(validate_target(t).has_value()) << v;
    }
}

// v is a Json so that one table can mix numbers, booleans, text, null and arrays; an empty out
// means refused.
struct IntInCase {
    Json v;
    std::optional<long long> out;
};

// Both bounds are inclusive: with 1 to 8, the values 1 and 8 pass while 0 and 9 do not. A double
// passes if it is exactly whole, so 3.0 gives 3 but 8.0000001 is not rounded to 8. true is refused
// rather than read as 1, and so is the text "3".
TEST(IntIn, IntegersWithinBounds) {
    const IntInCase cases[] = {
        {1, 1},
        {8, 8},
        {0, std::nullopt},
        {9, std::nullopt},
        {3.0, 3},
        {3.5, std::nullopt},
        {true, std::nullopt},
        {"3", std::nullopt},
        {nullptr, std::nullopt},
        {Json::array(), std::nullopt},
        {8.0000001, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
    };
    for (const IntInCase &c : cases)
        EXPECT_EQ(int_in(c.v, 1, 8), c.out) << c.v.dump();
}

// ---- Keys, classes and specs ----

struct KeyCase {
    // The expected results for one target. spec is empty when the target has no number range, and
    // override is empty when its value cannot be overridden.
    const char *target;
    const char *key;
    TargetClass cls;
    std::optional<NumberSpec> spec;
    std::optional<std::string> override;
};

// The key is the type alone, or the type, a colon and the one field that tells targets of that
// type apart. Having a range and having an override key are separate matters: bpm and
// test:kick_bpm share the same range, yet bpm has no override key.
TEST(TargetKey, KeyClassSpecAndOverrideOfEveryType) {
    // The first pair is the saved range, the one that override checks and clamping use. The second
    // pair lies within it, here -20 to 20 inside -40 to 40, and in some specs the two are equal.
    const NumberSpec gain{-40, 40, -20, 20, "linear", "dB"};
    const NumberSpec tempo{30, 300, 60, 180, "linear", ""};
    const NumberSpec pk_hi{-100, 10, -20, 6, "linear", "dB"};
    const NumberSpec pulse{40, 500, 40, 500, "linear", "ms"};
    const NumberSpec target{-40, 0, -30, -14, "linear", "LUFS"};
    const NumberSpec freq{20, 20000, 20, 20000, "log", "Hz"};
    // A slot has a class of its own but still carries a range, 0 to 1, so code must not take a
    // present spec to mean TargetClass::number.
    const NumberSpec slot{0, 1, 0, 1, "linear", ""};
    // std::nullopt converts to either optional type, so one name can fill both the spec and the
    // override column.
    const auto none = std::nullopt;
    // The preset row has a colon inside its name and gives "preset:Live: A". Just the first colon
    // separates the type from the rest, so the key cannot be split at each colon it contains.
    const KeyCase cases[] = {
        {R"({"type": "group_gain", "group": 2})", "group_gain:2", TargetClass::number, gain,
         "group_gain:2"},
        {R"({"type": "group_band", "group": 8})", "group_band:8", TargetClass::cycle, none,
         "group_band:8"},
        {R"({"type": "calibrate", "group": 1})", "calibrate:1", TargetClass::press, none, none},
        {R"({"type": "bars", "key": "pk_hi"})", "bars:pk_hi", TargetClass::number, pk_hi,
         "bars:pk_hi"},
        {R"({"type": "beat", "key": "beat_pulse_ms"})", "beat:beat_pulse_ms", TargetClass::number,
         pulse, "beat:beat_pulse_ms"},
        {R"({"type": "meter", "key": "target_lufs"})", "meter:target_lufs", TargetClass::number,
         target, "meter:target_lufs"},
        {R"({"type": "test", "key": "freq_hz"})", "test:freq_hz", TargetClass::number, freq,
         "test:freq_hz"},
        {R"({"type": "test", "key": "kick_bpm"})", "test:kick_bpm", TargetClass::number, tempo,
         "test:kick_bpm"},
        {R"({"type": "test", "key": "enabled"})", "test:enabled", TargetClass::cycle, none, none},
        {R"({"type": "test", "key": "kind"})", "test:kind", TargetClass::cycle, none, "test:kind"},
        {R"({"type": "bpm", "group": 3})", "bpm", TargetClass::number, tempo, none},
        {R"({"type": "bpm_auto"})", "bpm_auto", TargetClass::cycle, none, none},
        {R"({"type": "bpm_bpb"})", "bpm_bpb", TargetClass::cycle, none, none},
        {R"({"type": "bpm_source"})", "bpm_source", TargetClass::cycle, none, none},
        {R"({"type": "auto_start"})", "auto_start", TargetClass::cycle, none, none},
        {R"({"type": "bpm_action", "action": "double"})", "bpm_action:double", TargetClass::press,
         none, none},
        {R"({"type": "control", "action": "start"})", "control:start", TargetClass::press, none,
         none},
        {R"({"type": "preset", "name": " Live: A "})", "preset:Live: A", TargetClass::press, none,
         none},
        {R"({"type": "slot", "n": 3})", "slot:3", TargetClass::slot, slot, none},
    };
    for (const KeyCase &c : cases) {
        const Target t = valid(c.target);
        EXPECT_EQ(target_key(t), c.key) << c.target;
        EXPECT_EQ(target_class(t), c.cls) << c.target;
        EXPECT_EQ(number_spec(t), c.spec) << c.target;
        EXPECT_EQ(override_key(t), c.override) << c.target;
    }
    EXPECT_EQ(class_name(TargetClass::number), "number");
    EXPECT_EQ(class_name(TargetClass::cycle), "cycle");
    EXPECT_EQ(class_name(TargetClass::press), "press");
    EXPECT_EQ(class_name(TargetClass::slot), "slot");
}

// Ties the key lists to the spec table: a key added to one of these lists without a spec fails
// here.
TEST(NumberSpecs, EveryKeyedNumberTargetHasASpec) {
    for (std::string_view k : BARS_KEYS)
        EXPECT_TRUE(number_spec(keyed(TargetType::bars, std::string(k)))) << k;
    for (std::string_view k : BEAT_KEYS)
        EXPECT_TRUE(number_spec(keyed(TargetType::beat, std::string(k)))) << k;
    for (std::string_view k : METER_KEYS)
        EXPECT_TRUE(number_spec(keyed(TargetType::meter, std::string(k)))) << k;
    // An unknown key on a keyed type throws, unlike a cycle or press target, for which number_spec
    // returns an empty result.
    EXPECT_THROW(number_spec(keyed(TargetType::bars, "sweep_s")), KeyError);
    // Pins the table size, so adding or removing a spec fails here until the count is changed as
    // well.
    EXPECT_EQ(NUMBER_SPECS.size(), 18u);
}

// ---- Override keys ----

struct OverrideCase {
    // One expected entry of OVERRIDE_SPECS. lo and hi are read just for numbers; choices carry 0,
    // 0 as filler.
    const char *key;
    bool number;
    double lo, hi;
};

// The order is part of what is tested, since rows are matched by index. The 33 keys are 8 gains, 8
// bands, 8 bars, 2 beat, 3 meter and 4 test keys. Leaving out the bands and test:kind, which are
// choices, gives the 24 ranges.
TEST(OverrideSpecs, EveryKeyInOrderWithItsRange) {
    const OverrideCase cases[] = {
        {"group_gain:1", true, -40, 40},
        {"group_gain:2", true, -40, 40},
        {"group_gain:3", true, -40, 40},
        {"group_gain:4", true, -40, 40},
        {"group_gain:5", true, -40, 40},
        {"group_gain:6", true, -40, 40},
        {"group_gain:7", true, -40, 40},
        {"group_gain:8", true, -40, 40},
        {"group_band:1", false, 0, 0},
        {"group_band:2", false, 0, 0},
        {"group_band:3", false, 0, 0},
        {"group_band:4", false, 0, 0},
        {"group_band:5", false, 0, 0},
        {"group_band:6", false, 0, 0},
        {"group_band:7", false, 0, 0},
        {"group_band:8", false, 0, 0},
        {"bars:lufs_lo", true, -100, 10},
        {"bars:lufs_hi", true, -100, 10},
        {"bars:smooth_ms", true, 0, 5000},
        {"bars:fall_ms", true, 0, 10000},
        {"bars:pk_lo", true, -100, 10},
        {"bars:pk_hi", true, -100, 10},
        {"bars:fall_db_s", true, 1, 200},
        {"bars:hold_s", true, 0, 30},
        {"beat:beat_pulse_ms", true, 40, 500},
        {"beat:hit_decay_ms", true, 20, 2000},
        {"meter:target_lufs", true, -40, 0},
        {"meter:tp_limit_dbtp", true, -20, 3},
        {"meter:tpover_hold_s", true, 0, 30},
        {"test:level_dbfs", true, -60, 0},
        {"test:freq_hz", true, 20, 20000},
        {"test:kick_bpm", true, 30, 300},
        {"test:kind", false, 0, 0},
    };
    // Must stop the test on a mismatch: the loop runs over OVERRIDE_SPECS and indexes cases with
    // the same i, so a longer table would read past the end.
    ASSERT_EQ(OVERRIDE_SPECS.size(), std::size(cases));
    ASSERT_EQ(OVERRIDE_RANGES.size(), 24u);
    // A second cursor, needed because OVERRIDE_RANGES has the same order but leaves out the
    // choices. For bars:lufs_lo, i is 16 while range is 8, as the eight bands in between did not
    // advance it.
    std::size_t range = 0;
    for (std::size_t i = 0; i < OVERRIDE_SPECS.size(); ++i) {
        const OverrideCase &c = cases[i];
        const OverrideSpec &s = OVERRIDE_SPECS[i];
        EXPECT_EQ(s.key, c.key) << i;
        EXPECT_EQ(s.is_number(), c.number) << c.key;
        // An entry is a number or a choice, exactly one of the two.
        EXPECT_NE(s.is_number(), s.is_choice()) << c.key;
        // Compares addresses: the lookup must return the table's own entry, not an equal copy.
        EXPECT_EQ(find_override_spec(c.key), &s) << c.key;
        if (c.number) {
            EXPECT_EQ(s.number->saved_lo, c.lo) << c.key;
            EXPECT_EQ(s.number->saved_hi, c.hi) << c.key;
            // Guards the indexing below in case the specs hold more numbers than there are ranges.
            ASSERT_LT(range, OVERRIDE_RANGES.size());
            EXPECT_EQ(OVERRIDE_RANGES[range].key, c.key);
            EXPECT_EQ(OVERRIDE_RANGES[range].lo, c.lo) << c.key;
            EXPECT_EQ(OVERRIDE_RANGES[range].hi, c.hi) << c.key;
            EXPECT_EQ(find_override_range(c.key), &OVERRIDE_RANGES[range]) << c.key;
            ++range;
        } else {
            // A choice has no range, and its lookup reports that with a null pointer instead of
            // throwing.
            EXPECT_EQ(find_override_range(c.key), nullptr) << c.key;
        }
        // The override key is the target key of its target.
        const OverrideKey parsed = parse_override_key(c.key);
        Target t;
        // bpm is a deliberate starting value: it has no override key, so a section that matches
        // none of the types below makes the final comparison fail instead of passing by accident.
        t.type = TargetType::bpm;
        const std::string section(parsed.section);
        for (TargetType type : {TargetType::group_gain, TargetType::group_band, TargetType::bars,
                                TargetType::beat, TargetType::meter, TargetType::test})
            if (type_name(type) == section)
                t.type = type;
        // The part that does not apply is 0 or empty after parsing. For group_band:3 the field is
        // empty, and for bars:pk_hi the group is 0.
        t.group = parsed.group;
        t.key = std::string(parsed.field);
        EXPECT_EQ(override_key(t), c.key);
    }
    // Proves that each range was matched to a spec and none is left over at the end.
    EXPECT_EQ(range, 24u);
    EXPECT_EQ(OVERRIDE_SPECS.back().key, "test:kind");
    // Specs are shared with the tables.
    EXPECT_EQ(OVERRIDE_SPECS[0].number, OVERRIDE_SPECS[7].number);
    // Entries 0 to 7 are the gains of the eight groups, and entry 8 is the band of group 1.
    EXPECT_EQ(OVERRIDE_SPECS[0].number, find_number_spec("group_gain"));
    EXPECT_EQ(OVERRIDE_SPECS[8].choice, find_choice_spec("group_band"));
    ASSERT_EQ(OVERRIDE_SPECS.back().choice->choices.size(), 5u);
    EXPECT_EQ(OVERRIDE_SPECS.back().choice->choices[4], "silence");
}

// Accepts exact keys of the override table. test:enabled is a valid target key but has no
// override, so it is refused. group_gain:01 is refused too, which leaves each group a single
// spelling.
TEST(ParseOverrideKey, SplitsKnownKeysAndRefusesOthers) {
    EXPECT_EQ(parse_override_key("group_band:3"), (OverrideKey{"group_band", 3, ""}));
    EXPECT_EQ(parse_override_key("group_gain:8"), (OverrideKey{"group_gain", 8, ""}));
    EXPECT_EQ(parse_override_key("meter:target_lufs"), (OverrideKey{"meter", 0, "target_lufs"}));
    EXPECT_EQ(parse_override_key("test:kind"), (OverrideKey{"test", 0, "kind"}));
    for (const char *bad : {"bpm", "test:enabled", "group_gain:9", "group_gain:01", "",
                            "bars:", "slot:1", "bpm_auto"}) {
        // Written out instead of EXPECT_THROW so that the message can be checked as well.
        // ADD_FAILURE is reached when nothing was thrown, and an exception of another type escapes
        // and fails the test.
        try {
            parse_override_key(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const KeyError &e) {
            // The message is the bare key, without any added wording, so a caller can use it as it
            // is.
            EXPECT_STREQ(e.what(), bad);
        }
    }
}

// ---- Options ----

struct CycleCase {
    // group_count is varied for bpm_source alone, whose options are the group numbers; the other
    // rows pass 1.
    const char *target;
    int group_count;
    std::vector<Option> options;
};

// The order matters because stepping follows it. With a group count of 0, bpm_source still offers
// group 1, so there is an option to step to.
TEST(CycleOptions, OrderAndWrapOfEveryCycleTarget) {
    using S = std::string;
    const CycleCase cases[] = {
        {R"({"type": "group_band", "group": 1})", 1, {S("full"), S("low"), S("mid"), S("high")}},
        {R"({"type": "bpm_auto"})", 1, {false, true}},
        {R"({"type": "auto_start"})", 1, {false, true}},
        {R"({"type": "bpm_bpb"})", 1, {2, 3, 4, 6}},
        {R"({"type": "bpm_source"})", 3, {1, 2, 3}},
        {R"({"type": "bpm_source"})", 0, {1}},
        {R"({"type": "bpm_source"})", 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {R"({"type": "test", "key": "enabled"})", 1, {false, true}},
        {R"({"type": "test", "key": "kind"})",
         1,
         {S("sine"), S("sweep"), S("kick"), S("pink"), S("silence")}},
    };
    for (const CycleCase &c : cases) {
        const Target t = valid(c.target);
        const std::vector<Option> options = cycle_options(t, c.group_count);
        // Stops before the stepping check, which would say little about a list that is already
        // wrong.
        ASSERT_EQ(options, c.options) << c.target;
        // Stepping from each option gives the next one, and the last wraps to the first.
        for (std::size_t i = 0; i < options.size(); ++i)
            EXPECT_EQ(next_option(options, options[i]), options[(i + 1) % options.size()])
                << c.target << " from " << option_json(options[i]).dump();
    }
}

// Number, slot and press targets have no options. The type alone does not decide it: test with
// freq_hz is refused here, while test with enabled or kind is a cycle.
TEST(CycleOptions, NonCycleTargetsAreRefused) {
    for (const char *t : {R"({"type": "bpm"})", R"({"type": "test", "key": "freq_hz"})",
                          R"({"type": "slot", "n": 1})", R"({"type": "control", "action": "stop"})",
                          R"({"type": "group_gain", "group": 2})"}) {
        try {
            cycle_options(valid(t), 1);
            ADD_FAILURE() << "options for " << t;
        } catch (const ValueError &e) {
            // rfind with position 0 can match just at the start, so this tests the prefix. The
            // rest of the message depends on the target.
            EXPECT_EQ(std::string(e.what()).rfind("切り替えの先ではありません: ", 0), 0u) << t;
        }
    }
    // Checks the whole message for one target, which is printed with single quotes unlike JSON. A
    // missing exception for this target is already reported by the loop above.
    try {
        cycle_options(valid(R"({"type": "bpm"})"), 1);
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "切り替えの先ではありません: {'type': 'bpm'}");
    }
}

// The current value may come from anywhere, so it is matched by value across types. 4.0 matches 4
// and steps to 6, and 1 matches true and steps to false. Whatever matches nothing gives the first
// option: 5, null and the text "4" all lead to 2, and "custom" leads to "full".
TEST(NextOption, ComparesByValue) {
    using S = std::string;
    const std::vector<Option> bands{S("full"), S("low"), S("mid"), S("high")};
    const std::vector<Option> onoff{false, true};
    const std::vector<Option> bpb{2, 3, 4, 6};
    struct Case {
        // Points at one of the lists above, which must outlive the table.
        const std::vector<Option> *options;
        Json current;
        Option want;
    };
    const Case cases[] = {
        {&bands, "high", S("full")},
        {&bands, "custom", S("full")},
        {&bands, "mid", S("high")},
        {&bands, 1, S("full")},
        {&onoff, true, false},
        {&onoff, false, true},
        {&onoff, 1, false},
        {&onoff, 0.0, true},
        {&onoff, "true", false},
        {&bpb, 4.0, 6},
        {&bpb, 6, 2},
        {&bpb, 5, 2},
        {&bpb, true, 2},
        {&bpb, nullptr, 2},
        {&bpb, "4", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(next_option(*c.options, c.current), c.want) << c.current.dump();
    // An integer 1 equals the switch true, and true equals the number 1.
    EXPECT_EQ(next_option(onoff, Option{1}), Option{false});
    // The match works in the other direction too: true counts as 1, so the next group is 2. In the
    // list 2, 3, 4, 6 it finds nothing, as no option there equals 1.
    const std::vector<Option> groups{1, 2, 3};
    EXPECT_EQ(next_option(groups, Option{true}), Option{2});
}

// Acts like taking the whole part of unit times the option count and holding it within the list.
// With four options, 0.2499 gives 0.9996, so index 0 and option 1, while 0.25 gives exactly 1 and
// option 2. 1.0 would land one past the end and is held at the last option. Negative values give
// the first option and NaN gives the last.
TEST(SelectOption, EqualBins) {
    const std::vector<Option> four{1, 2, 3, 4};
    struct Case {
        double unit;
        int want;
    };
    const Case cases[] = {{0.0, 1},  {0.2499, 1}, {0.25, 2}, {0.5, 3}, {0.7499, 3},
                          {0.75, 4}, {0.999, 4},  {1.0, 4},  {1.7, 4}, {-0.3, 1},
                          {NaN, 4},  {INF, 4},    {-INF, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(select_option(four, c.unit), Option{c.want}) << c.unit;
    const std::vector<Option> one{std::string("x")};
    EXPECT_EQ(select_option(one, 0.7), Option{std::string("x")});
}

// ---- Labels ----

struct OptionLabelCase {
    // args is the expected JSON text of the label's arguments, "{}" when the key needs none.
    const char *target;
    Option value;
    const char *key;
    const char *args;
};

// Three ways to label a value: switches share one on and one off key, bands, beats per bar and
// test kinds put the value into the key, and bpm_source passes the group number as an argument to
// a shared key.
TEST(CycleOptionLabel, KeyAndArgsOfEveryCycleTarget) {
    using S = std::string;
    const OptionLabelCase cases[] = {
        {R"({"type": "group_band", "group": 2})", S("full"), "band_full", "{}"},
        {R"({"type": "group_band", "group": 2})", S("high"), "band_high", "{}"},
        {R"({"type": "bpm_bpb"})", 4, "midi_opt_bpb_4", "{}"},
        {R"({"type": "bpm_bpb"})", 6, "midi_opt_bpb_6", "{}"},
        {R"({"type": "bpm_source"})", 3, "group_n", R"({"n": 3})"},
        {R"({"type": "test", "key": "kind"})", S("sine"), "ts_kind_sine", "{}"},
        {R"({"type": "test", "key": "kind"})", S("silence"), "ts_kind_silence", "{}"},
        {R"({"type": "bpm_auto"})", true, "midi_opt_on", "{}"},
        {R"({"type": "bpm_auto"})", false, "midi_opt_off", "{}"},
        {R"({"type": "auto_start"})", true, "midi_opt_on", "{}"},
        {R"({"type": "test", "key": "enabled"})", false, "midi_opt_off", "{}"},
        {R"({"type": "test", "key": "enabled"})", true, "midi_opt_on", "{}"},
    };
    for (const OptionLabelCase &c : cases) {
        const Label l = cycle_option_label(valid(c.target), c.value);
        EXPECT_EQ(l.key, c.key) << c.target;
        // The literal is compared directly with the serialised text, so it must match the
        // serialiser's spacing: one blank after each colon and comma.
        EXPECT_EQ(dump_reply_json(l.args), c.args) << c.target;
    }
}

struct LabelCase {
    const char *target;
    const char *key;
    const char *args;
};

// Group targets carry the number and the name, keyed types and actions put their field into the
// key, and a preset carries its trimmed name. A slot has an empty key and just its number, so a
// caller must be ready for a label without a key.
TEST(LabelOf, KeyAndArgsOfEveryTargetType) {
    Settings s;
    // The array counts from 0 and targets count from 1, so groups[1] is group 2. Group 1 stays
    // unnamed to show that the name is then empty text, not left out.
    s.groups[1].name = "Band";
    s.groups[2].name = "ステージ";
    const LabelCase cases[] = {
        {R"({"type": "group_gain", "group": 2})", "midi_target_group_gain",
         R"({"n": 2, "name": "Band"})"},
        {R"({"type": "group_band", "group": 3})", "midi_target_group_band",
         R"({"n": 3, "name": "ステージ"})"},
        {R"({"type": "calibrate", "group": 1})", "midi_target_calibrate",
         R"({"n": 1, "name": ""})"},
        {R"({"type": "bars", "key": "lufs_lo"})", "midi_target_bars_lufs_lo", "{}"},
        {R"({"type": "beat", "key": "hit_decay_ms"})", "midi_target_beat_hit_decay_ms", "{}"},
        {R"({"type": "meter", "key": "tp_limit_dbtp"})", "midi_target_meter_tp_limit_dbtp", "{}"},
        {R"({"type": "test", "key": "kind"})", "midi_target_test_kind", "{}"},
        {R"({"type": "bpm"})", "midi_target_bpm", "{}"},
        {R"({"type": "bpm_auto"})", "midi_target_bpm_auto", "{}"},
        {R"({"type": "bpm_bpb"})", "midi_target_bpm_bpb", "{}"},
        {R"({"type": "bpm_source"})", "midi_target_bpm_source", "{}"},
        {R"({"type": "auto_start"})", "midi_target_auto_start", "{}"},
        {R"({"type": "bpm_action", "action": "tap"})", "midi_target_bpm_action_tap", "{}"},
        {R"({"type": "control", "action": "reset"})", "midi_target_control_reset", "{}"},
        {R"({"type": "preset", "name": " Intro "})", "midi_target_preset", R"({"name": "Intro"})"},
        {R"({"type": "slot", "n": 5})", "", R"({"n": 5})"},
    };
    for (const LabelCase &c : cases) {
        const Label l = label_of(valid(c.target), s);
        EXPECT_EQ(l.key, c.key) << c.target;
        EXPECT_EQ(dump_reply_json(l.args), c.args) << c.target;
    }
}

// The name is read from the settings on each call, so a label made earlier does not follow a later
// rename.
TEST(LabelOf, GroupNameFollowsTheSettings) {
    const Target t = valid(R"({"type": "group_gain", "group": 2})");
    Settings s;
    EXPECT_EQ(label_of(t, s).args["name"], "");
    s.groups[1].name = "Vocals";
    EXPECT_EQ(label_of(t, s).args["name"], "Vocals");
    Target bad = t;
    // Set after validation, because validate_target refuses group 9. label_of has to check the
    // number itself before it reaches into the settings.
    bad.group = 9;
    EXPECT_THROW(label_of(bad, s), IndexError);
}

// ---- Availability ----

struct ReasonCase {
    // An empty reason means the target is available.
    const char *target;
    int group_count;
    const char *test_kind;
    const char *reason;
};

// A group is unused when its number exceeds the group count, so group 3 is missing with 2 groups
// and present with 3. Preset names are compared with case: "intro" does not find "Intro". In the
// rows here freq_hz is available with sine and kick_bpm with kick, and an empty kind suits
// neither, while level_dbfs accepts it.
TEST(UnavailableReason, Cases) {
    const ReasonCase cases[] = {
        {R"({"type": "group_band", "group": 3})", 2, "", "group_unused"},
        {R"({"type": "group_band", "group": 3})", 3, "", ""},
        {R"({"type": "group_gain", "group": 8})", 7, "", "group_unused"},
        {R"({"type": "calibrate", "group": 1})", 1, "", ""},
        {R"({"type": "calibrate", "group": 2})", 0, "", "group_unused"},
        {R"({"type": "preset", "name": "Intro"})", 1, "", ""},
        {R"({"type": "preset", "name": "intro"})", 1, "", "preset_missing"},
        {R"({"type": "test", "key": "freq_hz"})", 1, "sweep", "kind_mismatch"},
        {R"({"type": "test", "key": "freq_hz"})", 1, "sine", ""},
        {R"({"type": "test", "key": "freq_hz"})", 1, "", "kind_mismatch"},
        {R"({"type": "test", "key": "kick_bpm"})", 1, "kick", ""},
        {R"({"type": "test", "key": "kick_bpm"})", 1, "sine", "kind_mismatch"},
        {R"({"type": "test", "key": "kick_bpm"})", 1, "", "kind_mismatch"},
        {R"({"type": "test", "key": "level_dbfs"})", 1, "pink", ""},
        {R"({"type": "test", "key": "level_dbfs"})", 1, "", ""},
        {R"({"type": "test", "key": "enabled"})", 1, "", ""},
        {R"({"type": "test", "key": "kind"})", 1, "silence", ""},
        {R"({"type": "slot", "n": 16})", 1, "", ""},
        {R"({"type": "bpm_source"})", 1, "", ""},
    };
    for (const ReasonCase &c : cases) {
        const Target t = valid(c.target);
        int calls = 0;
        // Counts its calls through the captured reference, which is valid as the lambda does not
        // outlive this loop pass.
        const PresetNames names = [&] {
            ++calls;
            return std::vector<std::string>{"Intro", "Outro"};
        };
        EXPECT_EQ(unavailable_reason(t, c.group_count, names, c.test_kind), c.reason) << c.target;
        // The names are fetched once for a preset and not at all for other types, so asking about
        // those costs no lookup and cannot fail because of one.
        EXPECT_EQ(calls, t.type == TargetType::preset ? 1 : 0) << c.target;
    }
}

// An error while listing the presets must reach the caller. Reporting preset_missing instead would
// hide that the list could not be read.
TEST(UnavailableReason, ProviderErrorsPropagate) {
    const PresetNames failing = []() -> std::vector<std::string> {
        throw std::runtime_error("folder gone");
    };
    EXPECT_THROW(unavailable_reason(valid(R"({"type": "preset", "name": "x"})"), 1, failing),
                 std::runtime_error);
}

// ---- Clamping ----

struct ClampCase {
    const char *target;
    double value;
    double want;
};

// Clamps to the saved range, not to the narrower second pair of the spec: a bpm of 500 becomes
// 300, although its second pair ends at 180. NaN goes to the upper end, so a gain becomes 40. A
// target without a spec, such as bpm_auto, gets its value back unchanged.
TEST(ClampSaved, IntoTheSavedRange) {
    const ClampCase cases[] = {
        {R"({"type": "bars", "key": "hold_s"})", 45.0, 30.0},
        {R"({"type": "bars", "key": "hold_s"})", -1.0, 0.0},
        {R"({"type": "bars", "key": "hold_s"})", 2.5, 2.5},
        {R"({"type": "slot", "n": 2})", 1.5, 1.0},
        {R"({"type": "slot", "n": 2})", -0.5, 0.0},
        {R"({"type": "bpm_auto"})", 7.0, 7.0},
        {R"({"type": "group_gain", "group": 1})", NaN, 40.0},
        {R"({"type": "group_gain", "group": 1})", INF, 40.0},
        {R"({"type": "group_gain", "group": 1})", -INF, -40.0},
        {R"({"type": "bpm"})", 500.0, 300.0},
        {R"({"type": "test", "key": "freq_hz"})", 5.0, 20.0},
        {R"({"type": "beat", "key": "beat_pulse_ms"})", 10.0, 40.0},
    };
    for (const ClampCase &c : cases)
        EXPECT_EQ(clamp_saved(valid(c.target), c.value), c.want) << c.target << " " << c.value;
    // NaN passes through a target without a range. It needs isnan, because NaN does not compare
    // equal even to itself.
    EXPECT_TRUE(std::isnan(clamp_saved(valid(R"({"type": "control", "action": "stop"})"), NaN)));
}

} // namespace
} // namespace brenvik::midi
