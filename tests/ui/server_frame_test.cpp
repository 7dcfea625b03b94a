// The request frame, the page files and the server's life cycle, over real sockets, with the
// services replaced by hooks.
#include "brenvik/base/error.h"
#include "brenvik/ui/identity.h"
#include "brenvik/ui/server.h"

#include "support/log_capture.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::ui {
namespace {

using test::eventually;
using test::exchange;
using test::RawClient;
using test::RawReply;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "aa" with "a" to "ab" gives "abab". The pattern must not be empty, or the loop
// would never end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Holds the body tag twice, once on a line of its own and once inside a template, so that the
// light mode test can tell the first from later ones.
const std::string INDEX = "<!DOCTYPE html>\n<html><head></head>\n<body>\n<p>x</p>\n"
                          "<template><body></template>\n</body></html>\n";

// Runs a real UIServer over a temporary page folder, with small hooks in place of the services.
// The server is declared last and so destroyed first, before the counters, the flag and the folder
// that its hooks and routes use.
class ServerFrame : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("static/index.html", INDEX);
        dir.write("static/app.js", "console.log(1);\n");
        dir.write("static/sub/style.css", "body{}\n");
        dir.write("static/font.woff2", "wOF2");
        dir.write("static/noext", "raw");
        // The percent sign is part of the file name. The file is found only if the request target
        // is not decoded.
        dir.write("static/a%20b.txt", "literal");
        dir.write("secret.txt", "outside");
        // Four links for the path checks: a folder and a file that stay inside static, a file
        // whose target lies outside it, and one whose target does not exist.
        std::filesystem::create_directory_symlink(dir.path() / "static/sub",
                                                  dir.path() / "static/sub_link");
        std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "static/link_out");
        std::filesystem::create_symlink(dir.path() / "static/app.js",
                                        dir.path() / "static/link_in");
        std::filesystem::create_symlink(dir.path() / "static/gone", dir.path() / "static/dead");

        ServerHooks hooks;
        // The hooks are called from the server's threads while the test reads the same values,
        // which is why the counters and the light flag are atomic.
        hooks.watchdog = [this] { ++watchdog_calls; };
        hooks.light_mode = [this] { return light.load(); };
        hooks.state = [this] { return hooks_state(); };
        // Returning false says that the path is not ours, and the frame then answers 404.
        hooks.get = [this](Handler &h, const std::string &p) {
            if (p != "/api/state")
                return false;
            h._json(200, hooks_state());
            return true;
        };
        // Sends the parsed body back inside the reply, so a test can see exactly what the frame
        // made of the bytes it received.
        hooks.post = [](Handler &h, const std::string &p, const Json &body) {
            if (p != "/api/echo")
                return false;
            Json j = Json::object();
            j["ok"] = true;
            j["body"] = body;
            h._json(200, j);
            return true;
        };
        hooks.put_settings = [](Handler &h, const Json &body) {
            // The frame turns this exception into a 400 reply that carries its message, as the
            // PutRefusedSettings case expects.
            if (body.contains("bad"))
                throw ValueError("設定が不正です");
            Json j = Json::object();
            j["ok"] = true;
            h._json(200, j);
        };
        // start() may move on to a later port when this one is taken, so the tests ask port()
        // after the start instead of keeping the number passed here.
        server = std::make_unique<UIServer>(hooks, dir.path() / "static", test::free_port());
        server->start();
    }
    void TearDown() override { server->stop(); }

    // The number grows with every build, so two equal texts must come from the same build. The
    // event stream tests rely on that.
    Json hooks_state() {
        Json j = Json::object();
        j["n"] = ++state_builds;
        return j;
    }
    int port() const { return server->port(); }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port()); }
    RawReply get(const std::string &target, const std::string &method = "GET") {
        return exchange(port(),
                        method + " " + target + " HTTP/1.0\r\nHost: " + own_host() + "\r\n\r\n");
    }
    // Takes the length apart from the body, so a test can announce bytes that it sends later or
    // not at all. Type, Host and Origin are those of the server's own page, which lets the request
    // pass the own-page check.
    std::string post_head(const std::string &path, std::size_t length,
                          const std::string &method = "POST") {
        return method + " " + path + " HTTP/1.1\r\nHost: " + own_host() +
               "\r\nContent-Type: application/json\r\nOrigin: http://" + own_host() +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    RawReply post(const std::string &path, const std::string &body,
                  const std::string &method = "POST") {
        return exchange(port(), post_head(path, body.size(), method) + body);
    }

    test::TempDir dir;
    std::atomic<int> watchdog_calls{0};
    std::atomic<int> state_builds{0};
    std::atomic<bool> light{false};
    std::unique_ptr<UIServer> server;
};

// ---- JSON replies and bodies ----

