/*
 * Tests the steps around the program's start: the port file, message texts and language, the
 * message box, the single-instance guard, leftover temporary files, the choice and launch of a
 * browser, and the open file limit. Tests that need files work in a fresh TempDir, so what lies on
 * the machine does not interfere. The OpenBrowser fixture swaps the real launcher for a recorder
 * and fixes the environment variables that the choice depends on. Working directory, launcher and
 * file limit belong to the whole process, so the tests that change them put them back.
 */
#include "brenvik/app/app_startup.h"
#include "brenvik/app/platform.h"
#include "brenvik/base/error.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

using namespace brenvik;
namespace fs = std::filesystem;

namespace brenvik::platform {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay in this one.
// The brackets show where a command was split into words: "a b" as one argument prints as [a b],
// as two it prints as [a] [b].
void PrintTo(const BrowserCommand &c, std::ostream *os) {
    *os << (c.kind == BrowserKind::listed ? "listed"
            : c.kind == BrowserKind::app  ? "app"
                                          : "opener");
    for (const auto &a : c.argv)
        *os << " [" << a << "]";
}
} // namespace brenvik::platform

namespace {

// The search for browsers goes by the execute permission, so the content hardly matters; run by
// accident, the script would just fail.
void make_executable(const fs::path &p) {
    test::write_file(p, "#!/bin/false\n");
    fs::permissions(p, fs::perms::owner_all);
}

} // namespace

