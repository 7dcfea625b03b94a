/*
 * Checks how OscStore reads and writes osc.json in a temporary folder. Most tests write raw text,
 * load it through the fixture, and compare both the resulting OscConfig and the exact log
 * messages. Loading is tolerant: damaged entries are skipped or take defaults, and a file that
 * cannot be parsed is moved to osc.json.bad. The save tests check the exact output text, the round
 * trip back to an equal configuration, and that a failed save leaves the earlier file as it was.
 */
#include "brenvik/base/json.h"
#include "brenvik/osc/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace brenvik::osc {
namespace {

namespace fs = std::filesystem;

// Logged when an allow list was given but nothing in it could be read, together with receiving
// being switched off.
const char *ALLOW_ALL_OFF =
    "osc.json の受け付ける相手の IP が全部読めなかったので、受信を止めておきます"
    "（監視画面で直してください）";

class OscFile : public ::testing::Test {
protected:
    // Loads text as "osc.json" and keeps the warnings.
    OscConfig load_text(const std::string &text) {
        test::write_file(store.path(), text);
        // Cleared between writing and loading, so warnings() shows messages of the latest load
        // only.
        logs.clear();
        return store.load();
    }
    OscConfig load_json(const Json &v) { return load_text(dump_file_json(v)); }
    // Takes the messages of all captured records, in logging order and whatever their level.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto &r : logs.records())
            out.push_back(r.message);
        return out;
    }

    // Must stay above store, which is built from its path; members are initialised in declaration
    // order.
    test::TempDir tmp;
    OscStore store{tmp.path()};
    test::LogCapture logs;
};

// The smallest useful entry: an id made from the number and a valid host, with all else left to
// defaults.
Json dest_json(int n) {
    return Json{{"id", "d" + std::to_string(n)}, {"host", "10.0.0.1"}};
}

// Works on its own copy and returns it, so calls can be nested to set several keys.
Json with(Json j, const char *key, Json value) {
    j[key] = std::move(value);
    return j;
}

Json route_json(int n) {
    return Json{{"key", "bpm"}, {"address", "/r" + std::to_string(n)}};
}

TEST_F(OscFile, NoFileAndNonObjects) {
    EXPECT_EQ(store.path(), tmp.path() / "osc.json");
    // The port counts as missing before the first load, and also after a load that finds no file.
    // Loading does not create one.
    EXPECT_TRUE(store.receive_port_missing());
    EXPECT_EQ(store.load(), OscConfig{});
    EXPECT_TRUE(store.receive_port_missing());
    EXPECT_FALSE(fs::exists(store.path()));
    // Valid JSON that is no object gives the defaults without a warning, and unlike unparsable
    // text the file stays where it is.
    for (const char *text : {"[1, 2]", "5", "null", "\"x\""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load_text(text), OscConfig{});
        EXPECT_TRUE(warnings().empty());
        EXPECT_TRUE(store.receive_port_missing());
        EXPECT_EQ(test::read_file(store.path()), text);
    }
}

TEST_F(OscFile, UnreadableFilesAreMovedAside) {
    const fs::path bad = tmp.path() / "osc.json.bad";
    struct Case {
        const char *name;
        std::string text;
    };
    // The byte FF cannot occur in UTF-8, and the third text would be a valid empty object without
    // its leading mark. All three count as unreadable, not as partly usable.
    const Case cases[] = {
        {"truncated", R"({"receive": {"port": 9000)"},
        {"not UTF-8", "{\"destinations\": [{\"name\": \"\xFF\"}]}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_text(c.text), OscConfig{});
        EXPECT_TRUE(store.receive_port_missing());
        EXPECT_FALSE(fs::exists(store.path()));
        EXPECT_EQ(test::read_file(bad), c.text); // an older one replaced
        EXPECT_EQ(warnings(), std::vector<std::string>{"osc.json が読めないので " + bad.string() +
                                                       " に退避して、既定から始めます"});
    }
    store.save(OscConfig{});
    EXPECT_TRUE(fs::exists(store.path()));
    // Saving afterwards writes a new osc.json and leaves the set-aside file, which holds the last
    // of the three texts.
    EXPECT_EQ(test::read_file(bad), cases[2].text);
}

// The reference reader takes NaN and Infinity, so such a file is read and only the field that
// holds the token falls to the field's own rule.
TEST_F(OscFile, NonFiniteTokensFallToTheFieldRules) {
    const std::string text =
        R"({"destinations": [{"id": "d1", "host": "10.0.0.1", "routes": [{"key": "bpm", "address": "/r1", "out_min": NaN}]}], "receive": {"port": Infinity}})";
    const OscConfig cfg = load_text(text);
    EXPECT_EQ(test::read_file(store.path()), text);
    EXPECT_FALSE(fs::exists(tmp.path() / "osc.json.bad"));
    ASSERT_EQ(cfg.destinations.size(), 1u);
    // NaN in out_min costs the whole route and is reported with its path, while the infinite port
    // quietly becomes the default.
    EXPECT_TRUE(cfg.destinations[0].routes.empty());
    EXPECT_EQ(cfg.receive.port, RECEIVE_PORT_DEFAULT);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "osc.json の送り先 1 件目の足したアドレス 1 行目は形が違う"
                              "（routes[0].out_min）ので飛ばします: {'key': 'bpm', 'address': "
                              "'/r1', 'out_min': nan}"});
}

