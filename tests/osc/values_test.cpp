/*
 * Tests the catalogue of OSC value keys, the flattening of a measurement frame into one value per
 * key, and the conversion of such values for a route. The position of a key in OSC_KEYS ties the
 * parts together: the flat map, the address map and GROUP_OF are all read at the index that idx
 * looks up. For a route, a value is scaled to a unit between 0 and 1 by its spec, mapped onto the
 * output bounds and then given the route's type. Comparisons here are strict about kind, so an
 * integer 1 and a real 1.0 count as different.
 */
#include "brenvik/base/error.h"
#include "brenvik/osc/values.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brenvik::osc {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::size_t idx(std::string_view key) {
    const auto i = osc_key_index(key);
    EXPECT_TRUE(i.has_value()) << key;
    // A fatal assertion cannot be used in a function that returns a value, so an unknown key is
    // recorded as a failure and the caller goes on with slot 0.
    return i.value_or(0);
}

std::string show(const OscValue &v) {
    if (std::holds_alternative<std::monostate>(v))
        return "none";
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return "int " + std::to_string(*i);
    if (const auto *x = std::get_if<double>(&v))
        return "real " + std::to_string(*x);
    // Text is what remains once the other three kinds are ruled out; std::get would throw if the
    // variant gained a fifth.
    return "text '" + std::get<std::string>(v) + "'";
}

// Equal in kind and value (a real compared exactly, sign of zero included).
void expect_value(const OscValue &got, const OscValue &want, const std::string &what) {
    EXPECT_EQ(got.index(), want.index()) << what << ": " << show(got) << " vs " << show(want);
    // Plain equality is not enough for reals: NaN differs from itself, and -0.0 equals 0.0
    // although the two must be told apart here.
    if (const auto *x = std::get_if<double>(&want)) {
        const auto *y = std::get_if<double>(&got);
        // Leaves this helper before y is dereferenced; the calling test carries on.
        ASSERT_NE(y, nullptr) << what;
        if (std::isnan(*x))
            EXPECT_TRUE(std::isnan(*y)) << what;
        else
            EXPECT_TRUE(*x == *y && std::signbit(*x) == std::signbit(*y))
                << what << ": " << *y << " vs " << *x;
    } else {
        EXPECT_EQ(got, want) << what;
    }
}

// Names the alternative outright, so the kind does not depend on which conversion the variant
// would choose for an int.
OscValue I(std::int64_t v) {
    return OscValue(std::in_place_type<std::int64_t>, v);
}
OscValue T(const char *s) {
    return OscValue(std::in_place_type<std::string>, s);
}

// ---- Catalogue ----

TEST(Catalogue, KeysSpecsAndGroups) {
    // The 19 keys without a spec are the text ones: time, status and elapsed, plus a name and a
    // band for each of the eight groups. That gives 180 - 3 - 16 = 161 specs.
    EXPECT_EQ(OSC_KEYS.size(), 180u);
    EXPECT_EQ(OSC_KEYS[0], "time");
    EXPECT_EQ(OSC_KEYS[4], "target");
    EXPECT_EQ(OSC_KEYS[5], "g1_on");
    EXPECT_EQ(OSC_KEYS.back(), "midi_s16");
    EXPECT_FALSE(osc_key_index("seq"));

    ASSERT_EQ(SPECS.size(), 161u);
    EXPECT_EQ(SPECS[0].key, "running");
    EXPECT_EQ(SPECS[1].key, "target");
    EXPECT_EQ(SPECS[2].key, "g1_on");
    EXPECT_EQ(SPECS[2].label_key, "osc_value_group_on");
    // Stops one short of the end so that i + 1 stays in range. The specs of one group must run on
    // directly into those of the next.
    for (std::size_t i = 0; i + 1 < SPECS.size(); ++i)
        if (SPECS[i].key == "g1_tpover") {
            EXPECT_EQ(SPECS[i + 1].key, "g2_on");
        }
    EXPECT_EQ(SPECS.back().key, "midi_s16");
    EXPECT_EQ(SPECS.back().label_args, (std::vector<std::pair<std::string, Json>>{{"n", 16}}));

    for (const char *key : {"time", "status", "elapsed", "g1_name", "g8_band", "seq", "x"})
        EXPECT_FALSE(SPEC_BY_KEY.contains(key)) << key;
    EXPECT_EQ(SPEC_BY_KEY.size(), 161u);
    EXPECT_EQ(SPEC_BY_KEY.at("g3_tp").hi, 3.0);
    EXPECT_EQ(SPEC_BY_KEY.at("beat_count").lo, 1.0);
    EXPECT_THROW(SPEC_BY_KEY.at("g1_name"), KeyError);

    // GROUP_OF is a table by key index in which 0 means no group, whereas group_of below parses
    // the key and returns an empty optional for that.
    EXPECT_EQ(GROUP_OF[idx("g8_pk_r")], 8);
    for (const char *key : {"target", "beat_count", "midi_s1"})
        EXPECT_EQ(GROUP_OF[idx(key)], 0) << key;

    struct Case {
        const char *key;
        std::optional<int> group;
    };
    // The group number is not limited to the eight real groups, so g12_m gives 12. A number too
    // large for int gives no group instead of a wrapped value, and a leading g without digits is
    // not a group key.
    for (const Case &c : {Case{"g12_m", 12}, Case{"g1_on", 1}, Case{"gain", {}}, Case{"g_x", {}},
                          Case{"gx_1", {}}, Case{"g99999999999_m", {}}, Case{"bpm", {}}})
        EXPECT_EQ(group_of(c.key), c.group) << c.key;
}

