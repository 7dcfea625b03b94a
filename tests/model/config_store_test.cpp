/*
 * Runs ConfigStore and its helpers against real files in a temporary folder: loading and saving
 * state.json, naming and listing presets, and choosing the data folder and filling it once from an
 * older one. The tests put files in place by hand or through the store, then check the loaded
 * Settings together with what is left on disk, because the fate of a bad or half-written file is
 * part of the contract. Where a write has to fail midway or be killed, a forked child does the
 * writing and the parent inspects the file after the child has ended. Warnings and errors are read
 * back through a log capture. One fixture serves all tests.
 */
#include "brenvik/base/error.h"
#include "brenvik/base/json.h"
#include "brenvik/model/config_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

// Fixture behind every test here. The aliases StateFile, Presets and DataFolder give it separate
// suite names without further classes.
class Folder : public ::testing::Test {
protected:
    // Lists direct children only, by name. They are sorted because a directory iterator promises
    // no order.
    std::vector<std::string> entries(const fs::path &p) const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(p))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    test::TempDir tmp;
    // Initialised from tmp, so it has to stay declared after it: members are built in declaration
    // order.
    const fs::path dir = tmp.path();
};

using StateFile = Folder;

// The root does not exist beforehand. Building the store and loading from it creates the folder
// and "presets", but a load must not write a state.json of defaults.
TEST_F(StateFile, EmptyFolderGivesDefaultsAndCreatesOnlyPresets) {
    ConfigStore store(dir / "Quorvel");
    EXPECT_EQ(store.load_state(), Settings::defaults());
    EXPECT_EQ(entries(dir / "Quorvel"), std::vector<std::string>{"presets"});
    EXPECT_TRUE(store.list_presets().empty());
}

TEST_F(StateFile, NonObjectStaysAndBrokenFilesAreMovedAside) {
    ConfigStore store(dir);
    const fs::path state = dir / "state.json";
    const fs::path broken = dir / "state.json.broken";

    // Valid JSON of the wrong shape: it yields defaults but is not treated as broken, so the file
    // stays where it is.
    test::write_file(state, "[1, 2]");
    EXPECT_EQ(store.load_state(), Settings::defaults());
    EXPECT_EQ(test::read_file(state), "[1, 2]");
    EXPECT_FALSE(fs::exists(broken));

    struct Case {
        const char *name;
        std::string text;
    };
    // The byte-order mark stands before valid JSON, and the 0xFF byte sits inside an otherwise
    // well-formed string, so those two are refused for their encoding alone.
    const Case cases[] = {
        {"cut short", "{"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"not UTF-8", "{\"input\": {\"device_name\": \"\xFF\"}}"},
        {"not JSON", "oops"},
        // Once took every start down: the copy of a deep member recursed once per level.
        {"nested too deep",
         "{\"ui\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        // From the second round on, a broken file from the round before already holds the name,
        // which forces the numbering checked below.
        test::write_file(state, c.text);
        EXPECT_EQ(store.load_state(), Settings::defaults());
        EXPECT_FALSE(fs::exists(state));
        // The newest broken file takes the name; the ones before keep theirs, numbered.
        EXPECT_EQ(test::read_file(broken), c.text);
        const auto records = logs.records();
        // One warning per moved file, giving both the old and the new path so that a user can find
        // the contents again.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::warning);
        EXPECT_NE(records[0].message.find(state.string()), std::string::npos);
        EXPECT_NE(records[0].message.find(broken.string()), std::string::npos);
    }
    // Numbers grow with time. With five cases, the first text ends up in ".1", the fourth in ".4",
    // and the fifth keeps the plain ".broken" name.
    for (std::size_t n = 1; n < std::size(cases); ++n)
        EXPECT_EQ(test::read_file(dir / ("state.json.broken." + std::to_string(n))),
                  cases[n - 1].text);
    EXPECT_FALSE(fs::exists(dir / ("state.json.broken." + std::to_string(std::size(cases)))));
}

TEST_F(StateFile, OverlongTextsLoadCutWithOneWarningNamingThem) {
    ConfigStore store(dir / "Quorvel");
    // Starts from the defaults, so the three texts lengthened below are the only fields that can
    // cause a warning.
    Json d = Settings::defaults().to_dict();
    d["groups"][0]["name"] = std::string(58000, 'n');
    d["meter"]["inf_text"] = std::string(20000, '-');
    d["output"]["file_path"] = std::string(400000, 'p');
    test::write_file(store.root() / "state.json", dump_file_json(d));
    test::write_file(store.presets_dir() / "show.json", dump_file_json(d));
    // The preset is listed by its "_name".
    d["_name"] = "Show";
    // "_name" is added after state.json was written, so only the preset file carries it.
    test::write_file(store.presets_dir() / "show.json", dump_file_json(d));
    test::LogCapture logs;
    // A braced list is evaluated left to right, so the state is loaded before the preset; the
    // order of the two log records below depends on it.
    for (const Settings &s : {store.load_state(), store.load_preset("Show")}) {
        // Names keep 64 characters, inf_text 16 and the path 4096 bytes. With ASCII text,
        // characters and bytes are the same count.
        EXPECT_EQ(s.groups[0].name, std::string(64, 'n'));
        EXPECT_EQ(s.meter.inf_text, std::string(16, '-'));
        EXPECT_EQ(s.output.file_path, std::string(4096, 'p'));
    }
    const auto records = logs.records();
    // Each file gives one record however many texts were cut. The fields are named in the order of
    // the settings, so groups[0].name comes last although it was changed first.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message,
              "長すぎる文字列を切り詰めました: state.json: meter.inf_text, output.file_path, "
              "groups[0].name");
    EXPECT_EQ(records[1].message, "長すぎる文字列を切り詰めました: show.json: meter.inf_text, "
                                  "output.file_path, groups[0].name");
}