TEST_F(ServerFrame, JsonReplyCarriesUtf8BytesAndItsByteLength) {
    // The key "t" comes twice and the later value wins. The number 1.0 keeps its fraction on the
    // way through, and the Japanese text comes back as UTF-8 bytes, not as escapes.
    auto r = post("/api/echo", "{\"t\": \"日本\", \"t\": \"語\", \"n\": 1.0}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, "{\"ok\": true, \"body\": {\"t\": \"語\", \"n\": 1.0}}");
    EXPECT_EQ(r.header(IDENTITY_HEADER), server->identity());
}

// A page tells a restart (same folder, new run) from another program (another folder).
TEST(Identity, NamesTheRunAndAStableHashOfTheFoldersRealPath) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    // These two split an identity such as "run=...; data=..." into its halves: data is everything
    // from "data=" on, run is everything before the semicolon.
    auto data = [](const std::string &id) { return id.substr(id.find("data=")); };
    auto run = [](const std::string &id) { return id.substr(0, id.find(';')); };
    const std::string a = make_identity(dir.path() / "a");
    struct Case {
        std::filesystem::path folder;
        bool same_folder;
    };
    // The link and the "a/../a" spelling lead to the same real folder as a, so their data part is
    // equal, while b differs. The run part is new on every call, even for the same folder.
    for (const Case &c :
         {Case{dir.path() / "a", true}, Case{dir.path() / "link", true},
          Case{dir.path() / "a" / ".." / "a", true}, Case{dir.path() / "b", false}}) {
        const std::string id = make_identity(c.folder);
        EXPECT_EQ(data(id) == data(a), c.same_folder) << c.folder;
        EXPECT_NE(run(id), run(a)) << c.folder;
        // The identity goes out in a reply header, so it must show a hash of the folder and not
        // its path.
        EXPECT_EQ(id.find(dir.path().string()), std::string::npos) << id;
        // Two fields of sixteen characters: 20 for the run part, 2 for the separator and 21 for
        // the data part make 43.
        EXPECT_EQ(id.size(), std::string("run=0123456789abcdef; data=0123456789abcdef").size())
            << id;
    }
}

struct LengthCase {
    std::string name;
    // With nullopt no Content-Length line is sent at all, while an empty string sends the line
    // with an empty value.
    std::optional<std::string> header;
    std::string sent;
    std::string echoed;
    friend void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }
};

class ContentLength : public ServerFrame, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ContentLength, DecidesWhatBodyTheRouteSees) {
    const auto &c = GetParam();
    std::string req =
        "POST /api/echo HTTP/1.0\r\nHost: " + own_host() + "\r\nContent-Type: application/json\r\n";
    if (c.header)
        req += "Content-Length: " + *c.header + "\r\n";
    RawClient client(port());
    client.send(req + "\r\n" + c.sent);
    // Reads the reply by its own Content-Length without waiting for the close. In several cases
    // the server never reads the body bytes that were sent.
    RawReply r = client.read_reply_head_and_body();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\": true, \"body\": " + c.echoed + "}");
}

// The body is eight bytes long. A length that cannot be used counts as zero, so the route sees an
// empty object although bytes were sent. "+8" is read as 8, but "8.0" is not a whole number in
// this notation and counts as zero.
INSTANTIATE_TEST_SUITE_P(Cases, ContentLength,
                         ::testing::Values(LengthCase{"Missing", std::nullopt, "{\"a\": 1}", "{}"},
                                           LengthCase{"Empty", "", "{\"a\": 1}", "{}"},
                                           LengthCase{"NotANumber", "abc", "{\"a\": 1}", "{}"},
                                           LengthCase{"Negative", "-5", "{\"a\": 1}", "{}"},
                                           LengthCase{"Fraction", "8.0", "{\"a\": 1}", "{}"},
                                           LengthCase{"Plus", "+8", "{\"a\": 1}", "{\"a\": 1}"},
                                           LengthCase{"Exact", "8", "{\"a\": 1}", "{\"a\": 1}"}),
                         [](const auto &info) { return info.param.name; });

// Blanks around the digits are ignored, and text that is not a plain whole number gives 0. A value
// too large for the type stops at LLONG_MAX instead of wrapping round, so it still counts as over
// the body limit.
TEST(ContentLengthText, ReadsAsTheFrameDoes) {
    EXPECT_EQ(parse_content_length(std::nullopt), 0);
    EXPECT_EQ(parse_content_length(" 12 "), 12);
    EXPECT_EQ(parse_content_length("-0"), 0);
    EXPECT_EQ(parse_content_length("1e3"), 0);
    EXPECT_EQ(parse_content_length("99999999999999999999999"), LLONG_MAX);
}

TEST_F(ServerFrame, LargestBodyIsReadAndOneByteMoreIsRefusedBeforeReading) {
    // The text around the filler is seven characters before and two after, which is the 9 taken
    // off to land exactly on the limit.
    std::string big = "{\"a\": \"" + std::string(MAX_BODY_BYTES - 9, 'x') + "\"}";
    ASSERT_EQ(big.size(), MAX_BODY_BYTES);
    auto ok = post("/api/echo", big);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.size(), big.size() + std::string("{\"ok\": true, \"body\": }").size());

    RawClient c(port());
    c.send(post_head("/api/echo", MAX_BODY_BYTES + 1));
    RawReply r = c.read_reply_head_and_body(); // nothing of the body sent yet
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body,
              "{\"ok\": false, \"error\": \"本文が大きすぎます\", \"code\": \"too_large\"}");
    // The client now sends the refused body after all. RawClient::send throws on a broken
    // connection, so the server has to take these bytes in before it closes.
    c.send(std::string(MAX_BODY_BYTES + 1, 'x'));
    EXPECT_TRUE(c.closed_by_server());
}

