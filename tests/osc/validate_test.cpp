/*
 * Tests the code that cleans JSON request members into destinations, routes and receive settings.
 * Scalar and single-route cases are table rows: run parses the JSON text with j, hands it to a
 * validator and compares the re-serialised result, or the refused field, with the expected text.
 * Refusals arrive as BadValue or TooMany exceptions, which refusal turns into strings so that both
 * outcomes are compared the same way. The later tests pass whole request objects to the update
 * functions, which return the changed value and must leave their input as it was.
 */
#include "brenvik/base/json.h"
#include "brenvik/osc/store.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace brenvik::osc {
namespace {

Json j(const char *text) {
    return parse_json(text);
}

// The field a call refuses, "" when it accepts, "TooMany:" + name for a list over its limit.
std::string refusal(const std::function<void()> &call) {
    try {
        call();
        return "";
    } catch (const BadValue &e) {
        // The exception's message must be the bare field name, nothing more. An exception of
        // another type is not caught here and fails the test that made the call.
        EXPECT_EQ(e.field(), e.what());
        return e.field();
    } catch (const TooMany &e) {
        return std::string("TooMany:") + e.what();
    }
}

struct Case {
    const char *value; // JSON text
    // No JSON text begins with an exclamation mark, so the marker cannot be confused with an
    // expected value.
    const char *want;  // the cleaned value as JSON, or "!" + the refused field
};

void run(const char *name, const std::function<Json(const Json &)> &check,
         std::initializer_list<Case> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(name) + " " + c.value);
        Json got;
        // When the check throws, got keeps its default value and field holds the refused name. A
        // row that expected a value then fails with that name in the message, and a row that
        // expected a refusal fails on an empty field if the value was accepted.
        const std::string field = refusal([&] { got = check(j(c.value)); });
        if (c.want[0] == '!')
            EXPECT_EQ(field, c.want + 1);
        else
            EXPECT_EQ(dump_reply_json(got), c.want) << "refused: " << field;
    }
}