TEST_F(OscFile, FailedMoveIsLoggedAndTheFileStays) {
    // A folder in the way (not empty) makes the move fail.
    test::write_file(store.path(), "{");
    tmp.write("osc.json.bad/keep", "x");
    logs.clear();
    EXPECT_EQ(store.load(), OscConfig{});
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "osc.json を退避できませんでした");
    // The detail carries the cause of the failed move, and the unreadable file is left with its
    // content.
    EXPECT_FALSE(records[0].detail.empty());
    EXPECT_EQ(test::read_file(store.path()), "{");
}

TEST_F(OscFile, ReceivePort) {
    struct Case {
        const char *receive;
        int port;
        bool missing;
    };
    // "Missing" means that the key is absent, not that its value is bad. "abc", 80 and null all
    // give the default 8831 yet count as present; only the empty object reports a missing port.
    for (const Case &c :
         {Case{R"({"port": "abc"})", 8831, false}, Case{R"({})", 8831, true},
          Case{R"({"port": 80})", 8831, false}, Case{R"({"port": 7000})", 7000, false},
          Case{R"({"port": null})", 8831, false}}) {
        SCOPED_TRACE(c.receive);
        const OscConfig cfg = load_text(std::string(R"({"receive": )") + c.receive + "}");
        EXPECT_EQ(cfg.receive.port, c.port);
        EXPECT_EQ(store.receive_port_missing(), c.missing);
    }
    // When receive is not an object there is no place for a port, so it counts as missing.
    load_text(R"({"receive": 5})");
    EXPECT_TRUE(store.receive_port_missing());
}

TEST_F(OscFile, AllowLists) {
    OscConfig cfg = load_text(
        R"({"receive": {"enabled": true, "allow": ["10.0.0.1", " 10.0.0.1 ", "10.0.0.01", 5]}})");
    EXPECT_EQ(cfg.receive.allow, std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(cfg.receive.enabled);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "osc.json の受け付ける相手の IP '10.0.0.01' は IPv4 の数字ではないので飛ばします",
                  "osc.json の受け付ける相手の IP 5 は IPv4 の数字ではないので飛ばします"}));

    // A damaged list never opens receiving to every sender.
    cfg = load_text(R"({"receive": {"enabled": true, "allow": ["x"]}})");
    // An empty allow list means "accept everyone", so losing all entries would widen access.
    // Receiving is switched off instead, even though the file enables it.
    EXPECT_FALSE(cfg.receive.enabled);
    EXPECT_TRUE(cfg.receive.allow.empty());
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "osc.json の受け付ける相手の IP 'x' は IPv4 の数字ではないので飛ばします",
                  ALLOW_ALL_OFF}));
    cfg = load_text(R"({"receive": {"enabled": true, "allow": "10.0.0.1"}})");
    EXPECT_FALSE(cfg.receive.enabled);
    // A plain string in place of the list gives just the summary, as there are no entries to
    // report one by one.
    EXPECT_EQ(warnings(), std::vector<std::string>{ALLOW_ALL_OFF});

    cfg = load_text(R"({"receive": {"enabled": true, "allow": []}})");
    // A list that is empty in the file is valid and leaves receiving on.
    EXPECT_TRUE(cfg.receive.enabled);
    EXPECT_TRUE(cfg.receive.allow.empty());
    EXPECT_TRUE(warnings().empty());

    // Past ALLOW_MAX distinct entries the list is cut, repeats not counted, first-seen order.
    Json many = Json::array();
    std::vector<std::string> kept;
    for (int i = 0; i < 300; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        many.push_back(ip);
        many.push_back("10.0.0.0");
        if (kept.size() < ALLOW_MAX && std::find(kept.begin(), kept.end(), ip) == kept.end())
            kept.push_back(ip);
    }
    cfg = load_text(dump_reply_json(Json{{"receive", {{"enabled", true}, {"allow", many}}}}));
    EXPECT_EQ(cfg.receive.allow, kept);
    EXPECT_TRUE(cfg.receive.enabled);
    // One warning covers the whole cut, however many addresses follow it.
    EXPECT_EQ(warnings(), std::vector<std::string>{"osc.json の受け付ける相手の IP が 256 "
                                                   "件を超えているので、それより後は飛ばします"});
}

