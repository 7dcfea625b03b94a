/*
 * Checks that measured frame values become the flat key-value payload, its nested regrouping and
 * the JSON text with the right keys, order, kinds and rounding. The helpers build sample frames,
 * the early tests pin exact strings for them, and the later ones use the tree-building route as
 * the reference for the functions that append text directly. Key lists such as KEYS, BEAT_KEYS and
 * STRING_KEYS come from the payload header and drive the loops, while literal counts and indexes
 * pin the layout separately. The tests share no mutable state, so they can run in any order.
 */
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/model/payload.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>

namespace brenvik {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a group whose values make rounding visible at one decimal: -3.25 is an exact tie and
// -0.96 rounds up to a whole number. Other tests hard-code the texts that follow from these
// numbers, so changing one here breaks their expected strings. Only the name and i vary between
// callers.
GroupValues group(std::string name, double i = -23.04) {
    GroupValues g;
    g.name = std::move(name);
    g.m = -20.0;
    g.s = -22.5;
    g.i = i;
    g.lra = 7.44;
    g.tp = -3.25;
    g.tpmax = -0.96;
    g.bars = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    g.tpover = true;
    g.band = "mid";
    return g;
}

// Fills every group slot and all fifteen beat entries, so no value in the payload comes from a
// default. Several beat values carry more digits than the payload keeps, or a fraction under an
// integer key such as beat_count.
FrameValues full_frame() {
    FrameValues v;
    for (int n = 1; n <= MAX_GROUPS; ++n)
        v.groups.push_back(group("G" + std::to_string(n)));
    v.running = true;
    v.elapsed = 3725.9;
    v.status = "ok";
    v.beat = {{"bpm", 120.004},         {"beats_per_bar", 4.0},   {"beat", 1},
              {"beat_phase", 0.123456}, {"beat_tri", 0.5},        {"beat_sine", 0.25},
              {"beat_hit", 0.9},        {"beat_square", 1},       {"beat_count", 2.9},
              {"downbeat", 0},          {"bar_phase", 0.3},       {"half_phase", 0.6},
              {"double_phase", 0.2},    {"bpm_detected", 119.96}, {"bpm_confidence", 0.12345}};
    // Steps of 1/16 are exact in binary, so every odd index gives a true tie at three decimals.
    // The loop relies on the default length of midi; the last value, 15 * 0.0625 = 0.9375, is the
    // one expected under midi_s16.
    for (std::size_t i = 0; i < v.midi.size(); ++i)
        v.midi[i] = 0.0625 * static_cast<double>(i);
    return v;
}

TEST(PayloadFormat, SignedLevelAndElapsedTexts) {
    struct Case {
        double x;
        const char *signed_text;
    };
    // One decimal, with exact ties going to the even digit: 0.25 gives +0.2 and 1.25 gives +1.2.
    // 0.35 is stored slightly below its decimal value and gives +0.3, while 0.05 is stored
    // slightly above, so -0.05 gives -0.1. A result that rounds to zero takes a plus sign, even
    // from -0.04 or -0.0.
    const Case cases[] = {{3.0, "+3.0"},     {-0.04, "+0.0"},  {-0.05, "-0.1"}, {12.349, "+12.3"},
                          {-23.04, "-23.0"}, {0.25, "+0.2"},   {0.35, "+0.3"},  {-0.0, "+0.0"},
                          {1.25, "+1.2"},    {-24.04, "-24.0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(fmt_signed(c.x), c.signed_text);
        EXPECT_EQ(fmt_level(c.x, "-∞"), c.signed_text);
    }
    // The replacement text stands for every non-finite level, including NaN and plus infinity, and
    // is used as given even when empty.
    for (double x : {-INF, INF, NaN})
        EXPECT_EQ(fmt_level(x, "-∞"), "-∞");
    EXPECT_EQ(fmt_level(-INF, ""), "");

    struct Elapsed {
        double s;
        const char *text;
    };
    // Fractions of a second are cut, not rounded: 3725.9 is 3600 + 2 * 60 + 5, hence 01:02:05.
    // Hours are not wrapped at a day and may exceed two digits. NaN counts as zero, and 1e30 is
    // capped at the largest 64-bit signed integer, 9223372036854775807 seconds.
    const Elapsed elapsed[] = {{0.0, "00:00:00"},
                               {59.9, "00:00:59"},
                               {3725.9, "01:02:05"},
                               {86399.0, "23:59:59"},
                               {360000.0, "100:00:00"},
                               {NaN, "00:00:00"},
                               {1e30, "2562047788015215:30:07"}};
    for (const auto &e : elapsed) {
        SCOPED_TRACE(e.s);
        EXPECT_EQ(fmt_elapsed(e.s), e.text);
    }
}

// What a fully populated frame gives, key by key: the value kind and, where it matters, the value.
TEST(BuildPayload, FullFrameHasAllKeysInOrderWithTheirKinds) {
    const Json p = build_payload(full_frame(), -24.0, "-∞", 7, "12:00:00.000");
    // 6 leading keys + 8 groups * 18 + 15 beat keys + 16 midi keys = 181. The check is fatal
    // because the loop below assumes the layout.
    ASSERT_EQ(p.size(), 181u);
    std::size_t idx = 0;
    std::set<std::string> strings(STRING_KEYS.begin(), STRING_KEYS.end());
    // Flags are sent as the integers 0 and 1, not as JSON booleans. Keys in neither set must be
    // floats, even when their value is whole.
    std::set<std::string> integers = {"seq", "running"};
    for (int n = 1; n <= MAX_GROUPS; ++n) {
        integers.insert("g" + std::to_string(n) + "_on");
        integers.insert("g" + std::to_string(n) + "_tpover");
    }
    for (auto k : BEAT_INT_KEYS)
        integers.insert(std::string(k));
    for (const auto &[key, value] : p.items()) {
        SCOPED_TRACE(key);
        // Fatal, so that a surplus key cannot make the next line index past the end of KEYS.
        ASSERT_LT(idx, KEYS.size());
        EXPECT_EQ(key, KEYS[idx]);
        ++idx;
        if (strings.count(key))
            EXPECT_TRUE(value.is_string());
        else if (integers.count(key))
            EXPECT_TRUE(value.is_number_integer());
        else
            EXPECT_TRUE(value.is_number_float());
        EXPECT_EQ(is_string_key(key), strings.count(key) == 1);
    }
    // 3 leading texts (time, status, elapsed) plus 10 per group over 8 groups.
    EXPECT_EQ(strings.size(), 83u);
    // Group n starts at index 6 + 18 * (n - 1), so g8_band, the last of its group, is at 6 + 126 +
    // 17 = 149.
    EXPECT_EQ(KEYS[6], "g1_on");
    EXPECT_EQ(KEYS[23], "g1_band");
    EXPECT_EQ(KEYS[149], "g8_band");
    EXPECT_EQ(KEYS[150], "bpm");
    EXPECT_EQ(KEYS[180], "midi_s16");

    // The differences are level minus target: -23.04 + 24 = 0.96 gives +1.0, and -22.5 + 24 gives
    // +1.5. The tie -3.25 goes to the even digit, -3.2.
    const std::string expected_head =
        R"({"seq": 7, "time": "12:00:00.000", "status": "ok", "running": 1, "elapsed": "01:02:05", )"
        R"("target": -24.0, "g1_on": 1, "g1_name": "G1", "g1_m": "-20.0", "g1_s": "-22.5", )"
        R"("g1_i": "-23.0", "g1_lra": "7.4", "g1_tp": "-3.2", "g1_tpmax": "-1.0", )"
        R"("g1_diff_i": "+1.0", "g1_diff_s": "+1.5", "g1_mbar": 0.1, "g1_sbar": 0.2, )"
        R"("g1_pkbar": 0.3, "g1_pkhold": 0.4, "g1_pk_l": 0.5, "g1_pk_r": 0.6, "g1_tpover": 1, )"
        R"("g1_band": "mid", "g2_on": 1)";
    EXPECT_EQ(dump_reply_json(p).substr(0, expected_head.size()), expected_head);
    // Decimals depend on the key: beat_phase keeps four, bpm_confidence three, and 119.96 becomes
    // 120.0 for bpm_detected. beat_count is truncated from 2.9 to 2. Midi ties go to the even
    // digit, so 0.0625 gives 0.062 but 0.1875 gives 0.188.
    const std::string expected_tail =
        R"("g8_band": "mid", "bpm": 120.0, "beats_per_bar": 4, "beat": 1, "beat_phase": 0.1235, )"
        R"("beat_tri": 0.5, "beat_sine": 0.25, "beat_hit": 0.9, "beat_square": 1, )"
        R"("beat_count": 2, "downbeat": 0, "bar_phase": 0.3, "half_phase": 0.6, )"
        R"("double_phase": 0.2, "bpm_detected": 120.0, "bpm_confidence": 0.123, "midi_s1": 0.0, )"
        R"("midi_s2": 0.062, "midi_s3": 0.125, "midi_s4": 0.188, "midi_s5": 0.25, )"
        R"("midi_s6": 0.312, "midi_s7": 0.375, "midi_s8": 0.438, "midi_s9": 0.5, )"
        R"("midi_s10": 0.562, "midi_s11": 0.625, "midi_s12": 0.688, "midi_s13": 0.75, )"
        R"("midi_s14": 0.812, "midi_s15": 0.875, "midi_s16": 0.938})";
    const std::string text = dump_reply_json(p);
    // Guards the unsigned subtraction below, which would wrap around if the text were shorter than
    // the tail.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
}

TEST(BuildPayload, InactiveGroupsAndEmptyFrame) {
    // A frame without groups still yields the full key set, so a reader sees the same layout
    // whatever is active. Inactive groups hold empty texts, zero flags and zero bars.
    FrameValues v;
    v.status = "nosignal";
    const Json p = build_payload(v, -24.0, "-∞", 0, "");
    ASSERT_EQ(p.size(), 181u);
    EXPECT_EQ(p["seq"], 0);
    EXPECT_EQ(p["time"], "");
    EXPECT_EQ(p["running"], 0);
    EXPECT_EQ(p["elapsed"], "00:00:00");
    for (int n = 1; n <= MAX_GROUPS; ++n) {
        const std::string g = "g" + std::to_string(n) + "_";
        SCOPED_TRACE(g);
        EXPECT_EQ(p[g + "on"], 0);
        EXPECT_EQ(p[g + "tpover"], 0);
        for (auto k : GROUP_STRING_KEYS)
            EXPECT_EQ(p[g + std::string(k)], "");
        for (auto k : BAR_KEYS) {
            EXPECT_TRUE(p[g + std::string(k)].is_number_float());
            EXPECT_EQ(p[g + std::string(k)], 0.0);
        }
    }
    for (auto k : BEAT_KEYS) {
        SCOPED_TRACE(k);
        EXPECT_EQ(p[std::string(k)], 0);
        // The comparison with 0 above accepts 0.0 as well, so the kind is checked separately. A
        // negative beat_decimals marks a key sent as an integer.
        EXPECT_EQ(p[std::string(k)].is_number_integer(), beat_decimals(k) < 0);
    }

    // Slots follow the position in the list, not the group's name: B lands in g2, and g3 stays
    // off.
    v.groups = {group("A"), group("B")};
    const Json two = build_payload(v, -24.0, "-∞", 0, "");
    EXPECT_EQ(two["g1_on"], 1);
    EXPECT_EQ(two["g2_on"], 1);
    EXPECT_EQ(two["g2_name"], "B");
    EXPECT_EQ(two["g3_on"], 0);
}

TEST(BuildPayload, NineGroupsAreRefused) {
    FrameValues v;
    // One group over the limit must raise an error rather than be cut off silently; the message
    // carries both the limit and the count received.
    v.groups.assign(9, group("x"));
    try {
        build_payload(v, -24.0, "-∞", 0, "");
        FAIL() << "no error";
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "系統は最大 8 です: 9");
    }
}

TEST(BuildPayload, LevelsDifferencesAndRounding) {
    FrameValues v;
    // -24.04 against a target of -24 differs by -0.04, which rounds to zero and must read +0.0,
    // not -0.0.
    GroupValues g = group("A", -24.04);
    g.m = -INF;
    g.s = NaN;
    g.lra = 0.0;
    g.tp = INF;
    g.bars = {-0.0, 0.123456789, 1.0, 0.0, 0.0, 0.0};
    v.groups = {g};
    // Only three midi values are given; the remaining keys are filled with 0.0. -0.0001 rounds to
    // zero and must lose its minus sign, which an equality check would not notice, hence the
    // signbit test.
    v.midi = {0.5, -0.0001, 0.12345};
    // false and null both become 0 under integer beat keys, and 128.456 keeps two decimals.
    v.beat = {{"bpm", 128.456}, {"beats_per_bar", false}, {"beat", nullptr}};
    const Json p = build_payload(v, -24.0, "-∞", 3, "t");
    EXPECT_EQ(p["g1_i"], "-24.0");
    EXPECT_EQ(p["g1_diff_i"], "+0.0");
    EXPECT_EQ(p["g1_m"], "-∞");
    EXPECT_EQ(p["g1_s"], "-∞");
    // A level that is not finite has no meaningful distance to the target, so the difference is
    // empty instead of the infinity text.
    EXPECT_EQ(p["g1_diff_s"], "");
    EXPECT_EQ(p["g1_tp"], "-∞");
    EXPECT_EQ(p["g1_lra"], "0.0");
    // Bars are passed on unrounded.
    EXPECT_EQ(p["g1_sbar"].get<double>(), 0.123456789);
    EXPECT_EQ(p["midi_s1"], 0.5);
    EXPECT_FALSE(std::signbit(p["midi_s2"].get<double>()));
    EXPECT_EQ(p["midi_s3"], 0.123);
    EXPECT_EQ(p["midi_s4"], 0.0);
    EXPECT_EQ(p["midi_s16"], 0.0);
    EXPECT_EQ(p["bpm"], 128.46);
    EXPECT_EQ(p["beats_per_bar"], 0);
    EXPECT_EQ(p["beat"], 0);
}

TEST(Nested, FullFrameRegroups) {
    const Json flat = build_payload(full_frame(), -24.0, "-∞", 1, "t");
    const Json n = to_nested(flat);
    // 6 leading keys stay at the top, followed by 8 group objects, beat and midi. Members lose
    // their prefix: g3_i becomes i inside g3, and midi_s1 becomes s1.
    ASSERT_EQ(n.size(), 16u);
    std::vector<std::string> top;
    for (const auto &[k, v] : n.items())
        top.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"seq", "time", "status", "running", "elapsed",
                                             "target", "g1", "g2", "g3", "g4", "g5", "g6", "g7",
                                             "g8", "beat", "midi"}));
    EXPECT_EQ(n["g3"].size(), 18u);
    EXPECT_EQ(n["g3"].begin().key(), "on");
    EXPECT_EQ(n["g3"]["i"], "-23.0");
    EXPECT_EQ(n["beat"].size(), 15u);
    EXPECT_EQ(n["midi"].size(), 16u);
    EXPECT_EQ(n["midi"].begin().key(), "s1");
    EXPECT_EQ(n["midi"]["s16"], flat["midi_s16"]);
}