TEST(Validators, Scalars) {
    const std::string name64(64, 'x');
    // 65 characters, of which 55 remain after trimming. Its refusal below shows that the limit of
    // 64 applies to the name as sent, before the spaces are cut.
    const std::string name65 = "     " + std::string(55, 'x') + "     ";
    // 64 characters but 192 bytes in UTF-8, so accepting it shows that name length is counted in
    // characters.
    const std::string kana64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "\u3042";
        return s;
    }();
    // The c_str() pointers refer to temporary strings that live until the end of this whole call,
    // which is long enough because run finishes with the rows before it returns. Storing the rows
    // in a variable first would leave them dangling.
    run("check_name", [](const Json &v) { return Json(check_name(v)); },
        {{"\"  Desk A  \"", "\"Desk A\""},
         {("\"" + name64 + "\"").c_str(), ("\"" + name64 + "\"").c_str()},
         {("\"" + kana64 + "\"").c_str(), ("\"" + kana64 + "\"").c_str()},
         {("\"" + name64 + "x\"").c_str(), "!name"},
         {("\"" + name65 + "\"").c_str(), "!name"},
         {"\"   \"", "\"\""},
         {"5", "!name"}});
    // A blank host is accepted and becomes empty. Anything else must be a dotted IPv4 address
    // after trimming: host names, parts above 255 and parts with leading zeros are refused.
    run("check_host", [](const Json &v) { return Json(check_host(v)); },
        {{"\"\"", "\"\""},
         {"\" \\t \"", "\"\""},
         {"\" 192.168.1.20 \"", "\"192.168.1.20\""},
         {"\"localhost\"", "!host"},
         {"\"192.168.1.300\"", "!host"},
         {"\"192.168.001.20\"", "!host"},
         {"7", "!host"}});
    // The number must be an integer in the JSON itself, so 7000.0 and 7e3 are refused although
    // their value is whole. The last row is 2^64 - 1, which would become the valid port 65535 if
    // it were cut to 16 bits before the range check.
    run("check_port", [](const Json &v) { return Json(check_port(v)); },
        {{"1", "1"},
         {"65535", "65535"},
         {"0", "!port"},
         {"65536", "!port"},
         {"7000.0", "!port"},
         {"7e3", "!port"},
         {"true", "!port"},
         {"\"7000\"", "!port"},
         {"18446744073709551615", "!port"}});
    // The third argument raises the lowest accepted port from 1 to 1024.
    run("check_port receive", [](const Json &v) { return Json(check_port(v, "port", 1024)); },
        {{"1023", "!port"}, {"1024", "1024"}});
    run("check_rate", [](const Json &v) { return Json(check_rate(v)); },
        {{"1", "1"},
         {"60", "60"},
         {"0", "!rate"},
         {"61", "!rate"},
         {"30.0", "!rate"},
         {"false", "!rate"}});
    run("check_bool", [](const Json &v) { return Json(check_bool(v, "enabled")); },
        {{"true", "true"},
         {"false", "false"},
         {"1", "!enabled"},
         {"\"true\"", "!enabled"},
         {"null", "!enabled"}});
    // Trailing slashes are cut, and a prefix with nothing left after that is refused. Unlike names
    // and hosts, a leading space is refused and not trimmed. The characters from # to } are
    // refused because OSC reserves them in addresses.
    run("check_prefix", [](const Json &v) { return Json(check_prefix(v)); },
        {{"\"/quorvel/\"", "\"/quorvel\""},
         {"\"/quorvel///\"", "\"/quorvel\""},
         {"\"/a-b_c.d/e/f\"", "\"/a-b_c.d/e/f\""},
         {"\"/\"", "!prefix"},
         {"\"quorvel\"", "!prefix"},
         {"\" /quorvel\"", "!prefix"},
         {"\"/quor vel\"", "!prefix"},
         {"\"/quor\\tvel\"", "!prefix"},
         {"\"/quor\\nvel\"", "!prefix"},
         {"\"/quor#\"", "!prefix"},
         {"\"/quor*\"", "!prefix"},
         {"\"/quor,\"", "!prefix"},
         {"\"/quor?\"", "!prefix"},
         {"\"/quor[\"", "!prefix"},
         {"\"/quor]\"", "!prefix"},
         {"\"/quor{\"", "!prefix"},
         {"\"/quor}\"", "!prefix"},
         {"7", "!prefix"}});
    // Route addresses are looser than prefixes: a trailing slash is kept and # is allowed. White
    // space is still refused, including the wide space U+3000.
    run("check_route_address", [](const Json &v) { return Json(check_route_address(v)); },
        {{"\"/a/b/\"", "\"/a/b/\""},
         {"\"/cue#1\"", "\"/cue#1\""},
         {"\"/\"", "!address"},
         {"\"a/b\"", "!address"},
         {"\"/a b\"", "!address"},
         {"\"/a\\tb\"", "!address"},
         {"\"/a\u3000b\"", "!address"},
         {"null", "!address"}});
    // Entries are trimmed before duplicates are dropped, so the first two collapse into one, and
    // the order of first appearance is kept. One bad entry refuses the whole list.
    run("check_allow", [](const Json &v) { return Json(check_allow(v)); },
        {{R"([" 10.0.0.1", "10.0.0.1", "10.0.0.2"])", R"(["10.0.0.1", "10.0.0.2"])"},
         {R"(["10.0.0.1", "x"])", "!allow"},
         {"[]", "[]"},
         {R"("10.0.0.1")", "!allow"}});
    // ALLOW_MAX distinct entries pass however often they repeat; one more is refused.
    Json allow = Json::array();
    for (std::size_t i = 0; i < ALLOW_MAX; ++i)
        allow.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    // A separate copy is needed because an array cannot insert a range of its own elements into
    // itself.
    Json repeated = allow;
    repeated.insert(repeated.end(), allow.begin(), allow.end());
    EXPECT_EQ(Json(check_allow(repeated)), allow);
    allow.push_back("10.1.0.0");
    // Too many addresses are reported as a plain bad value, not as TooMany, which is what too many
    // routes raise.
    EXPECT_EQ(refusal([&] { check_allow(allow); }), "allow");
}