TEST(ReadUiPort, AcceptsOnlyAPortNumberBetweenBlanks) {
    struct Case {
        std::string text;
        std::optional<int> port;
    };
    // The accepted range is 1 to 65535, with 0 and 65536 as the nearest refused values. One plus
    // sign and leading zeros are allowed, while any minus sign is refused, even in "-0". The long
    // row of nines exceeds a 64-bit integer and must be refused rather than wrapped into the
    // range.
    const Case cases[] = {
        {" 8830 \n", 8830},
        {"8830", 8830},
        {"\t8831\r\n", 8831},
        {"65535", 65535},
        {"1", 1},
        {"+8830", 8830},
        {"08830", 8830},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"abc", std::nullopt},
        {"8830.0", std::nullopt},
        {"88 30", std::nullopt},
        {"0x22b6", std::nullopt},
        {"8_830", std::nullopt},
        {"+", std::nullopt},
        {"++8830", std::nullopt},
        {"\xef\xbc\x98\xef\xbc\x98\xef\xbc\x93\xef\xbc\x90", std::nullopt}, // full-width digits
        {"\xff\xfe", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    test::TempDir dir;
    for (const auto &c : cases) {
        test::write_file(dir / "port.txt", c.text);
        EXPECT_EQ(read_ui_port(dir.path()), c.port) << "'" << c.text << "'";
    }
    fs::remove(dir / "port.txt");
    EXPECT_EQ(read_ui_port(dir.path()), std::nullopt);
    // A directory can be found under the name but not read as a file; it counts as no port, just
    // like the missing file before it.
    fs::create_directory(dir / "port.txt");
    EXPECT_EQ(read_ui_port(dir.path()), std::nullopt);
}

TEST(WriteUiPort, ReplacesTheWholeFileWithTheDigits) {
    test::TempDir dir;
    // The old text is longer than the new one on purpose of the check: written over without
    // truncation, it would leave "883156789" and a line break.
    test::write_file(dir / "port.txt", "123456789\n");
    write_ui_port(dir.path(), 8831);
    EXPECT_EQ(test::read_file(dir / "port.txt"), "8831");
    EXPECT_EQ(read_ui_port(dir.path()), 8831);
    // Unlike reading, where trouble means no port, a write that fails is reported to the caller.
    EXPECT_THROW(write_ui_port(dir / "missing", 8830), fs::filesystem_error);
}

TEST(MessageText, PicksTheLanguageAndFillsPlaceholders) {
    struct Case {
        std::string key, lang, expected;
    };
    const std::map<std::string, std::string> log{{"log", "/d/logs/quorvel-2026-12-27.log"}};
    // Only "en" selects English; an empty or unknown code falls back to Japanese. The log value is
    // passed every time, so the already_running cases also show that a value without a placeholder
    // is ignored.
    const Case cases[] = {
        {"already_running", "en", "Quorvel is already running."},
        {"already_running", "ja", "Quorvel はすでに起動しています。"},
        {"already_running", "", "Quorvel はすでに起動しています。"},
        {"already_running", "fr", "Quorvel はすでに起動しています。"},
        {"start_failed", "en",
         "Quorvel could not start. Check the log: /d/logs/quorvel-2026-12-27.log"},
        {"start_failed", "ja",
         "起動できません。ログを確認してください: /d/logs/quorvel-2026-12-27.log"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message_text(c.key, c.lang, log), c.expected) << c.key << " " << c.lang;
    EXPECT_THROW(message_text("no_such_key", "en"), KeyError);
    EXPECT_THROW(message_text("start_failed", "en"), KeyError) << "a missing value";
}

TEST(StartupLanguage, SavedLanguageOrEmptyOnAnyTrouble) {
    struct Case {
        std::optional<std::string> state;
        std::string lang;
    };
    // Only a known code stored as a string is returned. A wrong type at any level, broken JSON or
    // a missing file gives the empty string, which message_text turns into Japanese, so a message
    // can be shown even when the state file is the trouble. The last case is no raw string because
    // its byte escapes must be translated.
    const Case cases[] = {
        {std::nullopt, ""},
        {R"({"ui": {"language": "en"}})", "en"},
        {R"({"ui": {"language": "ja", "light_mode": true}})", "ja"},
        {R"({"ui": {"language": "fr"}})", ""},
        {R"({"ui": {"language": 1}})", ""},
        {R"({"ui": []})", ""},
        {R"([1, 2])", ""},
        {"{not json", ""},
        {"\xef\xbb\xbf{\"ui\": {\"language\": \"en\"}}", ""}, // a byte-order mark
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        if (c.state)
            test::write_file(dir / "state.json", *c.state);
        EXPECT_EQ(startup_language(dir.path()), c.lang) << c.state.value_or("(none)");
    }
    test::TempDir dir;
    // A regular file stands where the parent folder would have to be, so creating the folder fails
    // for every user, root included.
    test::write_file(dir / "file", "");
    EXPECT_EQ(startup_language(dir / "file" / "Quorvel"), "") << "a folder that cannot be made";
}

TEST(MessageBox, GoesToStderrAndTheLogWithTheTitle) {
    test::LogCapture capture;
    ::testing::internal::CaptureStderr();
    message_box("Quorvel is already running.");
    // The kind changes only the log level: a warning by default, an error here. On stderr both
    // look alike, with the title, a colon and the text.
    message_box("Quorvel could not start.", MESSAGE_ERROR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorvel: Quorvel is already running.\nQuorvel: Quorvel could not start.\n");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message, "Quorvel: Quorvel is already running.");
    EXPECT_EQ(records[1].level, LogLevel::error);
}

// The guard is held by one process and refused to a second until the first one ends.
TEST(SingleInstance, HeldByOneProcessRefusedToAnother) {
    test::TempDir dir;
    // The two pipes fix the order of events: the child reports on to_parent whether it got the
    // guard, then holds it until the parent writes to to_child.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    // The fork comes before any attempt in this process, so the child's guard is entirely its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok = acquire_single_instance(INSTANCE_NAME, dir.path()) ? 'y' : 'n';
        (void)!::write(to_parent[1], &ok, 1);
        // Blocking on this read keeps the child alive and the guard held. _exit then ends it
        // without running exit handlers or flushing stream buffers copied from the parent.
        char go;
        (void)!::read(to_child[0], &go, 1);
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    EXPECT_FALSE(acquire_single_instance(INSTANCE_NAME, dir.path())) << "the child holds it";
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    int status = 0;
    // Once waitpid has returned, the child is certainly gone, so the next attempt cannot meet a
    // guard that is about to be released.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        ::close(fd);

    EXPECT_TRUE(acquire_single_instance(INSTANCE_NAME, dir.path())) << "released with the child";
    // The guard outlasts the call that took it and is not re-entrant, so the holder itself is
    // refused a second time. Each name has its own guard, which is why the other name still
    // succeeds.
    EXPECT_FALSE(acquire_single_instance(INSTANCE_NAME, dir.path())) << "second call, same process";
    EXPECT_TRUE(acquire_single_instance("Local\\Other", dir.path())) << "another name";
}

TEST(SingleInstance, ALockFileThatCannotBeTakenFailsInsteadOfCountingAsTaken) {
    test::TempDir dir;
    // A directory under the lock file's name makes opening it fail. That has to be an exception,
    // because false would be read as another instance running.
    fs::create_directory(dir / "Quorvel.lock");
    EXPECT_THROW(acquire_single_instance(INSTANCE_NAME, dir.path()), std::system_error);
    test::write_file(dir / "file", "");
    EXPECT_THROW(acquire_single_instance(INSTANCE_NAME, dir / "file"), std::system_error)
        << "a data folder that cannot exist";
}

TEST(StaleTempFiles, WhatAKilledSaveLeftIsRemovedAndNothingElse) {
    test::TempDir dir;
    test::LogCapture logs;
    fs::create_directories(dir / "presets");
    // In the data folder these are settings file names with .tmp added; under presets the ending
    // .json.tmp decides, whatever its case. So presets/b.JSON.tmp goes, while notes.tmp and
    // presets/readme.tmp stay, as they may be someone's own files.
    const std::vector<std::string> stale = {"state.json.tmp",          "osc.json.tmp",
                                            "midi.json.tmp",           "port.txt.tmp",
                                            "presets/Show A.json.tmp", "presets/b.JSON.tmp"};
    const std::vector<std::string> kept = {"state.json", "notes.tmp", "presets/a.json",
                                           "presets/readme.tmp"};
    for (const auto &name : stale)
        test::write_file(dir / name, "{");
    for (const auto &name : kept)
        test::write_file(dir / name, "{}");
    // The name matches a leftover, but a directory must survive.
    fs::create_directory(dir / "presets" / "folder.json.tmp");

    remove_stale_temp_files(dir.path());
    for (const auto &name : stale)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto &name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / "presets" / "folder.json.tmp"));
    // One log line for each removed file, six in all; nothing is logged for the names that stay.
    EXPECT_EQ(logs.count("書きかけの一時ファイルを消しました"), stale.size());
    EXPECT_NO_THROW(remove_stale_temp_files(dir / "missing"));
}

TEST(BrowserCommands, BrowserListFirstThenAnAppModeBrowserOnlyWithADisplay) {
    using platform::BrowserCommand;
    using platform::BrowserKind;
    // Folder a comes first in the path, yet chromium in b is chosen over google-chrome in a: the
    // preferred browser decides first, the order of folders second. The microsoft-edge file lacks
    // the execute permission and is passed over.
    test::TempDir a, b;
    make_executable(a / "google-chrome");
    make_executable(b / "chromium");
    make_executable(b / "xdg-open");
    test::write_file(a / "microsoft-edge", "not executable");
    const std::string url = "http://127.0.0.1:8831/";
    const auto app = [&](const fs::path &exe) {
        return BrowserCommand{{exe.string(), "--app=" + url, "--window-size=960,900"},
                              BrowserKind::app};
    };
    const auto listed = [](std::vector<std::string> argv) {
        return BrowserCommand{std::move(argv), BrowserKind::listed};
    };
    const std::string both = a.path().string() + ":" + b.path().string();
    using Commands = std::vector<BrowserCommand>;
    struct Case {
        const char *name;
        // In order: the search path, the value of $BROWSER, and whether there is a display.
        platform::BrowserEnv env;
        Commands want;
    };
    // The browser list is split at colons, then into words with quotes and backslashes as in a
    // shell. %s becomes the URL; without it the URL is added at the end, so "w3m" gives w3m and
    // the URL. The URL holds colons itself, so it must be filled in after the splitting. The empty
    // entry between the two colons is dropped. Listed commands need no display and are not looked
    // up on the path.
    const Case cases[] = {
        {"app-mode browser on PATH", {both, "", true}, {app(b / "chromium")}},
        {"the next one", {a.path().string(), "", true}, {app(a / "google-chrome")}},
        {"no display", {both, "", false}, {}},
        {"nothing on PATH", {"", "", true}, {}},
        {"browser list without a display",
         {both, "w3m:firefox --new-window %s::'/opt/my browser' -x", false},
         {listed({"w3m", url}), listed({"firefox", "--new-window", url}),
          listed({"/opt/my browser", "-x", url})}},
        {"quotes, escapes and %s inside words",
         {"", R"(open "--url=%s#\"x\"" a\ b)", false},
         {listed({"open", "--url=" + url + "#\"x\"", "a b"})}},
        {"browser list before the app-mode browser",
         {both, "lynx", true},
         {listed({"lynx", url}), app(b / "chromium")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(platform::browser_commands(url, c.env), c.want) << c.name;

    fs::remove(b / "chromium");
    fs::remove(a / "google-chrome");
    // With no app-mode browser left, xdg-open is the last resort and gets the bare URL. Folder a
    // alone has neither, so its list is empty.
    EXPECT_EQ(platform::browser_commands(url, {both, "", true}),
              (Commands{{{(b / "xdg-open").string(), url}, BrowserKind::opener}}));
    EXPECT_EQ(platform::browser_commands(url, {a.path().string(), "", true}), Commands{});
}

TEST(BrowserCommands, RelativePathEntriesAreNeverSearched) {
    test::TempDir dir;
    make_executable(dir / "chromium");
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    // The path ":.:" consists of an empty entry, a dot and another empty entry, all of which a
    // shell takes as the current directory. chromium is right there, so an empty result proves
    // that they were skipped.
    const auto found = platform::browser_commands("http://x/", {":.:", "", true});
    // Set back before the check and before dir is removed, or later tests would run in a deleted
    // folder.
    fs::current_path(cwd);
    EXPECT_TRUE(found.empty());
}

// Records launches instead of starting browsers. PATH leads to an empty folder of its own and a
// display is set, so a test offers just the browsers it creates in bin. Each call is recorded
// before it may throw, so failed attempts appear in calls too.
class OpenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        _previous = set_browser_launcher([this](const std::vector<std::string> &argv) {
            calls.push_back(argv);
            // fail breaks every launch, while the name "broken" fails by itself, which lets one
            // list mix failing and working commands.
            if (fail || argv[0] == "broken")
                throw std::system_error(std::make_error_code(std::errc::permission_denied));
        });
    }
    // The recorder holds this fixture's address, so it must be replaced before the fixture is
    // destroyed.
    void TearDown() override { set_browser_launcher(std::move(_previous)); }

    // Members are built in this order: the folder has to exist before PATH can name it.
    test::TempDir bin;
    test::ScopedEnv path{"PATH", bin.path().c_str()};
    test::ScopedEnv browser{"BROWSER", nullptr};
    test::ScopedEnv display{"DISPLAY", ":0"};
    test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
    test::LogCapture logs;
    std::vector<std::vector<std::string>> calls;
    bool fail = false;

private:
    BrowserLauncher _previous;
};

TEST_F(OpenBrowser, StartsTheAppModeBrowserWithTwoArguments) {
    make_executable(bin / "chromium");
    open_browser("http://127.0.0.1:8830/");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{(bin / "chromium").string(), "--app=http://127.0.0.1:8830/",
                                        "--window-size=960,900"}));
    // A failing app-mode browser throws to the caller, whereas a failing listed command or
    // xdg-open is only logged.
    fail = true;
    EXPECT_THROW(open_browser("http://127.0.0.1:8830/"), std::system_error);
}

TEST_F(OpenBrowser, BrowserListIsTriedInOrderAndAFailureIsLogged) {
    make_executable(bin / "chromium");
    ::setenv("BROWSER", "broken --x:good %s", 1);
    open_browser("http://127.0.0.1:8830/");
    // The first command fails, the second succeeds and ends the search, so chromium is not tried
    // although it is on the path.
    EXPECT_EQ(calls,
              (std::vector<std::vector<std::string>>{{"broken", "--x", "http://127.0.0.1:8830/"},
                                                     {"good", "http://127.0.0.1:8830/"}}));
    ASSERT_EQ(logs.count("ブラウザを起動できませんでした: broken"), 1u);
    EXPECT_EQ(logs.records()[0].level, LogLevel::warning);
}

TEST_F(OpenBrowser, FallsBackToTheDefaultBrowserAndLogsItsFailure) {
    make_executable(bin / "xdg-open");
    ::setenv("BROWSER", "broken", 1);
    // Makes xdg-open fail as well: both attempts end as log lines and open_browser still returns
    // normally.
    fail = true;
    EXPECT_NO_THROW(open_browser("http://127.0.0.1:8830/"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{(bin / "xdg-open").string(), "http://127.0.0.1:8830/"}));
    EXPECT_EQ(logs.count("ブラウザを起動できませんでした"), 2u);
}

TEST_F(OpenBrowser, WithoutADisplayNothingStarts) {
    make_executable(bin / "chromium");
    make_executable(bin / "xdg-open");
    ::unsetenv("DISPLAY");
    EXPECT_NO_THROW(open_browser("http://127.0.0.1:8830/"));
    EXPECT_TRUE(calls.empty());
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    // Two programs could be started, but the first success is enough, hence one call.
    open_browser("http://127.0.0.1:8830/");
    EXPECT_EQ(calls.size(), 1u) << "a Wayland display is a display";
}

TEST(SpawnDetached, StartsWithoutAShellAndReportsAMissingProgram) {
    test::TempDir dir;
    // In a shell the blank would split this name into two words and the semicolon would end the
    // command, so exactly this file appears only if the argument arrives whole.
    const fs::path marker = dir / "a b;c";
    platform::spawn_detached({"/usr/bin/touch", marker.string()});
    // The started program runs on its own, so its file may appear some time after the call has
    // returned.
    test::eventually([&] { return fs::exists(marker); }, 10.0);
    EXPECT_TRUE(fs::exists(marker)) << "the argument reached the program unsplit";
    // A missing program is reported by the call itself, which is what lets a caller log it and try
    // the next command.
    EXPECT_THROW(platform::spawn_detached({(dir / "missing").string()}), std::system_error);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    // A soft limit above the hard one would be refused, hence the smaller of the two. The hard
    // limit stays as it was, so the process may raise the soft one again without privileges.
    low.rlim_cur = std::min<rlim_t>(256, own.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    platform::raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, own.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &own);
}