TEST(Nested, PartialAndExtraKeys) {
    // The ten section objects exist even for empty input, but absent leading keys such as seq are
    // not invented.
    const Json empty = to_nested(Json::object());
    EXPECT_EQ(dump_compact_json(empty),
              R"({"g1":{},"g2":{},"g3":{},"g4":{},"g5":{},"g6":{},"g7":{},"g8":{},"beat":{},)"
              R"("midi":{}})");

    Json flat = Json::object();
    flat["midi_s3"] = 0.5;
    EXPECT_EQ(dump_compact_json(to_nested(flat)),
              R"({"g1":{},"g2":{},"g3":{},"g4":{},"g5":{},"g6":{},"g7":{},"g8":{},"beat":{},)"
              R"("midi":{"s3":0.5}})");

    // Unknown keys stay at the top level behind the sections, and g9_m is one of them because
    // there is no ninth group. A plain key named midi replaces the section's value but keeps its
    // place.
    Json extra = Json::object();
    extra["device"] = "Mic";
    extra["g9_m"] = "-1.0";
    extra["g1_m"] = "-2.0";
    extra["midi"] = 5;
    const Json n = to_nested(extra);
    EXPECT_EQ(dump_compact_json(n),
              R"({"g1":{"m":"-2.0"},"g2":{},"g3":{},"g4":{},"g5":{},"g6":{},"g7":{},"g8":{},)"
              R"("beat":{},"midi":5,"device":"Mic","g9_m":"-1.0"})");
    EXPECT_EQ(extra.size(), 4u);
}