TEST(Catalogue, Addresses) {
    struct Case {
        const char *key;
        const char *address;
    };
    // Just the underscore after the group or midi part becomes a slash, so g2_diff_s ends in
    // g2/diff_s. Beat keys are put under beat with their name whole, and other keys follow the
    // prefix directly.
    for (const Case &c :
         {Case{"midi_s10", "/quorvel/midi/s10"},
          Case{"beats_per_bar", "/quorvel/beat/beats_per_bar"},
          Case{"g2_diff_s", "/quorvel/g2/diff_s"}, Case{"g5_name", "/quorvel/g5/name"},
          Case{"elapsed", "/quorvel/elapsed"}, Case{"g12_x_y", "/quorvel/g12/x_y"}})
        EXPECT_EQ(osc_address("/quorvel", c.key), c.address) << c.key;
}

TEST(Catalogue, AddressMapIsCachedForTheLast64Prefixes) {
    const auto first = address_map("/first");
    EXPECT_EQ((*first)[idx("g1_m")], "/first/g1/m");
    EXPECT_EQ((*first)[idx("bpm")], "/first/beat/bpm");
    // This compares pointers, so it passes only if the very same map is handed out again.
    EXPECT_EQ(address_map("/first"), first);

    // 63 other prefixes and the first one make 64, which just fills the cache.
    for (int i = 0; i < 63; ++i)
        address_map("/other" + std::to_string(i));
    // Used again just now, so still among the last 64.
    EXPECT_EQ(address_map("/first"), first);
    // 64 newer prefixes push the first one out.
    for (int i = 0; i < 64; ++i)
        address_map("/more" + std::to_string(i));
    const auto again = address_map("/first");
    // The pointers can be compared reliably because first still owns the old map, so the new one
    // cannot be given the same memory.
    EXPECT_NE(again, first);
    // The mapping handed out earlier is still whole and unchanged.
    EXPECT_EQ(*again, *first);
}

