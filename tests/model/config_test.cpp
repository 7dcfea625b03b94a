/*
 * Checks how Settings are read from JSON, written back and edited. Reading is lenient: a field
 * that is missing, of the wrong type or out of range takes its default, and the fields around it
 * are kept. The edit checks are strict and throw ValueError with the message for the user. Tables
 * of JSON texts go through check_fields, which reads one field through the whole of from_dict and
 * to_dict and compares the resulting text. The remaining tests cover rules that span several
 * fields, the default values and member order of the written form, and round trips.
 */
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/model/config.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Reads {section: {key: value}} from JSON text and returns the field as JSON via to_dict.
Json read_field(const std::string &section, const std::string &key, const std::string &value) {
    // The value is pasted in as raw JSON, so a text value must bring its own escaped quotes.
    // Everything else is absent and takes its default.
    const Json in = parse_json("{\"" + section + "\": {\"" + key + "\": " + value + "}}");
    return Settings::from_dict(in).to_dict()[section][key];
}

// One row of a table. Input and result can differ in form: a real field given as -18 is expected
// back as "-18.0".
struct FieldCase {
    const char *section;
    const char *key;
    const char *value; // JSON text
    const char *want;  // JSON text of the field after reading
};

// Comparing texts rather than numbers also checks the type of the field, since 8000 and 8000.0 are
// different texts.
void check_fields(const std::vector<FieldCase> &cases) {
    for (const auto &c : cases) {
        // Names the row in a failure message, as all rows share one assertion.
        SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value);
        EXPECT_EQ(dump_reply_json(read_field(c.section, c.key, c.value)), c.want);
    }
}

TEST(SettingsReader, RealFields) {
    // A value out of range gives the default and not the nearest bound: 3.01 as tp_limit_dbtp
    // becomes -1.0, although 3.0 is accepted. Numbers in text are read with outer spaces and
    // exponents, but not with hex digits, units or non-finite words. Booleans never count as
    // numbers.
    check_fields({
        {"meter", "target_lufs", "-18", "-18.0"},
        {"meter", "target_lufs", "-50", "-24.0"}, // replaced, not clamped
        {"meter", "target_lufs", "\"-18\"", "-18.0"},
        {"meter", "target_lufs", "\" -18.5 \"", "-18.5"},
        {"meter", "target_lufs", "\"-1e1\"", "-10.0"},
        {"meter", "target_lufs", "true", "-24.0"},
        {"meter", "target_lufs", "false", "-24.0"},
        {"meter", "target_lufs", "null", "-24.0"},
        {"meter", "target_lufs", "[]", "-24.0"},
        {"meter", "target_lufs", "{}", "-24.0"},
        {"meter", "target_lufs", "\"nan\"", "-24.0"},
        {"meter", "target_lufs", "\"-inf\"", "-24.0"},
        {"meter", "target_lufs", "\"-0x10\"", "-24.0"},
        {"meter", "target_lufs", "\"-18 dB\"", "-24.0"},
        {"meter", "target_lufs", "-40", "-40.0"}, // bounds are in range
        {"meter", "target_lufs", "0", "0.0"},
        {"meter", "target_lufs", "\"-1e400\"", "-24.0"},
        {"meter", "tp_limit_dbtp", "3.0", "3.0"},
        {"meter", "tp_limit_dbtp", "3.01", "-1.0"},
        {"meter", "tpover_hold_s", "-0.1", "3.0"},
        {"bars", "smooth_ms", "5000", "5000.0"},
        {"bars", "fall_db_s", "0.5", "20.0"},
        {"bars", "hold_s", "\"2\"", "2.0"},
    });
}

