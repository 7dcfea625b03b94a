// Runs the real program: start, API, second start, a start without a free port, SIGTERM.
#include "brenvik/app/app_startup.h"
#include "program.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
using brenvik::test::eventually;
using brenvik::test::http;
using brenvik::test::POLL_S;
using brenvik::test::Program;
using brenvik::test::read_file;
using brenvik::test::TempDir;
using brenvik::test::todays_log;
using brenvik::test::write_file;

#ifdef QUORVEL_EXE

namespace {

// Listens on every free port of the web server's range; returns the sockets.
std::vector<int> occupy_ports(int first, int count) {
    std::vector<int> fds;
    for (int p = first; p < first + count; ++p) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A port an earlier test's program left in TIME_WAIT must still be taken here.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0)
            fds.push_back(fd);
        else
            ::close(fd);
    }
    return fds;
}

} // namespace

TEST(Program, RunsStopsOnSigtermAndRefusesASecondInstance) {
    TempDir tmp;
    const fs::path appdata = tmp / "appdata";
    const fs::path data = appdata / "Quorvel";
    fs::create_directories(appdata);
    const fs::path record = tmp / "browser.txt";
    const fs::path browser = tmp / "browser.sh";
    write_file(browser, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                            record.string() + "'; done\n");
    fs::permissions(browser, fs::perms::owner_all);

    Program first(appdata, browser);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "port.txt"); }, 20.0, POLL_S))
        << todays_log(data);
    const int port = std::stoi(read_file(data / "port.txt"));
    EXPECT_GE(port, 8830);
    EXPECT_LT(port, 8850);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(
        eventually([&] { return read_file(record).find(url) != std::string::npos; }, 10, POLL_S))
        << "the monitor page is opened at start";

    auto [code, body] = http(port, "GET", "/api/state");
    ASSERT_EQ(code, 200);
    const auto state = nlohmann::json::parse(body);
    EXPECT_TRUE(state.contains("g1_m"));
    // The ALSA sequencer, or else JACK's own back end, which works without a server.
    EXPECT_EQ(state["midi"]["available"], true) << state["midi"];

    auto [post_code, post_body] = http(port, "POST", "/api/test_signal", R"({"enabled": true})");
    EXPECT_EQ(post_code, 200) << post_body;
    EXPECT_TRUE(eventually(
        [&] {
            auto [c, b] = http(port, "GET", "/api/state");
            return c == 200 && nlohmann::json::parse(b).value("g1_m", "") == "-23.0";
        },
        15.0, POLL_S))
        << "the 1 kHz test tone at -23 dBFS reads -23.0 LUFS momentary";

    // A second start only opens the running instance's page.
    std::filesystem::remove(record);
    Program second(appdata, browser);
    EXPECT_EQ(second.wait_exit(10.0), 0);
    // The browser runs on its own; its record may come after the second start ended.
    EXPECT_TRUE(eventually([&] { return read_file(record).ends_with("\n"); }, 10.0, POLL_S));
    EXPECT_EQ(read_file(record), url + "\n") << "$BROWSER gets the address alone";

    // Another data folder with every web port taken cannot start.
    {
        const fs::path other = tmp / "other";
        fs::create_directories(other);
        const auto held = occupy_ports(8830, 20);
        Program blocked(other, browser);
        EXPECT_EQ(blocked.wait_exit(30.0), 2);
        for (int fd : held)
            ::close(fd);
        EXPECT_NE(todays_log(other / "Quorvel").find("起動できませんでした"), std::string::npos);
        EXPECT_FALSE(fs::exists(other / "Quorvel" / "port.txt"));
    }

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(3.0), 0);
    EXPECT_FALSE(fs::exists(data / "port.txt"));
    const std::string log = todays_log(data);
    EXPECT_NE(log.find("INFO brenvik: 起動しました。監視画面 " + url), std::string::npos) << log;
    EXPECT_NE(log.find("INFO brenvik: 終了します"), std::string::npos) << log;
}

// The program started with the common soft limit of 1024 open files.
class LimitedProgram {
public:
    LimitedProgram(const fs::path &appdata, const fs::path &browser, const fs::path &stderr_file) {
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        rlimit low = own;
        low.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &low);
        program.emplace(appdata, browser, stderr_file);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    std::optional<Program> program;
};