// Announces 20 MiB but sends no more than DRAIN_MAX_BYTES. The server must close although the rest
// of the announced body never comes.
TEST_F(ServerFrame, RefusedBodyIsDrainedOnlyUpToTheLimit) {
    RawClient c(port());
    c.send(post_head("/api/echo", 20 * 1024 * 1024));
    EXPECT_EQ(c.read_reply_head_and_body().status, 413);
    c.send(std::string(DRAIN_MAX_BYTES, 'x'));
    EXPECT_TRUE(c.closed_by_server());
}

struct BodyCase {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string reply; // "" : the HTML error page
    friend void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }
};

class Bodies : public ServerFrame, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Bodies, AreAnsweredAsTheFrameSays) {
    const auto &c = GetParam();
    auto r = post(c.path, c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    // The HTML error pages carry no Cache-Control header, in contrast to the JSON replies, which
    // say no-store.
    if (c.reply.empty()) {
        EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
        EXPECT_FALSE(r.has_header("Cache-Control"));
    } else {
        EXPECT_EQ(r.body, c.reply);
    }
}

// POST gives this one answer both for text that does not parse and for valid JSON that is not an
// object. PUT tells the two apart and passes on the parser's message.
const std::string BAD_JSON = "{\"ok\": false, \"error\": \"JSON が読めません\"}";

// An unknown POST path gives 404 with a valid body but 400 with a broken one, so the body is
// parsed before the route is looked up. In the parser's messages the column counts from 1 and the
// char from 0: of 600 opening brackets 512 are accepted, and the next one is column 513, char 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bodies,
    ::testing::Values(
        BodyCase{"PostArray", "POST", "/api/echo", "[1]", 400, BAD_JSON},
        BodyCase{"PostNumber", "POST", "/api/echo", "5", 400, BAD_JSON},
        BodyCase{"PostBroken", "POST", "/api/echo", "{bad", 400, BAD_JSON},
        // Python's reader takes its own non-finite tokens and numbers beyond the double range.
        BodyCase{"PostPythonTokens", "POST", "/api/echo",
                 "{\"a\": [NaN, Infinity, -Infinity, 1e400, -1e999]}", 200,
                 "{\"ok\": true, \"body\": {\"a\": [NaN, Infinity, -Infinity, Infinity, "
                 "-Infinity]}}"},
        BodyCase{"PostLowerCaseNan", "POST", "/api/echo", "{\"a\": nan}", 400, BAD_JSON},
        BodyCase{"PostByteOrderMark", "POST", "/api/echo", "\xEF\xBB\xBF{}", 400, BAD_JSON},
        BodyCase{"PostTooDeep", "POST", "/api/echo",
                 "{\"a\": " + std::string(60000, '[') + std::string(60000, ']') + ", \"b\": 1}",
                 400, BAD_JSON},
        BodyCase{"PostBadUtf8", "POST", "/api/echo", "{\"a\": \"\xff\"}", 400, BAD_JSON},
        BodyCase{"PostUnknownPathValidBody", "POST", "/api/nothing", "{}", 404, ""},
        BodyCase{"PostUnknownPathBrokenBody", "POST", "/api/nothing", "{", 400, BAD_JSON},
        BodyCase{"PutArray", "PUT", "/api/settings", "[1]", 400,
                 "{\"ok\": false, \"error\": \"JSON はオブジェクトで送ってください\"}"},
        BodyCase{"PutBroken", "PUT", "/api/settings", "{bad", 400,
                 "{\"ok\": false, \"error\": \"Expecting property name enclosed in double "
                 "quotes: line 1 column 2 (char 1)\"}"},
        BodyCase{"PutByteOrderMark", "PUT", "/api/settings", "\xEF\xBB\xBF{}", 400,
                 "{\"ok\": false, \"error\": \"Unexpected UTF-8 BOM (decode using utf-8-sig): "
                 "line 1 column 1 (char 0)\"}"},
        BodyCase{"PutOutOfRangeNumber", "PUT", "/api/settings", "{\"a\": 1e400}", 200,
                 "{\"ok\": true}"},
        BodyCase{"PutTooDeep", "PUT", "/api/settings", std::string(600, '['), 400,
                 "{\"ok\": false, \"error\": \"Nesting too deep: line 1 column 513 (char "
                 "512)\"}"},
        BodyCase{"PutRefusedSettings", "PUT", "/api/settings", "{\"bad\": 1}", 400,
                 "{\"ok\": false, \"error\": \"設定が不正です\"}"},
        BodyCase{"PutAccepted", "PUT", "/api/settings", "{}", 200, "{\"ok\": true}"},
        BodyCase{"PutOtherPath", "PUT", "/api/state", "{}", 404, ""}),
    [](const auto &info) { return info.param.name; });

// A hundred bytes are announced and none sent. The 404 has to come without waiting for them, or
// the client's read would time out.
TEST_F(ServerFrame, PutToAnotherPathIsRefusedWithoutReadingTheBody) {
    RawClient c(port());
    c.send(post_head("/api/other", 100, "PUT"));
    EXPECT_EQ(c.read_reply_head_and_body().status, 404);
}

// ---- the own-page check ----