TEST(Catalogue, DescribeValuesNamesGroupsFromSettings) {
    Settings s;
    // Settings count groups from 0 and keys from 1, so index 2 is g3 and index 3 is g4. An empty
    // name is passed on as it is.
    s.groups[2].name = "Stage";
    s.groups[3].name = "";
    const Json d = describe_values(s);
    ASSERT_EQ(d.size(), 161u);
    // Returns a copy of the matching entry. A missing key records a failure and gives an empty
    // value, as FAIL cannot be used in a function that returns something.
    const auto find = [&](std::string_view key) {
        for (const auto &v : d)
            if (v["key"] == key)
                return v;
        ADD_FAILURE() << key;
        return Json();
    };
    EXPECT_EQ(
        dump_reply_json(find("g3_m")),
        R"({"key": "g3_m", "label_key": "osc_value_group_m", )"
        R"("label_args": {"n": 3, "name": "Stage"}, "range": [-60.0, 0.0], "int_like": false})");
    EXPECT_EQ(dump_reply_json(find("g4_m")["label_args"]), R"({"n": 4, "name": ""})");
    EXPECT_EQ(dump_reply_json(find("running")),
              R"({"key": "running", "label_key": "osc_value_running", "label_args": {}, )"
              R"("range": [0.0, 1.0], "int_like": true})");
    EXPECT_EQ(dump_reply_json(find("midi_s2")["label_args"]), R"({"n": 2})");
    EXPECT_EQ(dump_reply_json(find("beats_per_bar")["range"]), "[2.0, 6.0]");
    EXPECT_EQ(find("beats_per_bar")["int_like"], true);
}

// ---- Flattening ----

GroupValues group(double m, double s, double i) {
    GroupValues g;
    g.name = "Main";
    g.m = m;
    g.s = s;
    g.i = i;
    g.lra = 5.0;
    g.tp = -3.0;
    g.tpmax = -1.0;
    // Six different values, so a bar that lands under the wrong key shows up; the fourth, 0.4,
    // must arrive as pkhold.
    g.bars = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    g.band = "low";
    return g;
}

TEST(Flatten, AbsentGroupsTakeTheUnusedValues) {
    FrameValues fv;
    fv.status = "idle";
    const FlatMap m = flatten(fv, -23.0, "09:05:03.007");
    expect_value(m[idx("time")], T("09:05:03.007"), "time");
    expect_value(m[idx("status")], T("idle"), "status");
    expect_value(m[idx("running")], I(0), "running");
    expect_value(m[idx("elapsed")], T("00:00:00"), "elapsed");
    expect_value(m[idx("target")], -23.0, "target");
    for (int n = 1; n <= 8; ++n) {
        const std::string g = "g" + std::to_string(n) + "_";
        // GROUP_KEYS and UNUSED_GROUP are parallel tables, matched by position.
        for (std::size_t k = 0; k < GROUP_KEYS.size(); ++k)
            expect_value(m[idx(g + std::string(GROUP_KEYS[k]))], UNUSED_GROUP[k],
                         g + std::string(GROUP_KEYS[k]));
    }
    // These literal values repeat part of the loop on purpose: the loop compares against
    // UNUSED_GROUP and would not notice a wrong entry in that table.
    expect_value(m[idx("g1_on")], I(0), "g1_on");
    expect_value(m[idx("g1_m")], -120.0, "g1_m");
    expect_value(m[idx("g1_lra")], 0.0, "g1_lra");
    expect_value(m[idx("g1_name")], T(""), "g1_name");
    expect_value(m[idx("g1_band")], T(""), "g1_band");
    // A missing beat key gives a zero of its own kind, real for bpm and integer for beat.
    expect_value(m[idx("bpm")], 0.0, "bpm (missing)");
    expect_value(m[idx("beat")], I(0), "beat (missing)");
}