TEST(Offline, PayloadAndItsNestedForm) {
    const Json p = offline_payload(42, "12:00:00", -24.0);
    ASSERT_EQ(p.size(), 181u);
    std::size_t idx = 0;
    for (const auto &[k, v] : p.items())
        EXPECT_EQ(k, KEYS[idx++]);
    EXPECT_EQ(p["seq"], 42);
    EXPECT_EQ(p["status"], "offline");
    EXPECT_EQ(p["running"], 0);
    // Elapsed is empty here, unlike the 00:00:00 that an empty frame gives.
    EXPECT_EQ(p["elapsed"], "");
    EXPECT_TRUE(p["target"].is_number_float());
    EXPECT_TRUE(p["bpm"].is_number_float());
    EXPECT_EQ(p["bpm"], 120.0);
    EXPECT_EQ(p["beats_per_bar"], 4);
    EXPECT_EQ(p["g5_on"], 0);
    EXPECT_EQ(p["g5_m"], "");
    EXPECT_EQ(p["midi_s9"], 0.0);
    EXPECT_EQ(p["bpm_confidence"], 0.0);
    const Json n = to_nested(p);
    EXPECT_EQ(n["g1"]["on"], 0);
    EXPECT_EQ(n["g1"]["name"], "");

    // The optional arguments are tempo and beats per bar, with defaults 120 and 4. The tempo is
    // rounded to two decimals as in a normal frame, and an explicit zero is kept rather than
    // replaced by the default.
    EXPECT_EQ(offline_payload(1, "", -24.0, 128.456)["bpm"], 128.46);
    EXPECT_EQ(offline_payload(1, "", -24.0, 0.0, 0)["beats_per_bar"], 0);
}