TEST(SettingsReader, IntegerFields) {
    // A JSON number is cut before the range is checked, so 8000.9 becomes 8000 but 0.5 becomes 0
    // and falls out. Texts must be whole numbers already. 12345678901234567890 fits an unsigned
    // 64-bit integer but not a signed one, and 1e300 fits neither, so the reader must not convert
    // such values blindly.
    check_fields({
        {"output", "port", "8000", "8000"},
        {"output", "port", "8000.9", "8000"}, // cut toward zero
        {"output", "port", "\"8000\"", "8000"},
        {"output", "port", "\" 8000\\n\"", "8000"},
        {"output", "port", "\"8000.0\"", "7327"}, // integer texts only
        {"output", "port", "\"8e3\"", "7327"},
        {"output", "port", "0.5", "7327"}, // cut to 0, then out of range
        {"output", "port", "12345678901234567890", "7327"},
        {"output", "port", "99999999999999999999", "7327"},
        {"output", "port", "\"12345678901234567890\"", "7327"},
        {"output", "port", "1e300", "7327"},
        {"output", "port", "true", "7327"},
        {"output", "port", "65535", "65535"},
        {"output", "port", "65536", "7327"},
        {"output", "rate_hz", "9", "60"},
        {"output", "file_rate_hz", "60", "60"},
        {"input", "group_count", "9", "1"},
        {"input", "group_count", "8", "8"},
        {"input", "group_count", "-7.9", "1"},
        {"input", "group_count", "\"+3\"", "3"},
    });
}

TEST(SettingsReader, TextFlagAndChoiceFields) {
    // Texts are taken as they stand, spaces included, and a value of another type gives the
    // default. A flag accepts only a JSON boolean, so 1 and "true" read as false here. Choices
    // must match exactly, including case.
    check_fields({
        {"input", "device_name", "\" Mic 1 \"", "\" Mic 1 \""}, // no trimming
        {"input", "device_name", "5", "\"\""},
        {"input", "host_api", "\"Windows WASAPI\"", "\"Windows WASAPI\""},
        {"input", "host_api", "null", "\"\""},
        {"meter", "inf_text", "\"\"", "\"\""},
        {"meter", "auto_start", "true", "true"},
        {"meter", "auto_start", "1", "false"},
        {"meter", "auto_start", "\"true\"", "false"},
        {"output", "som", "\"stx\"", "\"stx\""},
        {"output", "som", "\"STX\"", "\"none\""},
        {"output", "eom", "\"crlf\"", "\"crlf\""},
        {"output", "eom", "0", "\"null\""},
        {"ui", "language", "\"en\"", "\"en\""},
        {"ui", "language", "\"de\"", "\"\""},
        {"ui", "language", "\"\"", "\"\""},
        {"ui", "light_mode", "true", "true"},
    });
}