TEST_F(StateFile, PythonsNonFiniteTokensCostOnlyTheirOwnFields) {
    ConfigStore store(dir);
    // Besides the named tokens, 1e400 and -1e999 are too large for a double and become infinite.
    // Each such value must cost only its own field, so every section also holds a good value as a
    // control.
    test::write_file(dir / "state.json", R"({"meter": {"target_lufs": NaN, "tp_limit_dbtp": -2.0},
        "bars": {"hold_s": Infinity, "smooth_ms": 1e400, "fall_ms": 50},
        "output": {"port": -Infinity, "rate_hz": 30}, "bpm": {"bpm": -1e999, "auto": true}})");
    const Settings s = store.load_state();
    // The text counts as readable, so the file is not moved aside.
    EXPECT_TRUE(fs::exists(dir / "state.json"));
    EXPECT_FALSE(fs::exists(dir / "state.json.broken"));
    // Non-finite fields fall back to their defaults, here -24.0, while neighbours such as
    // tp_limit_dbtp keep the value from the file.
    EXPECT_EQ(s.meter.target_lufs, -24.0);
    EXPECT_EQ(s.meter.tp_limit_dbtp, -2.0);
    EXPECT_EQ(s.bars.hold_s, 1.5);
    EXPECT_EQ(s.bars.smooth_ms, 100.0);
    EXPECT_EQ(s.bars.fall_ms, 50.0);
    EXPECT_EQ(s.output.port, 7327);
    EXPECT_EQ(s.output.rate_hz, 30);
    EXPECT_EQ(s.bpm.bpm, 120.0);
    EXPECT_TRUE(s.bpm.auto_);
}

TEST_F(StateFile, ReadFailureIsBrokenToo) {
    ConfigStore store(dir);
    // A folder under the file's name exists but cannot be read as a file. It is moved aside just
    // like unreadable text, since a rename works on folders too.
    fs::create_directory(dir / "state.json");
    EXPECT_EQ(store.load_state(), Settings::defaults());
    EXPECT_TRUE(fs::is_directory(dir / "state.json.broken"));
}

TEST_F(StateFile, SavedStateLoadsBackWithTestSignalOff) {
    ConfigStore store(dir);
    Settings s;
    s.input.device_name = "Mischpult 日本";
    s.input.group_count = 4;
    s.meter.target_lufs = -23.0;
    s.groups[3].name = "Bühne";
    s.bpm.bpm = 123.45;
    // Written to the file as true, yet a load must always come back with the signal off, so that a
    // start never begins by playing it.
    s.test_signal.enabled = true;
    s.test_signal.kind = "kick";
    store.save_state(s);
    const std::string first = test::read_file(dir / "state.json");
    // The 18 characters are the brace, the line break, the indented "input" line and three of the
    // four spaces of the next level, which pins the two-space indent.
    EXPECT_EQ(first.substr(0, 18), "{\n  \"input\": {\n   ");
    EXPECT_NE(first.back(), '\n');
    EXPECT_NE(first.find("Mischpult 日本"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));

    Settings back = store.load_state();
    EXPECT_FALSE(back.test_signal.enabled);
    store.save_state(back);
    std::string second = test::read_file(dir / "state.json");
    // The pattern begins with the opening quote, so it cannot match within "file_enabled". Its 16
    // characters are exactly what gets replaced.
    const auto pos = second.find("\"enabled\": false");
    ASSERT_NE(pos, std::string::npos);
    second.replace(pos, 16, "\"enabled\": true");
    // With that one flag put back, the second save equals the first byte for byte, so a load
    // followed by a save loses and reorders nothing.
    EXPECT_EQ(second, first);
    back.test_signal.enabled = true;
    EXPECT_EQ(back, s);
}