// The DataLinq text written straight from the values against the two trees it replaces.
std::string nested_by_trees(const FrameValues &v, double target, std::string_view inf,
                            long long seq, std::string_view now) {
    return dump_compact_json(to_nested(build_payload(v, target, inf, seq, now)));
}

std::string nested_direct(const FrameValues &v, double target, std::string_view inf, long long seq,
                          std::string_view now) {
    // The existing content proves that the function appends instead of overwriting; it is stripped
    // again by its length of 4.
    std::string out = "kept";
    append_nested_frame_text(out, v, target, inf, seq, now);
    EXPECT_TRUE(out.starts_with("kept"));
    return out.substr(4);
}

TEST(NestedText, DirectTextEqualsTheTreesText) {
    struct Case {
        const char *what;
        FrameValues v;
        double target;
        std::string inf;
        long long seq;
        std::string now;
    };
    std::vector<Case> cases;
    cases.push_back({"full", full_frame(), -24.0, "-∞", 7, "12:00:00.000"});
    cases.push_back({"empty", FrameValues{}, -23.0, "", 0, ""});

    // Gathers inputs that formatting or escaping could treat differently on the two routes:
    // non-finite numbers, quotes, control characters, bytes that are not valid UTF-8, beat values
    // of the wrong type, missing beat keys and an unlisted one. Expected texts are not spelled
    // out; the routes only have to agree.
    FrameValues odd = full_frame();
    odd.groups.resize(3);
    odd.groups[0].m = NaN;
    odd.groups[0].s = INF;
    odd.groups[0].i = -INF;
    odd.groups[0].lra = NaN;
    odd.groups[0].tp = INF;
    odd.groups[0].tpmax = NaN;
    odd.groups[0].bars = {NaN, INF, -INF, -0.0, 1e-5, 1e16};
    odd.groups[1].name = "ステージ\t\"左\"\\\x01\xff\xc3";
    odd.groups[1].i = 1e300;
    odd.groups[1].s = -0.04;
    odd.groups[2].tpover = false;
    odd.groups[2].band = "";
    odd.running = false;
    odd.elapsed = NaN;
    odd.status = "音声なし\n";
    odd.beat = {{"bpm", NaN},          {"beats_per_bar", INF}, {"beat", -3.7},
                {"beat_phase", -INF},  {"beat_tri", true},     {"beat_sine", "x"},
                {"beat_hit", nullptr}, {"beat_square", 1e300}, {"downbeat", false},
                {"extra", 5}};
    odd.midi = {NaN, INF, -INF, 0.0005, -0.0005};
    cases.push_back({"non-finite and odd", odd, NaN, "-inf", -5, "\x7f"});
    FrameValues more = full_frame();
    // Covers a beat value that is not an object, more midi values than there are keys, and the
    // largest long long as sequence number.
    more.beat = Json::array();
    more.midi.assign(20, 0.1234567);
    more.elapsed = 1e30;
    cases.push_back({"long midi, no beat object", more, INF, "", 9223372036854775807LL, "t"});
    cases.push_back({"minus infinite target", full_frame(), -INF, "--", 1, "t"});

    // Frames of random values in every field that takes numbers.
    std::mt19937_64 rng(46);
    std::uniform_real_distribution<double> level(-80.0, 6.0), unit(0.0, 1.0);
    const double specials[] = {NaN, INF, -INF, -0.0, 0.05, -0.05, 0.25, 1e-7, 123456789.125};
    // Replaces about one value in six by a special one. The usual value is drawn by the caller
    // first, so the generator advances even when it is discarded.
    const auto pick = [&](double usual) {
        return rng() % 6 == 0 ? specials[rng() % std::size(specials)] : usual;
    };
    for (int r = 0; r < 200; ++r) {
        FrameValues v;
        const std::size_t groups = rng() % (MAX_GROUPS + 1);
        for (std::size_t g = 0; g < groups; ++g) {
            GroupValues x = group("R" + std::to_string(g), pick(level(rng)));
            x.m = pick(level(rng));
            x.s = pick(level(rng));
            x.lra = pick(unit(rng) * 20.0);
            x.tp = pick(level(rng));
            x.tpmax = pick(level(rng));
            for (double &b : x.bars)
                b = pick(unit(rng));
            x.tpover = rng() % 2;
            v.groups.push_back(x);
        }
        v.running = rng() % 2;
        v.elapsed = pick(unit(rng) * 1e6);
        v.status = rng() % 2 ? "ok" : "nosignal";
        for (const auto key : BEAT_KEYS)
            v.beat[std::string(key)] = pick((unit(rng) - 0.5) * 400.0);
        for (double &m : v.midi)
            m = pick(unit(rng));
        // All these cases share one label, so the sequence number r in the compared text tells
        // which frame failed.
        cases.push_back({"random", v, pick(level(rng)), r % 2 ? "-∞" : "", r, "23:59:59.999"});
    }

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nested_direct(c.v, c.target, c.inf, c.seq, c.now),
                  nested_by_trees(c.v, c.target, c.inf, c.seq, c.now));
        // The flat writer must match the dumped tree in both styles, since separators differ
        // between them.
        for (const JsonStyle *style : {&JSON_REPLY, &JSON_COMPACT}) {
            std::string flat = "kept";
            append_payload_text(flat, c.v, c.target, c.inf, c.seq, c.now, *style);
            EXPECT_EQ(flat, "kept" + dump_json(build_payload(c.v, c.target, c.inf, c.seq, c.now),
                                               *style));
        }
    }
}

TEST(NestedText, TooManyGroupsThrowsAndAppendsNothing) {
    FrameValues v = full_frame();
    v.groups.push_back(group("G9"));
    std::string out = "x";
    EXPECT_THROW(append_nested_frame_text(out, v, -24.0, "", 1, "t"), ValueError);
    EXPECT_THROW(append_payload_text(out, v, -24.0, "", 1, "t", JSON_REPLY), ValueError);
    // The group count must be checked before anything is written, so a caller's buffer is left
    // untouched by either function.
    EXPECT_EQ(out, "x");
}

} // namespace
} // namespace brenvik