TEST(Validators, RouteFromDict) {
    const auto check = [](const Json &v) { return route_from_dict(v, "routes[2]").to_dict(); };
    // The expected text also fixes the member order of to_dict and the defaults for absent
    // members. The key is checked before the address, null does not count as absent, and text keys
    // such as g1_name cannot be routed. Equal output bounds are refused for float but allowed for
    // none, inverted bounds are allowed, and int bounds must fit 32 bits: 2147483648 is one too
    // high.
    run("route_from_dict", check,
        {{R"({"key": "bpm", "address": "/t"})",
          R"({"key": "bpm", "address": "/t", "out_min": 0.0, "out_max": 1.0, "type": "float", )"
          R"("text": "", "send": "change", "trigger": "pulse"})"},
         {R"({"address": "/t"})", "!routes[2].key"},
         {R"({"key": "g1_name", "address": "/t"})", "!routes[2].key"},
         {R"({"key": " bpm", "address": "/t"})", "!routes[2].key"},
         {R"({"key": ["bpm"], "address": "/t"})", "!routes[2].key"},
         {R"({"address": "bad"})", "!routes[2].key"},
         {R"({"key": "bpm"})", "!routes[2].address"},
         {R"({"key": "bpm", "address": "/t", "type": null})", "!routes[2].type"},
         {R"({"key": "bpm", "address": "/t", "send": "sometimes"})", "!routes[2].send"},
         {R"({"key": "bpm", "address": "/t", "trigger": null})", "!routes[2].trigger"},
         {R"({"key": "bpm", "address": "/t", "type": "none", "send": "change"})",
          "!routes[2].type"},
         {R"({"key": "bpm", "address": "/t", "type": "none", "send": "trigger", "out_min": 1,
             "out_max": 1})",
          R"({"key": "bpm", "address": "/t", "out_min": 1.0, "out_max": 1.0, "type": "none", )"
          R"("text": "", "send": "trigger", "trigger": "pulse"})"},
         {R"({"key": "bpm", "address": "/t", "type": "str_text", "send": "trigger"})",
          "!routes[2].text"},
         {R"({"key": "bpm", "address": "/t", "text": 5})", "!routes[2].text"},
         {R"({"key": "bpm", "address": "/t", "out_min": 1, "out_max": 1})", "!routes[2].out_max"},
         {R"({"key": "bpm", "address": "/t", "out_min": 2, "out_max": 1})",
          R"({"key": "bpm", "address": "/t", "out_min": 2.0, "out_max": 1.0, "type": "float", )"
          R"("text": "", "send": "change", "trigger": "pulse"})"},
         {R"({"key": "bpm", "address": "/t", "type": "int", "out_max": 2147483648})",
          "!routes[2].out_max"},
         {R"({"key": "bpm", "address": "/t", "type": "int", "out_min": -2147483649})",
          "!routes[2].out_min"},
         {R"({"key": "bpm", "address": "/t", "type": "float", "out_max": 2147483648})",
          R"({"key": "bpm", "address": "/t", "out_min": 0.0, "out_max": 2147483648.0, )"
          R"("type": "float", "text": "", "send": "change", "trigger": "pulse"})"},
         {R"({"key": "bpm", "address": "/t", "out_min": "0"})", "!routes[2].out_min"},
         {R"({"key": "bpm", "address": "/t", "out_min": true})", "!routes[2].out_min"},
         {R"(["bpm", "/t"])", "!routes[2]"}});
    Json inf = j(R"({"key": "bpm", "address": "/t"})");
    // JSON text cannot spell infinity or NaN, so they are put into the parsed object directly. NaN
    // compares false with everything, so a check made only of range comparisons could let it
    // through.
    inf["out_max"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(refusal([&] { route_from_dict(inf, "routes[2]"); }), "routes[2].out_max");
    inf["out_max"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(refusal([&] { route_from_dict(inf, "routes[2]"); }), "routes[2].out_max");
    // The default prefix of a route read alone.
    EXPECT_EQ(refusal([] { route_from_dict(j("3")); }), "routes[]");
}

TEST(Validators, AddressPrefixAndTextLengthsStopAt1024Bytes) {
    // Multi-byte characters count by their UTF-8 bytes: 341 kana and a slash make 1 024 bytes.
    std::string kana = "/";
    for (int i = 0; i < 341; ++i)
        kana += "\u3042";
    const std::string at_limit = "/" + std::string(1023, 'a');
    const std::string over = at_limit + "a";
    // A prefix is measured after its trailing slashes are cut: at_limit plus two slashes has 1026
    // bytes and passes, while over plus one slash also has 1026 but keeps 1025 and is refused.
    const struct {
        std::string field;
        std::string value;
        bool accepted;
    } cases[] = {
        {"address", at_limit, true},   {"address", over, false},
        {"address", kana, true},       {"address", kana + "a", false},
        {"prefix", at_limit, true},    {"prefix", over, false},
        {"prefix", kana, true},        {"prefix", at_limit + "//", true},
        {"prefix", over + "/", false}, {"text", at_limit, true},
        {"text", over, false},         {"text", kana, true},
        {"text", kana + "a", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field + " of " + std::to_string(c.value.size()) + " bytes");
        const std::string got = refusal([&] {
            if (c.field == "prefix") {
                EXPECT_EQ(check_prefix(Json(c.value)),
                          c.value.substr(0, c.value.find_last_not_of('/') + 1));
                return;
            }
            // With type str_text and send trigger the text member is really in use, so one base
            // object serves both the address and the text rows.
            Json d = {{"key", "bpm"},
                      {"address", "/t"},
                      {"type", "str_text"},
                      {"send", "trigger"},
                      {"text", "x"}};
            d[c.field] = c.value;
            const Route r = route_from_dict(d, "routes[3]");
            EXPECT_EQ(c.field == "address" ? r.address : r.text, c.value);
        });
        const std::string field = c.field == "prefix" ? "prefix" : "routes[3]." + c.field;
        EXPECT_EQ(got, c.accepted ? "" : field);
    }
}

// All routes share one key and differ in address, so the accepted list of 64 also shows that a key
// may be repeated.
Json valid_routes(int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i)
        a.push_back({{"key", "bpm"}, {"address", "/r" + std::to_string(i)}});
    return a;
}