TEST(SettingsReader, TextsOverTheirLimitAreCutAtACharacterAndNamed) {
    // Repeats a whole string, because the std::string constructor can repeat only a single byte
    // and "é" takes two.
    const auto repeat = [](const std::string &unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += unit;
        return out;
    };
    // The path counts bytes: 1366 three-byte characters are 4098, cut to the 1365 that fit.
    Json d = {{"input", {{"device_name", repeat("é", 65)}, {"host_api", repeat("é", 65)}}},
              {"meter", {{"inf_text", repeat("-", 16)}}},
              {"output", {{"file_path", repeat("名", 1366)}}},
              {"groups", Json::array()}};
    // Nine groups where only eight are read. The one at index 3 is far too long, and the others
    // sit exactly on the limit of 64.
    for (int n = 0; n < 9; ++n)
        d["groups"].push_back({{"name", n == 3 ? repeat("名", 20000) : repeat("x", 64)}});
    const Settings s = Settings::from_dict(d);
    // Counted in characters: 64 of them are kept here although they take 128 bytes.
    EXPECT_EQ(s.input.device_name, repeat("é", 64));
    EXPECT_EQ(s.input.host_api, repeat("é", 64));
    // 1365 characters of three bytes make 4095. One more would need 4098, and cutting at 4096
    // would split it, so the last byte stays unused.
    EXPECT_EQ(s.output.file_path, repeat("名", 1365));
    EXPECT_EQ(s.meter.inf_text, repeat("-", 16));
    EXPECT_EQ(s.groups[3].name, repeat("名", 64));
    EXPECT_EQ(s.groups[2].name, repeat("x", 64));
    // The ninth group is not read, so it is no reason to refuse.
    d["groups"][8]["name"] = repeat("x", 100);
    d["meter"]["inf_text"] = repeat("-", 17);
    // The list follows the order of the settings and leaves out texts that fit. The third value
    // marks file_path as counted in bytes, which also changes the wording of the refusal.
    EXPECT_EQ(overlong_texts(d), (std::vector<OverlongText>{{"input.device_name", 64},
                                                            {"input.host_api", 64},
                                                            {"meter.inf_text", 16},
                                                            {"output.file_path", 4096, true},
                                                            {"groups[3].name", 64}}));
    // Turns the outcome into text, so that acceptance and each refusal can be compared the same
    // way.
    const auto refusal = [](const Json &body) {
        try {
            check_text_lengths(body);
        } catch (const ValueError &e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // d now holds five texts that are too long, but the refusal names only the first.
    EXPECT_EQ(refusal(d), "input.device_name は 64 文字までです");
    EXPECT_EQ(refusal({{"input", {{"host_api", repeat("é", 65)}}}}),
              "input.host_api は 64 文字までです");
    EXPECT_EQ(refusal({{"output", {{"file_path", repeat("x", 4097)}}}}),
              "output.file_path は 4096 バイトまでです");
    // Exactly at the limit is accepted; the 4097 bytes above are one too many.
    EXPECT_EQ(refusal({{"output", {{"file_path", repeat("x", 4096)}}}}), "accepted");
    EXPECT_NO_THROW(check_text_lengths(Settings::defaults().to_dict()));
}

TEST(SettingsReader, HostTakesOnlyAddressLiterals) {
    // Only IPv4 and IPv6 literals pass, and they are kept as written, so the long IPv6 form is not
    // shortened. Host names, leading zeros and outer spaces give the default. A zone needs a name
    // and an IPv6 address. The last row holds a NUL, where a parser working on C strings would
    // stop and accept the part before it.
    check_fields({
        {"output", "host", "\"10.0.0.5\"", "\"10.0.0.5\""},
        {"output", "host", "\"::1\"", "\"::1\""},
        {"output", "host", "\"fe80::1%eth0\"", "\"fe80::1%eth0\""},
        {"output", "host", "\"::ffff:192.168.0.1\"", "\"::ffff:192.168.0.1\""},
        {"output", "host", "\"2001:db8:0:0:0:0:2:1\"", "\"2001:db8:0:0:0:0:2:1\""},
        {"output", "host", "\"localhost\"", "\"127.0.0.1\""},
        {"output", "host", "\"192.168.001.10\"", "\"127.0.0.1\""},
        {"output", "host", "\" 10.0.0.5\"", "\"127.0.0.1\""},
        {"output", "host", "\"10.0.0.256\"", "\"127.0.0.1\""},
        {"output", "host", "\"10.0.0\"", "\"127.0.0.1\""},
        {"output", "host", "\"1::2::3\"", "\"127.0.0.1\""},
        {"output", "host", "\"fe80::1%\"", "\"127.0.0.1\""},
        {"output", "host", "\"10.0.0.5%eth0\"", "\"127.0.0.1\""},
        {"output", "host", "\"\"", "\"127.0.0.1\""},
        {"output", "host", "\"10.0.0.5\\u0000x\"", "\"127.0.0.1\""},
    });
}

TEST(SettingsReader, WholeInputThatIsNoObjectGivesDefaults) {
    // The last text is an object whose sections have the wrong type; those fall back section by
    // section.
    for (const char *text :
         {"null", "5", "\"x\"", "[1, 2]", "{}", "{\"input\": 3, \"bars\": []}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Settings::from_dict(parse_json(text)), Settings::defaults());
    }
}

TEST(SettingsReader, BarPairsNeedIncreasingBounds) {
    struct Case {
        const char *bars;
        double lufs_lo, lufs_hi, pk_lo, pk_hi;
    };
    // Each pair is checked after missing bounds were filled in and is reset as a whole. In the
    // second row, 5 is not below the default upper bound of 0, so both return to -60 and 0. In the
    // fourth, -50 with the default 0 is fine and stays, while the pk pair is reset. Equal bounds
    // count as wrong.
    const Case cases[] = {
        {R"({"lufs_lo": -20, "lufs_hi": -30, "pk_lo": -50, "pk_hi": -5})", -60, 0, -50, -5},
        {R"({"lufs_lo": 5})", -60, 0, -60, 0},
        {R"({"lufs_lo": -10, "lufs_hi": -10})", -60, 0, -60, 0},
        {R"({"pk_lo": -30, "pk_hi": -40, "lufs_lo": -50})", -50, 0, -60, 0},
        {R"({"lufs_lo": -90, "lufs_hi": 8})", -90, 8, -60, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bars);
        const auto s = Settings::from_dict(parse_json(std::string("{\"bars\": ") + c.bars + "}"));
        EXPECT_EQ(s.bars.lufs_lo, c.lufs_lo);
        EXPECT_EQ(s.bars.lufs_hi, c.lufs_hi);
        EXPECT_EQ(s.bars.pk_lo, c.pk_lo);
        EXPECT_EQ(s.bars.pk_hi, c.pk_hi);
    }
}

TEST(SettingsReader, GroupsByPosition) {
    {
        // Entries are matched to groups by position, so the bare 7 uses up index 1 and leaves that
        // group at its defaults instead of shifting the ones after it.
        const auto s = Settings::from_dict(parse_json(
            R"({"groups": [{"name": "A", "left_ch": 3}, 7, {"band": "Custom", "gain_db": 41},
                           {"band": "custom", "band_lo_hz": 1000.0, "band_hi_hz": 1000.0},
                           {"band_lo_hz": 5.0, "band_hi_hz": 15000.0},
                           {"left_ch": 65, "right_ch": "64"}]})"));
        EXPECT_EQ(s.groups[0].name, "A");
        EXPECT_EQ(s.groups[0].left_ch, 3);
        // Each channel falls back by itself: right_ch keeps the default 2 although left_ch moved
        // to 3.
        EXPECT_EQ(s.groups[0].right_ch, 2);
        EXPECT_EQ(s.groups[1], default_groups()[1]);
        // "Custom" fails because of its capital, and a gain of 41 is out of range; each gives its
        // own default.
        EXPECT_EQ(s.groups[2].band, "full");
        EXPECT_EQ(s.groups[2].gain_db, 0.0);
        // The default left channel is 2 * index + 1, so index 2 gives 5 and, below, index 5 gives
        // 11.
        EXPECT_EQ(s.groups[2].left_ch, 5);
        EXPECT_EQ(s.groups[3].band, "custom");
        // Both limits are valid alone, but 1000 to 1000 is no range, so the pair is reset
        // together.
        EXPECT_EQ(s.groups[3].band_lo_hz, 20.0);
        EXPECT_EQ(s.groups[3].band_hi_hz, 20000.0);
        // Here only the lower limit is out of range; it becomes 20, and 15000 stays because the
        // pair is then in order.
        EXPECT_EQ(s.groups[4].band_lo_hz, 20.0);
        EXPECT_EQ(s.groups[4].band_hi_hz, 15000.0);
        EXPECT_EQ(s.groups[5].left_ch, 11);
        EXPECT_EQ(s.groups[5].right_ch, 64);
        // Groups beyond the end of the list keep their defaults.
        for (std::size_t n = 6; n < 8; ++n)
            EXPECT_EQ(s.groups[n], default_groups()[n]);
        EXPECT_EQ(s.groups[7].left_ch, 15);
        EXPECT_EQ(s.groups[7].right_ch, 16);
    }
    {
        Json many = Json::array();
        for (int i = 0; i < 10; ++i)
            many.push_back({{"name", std::string("N").append(std::to_string(i))}});
        const auto s = Settings::from_dict(Json{{"groups", many}});
        // Ten entries are given; the eighth is the last one used, and the extra two are ignored
        // without an error.
        EXPECT_EQ(s.groups[7].name, "N7");
    }
    // An object with numeric keys is not accepted in place of a list.
    EXPECT_EQ(Settings::from_dict(parse_json(R"({"groups": {"0": {"name": "x"}}})")).groups,
              default_groups());
}

TEST(SettingsReader, TempoSection) {
    // beats_per_bar is a choice and not a range: 3 and 6 are accepted, while 5 lies between them
    // and still becomes 4. The other rows test both sides of a limit, such as 29.9 against 300 for
    // bpm.
    check_fields({
        {"bpm", "bpm", "29.9", "120.0"},
        {"bpm", "bpm", "300", "300.0"},
        {"bpm", "beats_per_bar", "\"3\"", "3"},
        {"bpm", "beats_per_bar", "6.0", "6"},
        {"bpm", "beats_per_bar", "5", "4"},
        {"bpm", "beats_per_bar", "4.5", "4"},
        {"bpm", "beats_per_bar", "true", "4"},
        {"bpm", "beats_per_bar", "2", "2"},
        {"bpm", "auto", "true", "true"},
        {"bpm", "auto", "1", "false"},
        {"bpm", "source_group", "8", "8"},
        {"bpm", "source_group", "9", "1"},
        {"bpm", "beat_pulse_ms", "39.9", "100.0"},
        {"bpm", "beat_pulse_ms", "500", "500.0"},
        {"bpm", "hit_decay_ms", "2000.5", "300.0"},
        {"bpm", "hit_decay_ms", "20", "20.0"},
    });
    // A section of the wrong type is dropped whole and leaves its defaults.
    EXPECT_EQ(Settings::from_dict(parse_json(R"({"bpm": [1]})")).bpm, BpmSettings{});
}

TEST(SettingsReader, TestSignalIsAlwaysOff) {
    // Only the switch is forced off. The other fields follow the usual rules: 500 and -70 are out
    // of range and give defaults, the text "440" is read as a number, and 60 is the upper bound
    // and stays.
    const auto s = Settings::from_dict(parse_json(
        R"({"test_signal": {"enabled": true, "kind": "kick", "kick_bpm": 500, "freq_hz": "440",
                            "level_dbfs": -70, "sweep_s": 60}})"));
    EXPECT_FALSE(s.test_signal.enabled);
    EXPECT_EQ(s.test_signal.kind, "kick");
    EXPECT_EQ(s.test_signal.kick_bpm, 120.0);
    EXPECT_EQ(s.test_signal.freq_hz, 440.0);
    EXPECT_EQ(s.test_signal.level_dbfs, -23.0);
    EXPECT_EQ(s.test_signal.sweep_s, 60.0);
    for (const char *t : {"\"on\"", "[1]", "null"}) {
        SCOPED_TRACE(t);
        // The section reader also works on its own and accepts any JSON value, giving defaults for
        // what is not an object.
        EXPECT_EQ(test_signal_from_dict(parse_json(t)), TestSignalSettings{});
    }
    // The lenient reader yields "sine" where check_test_signal further down refuses the same text.
    EXPECT_EQ(test_signal_from_dict(parse_json(R"({"kind": "Sine"})")).kind, "sine");
}

TEST(SettingsRecords, DefaultsAndJsonForm) {
    const Settings s = Settings::defaults();
    // Compared with the function's result rather than a fixed text, so the test does not depend on
    // which name it returns.
    EXPECT_EQ(s.input.host_api, preferred_host_api());
    EXPECT_EQ(s.groups.size(), 8u);
    EXPECT_EQ(s.groups[7].left_ch, 15);
    EXPECT_EQ(s.groups[7].right_ch, 16);
    EXPECT_EQ(s.groups[7].name, "");
    EXPECT_EQ(s.groups[7].band, "full");
    // The default text is a minus followed by the infinity sign, written as its three UTF-8 bytes.
    EXPECT_EQ(s.meter.inf_text, "-\xE2\x88\x9E");

    const std::string file = dump_file_json(s.to_dict());
    // Real fields stay real when whole; integer fields have no point.
    const std::string head = "{\n  \"input\": {\n    \"device_name\": \"\",\n    \"host_api\": \"" +
                             preferred_host_api() +
                             "\",\n    \"group_count\": 1\n  },\n  \"meter\": {\n"
                             "    \"target_lufs\": -24.0,\n    \"tp_limit_dbtp\": -1.0,\n"
                             "    \"tpover_hold_s\": 3.0,\n    \"inf_text\": \"-\xE2\x88\x9E\",\n"
                             "    \"auto_start\": false\n  },\n  \"bars\": {\n"
                             "    \"lufs_lo\": -60.0,\n    \"lufs_hi\": 0.0,\n";
    // Only the start of the file text is compared here, for its layout and number forms. The
    // remaining sections follow below in the shorter reply form.
    EXPECT_EQ(file.substr(0, head.size()), head);
    const Json d = s.to_dict();
    std::vector<std::string> sections;
    for (const auto &[k, v] : d.items())
        sections.push_back(k);
    // This is the order in which sections are written, so moving one changes every saved file.
    EXPECT_EQ(sections, (std::vector<std::string>{"input", "meter", "bars", "output", "ui",
                                                  "groups", "bpm", "test_signal"}));
    EXPECT_EQ(dump_reply_json(d["output"]),
              R"({"host": "127.0.0.1", "port": 7327, "rate_hz": 60, "som": "none", "eom": "null", )"
              R"("file_enabled": false, "file_path": "", "file_rate_hz": 5})");
    EXPECT_EQ(dump_reply_json(d["groups"][7]),
              R"({"name": "", "left_ch": 15, "right_ch": 16, "gain_db": 0.0, "band": "full", )"
              R"("band_lo_hz": 20.0, "band_hi_hz": 20000.0})");
    EXPECT_EQ(dump_reply_json(d["bpm"]),
              R"({"bpm": 120.0, "beats_per_bar": 4, "auto": false, "source_group": 1, )"
              R"("beat_pulse_ms": 100.0, "hit_decay_ms": 300.0})");
    EXPECT_EQ(dump_reply_json(d["test_signal"]),
              R"({"enabled": false, "kind": "sine", "freq_hz": 997.0, "level_dbfs": -23.0, )"
              R"("sweep_s": 10.0, "kick_bpm": 120.0})");
    EXPECT_EQ(dump_reply_json(d["ui"]), R"({"language": "", "light_mode": false})");
}

TEST(SettingsRecords, RoundTripThroughJson) {
    // Checked without and then with text in between, so a failure shows whether the records or the
    // text form are at fault.
    EXPECT_EQ(Settings::from_dict(Settings::defaults().to_dict()), Settings::defaults());
    EXPECT_EQ(Settings::from_dict(parse_json(dump_file_json(Settings::defaults().to_dict()))),
              Settings::defaults());

    Settings s;
    // These lists assign by position, so a member added or moved in a record shifts the values
    // here without necessarily failing to compile.
    s.input = {"Interface", "Windows WASAPI", 3};
    s.meter.target_lufs = -23.0;
    s.meter.inf_text = "";
    s.bars.fall_ms = 250.0;
    s.output = {"::1", 9000, 30, "stx", "crlf", true, "/tmp/x", 10};
    s.ui = {"en", true};
    // The same channel on both sides is allowed and must survive, as must a band together with its
    // own limits.
    s.groups[2] = {"Ambience", 5, 5, -3.5, "custom", 120.0, 8000.0};
    s.bpm = {128.5, 3, true, 2, 60.0, 500.0};
    s.test_signal = {true, "pink", 440.0, -18.0, 5.0, 90.0};
    Settings back = Settings::from_dict(parse_json(dump_file_json(s.to_dict())));
    // The switch is the one field that does not come back. It is set by hand afterwards, so the
    // comparison can cover everything else at once.
    EXPECT_FALSE(back.test_signal.enabled);
    back.test_signal.enabled = true;
    EXPECT_EQ(back, s);
}

TEST(SettingsRecords, ActiveGroupsAliasTheRecord) {
    Settings s;
    s.input.group_count = 3;
    // A view onto the first group_count entries and not a copy: writing through it changes s, and
    // it must not be used after s is gone.
    auto active = s.active_groups();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[2].left_ch, 5);
    active[1].name = "Changed";
    EXPECT_EQ(s.groups[1].name, "Changed");
}