TEST(Flatten, PresentGroupsLevelsAndDifferences) {
    FrameValues fv;
    fv.running = true;
    fv.groups = {group(-20.0, -22.0, -23.0), group(-INF, -18.5, -INF)};
    fv.groups[1].lra = NaN;
    fv.groups[1].bars = {-0.0, INF, 0.0, 0.0, 0.0, 0.0};
    fv.groups[1].tpover = true;
    // A target given as the integer -24.
    const FlatMap m = flatten(fv, -24, "t");

    expect_value(m[idx("running")], I(1), "running");
    expect_value(m[idx("g1_on")], I(1), "g1_on");
    expect_value(m[idx("g2_on")], I(1), "g2_on");
    for (int n = 3; n <= 8; ++n)
        expect_value(m[idx("g" + std::to_string(n) + "_on")], I(0), "g" + std::to_string(n));
    expect_value(m[idx("g1_name")], T("Main"), "g1_name");
    // Differences are taken from the target of -24: -23 + 24 = 1 here, -22 + 24 = 2 for diff_s,
    // and -18.5 + 24 = 5.5 in the second group.
    expect_value(m[idx("g1_diff_i")], 1.0, "g1_diff_i");
    expect_value(m[idx("g1_diff_s")], 2.0, "g1_diff_s");
    expect_value(m[idx("g1_pkhold")], 0.4, "g1_pkhold");
    expect_value(m[idx("g1_band")], T("low"), "g1_band");

    // Minus infinity becomes the floor of -120. The difference is set to that floor as well and is
    // not worked out from it, which would give -120 + 24 = -96.
    expect_value(m[idx("g2_m")], -120.0, "g2_m");
    expect_value(m[idx("g2_i")], -120.0, "g2_i");
    expect_value(m[idx("g2_diff_i")], -120.0, "g2_diff_i");
    expect_value(m[idx("g2_diff_s")], 5.5, "g2_diff_s");
    // NaN becomes 0 and negative zero loses its sign, but an infinite bar is passed on unchanged.
    expect_value(m[idx("g2_lra")], 0.0, "g2_lra");
    expect_value(m[idx("g2_mbar")], 0.0, "g2_mbar (negative zero)");
    expect_value(m[idx("g2_sbar")], INF, "g2_sbar");
    expect_value(m[idx("g2_tpover")], I(1), "g2_tpover");
}

TEST(Flatten, BeatSlotsAndElapsed) {
    FrameValues fv;
    // Integer keys take a real by cutting off its fraction, so 3.7 gives 3, and take true as 1.
    fv.beat = {{"beat_count", 3.7},
               {"downbeat", true},
               {"bpm", 128.5},
               {"beat_phase", -0.0},
               {"beats_per_bar", 4}};
    // Four of the sixteen midi slots are given; the rest must read 0.0.
    fv.midi = {0.1, 0.2, 0.3, -0.0};
    fv.elapsed = 125.9;
    FlatMap m = flatten(fv, -23.0, "t");
    expect_value(m[idx("beat_count")], I(3), "beat_count");
    expect_value(m[idx("downbeat")], I(1), "downbeat");
    expect_value(m[idx("beats_per_bar")], I(4), "beats_per_bar");
    expect_value(m[idx("bpm")], 128.5, "bpm");
    expect_value(m[idx("beat_phase")], 0.0, "beat_phase");
    expect_value(m[idx("beat_square")], I(0), "beat_square");
    expect_value(m[idx("midi_s3")], 0.3, "midi_s3");
    expect_value(m[idx("midi_s4")], 0.0, "midi_s4");
    for (int n = 5; n <= 16; ++n)
        expect_value(m[idx("midi_s" + std::to_string(n))], 0.0, "midi_s" + std::to_string(n));
    // The fraction is dropped: 125.9 s counts as 125 s, which is 2 minutes and 5 seconds.
    expect_value(m[idx("elapsed")], T("00:02:05"), "elapsed");

    // Hours neither wrap at 24 nor stop at two digits.
    fv.elapsed = 100 * 3600.0;
    m = flatten(fv, -23.0, "t");
    expect_value(m[idx("elapsed")], T("100:00:00"), "100 h");
}