TEST_F(OscFile, DestinationLimitAndShapes) {
    Json rows = Json::array();
    for (int n = 1; n <= 17; ++n)
        rows.push_back(dest_json(n));
    OscConfig cfg = load_json({{"destinations", rows}});
    ASSERT_EQ(cfg.destinations.size(), 16u);
    EXPECT_EQ(cfg.destinations[15].id, "d16");
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "osc.json の送り先が 16 件を超えているので 17 件目以降は飛ばします"});

    rows = Json::array();
    for (int n = 1; n <= 16; ++n)
        rows.push_back(dest_json(n));
    // An entry of the wrong shape is reported as such even beyond the limit. The limit warning
    // therefore names the 18th entry, the first well-formed one that no longer fits.
    rows.push_back(Json::array({1}));
    rows.push_back(dest_json(18));
    cfg = load_json({{"destinations", rows}});
    EXPECT_EQ(cfg.destinations.size(), 16u);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "osc.json の送り先 17 件目は形が違うので飛ばします: [1]",
                  "osc.json の送り先が 16 件を超えているので 18 件目以降は飛ばします"}));
}

TEST_F(OscFile, DestinationIdsAndFields) {
    const OscConfig cfg = load_text(R"({"destinations": [
        {"id": "dA", "host": "10.0.0.1", "enabled": true, "name": " Desk ", "port": 9000,
         "rate": 60, "send_all": false, "prefix": "/show/"},
        {"id": "dA", "enabled": true, "host": ""},
        {"id": "", "enabled": true, "host": "desk.local"},
        {"id": 7, "rate": 0, "port": 0, "prefix": "/"},
        {"id": "   ", "rate": 61, "port": 70000, "name": "12345678901234567890123456789012345678901234567890123456789012345"},
        "not a destination"
    ]})");
    // Six entries go in and only the bare string is dropped. The first shows the tidying of good
    // values: the name is trimmed and "/show/" loses its last slash.
    ASSERT_EQ(cfg.destinations.size(), 5u);
    const Destination &a = cfg.destinations[0];
    EXPECT_EQ(a.id, "dA");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.name, "Desk");
    EXPECT_EQ(a.port, 9000);
    EXPECT_EQ(a.rate, 60);
    EXPECT_FALSE(a.send_all);
    EXPECT_EQ(a.prefix, "/show");

    std::set<std::string> ids;
    for (const auto &d : cfg.destinations)
        ids.insert(d.id);
    EXPECT_EQ(ids.size(), 5u);
    // A repeated, empty or numeric id is replaced by a new one of 9 characters, which keeps ids
    // unique. An id of three spaces is non-empty text and is kept unchanged.
    for (int k : {1, 2, 3}) {
        EXPECT_NE(cfg.destinations[k].id, "dA");
        EXPECT_EQ(cfg.destinations[k].id.size(), 9u);
    }
    EXPECT_EQ(cfg.destinations[4].id, "   ");
    // Neither an empty host nor the name desk.local is an IPv4 address, so the host is cleared and
    // the destination disabled despite "enabled": true.
    for (int k : {1, 2}) {
        EXPECT_FALSE(cfg.destinations[k].enabled) << k;
        EXPECT_EQ(cfg.destinations[k].host, "") << k;
    }
    // Rates 0 and 61 and ports 0 and 70000 are out of range and take the defaults, while 60 was
    // accepted above. The prefix "/" and the overlong name also fall back.
    for (int k : {3, 4}) {
        const Destination &d = cfg.destinations[k];
        EXPECT_EQ(d.rate, 30) << k;
        EXPECT_EQ(d.port, 7000) << k;
        EXPECT_EQ(d.prefix, "/quorvel") << k;
        EXPECT_EQ(d.name, "") << k;
    }
    // Only the entry that is no object is reported; bad fields take defaults silently.
    EXPECT_EQ(warnings(),
              std::vector<std::string>{
                  "osc.json の送り先 6 件目は形が違うので飛ばします: 'not a destination'"});
}