struct OwnPageCase {
    std::string name;
    // An unset field leaves its header line out of the request, which is a different case from a
    // line with an empty value.
    std::optional<std::string> content_type;
    std::optional<std::string> host; // "{p}" is the bound port, "{q}" another one
    std::optional<std::string> origin;
    int status;
    friend void PrintTo(const OwnPageCase &c, std::ostream *os) { *os << c.name; }
};

class OwnPage : public ServerFrame, public ::testing::WithParamInterface<OwnPageCase> {};

TEST_P(OwnPage, DecidesWhoMayChange) {
    const auto &c = GetParam();
    // The port is not known until the server has started, so the cases hold placeholders that are
    // filled in here. The other port is simply the bound one plus one.
    auto fill = [this](std::string s) {
        s = replace_all(s, "{p}", std::to_string(port()));
        return replace_all(s, "{q}", std::to_string(port() + 1));
    };
    // Each method goes to a route that accepts an empty object, so once the check has passed
    // nothing else can turn the 200 into an error.
    for (std::string method : {"POST", "PUT"}) {
        std::string req =
            method + (method == "POST" ? " /api/echo" : " /api/settings") + " HTTP/1.1\r\n";
        if (c.content_type)
            req += "Content-Type: " + *c.content_type + "\r\n";
        if (c.host)
            req += "Host: " + fill(*c.host) + "\r\n";
        if (c.origin)
            req += "Origin: " + fill(*c.origin) + "\r\n";
        req += "Content-Length: 2\r\n\r\n{}";
        auto r = exchange(port(), req);
        EXPECT_EQ(r.status, c.status) << method;
        if (c.status == 403) {
            EXPECT_EQ(r.body,
                      "{\"ok\": false, \"error\": \"この画面以外からの操作は受け付けません\"}");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnPage,
    ::testing::Values(
        OwnPageCase{"Plain", "application/json", "127.0.0.1:{p}", std::nullopt, 200},
        OwnPageCase{"TypeInCapitalsWithCharset", "Application/JSON; charset=UTF-8", "127.0.0.1:{p}",
                    std::nullopt, 200},
        OwnPageCase{"TypeTextPlain", "text/plain", "127.0.0.1:{p}", std::nullopt, 403},
        OwnPageCase{"TypeMissing", std::nullopt, "127.0.0.1:{p}", std::nullopt, 403},
        OwnPageCase{"HostLocalhostInCapitals", "application/json", "LOCALHOST:{p}", std::nullopt,
                    200},
        OwnPageCase{"HostWithoutPort", "application/json", "localhost", std::nullopt, 403},
        OwnPageCase{"HostOtherPort", "application/json", "127.0.0.1:{q}", std::nullopt, 403},
        OwnPageCase{"HostIpv6Loopback", "application/json", "[::1]:{p}", std::nullopt, 403},
        OwnPageCase{"HostForeign", "application/json", "evil.example:{p}", std::nullopt, 403},
        OwnPageCase{"HostMissing", "application/json", std::nullopt, std::nullopt, 403},
        OwnPageCase{"OriginSame", "application/json", "127.0.0.1:{p}", "http://127.0.0.1:{p}", 200},
        OwnPageCase{"OriginLocalhostCapitals", "application/json", "127.0.0.1:{p}",
                    "HTTP://LOCALHOST:{p}", 200},
        OwnPageCase{"OriginNull", "application/json", "127.0.0.1:{p}", "null", 403},
        OwnPageCase{"OriginEmpty", "application/json", "127.0.0.1:{p}", "", 403},
        OwnPageCase{"OriginHttps", "application/json", "127.0.0.1:{p}", "https://127.0.0.1:{p}",
                    403},
        OwnPageCase{"OriginForeign", "application/json", "127.0.0.1:{p}", "http://evil.example:{p}",
                    403},
        OwnPageCase{"OriginOtherPort", "application/json", "127.0.0.1:{p}", "http://127.0.0.1:{q}",
                    403}),
    [](const auto &info) { return info.param.name; });

// The path exists nowhere and no body is sent, yet the answer is 403: the own-page check runs
// before the route lookup and before the body is read.
TEST_F(ServerFrame, ForeignPostToAnyPathIsRefusedWithoutReadingTheBody) {
    RawClient c(port());
    c.send("POST /api/nothing HTTP/1.0\r\nHost: " + own_host() +
           "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(c.read_reply_head_and_body().status, 403);
}

// ---- GET and HEAD routes, methods ----

struct RouteCase {
    std::string name;
    std::string request; // "{h}" is the own Host header line
    int status;
    // Tells a reply made by the API from an HTML error page, by the exact Content-Type.
    bool json;
    friend void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }
};

class Routes : public ServerFrame, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, PickTheirRouteByExactPath) {
    const auto &c = GetParam();
    // The placeholder stands for the whole Host line with its line end, so the "\r\n" that follows
    // it in the cases is the blank line that ends the head.
    auto r = exchange(port(), replace_all(c.request, "{h}", "Host: " + own_host() + "\r\n"));
    EXPECT_EQ(r.status, c.status) << r.status_line;
    EXPECT_EQ(r.header("Content-Type") == "application/json; charset=utf-8", c.json);
}

// The query is cut off before the path is compared, and the comparison is exact in letter case and
// trailing slash. A GET without any Host is let through, unlike a POST or PUT, but a foreign Host
// gets 403. HEAD on an API path is 404, while methods without a route give 501.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"StateWithQuery", "GET /api/state?x=1 HTTP/1.0\r\n{h}\r\n", 200, true},
        RouteCase{"StateTrailingSlash", "GET /api/state/ HTTP/1.0\r\n{h}\r\n", 404, false},
        RouteCase{"StateSuffix", "GET /api/state.json HTTP/1.0\r\n{h}\r\n", 404, false},
        RouteCase{"StateCapitals", "GET /API/state HTTP/1.0\r\n{h}\r\n", 404, false},
        RouteCase{"StateWithoutHost", "GET /api/state HTTP/1.0\r\n\r\n", 200, true},
        RouteCase{"StateForeignHost", "GET /api/state HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403,
                  true},
        RouteCase{"HeadState", "HEAD /api/state HTTP/1.0\r\n{h}\r\n", 404, false},
        RouteCase{"Options", "OPTIONS /api/state HTTP/1.0\r\n{h}\r\n", 501, false},
        RouteCase{"Delete", "DELETE /api/state HTTP/1.0\r\n{h}\r\n", 501, false},
        RouteCase{"Patch", "PATCH /api/settings HTTP/1.0\r\n{h}\r\n", 501, false}),
    [](const auto &info) { return info.param.name; });