TEST(Flatten, BeatIntegersThatCannotBeIntegersThrow) {
    struct Case {
        const char *name;
        Json value;
        bool overflow;
    };
    // Numbers outside the int64 range, infinities included, raise OverflowError; NaN and values
    // that are not numbers raise ValueError. 1e19 is just past the int64 limit of about 9.22e18.
    const Case cases[] = {
        {"NaN", NaN, false},
        {"infinity", INF, true},
        {"minus infinity", -INF, true},
        {"beyond 64 bits", 1e19, true},
        {"above int64", Json(std::uint64_t{18446744073709551615ULL}), true},
        {"text", "abc", false},
        {"list", Json::array({1}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrameValues fv;
        fv.beat = {{"beat_count", c.value}};
        if (c.overflow)
            EXPECT_THROW(flatten(fv, -23.0, "t"), OverflowError);
        else
            EXPECT_THROW(flatten(fv, -23.0, "t"), ValueError);
    }
    FrameValues fv;
    fv.beat = {{"bpm", "fast"}};
    EXPECT_THROW(flatten(fv, -23.0, "t"), ValueError);
    // A real beat key passes NaN on.
    fv.beat = {{"bpm", NaN}};
    EXPECT_TRUE(std::isnan(std::get<double>(flatten(fv, -23.0, "t")[idx("bpm")])));
}

TEST(Flatten, OfflineMessages) {
    struct Case {
        long long groups;
        std::size_t pairs;
    };
    // The count is 23 plus 10 for each group, with the groups held between 0 and 8: 2 gives 43, 12
    // gives the same 103 as 8, and -1 gives 23. The 23 are status, running and elapsed, four beat
    // values and sixteen midi slots.
    for (const Case &c : {Case{0, 23}, Case{2, 43}, Case{12, 103}, Case{8, 103}, Case{-1, 23}}) {
        SCOPED_TRACE(c.groups);
        const auto msgs = offline_messages("/show", c.groups);
        ASSERT_EQ(msgs.size(), c.pairs);
        EXPECT_EQ(msgs[0].first, "/show/status");
        expect_value(msgs[0].second, T("offline"), "status");
        expect_value(msgs[1].second, I(0), "running");
        // Offline, elapsed is empty text, not the 00:00:00 that an idle frame gives.
        expect_value(msgs[2].second, T(""), "elapsed");
        EXPECT_EQ(msgs.back().first, "/show/midi/s16");
    }
    const auto msgs = offline_messages("/quorvel", 1);
    const std::vector<std::string> want{"/quorvel/status",        "/quorvel/running",
                                        "/quorvel/elapsed",       "/quorvel/g1/mbar",
                                        "/quorvel/g1/sbar",       "/quorvel/g1/pkbar",
                                        "/quorvel/g1/pkhold",     "/quorvel/g1/pk_l",
                                        "/quorvel/g1/pk_r",       "/quorvel/g1/tpover",
                                        "/quorvel/g1/m",          "/quorvel/g1/s",
                                        "/quorvel/g1/tp",         "/quorvel/beat/beat",
                                        "/quorvel/beat/beat_hit", "/quorvel/beat/beat_square",
                                        "/quorvel/beat/downbeat", "/quorvel/midi/s1"};
    // Covers the first 18 of the 33 messages, up to the first midi slot. The order matters, as the
    // checks below pick messages by position.
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(msgs[i].first, want[i]) << i;
    expect_value(msgs[3].second, 0.0, "bar");
    expect_value(msgs[9].second, I(0), "tpover");
    expect_value(msgs[10].second, -120.0, "level");
    expect_value(msgs[13].second, I(0), "beat");
    expect_value(msgs[14].second, 0.0, "beat_hit");
    expect_value(msgs[16].second, I(0), "downbeat");
}

// ---- Conversion ----

Route route(const char *key, const char *type, double lo, double hi) {
    Route r;
    r.key = key;
    r.address = "/r";
    r.type = type;
    r.out_min = lo;
    r.out_max = hi;
    return r;
}

TEST(Conversion, UnitOf) {
    const ValueSpec &m = SPEC_BY_KEY.at("g1_m");
    struct Case {
        double value;
        double unit;
    };
    // The range runs from -60 to 0, so -30 gives (-30 + 60) / 60 = 0.5. Finite values outside it
    // are clamped to 0 or 1, but plus infinity gives 0, not 1.
    for (const Case &c : {Case{-30, 0.5}, Case{-60, 0.0}, Case{-75, 0.0}, Case{0, 1.0},
                          Case{6, 1.0}, Case{-INF, 0.0}, Case{INF, 0.0}, Case{NaN, 0.0}})
        EXPECT_EQ(unit_of(m, c.value), c.unit) << c.value;
}

TEST(Conversion, ConvertTypedAndEdges) {
    struct Case {
        const char *name;
        Route r;
        OscValue in;
        OscValue out;
    };
    Route text = route("bpm", "str_text", 0, 0);
    text.text = "GO";
    // Inverted bounds turn the scale round, so the lowest input gives 1. For int, 0.5 * 127 = 63.5
    // becomes 64. 0.125 is exact in binary and thus a true tie, which goes to the even digit and
    // prints 0.12.
    const Case cases[] = {
        {"float middle", route("g1_m", "float", 0, 1), -30.0, 0.5},
        {"float inverted low", route("g1_m", "float", 1, 0), -60.0, 1.0},
        {"float inverted high", route("g1_m", "float", 1, 0), 0.0, 0.0},
        {"float of an integer", route("running", "float", 0, 10), I(1), 10.0},
        {"int half goes up", route("beat_phase", "int", 0, 127), 0.5, I(64)},
        {"int 12.7", route("beat_phase", "int", 0, 127), 0.1, I(13)},
        {"str_number", route("beat_phase", "str_number", 0, 1), 0.125, T("0.12")},
        {"str_text", text, 0.7, T("GO")},
        {"none", route("bpm", "none", 0, 0), 0.7, OscValue{}},
    };
    for (const auto &c : cases)
        expect_value(convert(c.r, c.in), c.out, c.name);

    const Route i = route("bpm", "int", 0, 1);
    // The route is held by reference, so the rows must point at the named routes and not at
    // temporaries.
    struct Typed {
        const Route &r;
        double out;
        OscValue want;
    };
    const Route s = route("bpm", "str_number", 0, 1);
    const Route fl = route("bpm", "float", 0, 1);
    // typed takes a value already on the output scale and does not clamp it to the route's bounds,
    // here 0 to 1. Halves round upwards, so 2.5 gives 3 and -2.5 gives -2, and finite values
    // beyond 32 bits stop at the int32 limits. Text and real results carry no minus sign on zero.
    for (const Typed &t :
         {Typed{i, 2.5, I(3)}, Typed{i, -2.5, I(-2)}, Typed{i, -2.6, I(-3)}, Typed{i, 2.4999, I(2)},
          Typed{i, 3e9, I(INT32_MAX)}, Typed{i, -3e9, I(INT32_MIN)}, Typed{s, 0.5, T("0.50")},
          Typed{s, 100, T("100.00")}, Typed{s, -0.004, T("0.00")}, Typed{s, -0.0, T("0.00")},
          Typed{s, 0.375, T("0.38")}, Typed{fl, -0.0, 0.0}})
        expect_value(typed(t.r, t.out), t.want, t.r.type + " " + std::to_string(t.out));
    // The int32 limits apply to finite numbers; NaN and infinity throw instead.
    EXPECT_THROW(typed(i, NaN), ValueError);
    EXPECT_THROW(typed(i, INF), OverflowError);

    const Route e = route("bpm", "int", 0.4, 9.5);
    // An edge is the matching output bound put through the same typing: 9.5 becomes 10 and 0.4
    // becomes 0.
    expect_value(edge_value(e, true), I(10), "edge high");
    expect_value(edge_value(e, false), I(0), "edge low");
    expect_value(edge_value(text, true), T("GO"), "edge text");
    expect_value(edge_value(route("bpm", "none", 0, 0), true), OscValue{}, "edge none");
}

TEST(Conversion, Same) {
    struct Case {
        OscValue a;
        OscValue b;
        bool same;
    };
    // Reals are the same when they differ by less than 0.000001: a gap of 0.0000009 passes and
    // exactly 0.000001 does not. Kinds must match, and neither NaN nor infinity is the same as
    // itself, since the difference of two equal infinities is NaN.
    const Case cases[] = {
        {0.5, 0.5000009, true},
        {0.0, 0.000001, false},
        {I(1), 1.0, false},
        {I(1), I(1), true},
        {T("a"), T("a"), true},
        {T("a"), T("b"), false},
        {OscValue{}, OscValue{}, true},
        {NaN, NaN, false},
        {INF, INF, false},
        {OscValue{}, I(0), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(same(c.a, c.b), c.same) << show(c.a) << " / " << show(c.b);
        // Swapped arguments must give the same answer.
        EXPECT_EQ(same(c.b, c.a), c.same) << show(c.b) << " / " << show(c.a);
    }
}

} // namespace
} // namespace brenvik::osc