TEST(Validators, RoutesFromList) {
    EXPECT_EQ(routes_from_list(valid_routes(64)).size(), 64u);
    EXPECT_EQ(routes_from_list(valid_routes(3))[2].address, "/r2");
    // None of the 65 elements is a valid route, yet the answer is TooMany, so the count is checked
    // before any element is read.
    EXPECT_EQ(refusal([] { routes_from_list(Json(std::vector<int>(65, 5))); }), "TooMany:routes");
    Json second_bad = valid_routes(3);
    second_bad[1].erase("address");
    EXPECT_EQ(refusal([&] { routes_from_list(second_bad); }), "routes[1].address");
    EXPECT_EQ(refusal([] { routes_from_list(j("{}")); }), "routes");
}

TEST(Updates, Destination) {
    Destination off;
    off.id = "d12345678";
    Destination on = off;
    on.host = "10.0.0.9";
    on.enabled = true;

    const std::string too_many = R"({"routes": )" + valid_routes(65).dump() + "}";
    struct UCase {
        const char *name;
        const Destination &dest;
        const char *fields;
        const char *refused;
    };
    // A host refusal can come from a request that does not mention the host, because the rule that
    // an enabled destination needs one is applied to the merged result. The row with a valid name
    // before a bad port also guards against half-applied updates.
    const UCase refusals[] = {
        {"enabling without a host", off, R"({"enabled": true})", "host"},
        {"clearing the host of an enabled one", on, R"({"host": " "})", "host"},
        {"first bad member wins", off, R"({"name": "A", "port": 0, "rate": 0})", "port"},
        {"route path", off, R"({"routes": [{"key": "bpm", "address": "/a"}, {"key": "x"}]})",
         "routes[1].key"},
        {"too many routes", off, too_many.c_str(), "TooMany:routes"},
        {"null name", off, R"({"name": null})", "name"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        const Destination before = c.dest;
        EXPECT_EQ(refusal([&] { destination_update(c.dest, j(c.fields)); }), c.refused);
        EXPECT_EQ(c.dest, before);
    }

    // Members that are not settings are ignored, so a request cannot change the id.
    EXPECT_EQ(destination_update(off, j(R"({"action": "update", "id": "x"})")), off);
    EXPECT_EQ(destination_update(on, j(R"({"host": "10.0.0.9", "enabled": true})")), on);
    // Enabling and giving the host in one request is accepted even though enabled comes first in
    // the text.
    const Destination d = destination_update(
        off, j(R"({"enabled": true, "host": " 10.0.0.9", "name": " A ", "port": 9000, "rate": 60,
                   "send_all": false, "prefix": "/x/", "routes": [{"key": "bpm", "address": "/b"}]})"));
    EXPECT_EQ(d.id, "d12345678");
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.host, "10.0.0.9");
    EXPECT_EQ(d.name, "A");
    EXPECT_EQ(d.port, 9000);
    EXPECT_EQ(d.rate, 60);
    EXPECT_FALSE(d.send_all);
    EXPECT_EQ(d.prefix, "/x");
    ASSERT_EQ(d.routes.size(), 1u);
    // An empty list is a real value that removes the routes, unlike an absent member, which keeps
    // them.
    EXPECT_TRUE(destination_update(d, j(R"({"routes": []})")).routes.empty());
}