TEST_F(OscFile, Routes) {
    Json routes = Json::array();
    for (int n = 0; n < 70; ++n)
        routes.push_back(route_json(n));
    // The routes sit in the second destination, so the warning must name its position and not just
    // the row. Rows /r0 to /r63 are kept.
    OscConfig cfg = load_json(
        {{"destinations", Json::array({dest_json(1), with(dest_json(2), "routes", routes)})}});
    ASSERT_EQ(cfg.destinations.size(), 2u);
    EXPECT_EQ(cfg.destinations[1].routes.size(), 64u);
    EXPECT_EQ(cfg.destinations[1].routes[63].address, "/r63");
    EXPECT_EQ(warnings(), std::vector<std::string>{"osc.json の送り先 2 件目の足したアドレスが 64 "
                                                   "行を超えているので 65 行目以降は飛ばします"});

    routes.erase(routes.begin() + 65, routes.end());
    // For routes the limit is checked before the shape: row 65 is not even an object, yet only the
    // limit is reported. Destinations do it the other way round.
    routes[64] = 5;
    cfg = load_json({{"destinations", Json::array({with(dest_json(1), "routes", routes)})}});
    EXPECT_EQ(cfg.destinations[0].routes.size(), 64u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"osc.json の送り先 1 件目の足したアドレスが 64 "
                                                   "行を超えているので 65 行目以降は飛ばします"});

    // Warnings count rows from 1 while the path counts from 0, so the bare 5 is row 2 and
    // routes[1]. When one field is at fault the path names it; here the key is absent once and a
    // list once.
    const Json bad = Json::array({route_json(0), 5, Json{{"address", "/x"}},
                                  Json{{"key", Json::array({"bpm"})}, {"address", "/y"}}});
    cfg = load_json({{"destinations", Json::array({with(dest_json(1), "routes", bad)})}});
    ASSERT_EQ(cfg.destinations.size(), 1u);
    EXPECT_EQ(cfg.destinations[0].routes.size(), 1u);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"osc.json の送り先 1 件目の足したアドレス 2 "
                                        "行目は形が違う（routes[1]）ので飛ばします: 5",
                                        "osc.json の送り先 1 件目の足したアドレス 3 "
                                        "行目は形が違う（routes[2].key）ので飛ばします: "
                                        "{'address': '/x'}",
                                        "osc.json の送り先 1 件目の足したアドレス 4 "
                                        "行目は形が違う（routes[3].key）ので飛ばします: "
                                        "{'key': ['bpm'], 'address': '/y'}"}));

    // A stored route over the length limit is dropped like any bad route; a long prefix takes
    // the default.
    const std::string long_address = "/" + std::string(1024, 'a');
    // The address is 1 + 1024 = 1025 characters long, as is the text. The type and send values of
    // the third route are valid, so that text is the field reported.
    const Json too_long =
        Json::array({route_json(0), with(route_json(1), "address", long_address),
                     with(with(with(route_json(2), "type", "str_text"), "send", "trigger"), "text",
                          std::string(1025, 't'))});
    cfg = load_json({{"destinations", Json::array({with(with(dest_json(1), "routes", too_long),
                                                        "prefix", long_address)})}});
    ASSERT_EQ(cfg.destinations.size(), 1u);
    EXPECT_EQ(cfg.destinations[0].routes, std::vector<Route>{route_from_dict(route_json(0))});
    EXPECT_EQ(cfg.destinations[0].prefix, PREFIX_DEFAULT);
    const std::vector<std::string> w = warnings();
    ASSERT_EQ(w.size(), 2u);
    // Only the start is compared, since the message goes on to print the whole rejected route.
    EXPECT_TRUE(w[0].starts_with("osc.json の送り先 1 件目の足したアドレス 2 行目は形が違う（"
                                 "routes[1].address）ので飛ばします: "))
        << w[0];
    EXPECT_TRUE(w[1].starts_with("osc.json の送り先 1 件目の足したアドレス 3 行目は形が違う（"
                                 "routes[2].text）ので飛ばします: "))
        << w[1];
}

OscConfig sample() {
    OscConfig cfg;
    // The values go through the update functions rather than direct assignment, so the sample
    // holds what these produce, such as doubles for the integer out_min and out_max.
    cfg.receive = receive_update(
        cfg.receive, parse_json(R"({"enabled": true, "port": 9001, "allow": ["10.0.0.7"]})"), 8830);
    Destination d;
    d.id = new_id();
    d = destination_update(d, parse_json(R"({"name": "卓 A", "host": "10.0.0.9", "enabled": true,
        "port": 7000, "rate": 25, "prefix": "/show",
        "routes": [{"key": "g1_m", "address": "/lvl", "out_min": 0, "out_max": 127, "type": "int"},
                   {"key": "beat", "address": "/go", "type": "str_text", "text": "GO",
                    "send": "trigger", "trigger": "high", "out_min": 0.1, "out_max": 0.1}]})"));
    cfg.destinations.push_back(d);
    // With nothing but an id, this destination covers how defaults are written and read back.
    Destination e;
    e.id = new_id();
    cfg.destinations.push_back(e);
    return cfg;
}