// The port in the Host line is right and just the name is foreign, so the name alone must lead to
// the refusal. It holds for the page, its files and the event stream, and HEAD gets the same
// status with no body.
TEST_F(ServerFrame, ForeignHostIsRefusedForThePageAndItsFiles) {
    for (std::string target : {"/", "/static/app.js", "/events"}) {
        for (std::string method : {"GET", "HEAD"}) {
            auto r =
                exchange(port(), method + " " + target + " HTTP/1.1\r\nHost: rebound.example:" +
                                     std::to_string(port()) + "\r\n\r\n");
            EXPECT_EQ(r.status, 403) << method << " " << target;
            EXPECT_EQ(r.body.empty(), method == "HEAD");
        }
    }
    auto ok = exchange(port(),
                       "GET / HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port()) + "\r\n\r\n");
    EXPECT_EQ(ok.status, 200);
}

// ---- page files ----

struct FileCase {
    std::string name;
    std::string target;
    int status;
    // Type and body stay empty in the cases that are not 200, because the test then expects the
    // HTML error page and does not look at them.
    std::string type;
    std::string body;
    friend void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }
};

class Files : public ServerFrame, public ::testing::WithParamInterface<FileCase> {};

// Every target is asked for by GET and by HEAD. Both must give the same status and headers, with
// Content-Length naming the file's size even when HEAD sends no body.
TEST_P(Files, ServeOnlyWhatLiesInTheFolder) {
    const auto &c = GetParam();
    for (std::string method : {"GET", "HEAD"}) {
        auto r = get(c.target, method);
        EXPECT_EQ(r.status, c.status) << method;
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.body, method == "GET" ? c.body : "");
    }
}

// A path may use ".." or a link as long as it ends inside the folder. The type follows the name
// that was asked for, so link_in is octet-stream although it leads to a script. In
// "/static//etc/passwd" the part after the prefix is an absolute path, which would replace the
// folder if the two were simply joined.
INSTANTIATE_TEST_SUITE_P(
    Cases, Files,
    ::testing::Values(
        FileCase{"Script", "/static/app.js", 200, "text/javascript", "console.log(1);\n"},
        FileCase{"Nested", "/static/sub/style.css", 200, "text/css", "body{}\n"},
        FileCase{"DotDotInside", "/static/sub/../app.js", 200, "text/javascript",
                 "console.log(1);\n"},
        FileCase{"Woff2", "/static/font.woff2", 200, "font/woff2", "wOF2"},
        FileCase{"NoExtension", "/static/noext", 200, "application/octet-stream", "raw"},
        FileCase{"PercentLiteral", "/static/a%20b.txt", 200, "text/plain", "literal"},
        FileCase{"LinkInside", "/static/link_in", 200, "application/octet-stream",
                 "console.log(1);\n"},
        FileCase{"FolderLinkInside", "/static/sub_link/style.css", 200, "text/css", "body{}\n"},
        FileCase{"IndexUnderStatic", "/static/index.html", 200, "text/html", INDEX},
        FileCase{"DotDotOut", "/static/../secret.txt", 404, "", ""},
        FileCase{"DotDotOutDeep", "/static/sub/../../secret.txt", 404, "", ""},
        FileCase{"Absolute", "/static//etc/passwd", 404, "", ""},
        FileCase{"FolderItself", "/static/", 404, "", ""},
        FileCase{"LinkOutside", "/static/link_out", 404, "", ""},
        FileCase{"DeadLink", "/static/dead", 404, "", ""},
        FileCase{"Folder", "/static/sub", 404, "", ""},
        FileCase{"Missing", "/static/missing.js", 404, "", ""},
        FileCase{"PercentNotDecoded", "/static/app%2ejs", 404, "", ""},
        FileCase{"IndexIsNoRoute", "/index.html", 404, "", ""}),
    [](const auto &info) { return info.param.name; });