TEST(Updates, Receive) {
    ReceiveConfig cur;
    cur.allow = {"10.0.0.1"};
    const ReceiveConfig before = cur;
    // The last argument is a port the update may not take; with nullopt the same port is accepted.
    // The minimum of 1024 holds either way.
    EXPECT_EQ(refusal([&] { receive_update(cur, j(R"({"port": 8830})"), 8830); }), "port");
    EXPECT_EQ(receive_update(cur, j(R"({"port": 8830})"), std::nullopt).port, 8830);
    EXPECT_EQ(refusal([&] { receive_update(cur, j(R"({"port": 1023})"), std::nullopt); }), "port");
    EXPECT_TRUE(receive_update(cur, j(R"({"allow": []})"), 8830).allow.empty());
    EXPECT_EQ(refusal([&] { receive_update(cur, j(R"({"enabled": 1})"), 8830); }), "enabled");
    EXPECT_EQ(
        refusal([&] { receive_update(cur, j(R"({"enabled": true, "allow": ["x"]})"), 8830); }),
        "allow");
    // Checked after the refused and the accepted calls above, so neither kind may write to its
    // input.
    EXPECT_EQ(cur, before);
    const ReceiveConfig r = receive_update(
        cur, j(R"({"enabled": true, "port": 9000, "allow": ["10.0.0.2"], "x": 1})"), 8830);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.port, 9000);
    EXPECT_EQ(r.allow, std::vector<std::string>{"10.0.0.2"});
}

TEST(Records, IdsAndObjectForms) {
    const std::string a = new_id();
    EXPECT_EQ(a.size(), 9u);
    EXPECT_EQ(a[0], 'd');
    // The id is the letter d and eight lower-case hexadecimal digits, nine characters in all.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos) << a;
    EXPECT_NE(new_id(), a);

    Destination d;
    d.id = a;
    // Pins the defaults of a new destination and the order of its members; the id is spliced in
    // because it differs on each run.
    EXPECT_EQ(dump_reply_json(d.to_dict()),
              R"({"id": ")" + a +
                  R"(", "name": "", "host": "", "port": 7000, "enabled": false, "rate": 30, )"
                  R"("send_all": true, "prefix": "/quorvel", "routes": []})");
    ReceiveConfig r;
    r.allow = {"10.0.0.1"};
    EXPECT_EQ(dump_reply_json(r.to_dict()),
              R"({"enabled": false, "port": 8831, "allow": ["10.0.0.1"]})");
}

} // namespace
} // namespace brenvik::osc
