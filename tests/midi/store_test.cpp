// "midi.json" on real files in a temporary folder.
#include "brenvik/midi/store.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Checks how MIDI settings are saved to midi.json, loaded again and recovered, on real files in
// temporary folders. load returns a MidiConfig in all the cases here: text it cannot parse is
// moved to midi.json.bad, while text that parses but has the wrong shape stays in place and gives
// defaults for the affected parts. save, by contrast, throws when it fails. The tests compare file
// contents and log records as well as the returned value.
constexpr const char *DEFAULT_FILE = "{\n"
                                     "  \"version\": 1,\n"
                                     "  \"disabled_devices\": [],\n"
                                     "  \"mappings\": [],\n"
                                     "  \"clock\": {\n"
                                     "    \"follow\": false,\n"
                                     "    \"device\": \"*\"\n"
                                     "  }\n"
                                     "}";

// One valid mapping. The line break inside the raw string is plain JSON white space.
const char *ROW = R"({"port": "Pad", "kind": "cc", "channel": 1, "number": 7,
    "target": {"type": "group_gain", "group": 1}})";

TEST(MidiStore, NoFileGivesTheDefaultsAndCreatesNothing) {
    TempDir dir;
    MidiStore store(dir.path());
    EXPECT_EQ(store.path(), dir / "midi.json");
    EXPECT_EQ(store.load(), MidiConfig{});
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MidiStore, DefaultRecordIsTheNineLines) {
    TempDir dir;
    // The folder does not exist yet; save has to create it.
    MidiStore store(dir / "sub");
    store.save(MidiConfig{});
    // An exact comparison, so indentation, key order and the absence of a final newline are all
    // fixed.
    EXPECT_EQ(read_file(dir / "sub" / "midi.json"), DEFAULT_FILE);
    EXPECT_FALSE(fs::exists(dir / "sub" / "midi.json.tmp"));
}

TEST(MidiStore, RoundTripKeepsNonAsciiNamesByteForByte) {
    TempDir dir;
    MidiStore store(dir.path());
    MidiConfig cfg;
    cfg.disabled_devices = {"ミキサー:ポート 1", "Pad"};
    auto m = mapping_from_dict(Json::parse(ROW));
    m->port = "ミキサー:ポート 1";
    // 0.25 has an exact binary form, so it is written as 0.25 and compares equal after loading.
    m->min = 0.25;
    cfg.mappings.push_back(std::make_shared<Mapping>(*m));
    cfg.clock_follow = true;
    cfg.clock_device = "ミキサー";
    store.save(cfg);
    const std::string text = read_file(store.path());
    EXPECT_NE(text.find("\"ミキサー:ポート 1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"min\": 0.25,"), std::string::npos) << text;
    // The loaded mappings are new objects, so this equality has to compare what the pointers refer
    // to.
    EXPECT_EQ(store.load(), cfg);
    // Saving what was loaded must give the same bytes, so repeated cycles do not alter the file.
    store.save(store.load());
    EXPECT_EQ(read_file(store.path()), text);
}

TEST(MidiStore, UnreadableFilesAreMovedAsideWithTheWarning) {
    // The first 40 characters end just before the value of "disabled_devices". The second text is
    // valid apart from the leading mark. In the third, C3 opens a two-byte sequence that 28 cannot
    // continue.
    const std::vector<std::pair<const char *, std::string>> cases{
        {"truncated", std::string(DEFAULT_FILE).substr(0, 40)},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(DEFAULT_FILE)},
        {"invalid UTF-8", "{\"disabled_devices\": [\"\xC3\x28\"]}"},
    };
    for (const auto &[what, text] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        // An earlier file under this name is replaced by the newly moved one.
        write_file(dir / "midi.json.bad", "older");
        write_file(dir / "midi.json", text);
        LogCapture logs;
        MidiStore store(dir.path());
        EXPECT_EQ(store.load(), MidiConfig{});
        EXPECT_FALSE(fs::exists(dir / "midi.json"));
        EXPECT_EQ(read_file(dir / "midi.json.bad"), text);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::warning);
        EXPECT_EQ(records[0].message, "midi.json が読めないので " +
                                          (dir / "midi.json.bad").string() +
                                          " に退避して、割り当てなしで始めます");
    }
}