TEST(SettingsRecords, DefaultGroupNames) {
    // The index counts from 0 and the shown number from 1, so index 1 is "Group 2". Index 0 has a
    // name of its own.
    EXPECT_EQ(default_group_name(0, "en"), "Main");
    EXPECT_EQ(default_group_name(1, "en"), "Group 2");
    EXPECT_EQ(default_group_name(7, "ja"), "系統 8");
    // Any language other than "en" gets the Japanese names, including an empty or unknown one.
    EXPECT_EQ(default_group_name(0, ""), "メイン");
    EXPECT_EQ(default_group_name(3, "fr"), "系統 4");
}

// The edit check: (body, expected error text or "" for success).
TEST(CheckTestSignal, RefusesTheFirstBadMember) {
    struct Case {
        const char *body;
        const char *error;
    };
    // Members are checked in the order of the body, as the two rows with "volume" and "enabled"
    // show: whichever comes first is reported. The refused value is quoted in Python's style, such
    // as True, None and 'true', and 5 and 5.0 keep their own forms. Unlike the reader, this check
    // takes no numbers from text.
    const Case cases[] = {
        {R"({"enabled": 1})", "enabled は true / false です: 1"},
        {R"({"enabled": "true"})", "enabled は true / false です: 'true'"},
        {R"({"kind": "Sine"})", "テスト信号の種類が不正です: 'Sine'"},
        {R"({"kind": 3})", "テスト信号の種類が不正です: 3"},
        {R"({"freq_hz": 19.99})", "freq_hz は 20〜20000 です: 19.99"},
        {R"({"level_dbfs": 0.5})", "level_dbfs は -60〜0 です: 0.5"},
        {R"({"sweep_s": 61})", "sweep_s は 1〜60 です: 61"},
        {R"({"sweep_s": "10"})", "sweep_s は 1〜60 です: '10'"},
        {R"({"kick_bpm": 500})", "kick_bpm は 30〜300 です: 500"},
        {R"({"kick_bpm": true})", "kick_bpm は 30〜300 です: True"},
        {R"({"freq_hz": null})", "freq_hz は 20〜20000 です: None"},
        {R"({"freq_hz": 5.0})", "freq_hz は 20〜20000 です: 5.0"},
        {R"({"volume": 3})", "不明な項目: volume"},
        {R"({"kind": "pink", "freq_hz": 5})", "freq_hz は 20〜20000 です: 5"},
        {R"({"volume": 3, "enabled": 1})", "不明な項目: volume"},
        {R"({"enabled": 1, "volume": 3})", "enabled は true / false です: 1"},
        {R"({"freq_hz": 5, "kind": "Sine"})", "freq_hz は 20〜20000 です: 5"},
    };
    TestSignalSettings current;
    // Not the default kind, so an edit that partly applied or reset the record would be noticed.
    current.kind = "sweep";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        try {
            check_test_signal(parse_json(c.body), current);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // Even where a valid "pink" precedes the bad member, the current settings must stay as
        // they were.
        EXPECT_EQ(current.kind, "sweep");
    }
}