std::string nested_arrays(std::size_t n) {
    return std::string(n, '[') + std::string(n, ']');
}

TEST(Program, HostileFilesBodiesAndIdleConnectionsLeaveItServing) {
    TempDir tmp;
    const fs::path data = tmp / "Quorvel";
    fs::create_directories(data / "presets");
    // Each of these once took the process down at start or at the first preset listing.
    write_file(data / "state.json", "{\"ui\": " + nested_arrays(200000) + "}");
    write_file(data / "presets" / "deep.json", "{\"_name\": " + nested_arrays(100000) + "}");
    write_file(data / "presets" / "good.json", R"({"meter": {"target_lufs": NaN}})");

    LimitedProgram limited(tmp.path(), "/bin/true", tmp / "stderr.txt");
    Program &program = *limited.program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "port.txt"); }, 20.0, POLL_S))
        << todays_log(data);
    const int port = std::stoi(read_file(data / "port.txt"));
    EXPECT_TRUE(fs::exists(data / "state.json.broken"));
    // The language lookup before start-up moves it aside, before the log file is set up.
    EXPECT_NE(read_file(tmp / "stderr.txt").find("設定ファイルを読めないため退避しました"),
              std::string::npos);
    EXPECT_EQ(http(port, "GET", "/api/presets"), std::make_pair(200, std::string("[\"good\"]")));

    // About 100 KB each, well under the body limit.
    for (const auto &[path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/test_signal", "{\"kind\": " + nested_arrays(50000) + "}"},
             {"/api/nope", "{\"a\": " + nested_arrays(60000) + ", \"b\": 1}"}}) {
        const auto [code, reply] = http(port, "POST", path, body);
        EXPECT_EQ(code, 400) << path;
        EXPECT_EQ(reply, "{\"ok\": false, \"error\": \"JSON が読めません\"}") << path;
        EXPECT_EQ(http(port, "GET", "/api/state").first, 200) << "still serving after " << path;
    }

    // More idle clients than the program's descriptors, each with one byte of a head.
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        const int fd = brenvik::test::connect_local(port);
        ASSERT_GE(fd, 0) << i;
        (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
        idle.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto [code, body] = http(port, "GET", "/api/state");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(code, 200);
    // Well before the idle clients' 10 s head limit frees anything: served past them, not after
    // them (a bound loose enough for the sanitizer builds on a busy machine).
    EXPECT_LT(took.count(), 5.0);
    for (int fd : idle)
        ::close(fd);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5.0), 0);
}

// Another process holds the instance guard but no port file exists yet: the message in the
// saved language, exit 1, and nothing is built (no log folder).
TEST(Program, SecondStartWithoutAPortFileShowsTheMessage) {
    struct Case {
        std::string state;
        std::string text;
    };
    const Case cases[] = {
        {R"({"ui": {"language": "en"}})", "Quorvel: Quorvel is already running.\n"},
        {R"({"ui": {"language": ""}})", "Quorvel: Quorvel はすでに起動しています。\n"},
        {"not json", "Quorvel: Quorvel はすでに起動しています。\n"},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        const fs::path data = tmp / "Quorvel";
        fs::create_directories(data);
        write_file(data / "state.json", c.state);
        ASSERT_TRUE(brenvik::acquire_single_instance(brenvik::INSTANCE_NAME, data));
        Program second(tmp.path(), "/nonexistent/browser", tmp / "stderr.txt");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait_exit(10.0), 1) << c.state;
        const std::string err = read_file(tmp / "stderr.txt");
        EXPECT_TRUE(err.ends_with(c.text)) << err;
        EXPECT_FALSE(fs::exists(data / "logs")) << c.state;
    }
}