// Judges the text alone, by depth: "a/./../b/.." goes 1, 1, 0, 1, 0 and never climbs above its
// start, while "a/../../b" goes 1, 0, -1 and is refused. A leading dot makes a hidden name, not an
// extension, so ".hidden" gets the default type.
TEST(StaticPathText, JudgesClimbingAndAbsolutePaths) {
    EXPECT_TRUE(relative_path_inside("a/../b"));
    EXPECT_TRUE(relative_path_inside("a/./../b/.."));
    EXPECT_FALSE(relative_path_inside(".."));
    EXPECT_FALSE(relative_path_inside("a/../../b"));
    EXPECT_FALSE(relative_path_inside("/etc/passwd"));
    EXPECT_EQ(media_type("x.WOFF2"), "font/woff2");
    EXPECT_EQ(media_type(".hidden"), "application/octet-stream");
}

TEST_F(ServerFrame, LightModeMarksTheFirstBodyTagOfThePageOnly) {
    auto plain = get("/");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Type"), "text/html");
    EXPECT_EQ(plain.body, INDEX);

    light = true;
    auto lit = get("/?x=1");
    // The line breaks in the pattern pick the first tag alone, since the one in the template has
    // other tags around it.
    std::string expected = replace_all(INDEX, "\n<body>\n", "\n<body class=\"light\">\n");
    EXPECT_EQ(lit.body, expected);
    // The inserted text, a blank followed by class="light", is 14 characters long. Content-Length
    // must count it too, for HEAD as well as GET.
    EXPECT_EQ(lit.body.size(), INDEX.size() + 14);
    EXPECT_EQ(lit.header("Content-Length"), std::to_string(INDEX.size() + 14));
    EXPECT_NE(lit.body.find("<template><body></template>"), std::string::npos);
    auto head = get("/", "HEAD");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(INDEX.size() + 14));
    EXPECT_EQ(head.body, "");
    // The same file asked for under /static/ comes back unmarked even in light mode. The mark
    // belongs to the "/" route.
    EXPECT_EQ(get("/static/index.html").body, INDEX);

    // Light mode is still on and the new file is served at once. Neither a body tag with
    // attributes nor one in capitals is the exact text looked for, so the page goes out as it is.
    dir.write("static/index.html", "<body id=\"x\"><BODY></body>");
    EXPECT_EQ(get("/").body, "<body id=\"x\"><BODY></body>");
}

// Without its index file the page gives an ordinary 404, and the server keeps running.
TEST_F(ServerFrame, MissingIndexGivesTheNotFoundPage) {
    std::filesystem::remove(dir.path() / "static/index.html");
    EXPECT_EQ(get("/").status, 404);
}

// ---- event stream ----