// The reference reader takes these tokens, so they are values like any other, not a broken file.
TEST(MidiStore, NonFiniteTokensAreReadAsValues) {
    for (const std::string text : {"{\"mappings\": [], \"x\": NaN}", "{\"x\": -Infinity}"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        write_file(dir / "midi.json", text);
        LogCapture logs;
        EXPECT_EQ(MidiStore(dir.path()).load(), MidiConfig{});
        // The unknown key "x" is ignored and the file stays where it is.
        EXPECT_EQ(read_file(dir / "midi.json"), text);
        EXPECT_FALSE(fs::exists(dir / "midi.json.bad"));
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST(MidiStore, AFailedMoveIsLoggedAndTheFileStays) {
    TempDir dir;
    // A folder with content at the target name makes the move fail. load still returns the
    // defaults.
    fs::create_directory(dir / "midi.json.bad");
    write_file(dir / "midi.json.bad" / "keep", "x");
    write_file(dir / "midi.json", "{");
    LogCapture logs;
    EXPECT_EQ(MidiStore(dir.path()).load(), MidiConfig{});
    EXPECT_EQ(read_file(dir / "midi.json"), "{");
    const auto records = logs.records();
    // The failed move gives one error record in place of the usual warning, which would wrongly
    // say the file was set aside.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "midi.json を退避できませんでした");
    EXPECT_FALSE(records[0].detail.empty());
}

TEST(MidiStore, AFolderInPlaceOfTheFileCannotBeReadNorMoved) {
    TempDir dir;
    fs::create_directory(dir / "midi.json");
    write_file(dir / "midi.json" / "keep", "x");
    fs::create_directory(dir / "midi.json.bad");
    // The content matters: on POSIX a folder may be renamed over an empty folder, and then the
    // move would succeed.
    write_file(dir / "midi.json.bad" / "keep", "x");
    LogCapture logs;
    EXPECT_EQ(MidiStore(dir.path()).load(), MidiConfig{});
    EXPECT_EQ(logs.count("midi.json を退避できませんでした"), 1u);
}

TEST(MidiStore, FieldsOfTheWrongKindTakeTheirDefaults) {
    struct Case {
        const char *what;
        std::string text;
        MidiConfig want;
    };
    MidiConfig keep_a;
    // Duplicates are kept, while the empty string, the number and the null in the same list are
    // dropped.
    keep_a.disabled_devices = {"a", "a"};
    // The number 1 does not count as true for follow, and an empty device falls back to "*". An
    // unfamiliar version number is accepted.
    const std::vector<Case> cases{
        {"array", "[]", {}},
        {"number", "7", {}},
        {"devices", R"({"disabled_devices": ["a", "", 3, null, "a"]})", keep_a},
        {"devices not a list", R"({"disabled_devices": "a"})", {}},
        {"clock follow 1, device empty", R"({"clock": {"follow": 1, "device": ""}})", {}},
        {"clock not an object", R"({"clock": true})", {}},
        {"mappings not a list", R"({"mappings": {}})", {}},
        {"version 7", R"({"version": 7})", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "midi.json", c.text);
        LogCapture logs;
        EXPECT_EQ(MidiStore(dir.path()).load(), c.want);
        // Wrong kinds are passed over silently: no log record, and the file is not rewritten.
        EXPECT_EQ(read_file(dir / "midi.json"), c.text);
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST(MidiStore, ARefusedRowIsSkippedAndNamed) {
    TempDir dir;
    write_file(dir / "midi.json", std::string(R"({"mappings": [)") + ROW +
                                      R"(, {"port": "", "kind": "cc", "n": [1.5, null]}, )" + ROW +
                                      "]}");
    LogCapture logs;
    const MidiConfig cfg = MidiStore(dir.path()).load();
    // The first and third rows survive; a refused row does not end the loading.
    ASSERT_EQ(cfg.mappings.size(), 2u);
    // Compares pointers: two identical rows become two separate mappings.
    EXPECT_NE(cfg.mappings[0], cfg.mappings[1]);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    // Rows are counted from 1, so the middle one is row 2. It is printed in Python style, with
    // single quotes and None for null.
    EXPECT_EQ(records[0].message, "midi.json の割り当て 2 行目は形が違うので飛ばします: "
                                  "{'port': '', 'kind': 'cc', 'n': [1.5, None]}");
}

TEST(MidiStore, AFailedSaveRaisesAndTheOldFileStaysWhole) {
    TempDir dir;
    MidiStore store(dir.path());
    store.save(MidiConfig{});
    // A folder at the temporary name keeps save from writing its new text. The failure comes
    // before midi.json is touched, so the old content survives.
    fs::create_directory(dir / "midi.json.tmp");
    write_file(dir / "midi.json.tmp" / "keep", "x");
    MidiConfig cfg;
    cfg.disabled_devices = {"Pad"};
    EXPECT_THROW(store.save(cfg), std::system_error);
    EXPECT_EQ(read_file(store.path()), DEFAULT_FILE);
}

} // namespace
} // namespace brenvik::midi