TEST(CheckTestSignal, AppliesAValidEditToACopy) {
    TestSignalSettings current;
    // Members absent from the body keep their current values; the check after the next line proves
    // it by undoing the single change.
    auto on = check_test_signal(parse_json(R"({"enabled": true})"), current);
    EXPECT_TRUE(on.enabled);
    on.enabled = false;
    EXPECT_EQ(on, current);

    // Every number sits on a bound of its range, and bounds are included. Whole numbers are
    // accepted for these real fields.
    const auto edited = check_test_signal(
        parse_json(R"({"kind": "silence", "freq_hz": 20, "level_dbfs": -60, "sweep_s": 60,
                       "kick_bpm": 300})"),
        current);
    EXPECT_EQ(edited.kind, "silence");
    EXPECT_EQ(edited.freq_hz, 20.0);
    EXPECT_EQ(edited.level_dbfs, -60.0);
    EXPECT_EQ(edited.sweep_s, 60.0);
    EXPECT_EQ(edited.kick_bpm, 300.0);
    EXPECT_EQ(check_test_signal(parse_json(R"({"freq_hz": 20000})"), current).freq_hz, 20000.0);
    // An empty body is a valid edit that changes nothing.
    EXPECT_EQ(check_test_signal(Json::object(), current), current);
    EXPECT_FALSE(current.enabled);

    // Any comparison with NaN is false, so a test for "below the minimum or above the maximum"
    // alone would let it through.
    Json nan_body = {{"level_dbfs", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(check_test_signal(nan_body, current), ValueError);
}

TEST(CheckTestSignal, RangesTable) {
    const auto r = test_signal_ranges();
    // The entries are read by index, so their order is part of what is checked. The last one
    // carries the same 30 and 300 that the kick_bpm refusal shows.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].field, "freq_hz");
    EXPECT_EQ(r[1].field, "level_dbfs");
    EXPECT_EQ(r[2].field, "sweep_s");
    EXPECT_EQ(r[3].field, "kick_bpm");
    EXPECT_EQ(r[3].lo, 30.0);
    EXPECT_EQ(r[3].hi, 300.0);
}

} // namespace
} // namespace brenvik