TEST_F(StateFile, FailedRenameLeavesTargetAndNoTemporaryFile) {
    // A folder in the target's place makes the final rename fail.
    fs::create_directories(dir / "target" / "inside");
    // The new content is written to "target.tmp" before the rename, so a failed rename has to
    // remove that file as well as report the error.
    EXPECT_THROW(write_atomic(dir / "target", "new"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));

    // Here the failure comes earlier, as there is no folder to write in; write_atomic must not
    // create it.
    EXPECT_THROW(write_atomic(dir / "missing" / "x.json", "new"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Checks that the old file survives a write error: new content must not touch state.json until it
// is complete.
TEST_F(StateFile, WriteFailingHalfWayKeepsOldContent) {
    ConfigStore store(dir);
    Settings old;
    old.input.device_name = "old";
    store.save_state(old);
    const std::string before = test::read_file(dir / "state.json");

    // In a child, a file-size limit makes the write fail after its first bytes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default, going over the file-size limit kills the process. With the signal ignored,
        // the write returns an error instead, which the store can turn into an exception.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit of 512 bytes, far below the text of the 100000-character name used
        // next.
        const rlimit lim{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Settings big;
        big.input.device_name = std::string(100000, 'x');
        // The child leaves through _exit on both paths, which skips destructors and the test
        // framework, so it cannot clean up the folder that the parent still uses.
        try {
            store.save_state(big);
        } catch (const fs::filesystem_error &) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child exited by itself and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
    EXPECT_EQ(test::read_file(dir / "state.json"), before);
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// A child saves distinct versions in a loop and is killed at a random point; the state file must
// always hold one complete version.
TEST_F(StateFile, KilledWriterNeverLeavesAPartialFile) {
    ConfigStore store(dir);
    // Every version can be told apart and rebuilt from k alone: version(10) is named "version 10",
    // has 10 % 7 * 300 = 900 dots as path and a target of -10. The remainder by 40 keeps the
    // target within -39 to 0, so a load does not replace it.
    const auto version = [](int k) {
        Settings s;
        s.input.device_name = "version " + std::to_string(k);
        // Padding within the length limits, so that writes differ in size.
        s.output.file_path = std::string(k % 7 * 300, '.');
        s.meter.target_lufs = -static_cast<double>(k % 40);
        return s;
    };
    // Gives every round a complete file from the start.
    store.save_state(version(0));
    // The fixed seed repeats the save counts and delays from run to run; where exactly the kill
    // lands still depends on timing.
    std::mt19937 rng(12345);
    // The rounds share one folder, so each child also has to cope with whatever the killed one
    // before it left behind.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // The child never finishes by itself; it runs until the parent kills it or the pipe no
            // longer takes its byte.
            for (int k = 1;; ++k) {
                store.save_state(version(k));
                // One byte per save, sent only after save_state has returned, so the bytes read by
                // the parent count completed saves.
                const char c = 1;
                if (::write(fds[1], &c, 1) != 1)
                    ::_exit(0);
            }
        }
        ::close(fds[1]);
        // Let a random number of saves complete, then kill during a later one.
        const int saves = std::uniform_int_distribution<int>(1, 30)(rng);
        for (int got = 0; got < saves;) {
            char c;
            // The parent has closed its own writing end, so if the child dies early this read
            // returns 0 and fails the check below instead of waiting forever.
            const ssize_t n = ::read(fds[0], &c, 1);
            ASSERT_EQ(n, 1);
            ++got;
        }
        // volatile keeps the compiler from dropping the empty loop, whose random length spreads
        // the kill over different points of a save.
        volatile int spin = std::uniform_int_distribution<int>(0, 200000)(rng);
        while (spin > 0)
            spin = spin - 1;
        ::kill(pid, SIGKILL);
        // The child is reaped before the file is read, so no write can still be going on.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);

        // parse_json refuses a truncated text, and the comparison with whole versions then catches
        // a mix of two.
        const Json value = parse_json(test::read_file(dir / "state.json"));
        const Settings got = Settings::from_dict(value);
        bool known = false;
        // The child may finish further saves between the last counted byte and the kill, so the
        // search goes well beyond the 30 saves waited for.
        for (int k = 0; k < 200 && !known; ++k)
            known = got == version(k);
        EXPECT_TRUE(known) << got.input.device_name.substr(0, 20);
    }
}

using Presets = Folder;

// Saving a name again replaces its file. "My/Show" and "My_Show" both map to the file name
// My_Show, so the second one, being another preset, gets the suffix _2.
TEST_F(Presets, FileNamesCollisionsAndOrder) {
    ConfigStore store(dir);
    Settings s;
    store.save_preset("My Show", s);
    s.meter.target_lufs = -20.0;
    store.save_preset("My Show", s);
    store.save_preset("My/Show", s);
    store.save_preset("My_Show", s);
    EXPECT_EQ(entries(dir / "presets"),
              (std::vector<std::string>{"My Show.json", "My_Show.json", "My_Show_2.json"}));
    // Listed by the names as the user gave them, which the files keep in "_name"; the slash
    // survives there although no file name can hold it.
    EXPECT_EQ(store.list_presets(), (std::vector<std::string>{"My Show", "My/Show", "My_Show"}));
    EXPECT_EQ(store.load_preset("My Show").meter.target_lufs, -20.0);
    EXPECT_EQ(parse_json(test::read_file(dir / "presets" / "My_Show.json"))["_name"], "My/Show");
}

TEST_F(Presets, SafeNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each forbidden character turns into one underscore, outer whitespace is dropped, including
    // the ideographic space, and an empty result becomes "preset". A NUL is replaced, but the
    // control character 0x01 passes through. The NUL case needs an explicit length, or the string
    // would end at it.
    const std::vector<Case> cases = {
        {"???", "___"},
        {"   ", "preset"},
        {"", "preset"},
        {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("nul\0x", 5), "nul_x"},
        {"\xE3\x80\x80Show.\t", "Show."},
        {"..", ".."},
        {"\x01tab", "\x01tab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safe_name(c.in), c.out);
    }

    ConfigStore store(dir);
    store.save_preset("   ", Settings{});
    // Only the file name falls back to "preset"; the display name stays three spaces, so the
    // preset is still found under what was typed.
    EXPECT_EQ(parse_json(test::read_file(dir / "presets" / "preset.json"))["_name"], "   ");
    EXPECT_EQ(store.list_presets(), std::vector<std::string>{"   "});
}

TEST_F(Presets, FileContentLeavesOutSwitchesAndEndsWithName) {
    ConfigStore store(dir);
    Settings s;
    s.ui.light_mode = true;
    s.test_signal.enabled = true;
    store.save_preset("Show", s);
    const Json v = parse_json(test::read_file(dir / "presets" / "Show.json"));
    // The two switches are left out of the file altogether rather than written as false, so a
    // preset says nothing about them.
    EXPECT_FALSE(v["test_signal"].contains("enabled"));
    EXPECT_FALSE(v["ui"].contains("light_mode"));
    // Steps back from the end to reach the last member, which is the name.
    EXPECT_EQ((--v.end()).key(), "_name");
    const Settings back = store.load_preset("Show");
    EXPECT_FALSE(back.ui.light_mode);
    EXPECT_FALSE(back.test_signal.enabled);
}

TEST_F(Presets, HandMadeAndBadFiles) {
    ConfigStore store(dir);
    const fs::path p = dir / "presets";
    // Without "_name", the file name minus its extension serves as the display name.
    test::write_file(p / "foo.json", R"({"meter": {"target_lufs": -18}})");
    test::write_file(p / "list.json", "[]");
    test::write_file(p / "word.json", "oops");
    test::write_file(p / "bom.json", "\xEF\xBB\xBF{}");
    // A "_name" that is not text keeps the file out of the list; there is no fallback to the file
    // name here.
    test::write_file(p / "number_name.json", R"({"_name": 5})");
    test::write_file(p / "notes.txt", "{}");
    // The extension is matched without regard to case, so this file is listed, while the .txt file
    // and the folder called folder.json are not.
    test::write_file(p / "UPPER.JSON", "{}");
    fs::create_directory(p / "folder.json");
    // Once took every listing down (the copy of a deep member recursed once per level).
    test::write_file(p / "deep.json",
                     "{\"_name\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(store.list_presets(), (std::vector<std::string>{"foo", "UPPER"}));
    EXPECT_EQ(store.load_preset("foo").meter.target_lufs, -18.0);

    // The hand-made file counts as the preset "foo", so saving replaces it in place rather than
    // creating foo_2.json, and "_name" is now written.
    store.save_preset("foo", Settings{});
    EXPECT_EQ(parse_json(test::read_file(p / "foo.json"))["_name"], "foo");
    EXPECT_EQ(store.load_preset("foo").meter.target_lufs, -24.0);

    // A bad file in a candidate's place is skipped over.
    store.save_preset("word", Settings{});
    EXPECT_TRUE(fs::exists(p / "word_2.json"));
    // The unreadable file cannot be matched to a name and might hold a user's work, so it is not
    // overwritten.
    EXPECT_EQ(test::read_file(p / "word.json"), "oops");

    // Loading an unknown name is an error, while deleting one is not: the wanted state already
    // holds.
    EXPECT_THROW(store.load_preset("nothing"), KeyError);
    EXPECT_NO_THROW(store.delete_preset("nothing"));
}

TEST_F(Presets, NameTooLongForAFileFailsAtOnceAndTheNextSaveWorks) {
    ConfigStore store(dir);
    std::string japanese;
    for (int i = 0; i < 84; ++i)
        japanese += "\xE9\x9F\xB3"; // 84 characters, 252 bytes
    // With ".json" added, the names take 251 + 5 = 256 and 252 + 5 = 257 bytes, just over the
    // usual limit of 255. The second shows that bytes count and not characters. The error must end
    // the search for a free name, since numbered candidates would only be longer.
    for (const std::string &name : {std::string(251, 'x'), japanese}) {
        try {
            store.save_preset(name, Settings{});
            ADD_FAILURE() << "saved";
        } catch (const fs::filesystem_error &e) {
            EXPECT_EQ(e.code(), std::errc::filename_too_long);
        }
    }
    store.save_preset(std::string(200, 'x'), Settings{});
    store.save_preset("Show", Settings{});
    EXPECT_EQ(store.list_presets(), (std::vector<std::string>{"Show", std::string(200, 'x')}));
    EXPECT_EQ(entries(dir / "presets").size(), 2u) << "no temporary file stays";
}

TEST_F(Presets, ListingOrderIgnoresCase) {
    ConfigStore store(dir);
    for (const char *f : {"a_2.json", "B.json", "a_10.json", "a.json", "\xC3\x84.json", "z.json"})
        test::write_file(dir / "presets" / f, "{}");
    // Case is folded before comparing, so B falls between the a names and z. Digits are compared
    // as text, which puts a_10 before a_2, and Ä comes after z because the order follows code
    // points, not a language.
    EXPECT_EQ(store.list_presets(),
              (std::vector<std::string>{"a", "a_10", "a_2", "B", "z", "\xC3\x84"}));
}

TEST_F(Presets, DuplicateDisplayNames) {
    ConfigStore store(dir);
    const fs::path p = dir / "presets";
    test::write_file(p / "a.json", R"({"_name": "X", "meter": {"target_lufs": -10}})");
    test::write_file(p / "b.json", R"({"_name": "Y"})");
    test::write_file(p / "c.json", R"({"_name": "X", "meter": {"target_lufs": -30}})");
    EXPECT_EQ(store.list_presets(), (std::vector<std::string>{"X", "Y"}));
    // Two files claim the name X, which is listed once. c.json wins over a.json for loading.
    EXPECT_EQ(store.load_preset("X").meter.target_lufs, -30.0);
    // Deletes only the file that a load would have picked. The name therefore stays listed, and
    // the next load gives the -10 from a.json.
    store.delete_preset("X");
    EXPECT_FALSE(fs::exists(p / "c.json"));
    EXPECT_TRUE(fs::exists(p / "a.json"));
    EXPECT_EQ(store.list_presets(), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(store.load_preset("X").meter.target_lufs, -10.0);
    store.delete_preset("Y");
    EXPECT_EQ(store.list_presets(), std::vector<std::string>{"X"});
}

using DataFolder = Folder;

TEST_F(DataFolder, RootFromAppdataOrHome) {
    test::ScopedEnv appdata("APPDATA");
    test::ScopedEnv home("HOME");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("APPDATA");
    // Without APPDATA the folder goes under HOME.
    EXPECT_EQ(default_root(), dir / "home" / "Quorvel");
    ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
    // Once APPDATA is set, it takes precedence over HOME.
    EXPECT_EQ(default_root(), dir / "roaming" / "Quorvel");
    ::setenv("APPDATA", "", 1);
    // Set but empty is not the same as unset: the empty value is still used, which gives a
    // relative path, not the one under HOME.
    EXPECT_EQ(default_root(), fs::path("Quorvel"));
    // Asking for the root only works out a path; the folder is not created.
    EXPECT_FALSE(fs::exists(dir / "home" / "Quorvel"));
}

TEST_F(DataFolder, MigrationCopiesOnceAndLeavesTheOldFolder) {
    const fs::path old_root = dir / "Brenvik";
    const fs::path new_root = dir / "Quorvel";
    fs::create_directories(old_root / "presets" / "sub");
    test::write_file(old_root / "state.json", R"({"meter": {"target_lufs": -20}})");
    // At the top level only state.json and presets are taken over. Within presets everything is
    // copied, including other file types and subfolders.
    test::write_file(old_root / "other.txt", "not copied");
    test::write_file(old_root / "presets" / "a.json", "{}");
    test::write_file(old_root / "presets" / "readme.txt", "kept");
    test::write_file(old_root / "presets" / "sub" / "b.json", "{}");
    // Two days back, so a copy stamped with the current time would fail the time check below.
    const fs::file_time_type when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(old_root / "state.json", when);

    {
        test::LogCapture logs;
        migrate_old_root(old_root, new_root);
        EXPECT_EQ(logs.count("設定を移行しました（コピー、旧フォルダは残しています）: " +
                             old_root.string() + " -> " + new_root.string()),
                  1u);
        // Nothing but the one message: a successful copy gives no warnings.
        EXPECT_EQ(logs.records().size(), 1u);
    }
    EXPECT_EQ(entries(new_root), (std::vector<std::string>{"presets", "state.json"}));
    EXPECT_EQ(test::read_file(new_root / "presets" / "readme.txt"), "kept");
    EXPECT_TRUE(fs::exists(new_root / "presets" / "sub" / "b.json"));
    EXPECT_EQ(fs::last_write_time(new_root / "state.json"), when);
    // The move is a copy, so the old folder must still hold all of its entries.
    EXPECT_EQ(entries(old_root), (std::vector<std::string>{"other.txt", "presets", "state.json"}));
    EXPECT_EQ(ConfigStore(new_root).load_state().meter.target_lufs, -20.0);

    // A second start finds the new folder and does nothing.
    fs::remove(new_root / "state.json");
    {
        test::LogCapture logs;
        // state.json was removed from the new folder just before, so a repeated copy would show
        // itself by bringing it back.
        migrate_old_root(old_root, new_root);
        EXPECT_TRUE(logs.records().empty());
    }
    EXPECT_FALSE(fs::exists(new_root / "state.json"));
}

// The mere existence of the new folder decides. Even empty, it means the user has been here
// before, and old settings must not reappear in it.
TEST_F(DataFolder, ExistingEmptyNewFolderStopsMigration) {
    fs::create_directories(dir / "Brenvik");
    test::write_file(dir / "Brenvik" / "state.json", "{}");
    fs::create_directories(dir / "Quorvel");
    test::ScopedEnv appdata("APPDATA");
    ::setenv("APPDATA", dir.c_str(), 1);
    EXPECT_EQ(default_root(), dir / "Quorvel");
    EXPECT_TRUE(entries(dir / "Quorvel").empty());
}

TEST_F(DataFolder, FailedMigrationIsLoggedAndNotRetried) {
    const fs::path old_root = dir / "Brenvik";
    const fs::path new_root = dir / "Quorvel";
    fs::create_directories(old_root / "presets");
    // A FIFO is neither a regular file nor a folder, so copying it fails whichever user runs the
    // test.
    ASSERT_EQ(::mkfifo((old_root / "presets" / "pipe.json").c_str(), 0600), 0);
    {
        test::LogCapture logs;
        migrate_old_root(old_root, new_root);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].message,
                  "設定の移行に失敗しました: " + old_root.string() + " -> " + new_root.string());
    }
    // The new folder is there in spite of the failure, and its presence is what keeps the second
    // call from trying again.
    EXPECT_TRUE(fs::is_directory(new_root));
    {
        test::LogCapture logs;
        migrate_old_root(old_root, new_root);
        EXPECT_TRUE(logs.records().empty());
    }
    EXPECT_TRUE(fs::exists(old_root / "presets" / "pipe.json"));
}

} // namespace
} // namespace brenvik