TEST_F(OscFile, SavedConfigurationReadsBackEqual) {
    const OscConfig cfg = sample();
    // A leftover temporary file must neither block the save nor remain after it.
    test::write_file(tmp.path() / "osc.json.tmp", "left over");
    store.save(cfg);
    EXPECT_FALSE(fs::exists(tmp.path() / "osc.json.tmp"));
    EXPECT_FALSE(store.receive_port_missing());
    EXPECT_EQ(store.load(), cfg);

    // Ids are generated on each run, so they are spliced into the expected text.
    const std::string id0 = cfg.destinations[0].id;
    const std::string id1 = cfg.destinations[1].id;
    // Pins the exact format: fixed key order, two-space indent, whole doubles written as 0.0 and
    // 127.0, Japanese text unescaped, an empty list as [] and no newline at the end.
    EXPECT_EQ(test::read_file(store.path()), R"({
  "version": 1,
  "receive": {
    "enabled": true,
    "port": 9001,
    "allow": [
      "10.0.0.7"
    ]
  },
  "destinations": [
    {
      "id": ")" + id0 + R"(",
      "name": "卓 A",
      "host": "10.0.0.9",
      "port": 7000,
      "enabled": true,
      "rate": 25,
      "send_all": true,
      "prefix": "/show",
      "routes": [
        {
          "key": "g1_m",
          "address": "/lvl",
          "out_min": 0.0,
          "out_max": 127.0,
          "type": "int",
          "text": "",
          "send": "change",
          "trigger": "pulse"
        },
        {
          "key": "beat",
          "address": "/go",
          "out_min": 0.1,
          "out_max": 0.1,
          "type": "str_text",
          "text": "GO",
          "send": "trigger",
          "trigger": "high"
        }
      ]
    },
    {
      "id": ")" + id1 + R"(",
      "name": "",
      "host": "",
      "port": 7000,
      "enabled": false,
      "rate": 30,
      "send_all": true,
      "prefix": "/quorvel",
      "routes": []
    }
  ]
})");
}

TEST_F(OscFile, VersionIsIgnoredAndWrittenAsOne) {
    for (const char *text : {R"({"version": 2, "receive": {"port": 9000}})",
                             R"({"receive": {"port": 9000}, "extra": true})"}) {
        SCOPED_TRACE(text);
        // A higher version number does not change how the file is read. On saving, the version
        // becomes 1 and unknown keys are lost.
        const OscConfig cfg = load_text(text);
        EXPECT_EQ(cfg.receive.port, 9000);
        store.save(cfg);
        const Json written = parse_json(test::read_file(store.path()));
        EXPECT_EQ(written["version"], 1);
        EXPECT_FALSE(written.contains("extra"));
    }
}

TEST_F(OscFile, SaveFailures) {
    // A missing data folder is created with its parents.
    OscStore deep(tmp.path() / "a" / "b");
    deep.save(OscConfig{});
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "osc.json"));

    test::write_file(tmp.path() / "file", "x");
    // Its parent is a regular file, so the folder cannot be created and the system reports
    // ENOTDIR.
    OscStore below_file(tmp.path() / "file" / "data");
    try {
        below_file.save(OscConfig{});
        // Without this the test would pass silently if save() did not throw.
        ADD_FAILURE() << "saved below a regular file";
    } catch (const fs::filesystem_error &e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
    }
    // A failed save must not mark the port as stored.
    EXPECT_TRUE(below_file.receive_port_missing());

    const OscConfig cfg = sample();
    store.save(cfg);
    const std::string before = test::read_file(store.path());
    // A folder with the temporary file's name makes the save fail before osc.json is replaced, so
    // the earlier content survives.
    fs::create_directory(tmp.path() / "osc.json.tmp");
    // A fresh store, because the first one has already saved and no longer reports a missing port.
    OscStore again(tmp.path());
    EXPECT_THROW(again.save(OscConfig{}), fs::filesystem_error);
    EXPECT_TRUE(again.receive_port_missing());
    EXPECT_EQ(test::read_file(store.path()), before);
}

} // namespace
} // namespace brenvik::osc