TEST_F(ServerFrame, EventStreamSendsDataLinesUntilTheServerStops) {
    RawClient c(port());
    c.send("GET /events?since=1 HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n");
    // The reply head ends in "\r\n\r\n", which does not match this text. It first occurs between
    // two events, so the first is whole and the second has begun.
    std::string got = c.read_until("\n\ndata: ");
    // The first event's end is already buffered, so this returns at once with everything read so
    // far, the head included.
    got = c.read_until("}\n\n");
    auto r = test::parse_reply(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // A stream has no length known in advance. The client learns its end from the close.
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_EQ(r.header(IDENTITY_HEADER), server->identity());
    EXPECT_TRUE(r.body.starts_with("data: {\"n\": ")) << r.body;
    // The stream is still open here, and stop has to end it. TearDown calls stop once more, which
    // must do no harm.
    server->stop();
    EXPECT_TRUE(c.closed_by_server(2000));
}

TEST_F(ServerFrame, ClosedEventClientEndsItsLoopQuietly) {
    test::LogCapture logs;
    {
        RawClient c(port());
        c.send("GET /events HTTP/1.0\r\nHost: " + own_host() + "\r\n\r\n");
        c.read_until("\n\n");
    }
    // The log is read once no connection is left, so that an entry written while the stream was
    // ending would be seen.
    EXPECT_TRUE(eventually([this] { return server->open_connections() == 0; }));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ServerFrame, OpenStreamsSendTheSameEventsBuiltOncePerTick) {
    // Collects the distinct event texts, each from "data: " up to its blank line. An event cut off
    // at the end of the input goes in as it stands and matches no whole one.
    const auto numbers = [](const std::string &text) {
        std::set<std::string> out;
        for (std::size_t at = text.find("data: "); at != std::string::npos;
             at = text.find("data: ", at + 1))
            out.insert(text.substr(at, text.find("\n\n", at) - at));
        return out;
    };
    RawClient a(port()), b(port());
    const std::string request = "GET /events HTTP/1.0\r\nHost: " + own_host() + "\r\n\r\n";
    a.send(request);
    // The first stream is running before the second opens, so b joins a feed that is already
    // ticking.
    a.read_until_count("}\n\n", 1);
    b.send(request);
    // While b reads its six events, those for a wait in its socket. Asking a for eight makes the
    // two ranges overlap. A std::set keeps its texts sorted, which set_intersection needs.
    const auto from_b = numbers(b.read_until_count("}\n\n", 6));
    const auto from_a = numbers(a.read_until_count("}\n\n", 8));
    std::vector<std::string> both;
    std::set_intersection(from_a.begin(), from_a.end(), from_b.begin(), from_b.end(),
                          std::back_inserter(both));
    // Each stream building its own state would give the two streams no event in common.
    EXPECT_GE(both.size(), 3u) << testing::PrintToString(from_a) << testing::PrintToString(from_b);
}

// ---- slow clients, streams and bursts against small limits ----

struct Load {
    std::string name;
    bool stream;        // the clients open event streams
    bool whole_request; // else the head and the first body byte only
    int clients;
    std::set<int> outcomes; // the statuses a client may read
    friend void PrintTo(const Load &l, std::ostream *os) { *os << l.name; }
};

// A fixture of its own, because the limits go into the server's constructor: four connections, two
// streams and half a second for a body.
class ServerUnderLoad : public ::testing::TestWithParam<Load> {
protected:
    void SetUp() override {
        ServerHooks hooks;
        hooks.state = [] { return Json::object({{"n", 1}}); };
        hooks.get = [](Handler &h, const std::string &p) {
            if (p != "/api/state")
                return false;
            h._json(200, Json::object({{"n", 1}}));
            return true;
        };
        hooks.post = [](Handler &h, const std::string &, const Json &) {
            h._json(200, Json::object({{"ok", true}}));
            return true;
        };
        ConnectionLimits limits;
        limits.max_connections = 4;
        limits.max_streams = 2;
        limits.body_timeout_s = 0.5;
        server = std::make_unique<UIServer>(hooks, dir.path(), test::free_port(), limits);
        server->start();
    }
    void TearDown() override { server->stop(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    test::TempDir dir;
    std::unique_ptr<UIServer> server;
};

TEST_P(ServerUnderLoad, AnswersTheApiThroughoutAndEveryRefusalReadsWhole) {
    const Load &load = GetParam();
    const std::string own = host();
    const std::string body = "{}";
    // A trickling client announces 1000 bytes and sends one, so it holds its connection until it
    // is pushed out or the body limit ends it. The other POST clients send the two bytes they
    // announce.
    const std::string request = load.stream
                                    ? "GET /events HTTP/1.0\r\nHost: " + own + "\r\n\r\n"
                                    : "POST /api/echo HTTP/1.0\r\nHost: " + own +
                                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          (load.whole_request ? "2" : "1000") + "\r\n\r\n" +
                                          (load.whole_request ? body : "{");
    // Every client connects before the first one sends, so the server meets the whole crowd at
    // once.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < load.clients; ++i)
        clients.push_back(std::make_unique<RawClient>(server->port()));
    for (auto &c : clients)
        c->send(request);
    // Both stream places have to be taken before the API is asked, or the request below could slip
    // in before the load is there.
    if (load.stream)
        ASSERT_TRUE(eventually([this] { return server->open_streams() == 2; }));

    // This is one more connection on top of the crowd, and it must still get a normal answer.
    const auto state =
        exchange(server->port(), "GET /api/state HTTP/1.0\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(state.status, 200) << state.raw;
    EXPECT_EQ(state.body, R"({"n": 1})");

    std::map<int, int> seen;
    for (auto &c : clients) {
        // An accepted stream does not end by itself, so it is read up to the end of an event. A
        // refused one contains no "\n\n" and is read to its close, which gives its whole reply.
        const std::string raw = load.stream ? c->read_until("\n\n") : c->read_all();
        const auto r = test::parse_reply(raw);
        ++seen[r.status];
        EXPECT_TRUE(load.outcomes.count(r.status)) << raw;
        if (r.status == 503) {
            EXPECT_EQ(r.header("Retry-After"), "1");
            EXPECT_EQ(r.body, R"({"ok": false, "error": "混み合っています", "code": "busy"})");
        }
    }
    if (load.stream) {
        // Exactly as many streams as the limit allows are served, and the others are refused: two
        // and two for the four clients of this case.
        EXPECT_EQ(seen[200], 2);
        EXPECT_EQ(seen[503], load.clients - 2);
    } else if (!load.whole_request) {
        // The API's GET and the clients past the cap pushed out the oldest; the rest ran out of
        // time.
        EXPECT_GE(seen[503], load.clients - 4 + 1);
        // Six clients and the GET are seven connections against a cap of four, hence the three or
        // more refusals above. At least one client must remain to run into the half-second body
        // limit.
        EXPECT_GE(seen[408], 1);
    }
}

// The burst sends whole requests, so none of its 60 clients may time out: each reads either its
// answer or the busy reply.
INSTANTIATE_TEST_SUITE_P(Cases, ServerUnderLoad,
                         ::testing::Values(Load{"TricklingBodies", false, false, 6, {408, 503}},
                                           Load{"EventStreams", true, false, 4, {200, 503}},
                                           Load{"Burst", false, true, 60, {200, 503}}),
                         [](const auto &info) { return info.param.name; });

// ---- life cycle ----

TEST_F(ServerFrame, HousekeepingCallsTheWatchdogRepeatedly) {
    EXPECT_TRUE(eventually([this] { return watchdog_calls.load() >= 3; }));
}

// The server is never started. The test calls the step directly, which makes the number of
// watchdog calls exact: two failures, one log record.
TEST(ServerLife, WatchdogErrorIsLoggedRateLimitedAndTheTickGoesOn) {
    test::LogCapture logs;
    std::atomic<int> calls{0};
    ServerHooks hooks;
    hooks.watchdog = [&calls] {
        ++calls;
        throw std::runtime_error("device gone");
    };
    UIServer s(hooks, "/nonexistent", DEFAULT_UI_PORT);
    s._housekeeping_step();
    s._housekeeping_step();
    EXPECT_EQ(calls.load(), 2);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, LogLevel::error);
    EXPECT_NE(logs.records()[0].detail.find("device gone"), std::string::npos);
}

TEST(ServerLife, TheTickWritesABurstsCountOnceItsQuietPeriodHasEnded) {
    test::LogCapture logs;
    double now = 1000.0;
    // Replaces the clock behind the repeat limit, so that the quiet period passes by changing a
    // variable instead of by waiting.
    set_repeat_clock([&now] { return now; });
    UIServer s(ServerHooks{}, "/nonexistent", DEFAULT_UI_PORT);
    for (int i = 0; i < 3; ++i)
        log_repeated(LogLevel::warning, "混み合っています");
    // A tenth of a second before the period ends, the step writes nothing, and the first message
    // is still the sole record.
    now += REPEAT_INTERVAL_S - 0.1;
    s._housekeeping_step();
    ASSERT_EQ(logs.records().size(), 1u);
    now += 0.1;
    s._housekeeping_step();
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[1].level, LogLevel::warning);
    // Three messages were logged and the first was written at once, so the summary reports the two
    // held back.
    EXPECT_EQ(logs.records()[1].message, "混み合っています（ほか 2 件）");
}

// The same failure on the running background tick: three calls show that an exception from the
// watchdog does not end the thread.
TEST(ServerLife, RunningTickSurvivesAThrowingWatchdog) {
    test::LogCapture logs;
    std::atomic<int> calls{0};
    ServerHooks hooks;
    hooks.watchdog = [&calls] {
        ++calls;
        throw std::runtime_error("boom");
    };
    UIServer s(hooks, "/nonexistent", test::free_port());
    s.start();
    EXPECT_TRUE(eventually([&calls] { return calls.load() >= 3; }));
    s.stop();
}

// Opens a listening socket on the loopback address of the given family, so that a test can occupy
// a port. The caller owns the descriptor and has to close it. On failure the socket is closed here
// and -1 comes back.
int listen_on(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on the IPv6 loopback does not make an IPv4 bind to the same port fail, so the server
// has to notice it in some other way than by the bind error. Both families must lead it to a later
// port.
TEST(ServerLife, StartSkipsAPortSomeoneListensOn) {
    for (int family : {AF_INET, AF_INET6}) {
        int base = test::free_port();
        int fd = listen_on(family, base);
        if (fd < 0) {
            // Without IPv4 loopback the test fails, but a machine without IPv6 just skips that
            // half.
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        UIServer s(ServerHooks{}, "/nonexistent", base);
        // Before the start port() gives the requested number, and afterwards the one really used,
        // which lies fewer than PORT_TRIES above it.
        EXPECT_EQ(s.port(), base);
        s.start();
        EXPECT_GT(s.port(), base);
        EXPECT_LT(s.port(), base + PORT_TRIES);
        EXPECT_TRUE(tcp_connects("127.0.0.1", s.port(), 0.3));
        s.stop();
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(tcp_connects("127.0.0.1", s.port(), 0.3));
        ::close(fd);
    }
}

TEST(ServerLife, StartFailsWhenEveryPortIsTakenAndKeepsTheFirstPort) {
    std::vector<int> fds;
    int base = 0;
    // Tries to occupy PORT_TRIES ports in a row. When one of them is already in use the inner loop
    // stops short, and the next attempt closes what it has and begins at another base, up to 20
    // times.
    for (int attempt = 0; attempt < 20 && fds.size() < PORT_TRIES; ++attempt) {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
        base = test::free_port();
        for (int i = 0; i < PORT_TRIES; ++i) {
            int fd = listen_on(AF_INET, base + i);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    }
    ASSERT_EQ(fds.size(), static_cast<std::size_t>(PORT_TRIES));
    UIServer s(ServerHooks{}, "/nonexistent", base);
    try {
        s.start();
        FAIL() << "started on a taken port";
    } catch (const OsError &e) {
        // The message names the last port tried: the tries run from base to base + PORT_TRIES - 1.
        EXPECT_EQ(std::string(e.what()),
                  "監視画面のポートが空いていません: " + std::to_string(base + PORT_TRIES - 1) +
                      " は別のアプリが使っています");
    }
    // A failed start must leave the object as it was, with the first port and not running, and
    // stop must still be callable.
    EXPECT_EQ(s.port(), base);
    EXPECT_FALSE(s.running());
    s.stop();
    for (int fd : fds)
        ::close(fd);
}

// stop may be called without a start and more than once, so cleanup code need not keep track of
// the state.
TEST(ServerLife, StopWithoutStartReturnsAtOnce) {
    UIServer s(ServerHooks{}, "/nonexistent", DEFAULT_UI_PORT);
    s.stop();
    s.stop();
    EXPECT_FALSE(s.running());
}

} // namespace
} // namespace brenvik::ui