TEST(Program, SecondStartWithAPortFileOpensThatPageOnly) {
    TempDir tmp;
    const fs::path data = tmp / "Quorvel";
    fs::create_directories(data);
    write_file(data / "port.txt", "8831");
    const fs::path record = tmp / "browser.txt";
    const fs::path browser = tmp / "browser.sh";
    // Written aside and moved, so the file appears whole.
    write_file(browser, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + ".tmp' && mv '" +
                            record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    ASSERT_TRUE(brenvik::acquire_single_instance(brenvik::INSTANCE_NAME, data));

    Program second(tmp.path(), browser);
    EXPECT_EQ(second.wait_exit(10.0), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(record); }, 10.0, POLL_S));
    EXPECT_EQ(read_file(record), "http://127.0.0.1:8831/|");
    EXPECT_FALSE(fs::exists(data / "logs"));
}

// A data folder with what crashes and hand edits leave behind, started without a display: the
// one ready line on stdout, no browser, and each odd case handled.
TEST(Program, OddDataFolderWithoutADisplay) {
    TempDir tmp;
    const fs::path data = tmp / "Quorvel";
    fs::create_directories(data / "presets");
    write_file(data / "state.json", "{");
    write_file(data / "state.json.broken", "older");
    write_file(data / "state.json.tmp", "{\"inp");
    write_file(data / "presets" / "Show.json.tmp", "{");
    fs::create_directories(data / "port.txt");
    // A browser on PATH that must not start without a display.
    const fs::path bin = tmp / "bin";
    const fs::path started = tmp / "started.txt";
    fs::create_directories(bin);
    for (const char *name : {"chromium", "xdg-open"}) {
        write_file(bin / name, "#!/bin/sh\necho \"$0\" >> '" + started.string() + "'\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    const fs::path out = tmp / "stdout.txt";
    Program p(tmp.path(), {}, tmp / "stderr.txt", out, bin);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(eventually([&] { return read_file(out).ends_with("\n"); }, 20.0, POLL_S))
        << todays_log(data);
    const std::string line = read_file(out);
    const std::string prefix = "Quorvel を起動しました: http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const int port = std::stoi(line.substr(prefix.size()));
    ASSERT_TRUE(fs::exists(data / "logs"));
    const fs::path log_file = fs::directory_iterator(data / "logs")->path();
    EXPECT_EQ(line, prefix + std::to_string(port) + "/（ログ: " + log_file.string() + "）\n");

    EXPECT_EQ(read_file(data / "state.json.broken"), "{");
    EXPECT_EQ(read_file(data / "state.json.broken.1"), "older");
    EXPECT_FALSE(fs::exists(data / "state.json.tmp"));
    EXPECT_FALSE(fs::exists(data / "presets" / "Show.json.tmp"));
    const std::string log = todays_log(data);
    EXPECT_NE(log.find("WARNING brenvik: 設定ファイルを読めないため退避しました"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING brenvik: ポートのファイルを書けませんでした"), std::string::npos)
        << log;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(5.0), 0);
    EXPECT_TRUE(fs::is_directory(data / "port.txt"));
    EXPECT_FALSE(fs::exists(started)) << read_file(started);
    EXPECT_EQ(read_file(out), line) << "one line, and only when ready";
}

// A lock file that cannot be locked at all ends the start as any start failure does.
TEST(Program, LockFileThatCannotBeLockedFailsTheStart) {
    TempDir tmp;
    const fs::path data = tmp / "Quorvel";
    fs::create_directories(data / "Quorvel.lock");
    Program p(tmp.path(), "/nonexistent/browser", tmp / "stderr.txt", tmp / "stdout.txt");
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait_exit(10.0), 2);
    const std::string log = todays_log(data);
    EXPECT_NE(log.find("ERROR brenvik: 起動できませんでした"), std::string::npos) << log;
    EXPECT_NE(log.find("Quorvel.lock"), std::string::npos) << log;
    EXPECT_NE(
        read_file(tmp / "stderr.txt").find("Quorvel: 起動できません。ログを確認してください: "),
        std::string::npos)
        << read_file(tmp / "stderr.txt");
    EXPECT_EQ(read_file(tmp / "stdout.txt"), "");
    EXPECT_FALSE(fs::exists(data / "port.txt"));
}

#else

TEST(Program, RunsStopsOnSigtermAndRefusesASecondInstance) {
    GTEST_SKIP() << "the program is not part of this build";
}

#endif
