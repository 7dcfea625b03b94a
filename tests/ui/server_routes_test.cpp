// The JSON API over a real socket against a real engine fed by a caller-fed input, with the
// settings store on a temporary data folder and a recording stand-in for the DataLinq output.
#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/engine/engine.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/model/payload.h"
#include "brenvik/outputs/datalinq.h"
#include "brenvik/ui/server.h"

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace brenvik::ui {
namespace {

using test::exchange;
using test::RawClient;
using test::RawReply;

// Shared between the sender callbacks, which the server runs while answering a request, and the
// test body that reads the results. The mutex covers every other field, so a test must hold it
// both to fill in a status and to read what was recorded.
struct SenderRecord {
    std::mutex mutex;
    // Written by the tests and handed back by the link's status callback. The three vectors below
    // go the other way: each setter call appends one entry, so their length shows how often the
    // server called and their order shows when.
    SenderStatus status;
    std::vector<double> rates;
    std::vector<std::pair<std::string, int>> targets;
    std::vector<std::pair<std::string, std::string>> framings;
};

// Gives each test its own data folder, engine, settings store and running server. Requests go out
// from the test body as raw HTTP text, and results are checked both in the reply and behind it, in
// the engine's settings, the saved file and the sender record. Two groups are configured and no
// audio is fed until a test asks for it.
class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<ConfigStore>(data.path());
        Settings s;
        s.input.device_name = "Fake Device";
        s.input.group_count = 2;
        // The factory keeps its own reference to the slot instead of capturing the fixture.
        // Through the slot the tests reach the input that the engine ends up owning.
        auto slot = fake;
        AudioFactory factory = [slot](BlockHandler on_block, MonotonicClock clock) {
            auto f = std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2, clock);
            // The raw pointer has to be taken before the move on the next line, which leaves f
            // empty. It does not own the input, so it is good only as long as the engine keeps the
            // object.
            slot->store(f.get());
            return std::unique_ptr<AudioInput>(std::move(f));
        };
        engine = std::make_unique<Engine>(s, factory, DeviceLister{}, false, clock.clock());
        engine->open_audio();

        SenderLink link;
        // Each callback below copies this pointer, so the record lives as long as any of them
        // does, independent of the fixture's own reference.
        auto rec = sender;
        link.status = [rec] {
            std::lock_guard lock(rec->mutex);
            // The copy for the caller is made before the lock is released, so a test that changes
            // the status at the same moment cannot tear it.
            return rec->status;
        };
        link.set_rate = [rec](double r) {
            std::lock_guard lock(rec->mutex);
            rec->rates.push_back(r);
        };
        link.set_target = [rec](const std::string &h, int p) {
            std::lock_guard lock(rec->mutex);
            rec->targets.emplace_back(h, p);
        };
        link.set_framing = [rec](const std::string &a, const std::string &b) {
            std::lock_guard lock(rec->mutex);
            rec->framings.emplace_back(a, b);
        };
        UIServerOptions options;
        options.port = test::free_port();
        // A fixed list, so the reply of the devices route can be compared as text on any machine.
        // The leading 3 and 5 are not part of that reply.
        options.devices_provider = [] {
            return std::vector<DeviceInfo>{{3, "Desk 1", "ALSA", 8, 48000},
                                           {5, "Desk 2", "JACK Audio Connection Kit", 2, 44100}};
        };
        // The server is given the engine and store that the fixture owns, and a quit callback that
        // only counts. The callback captures the fixture, which is one more reason for stopping
        // the server before the members go.
        server = std::make_unique<UIServer>(
            *engine, link, *store, data.path() / "static", [this] { ++quit_calls; }, options);
        server->start();
    }
    // The server goes first so that no request is still using the engine when its audio is closed
    // and it is destroyed. Reversing the two halves would leave the server working on a dead
    // engine.
    void TearDown() override {
        server->stop();
        server.reset();
        engine->close_audio();
        engine.reset();
    }

    // Feeds the same sine to both channels as interleaved samples at 48000 Hz, the rate the fake
    // input was built with. For 3.5 seconds that is 168000 frames and 336000 samples. The phase
    // starts at zero on each call, so two calls in a row do not join smoothly.
    void feed_sine(double seconds, double amplitude, double hz = 997.0) {
        std::size_t frames = static_cast<std::size_t>(48000 * seconds);
        std::vector<double> x(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0);
            x[2 * i] = v;
            x[2 * i + 1] = v;
        }
        FakeAudioInput *f = fake->load();
        // A fatal assertion in a helper returns from the helper only. The test itself would carry
        // on, with the failure recorded and no audio fed.
        ASSERT_NE(f, nullptr);
        f->feed(x.data(), frames, 2);
    }
    void feed_silence(double seconds) { feed_sine(seconds, 0.0); }

    // Used for both the Host and the Origin header, so a request names the address it is sent to,
    // as one from the server's own page would.
    std::string own_host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    RawReply get(const std::string &target) {
        return exchange(server->port(),
                        "GET " + target + " HTTP/1.0\r\nHost: " + own_host() + "\r\n\r\n");
    }
    // The length is counted in bytes, not characters, as HTTP requires. A name such as 本番 counts 6
    // here, so UTF-8 bodies arrive whole.
    RawReply send(const std::string &method, const std::string &path, const std::string &body) {
        return exchange(server->port(), method + " " + path + " HTTP/1.1\r\nHost: " + own_host() +
                                            "\r\nContent-Type: application/json\r\n"
                                            "Origin: http://" +
                                            own_host() + "\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    RawReply post(const std::string &path, const std::string &body) {
        return send("POST", path, body);
    }
    Json json_of(const RawReply &r) { return parse_json(r.body); }

    // Tells whether a route saved the live settings. It starts out false because the data folder
    // is new for each test, and later checks call forget_saved_state first so that an earlier save
    // cannot pass for a new one.
    bool state_saved() const { return std::filesystem::exists(data.path() / "state.json"); }
    Json saved_state() const {
        std::ifstream in(data.path() / "state.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_json(ss.str());
    }
    // Removing a file that is not there is no error, so this may be called whether or not
    // something has been saved.
    void forget_saved_state() { std::filesystem::remove(data.path() / "state.json"); }

    // Members are destroyed in reverse order of declaration. The folder therefore outlasts the
    // store that writes into it, and the clock outlasts the engine that reads it.
    test::TempDir data;
    test::FakeClock clock;
    // Null until the factory has run. It is atomic because the factory and the test body both
    // touch it without a lock.
    std::shared_ptr<std::atomic<FakeAudioInput *>> fake =
        std::make_shared<std::atomic<FakeAudioInput *>>(nullptr);
    std::shared_ptr<SenderRecord> sender = std::make_shared<SenderRecord>();
    // Atomic because the server runs the quit callback while the test body polls the count.
    std::atomic<int> quit_calls{0};
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<UIServer> server;
};

// Returns the keys in the order the object holds them, so comparisons with it check the order as
// well as the set. Json keeps insertion order: expectations such as "ok" before "gain_db" would
// fail with sorted keys.
std::vector<std::string> keys_of(const Json &j) {
    std::vector<std::string> k;
    for (const auto &[key, v] : j.items())
        k.push_back(key);
    return k;
}

// ---- live state ----

TEST_F(WebApi, StateCarriesTheSnapshotThenTheServerKeysWithoutMidiOrOsc) {
    {
        // The lock is dropped at the end of this block, before the request. The status callback
        // takes the same mutex, so a test holding it across the request would wait for a reply
        // that cannot be made.
        std::lock_guard lock(sender->mutex);
        sender->status.connected = true;
        sender->status.actual_rate = 29.96;
        sender->status.rate_hz = 30;
        sender->status.sent_count = 7;
    }
    Json snap = engine->snapshot();
    // The query string has to be ignored when the route is looked up.
    auto r = get("/api/state?x=1");
    ASSERT_EQ(r.status, 200);
    Json st = json_of(r);

    // Only the keys of the snapshot are compared, because it is taken separately from the one
    // inside the reply. The server's four keys must follow in exactly this order.
    std::vector<std::string> want = keys_of(snap);
    for (auto k : {"sender", "ui_port", "light_mode", "osc"})
        want.push_back(k);
    EXPECT_EQ(keys_of(st), want);
    // With "midi" last in the snapshot, the first key the server adds comes directly after it.
    EXPECT_EQ(keys_of(snap).back(), "midi");

    Json midi = st["midi"];
    std::vector<std::string> midi_keys{"overrides", "slots"};
    for (const auto &k : keys_of(NO_MIDI_BRIEF))
        midi_keys.push_back(k);
    EXPECT_EQ(keys_of(midi), midi_keys);
    for (const auto &[k, v] : NO_MIDI_BRIEF.items())
        EXPECT_EQ(midi[k], v) << k;
    EXPECT_EQ(midi["slots"].size(), 16u);
    EXPECT_EQ(st["osc"], NO_OSC_BRIEF);

    Json sblock = st["sender"];
    EXPECT_EQ(keys_of(sblock),
              (std::vector<std::string>{"connected", "actual_rate", "rate_hz", "sent_count",
                                        "last_error", "last_error_code", "last_error_args"}));
    // 29.96 is rounded to one decimal, giving 30.0. The text is compared because as numbers 30 and
    // 30.0 are equal, and the written ".0" would go unchecked.
    EXPECT_EQ(dump_reply_json(sblock["actual_rate"]), "30.0");
    EXPECT_EQ(sblock["connected"], true);
    EXPECT_EQ(st["ui_port"], server->port());
    EXPECT_EQ(st["light_mode"], false);
    EXPECT_EQ(st["group_count"], 2);
    // Parsing the body and writing it again must give the same bytes, which pins spacing, number
    // format and key order in one comparison.
    EXPECT_EQ(r.body, dump_reply_json(st)); // the reply writer's own text
}

TEST_F(WebApi, StateTextIsTheReplyTextOfTheState) {
    // Compares two separate readings of the state. They can agree only if nothing changes in
    // between, which holds here because audio arrives only through feed_sine and the clock moves
    // only when told to.
    const auto same = [this](const char *when) {
        EXPECT_EQ(server->state_text(), dump_reply_json(server->state())) << when;
    };
    same("before any block");
    feed_sine(1.0, 0.1);
    same("measuring");
    {
        // The values are picked for the writer: a rate that needs rounding, non-ASCII text with
        // quotes that must be escaped, and arguments that mix a string with a real number.
        std::lock_guard lock(sender->mutex);
        sender->status.connected = true;
        sender->status.actual_rate = 59.96;
        sender->status.last_error = "切断されました \"x\"";
        sender->status.last_error_args = {{"error", "reset"}, {"n", 1.5}};
    }
    Json settings = engine->settings().to_dict();
    // Raising the count from 2 to 8 brings the third group, index 2, into use. Its name holds a
    // tab, which JSON text must escape.
    settings["input"]["group_count"] = 8;
    settings["meter"]["inf_text"] = "-inf";
    settings["groups"][2]["name"] = "ステージ\t3";
    server->apply_settings(settings);
    feed_sine(0.5, 1.0);
    same("eight groups, a clipping tone, a sender error");
    // Time moves on by a second without a new block, so the last measurement is now old.
    clock.advance(1.0);
    same("stale");
}

// The client lives in an inner block, and leaving the block closes its connection while the server
// is still sending. That has to end the stream on the server's side without a line in the log.
TEST_F(WebApi, EventStreamSendsStatesUntilTheClientLeavesQuietly) {
    test::LogCapture logs;
    {
        RawClient c(server->port());
        c.send("GET /events?x HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n");
        // Each event ends with the closing brace of its JSON and a blank line, so this waits for
        // three complete events.
        std::string got = c.read_until_count("}\n\n", 3);
        auto r = test::parse_reply(got);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
        std::size_t events = 0;
        for (std::size_t at = r.body.find("data: "); at != std::string::npos;
             at = r.body.find("data: ", at + 1))
            ++events;
        EXPECT_GE(events, 3u);
        // Skips the 6 characters of "data: " and stops at the blank line. If the blank line is at
        // 106, the JSON is the 100 characters from 6 to 105.
        std::string first = r.body.substr(6, r.body.find("\n\n") - 6);
        Json st = parse_json(first);
        EXPECT_TRUE(st.contains("settings_rev"));
        EXPECT_TRUE(st.contains("osc"));
    }
    // The server notices the closed connection some time after the client has gone, so this polls.
    // The log is checked only afterwards, when the connection has ended and had its chance to
    // write something.
    EXPECT_TRUE(test::eventually([this] { return server->open_connections() == 0; }));
    EXPECT_TRUE(logs.records().empty());
}

// ---- read routes ----

TEST_F(WebApi, ReadRoutesAnswerTheirValuesDirectly) {
    auto s = get("/api/settings");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(json_of(s), engine->settings().to_dict());

    // Compared as text, which fixes key order and spacing along with the values, and shows that
    // the device numbers are left out.
    auto d = get("/api/devices");
    EXPECT_EQ(d.body, "[{\"name\": \"Desk 1\", \"host_api\": \"ALSA\", \"channels\": 8, "
                      "\"default_fs\": 48000}, {\"name\": \"Desk 2\", \"host_api\": \"JACK Audio "
                      "Connection Kit\", \"channels\": 2, \"default_fs\": 44100}]");

    EXPECT_EQ(get("/api/presets").body, "[]");
    store->save_preset("B", engine->settings());
    store->save_preset("A", engine->settings());
    EXPECT_EQ(json_of(get("/api/presets")), store->list_presets());

    // Paths match exactly: a trailing slash or a capital letter makes a different path and gives
    // 404. MIDI keeps its read route even without a service, while OSC has none here.
    EXPECT_EQ(get("/api/osc").status, 404);
    EXPECT_EQ(get("/api/midi").status, 200);
    EXPECT_EQ(get("/api/midi/").status, 404);
    EXPECT_EQ(get("/API/midi").status, 404);
    EXPECT_EQ(get("/api/settings/").status, 404);
}

// ---- calibration ----

struct Refusal {
    std::string name;
    std::string path;
    std::string body;
    int status;
    // The complete expected body. An empty string means the reply is not JSON, and the test then
    // checks for an HTML error page by its content type alone.
    std::string reply;
    // GoogleTest finds this and prints the case name in failure messages instead of the raw
    // contents.
    friend void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }
};

class Refusals : public WebApi, public ::testing::WithParamInterface<Refusal> {};

// Runs once per table entry, each time with a new fixture, so one case cannot leave a saved file
// or a changed setting to the next.
TEST_P(Refusals, AnswerTheirCodeAndTextAndSaveNothing) {
    const auto &c = GetParam();
    Settings before = engine->settings();
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.reply.empty())
        EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
    else
        EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(state_saved());
    // Comparing the whole settings catches half-applied requests. UiGoodLightBadLanguage sends a
    // valid light_mode with a bad language, and passes only if neither is applied.
    EXPECT_EQ(engine->settings(), before);
}

// The calibration cases rest on the fixture's two groups and on no audio having been fed: group 3
// does not exist, and group 1 is silent. The type counts as well as the value, so 1.0, true and
// "1" are refused as group numbers. 99999999999 does not fit in 32 bits and must still be quoted
// unchanged. Values are quoted in Python's style: true as True, text in single quotes, null or a
// missing key as None. The range cases lie one step outside, such as 301 for a limit of 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{
            "CalibrateReal", "/api/calibrate", "{\"group\": 1.0}", 400,
            "{\"ok\": false, \"error\": \"系統の指定が不正です: 1.0\", \"code\": \"bad_group\"}"},
        Refusal{"CalibrateTrue", "/api/calibrate", "{\"group\": true}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: True\", \"code\": "
                "\"bad_group\"}"},
        Refusal{"CalibrateText", "/api/calibrate", "{\"group\": \"1\"}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: '1'\", \"code\": "
                "\"bad_group\"}"},
        Refusal{"CalibrateMissing", "/api/calibrate", "{}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: None\", \"code\": "
                "\"bad_group\"}"},
        Refusal{"CalibrateZero", "/api/calibrate", "{\"group\": 0}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: 系統 0 はありません\", "
                "\"code\": \"bad_group\"}"},
        Refusal{"CalibrateUnusedGroup", "/api/calibrate", "{\"group\": 3}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: 系統 3 はありません\", "
                "\"code\": \"bad_group\"}"},
        Refusal{"CalibrateHuge", "/api/calibrate", "{\"group\": 99999999999}", 400,
                "{\"ok\": false, \"error\": \"系統の指定が不正です: 系統 99999999999 "
                "はありません\", \"code\": \"bad_group\"}"},
        Refusal{"CalibrateSilent", "/api/calibrate", "{\"group\": 1}", 409,
                "{\"ok\": false, \"error\": \"音が入っていません（Short-term が -∞）\", "
                "\"code\": \"silent\"}"},
        Refusal{"UiNothing", "/api/ui", "{}", 400,
                "{\"ok\": false, \"error\": \"light_mode か language を送ってください\", "
                "\"code\": \"bad_value\"}"},
        Refusal{"UiNullLight", "/api/ui", "{\"light_mode\": null}", 400,
                "{\"ok\": false, \"error\": \"light_mode か language を送ってください\", "
                "\"code\": \"bad_value\"}"},
        Refusal{"UiLightNumber", "/api/ui", "{\"light_mode\": 1}", 400,
                "{\"ok\": false, \"error\": \"light_mode は true / false で送ってください: 1\", "
                "\"code\": \"bad_value\"}"},
        Refusal{"UiLanguageDe", "/api/ui", "{\"language\": \"de\"}", 400,
                "{\"ok\": false, \"error\": \"language は ja / en で送ってください: 'de'\", "
                "\"code\": \"bad_value\"}"},
        Refusal{"UiGoodLightBadLanguage", "/api/ui", "{\"light_mode\": true, \"language\": 5}", 400,
                "{\"ok\": false, \"error\": \"language は ja / en で送ってください: 5\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"ControlPause", "/api/control", "{\"action\": \"pause\"}", 400,
                "{\"ok\": false, \"error\": \"不明な操作: pause\"}"},
        Refusal{"ControlMissing", "/api/control", "{}", 400,
                "{\"ok\": false, \"error\": \"不明な操作: None\"}"},
        Refusal{"PresetBlankName", "/api/presets", "{\"name\": \" \\u3000 \"}", 400,
                "{\"ok\": false, \"error\": \"名前が空です\"}"},
        Refusal{"PresetMissingName", "/api/presets", "{}", 400,
                "{\"ok\": false, \"error\": \"名前が空です\"}"},
        Refusal{"PresetLoadMissing", "/api/presets/load", "{\"name\": \"nothing\"}", 404,
                "{\"ok\": false, \"error\": \"プリセットがありません\"}"},
        Refusal{"TestSignalUnknownKey", "/api/test_signal", "{\"volume\": 1}", 400,
                "{\"ok\": false, \"error\": \"不明な項目: volume\", \"code\": \"bad_value\"}"},
        Refusal{"TestSignalBadKind", "/api/test_signal", "{\"kind\": \"noise\"}", 400,
                "{\"ok\": false, \"error\": \"テスト信号の種類が不正です: 'noise'\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"BpmSetText", "/api/bpm", "{\"action\": \"set\", \"value\": \"128\"}", 400,
                "{\"ok\": false, \"error\": \"BPM が数値ではありません: '128'\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"BpmSetHigh", "/api/bpm", "{\"action\": \"set\", \"value\": 301}", 400,
                "{\"ok\": false, \"error\": \"BPM は 30〜300 です: 301\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"BpmSetMissing", "/api/bpm", "{\"action\": \"set\"}", 400,
                "{\"ok\": false, \"error\": \"BPM が数値ではありません: None\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"BpmAdoptWithoutEstimate", "/api/bpm", "{\"action\": \"adopt\"}", 409,
                "{\"ok\": false, \"error\": \"まだ BPM を検出できていません\", \"code\": "
                "\"no_estimate\"}"},
        Refusal{"BpmReset", "/api/bpm", "{\"action\": \"reset\"}", 400,
                "{\"ok\": false, \"error\": \"不明な操作: reset\", \"code\": \"bad_action\"}"},
        Refusal{"BpmMissing", "/api/bpm", "{}", 400,
                "{\"ok\": false, \"error\": \"不明な操作: None\", \"code\": \"bad_action\"}"},
        Refusal{"BpmBpbFive", "/api/bpm", "{\"action\": \"bpb\", \"value\": 5}", 400,
                "{\"ok\": false, \"error\": \"値が不正です: 5\", \"code\": \"bad_value\"}"},
        Refusal{"BpmAutoOne", "/api/bpm", "{\"action\": \"auto\", \"value\": 1}", 400,
                "{\"ok\": false, \"error\": \"値が不正です: 1（true / false）\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"BpmPulseHigh", "/api/bpm", "{\"action\": \"pulse\", \"value\": 501}", 400,
                "{\"ok\": false, \"error\": \"値が不正です: 501（40〜500）\", \"code\": "
                "\"bad_value\"}"},
        Refusal{"MidiWithoutService", "/api/midi/learn", "{}", 409,
                "{\"ok\": false, \"error\": \"MIDI を使えません\", \"code\": "
                "\"midi_unavailable\", \"reason\": \"not_configured\"}"},
        Refusal{"OscRouteMissing", "/api/osc/receive", "{}", 404, ""}),
    [](const auto &info) { return info.param.name; });

TEST_F(WebApi, CalibrateSetsTheGainAndSavesIt) {
    // Short-term loudness is measured over 3 seconds, so 3.5 seconds fill the window. Without a
    // signal the same request is refused as silent.
    feed_sine(3.5, 0.1);
    auto r = post("/api/calibrate", "{\"group\": 1}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = json_of(r);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "gain_db"}));
    double gain = j["gain_db"].get<double>();
    // Groups are numbered from 1 in requests and from 0 in the settings. The values are compared
    // exactly, so the gain must come through both the reply text and the saved file without losing
    // a digit.
    EXPECT_EQ(engine->settings().groups[0].gain_db, gain);
    EXPECT_EQ(saved_state()["groups"][0]["gain_db"].get<double>(), gain);
}

// ---- page options, control, presets, quit ----

TEST_F(WebApi, UiChangesTheLiveOptionsInPlaceAndSaves) {
    long long rev = engine->settings_rev();
    auto r = post("/api/ui", "{\"light_mode\": true, \"language\": \"en\"}");
    EXPECT_EQ(r.body, "{\"ok\": true, \"light_mode\": true, \"language\": \"en\"}");
    EXPECT_TRUE(engine->settings().ui.light_mode);
    EXPECT_EQ(engine->settings().ui.language, "en");
    // These options change without a new settings revision, unlike a PUT of the settings, which
    // raises it by one.
    EXPECT_EQ(engine->settings_rev(), rev);
    EXPECT_EQ(saved_state()["ui"]["language"], "en");
    EXPECT_EQ(json_of(get("/api/state"))["light_mode"], true);

    // Removes the file written by the first request, so the check at the end proves that the
    // second one saved too.
    forget_saved_state();
    // A null light_mode counts as not sent when language is there: the option stays as it was and
    // is left out of the reply. Sent alone, the same null is refused because nothing remains to
    // change.
    EXPECT_EQ(post("/api/ui", "{\"language\": \"ja\", \"light_mode\": null}").body,
              "{\"ok\": true, \"language\": \"ja\"}");
    EXPECT_TRUE(engine->settings().ui.light_mode);
    EXPECT_TRUE(state_saved());
}

TEST_F(WebApi, ControlRunsTheActionAndSavesNothing) {
    for (std::string a : {"start", "stop", "reset"})
        EXPECT_EQ(post("/api/control", "{\"action\": \"" + a + "\"}").body, "{\"ok\": true}");
    EXPECT_FALSE(state_saved());
}

struct PresetName {
    std::string name;
    // Pasted into the body as raw JSON, so a string carries its own quotes while a number or null
    // stands bare.
    std::string sent;
    std::string saved_as;
    friend void PrintTo(const PresetName &c, std::ostream *os) { *os << c.name; }
};

class PresetNames : public WebApi, public ::testing::WithParamInterface<PresetName> {};

// A name that is not text is taken in its text form, and blanks at both ends are cut. Saving a
// preset writes only the preset and leaves the live state file alone.
TEST_P(PresetNames, AreTakenInTheirPlainFormTrimmed) {
    auto r = post("/api/presets", "{\"name\": " + GetParam().sent + "}");
    EXPECT_EQ(r.body, "{\"ok\": true}");
    EXPECT_EQ(store->list_presets(), std::vector<std::string>{GetParam().saved_as});
    EXPECT_FALSE(state_saved());
}

INSTANTIATE_TEST_SUITE_P(Cases, PresetNames,
                         ::testing::Values(PresetName{"BlanksAround", "\"  A \\u3000\"", "A"},
                                           PresetName{"Number", "5", "5"},
                                           PresetName{"Real", "2.5", "2.5"},
                                           PresetName{"Null", "null", "None"},
                                           PresetName{"Japanese", "\"本番\"", "本番"}),
                         [](const auto &info) { return info.param.name; });

TEST_F(WebApi, PresetNameTooLongForAFileIsRefusedBeforeTheDiskAndTheNextSaveWorks) {
    test::LogCapture logs;
    std::string japanese; // 81 characters, 243 bytes
    for (int i = 0; i < 81; ++i)
        japanese += "音";
    const Json too_long = {{"ok", false}, {"error", "名前が長すぎます（240 バイトまで）"}};
    // Each name breaks the limit of 240 bytes in its own way: by a single byte, by 243 bytes in
    // only 81 characters, and by a body of half a megabyte that must still be read and answered
    // with the same refusal.
    for (const std::string &name : {std::string(241, 'x'), japanese, std::string(520000, 'y')}) {
        auto r = post("/api/presets", "{\"name\": \"" + name + "\"}");
        ASSERT_EQ(r.status, 400) << r.body.substr(0, 200);
        EXPECT_EQ(json_of(r), too_long);
    }
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(store->list_presets().empty());
    // Blanks around the name are not part of its file name.
    const std::string longest(240, 'x');
    // The name is 242 bytes as sent and exactly 240 once trimmed, so trimming has to come before
    // the length check. With ".json" it makes a file name of 245 bytes, within the 255 that common
    // file systems allow.
    EXPECT_EQ(post("/api/presets", "{\"name\": \" " + longest + " \"}").body, "{\"ok\": true}");
    EXPECT_EQ(post("/api/presets", "{\"name\": \"Show\"}").body, "{\"ok\": true}");
    // The long name was saved first but is listed last, so the list does not follow the order of
    // saving.
    EXPECT_EQ(store->list_presets(), (std::vector<std::string>{"Show", longest}));
}

TEST_F(WebApi, PresetFolderThatCannotBeWrittenAnswers500AndLogsOncePer10s) {
    test::LogCapture logs;
    double now = 1000.0;
    // The limit on repeated log lines now takes its time from this variable, so the test decides
    // how many seconds pass and need not sleep.
    set_repeat_clock([&now] { return now; });
    // Mode bits do not stop root; a file in the folder's place stops everyone.
    std::filesystem::remove_all(store->presets_dir());
    test::write_file(store->presets_dir(), "");
    // 100 failures at steps of 0.05 run from 1000.0 to 1004.95, all within 10 seconds of the
    // first. Each one is answered with 500, but only the first is logged.
    for (int i = 0; i < 100; ++i) {
        auto r = post("/api/presets", "{\"name\": \"Show\"}");
        ASSERT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(json_of(r),
                  (Json{{"ok", false},
                        {"error", "プリセットを保存できませんでした: Show.json: Not a directory"},
                        {"code", "save_failed"}}));
        now += 0.05;
    }
    EXPECT_EQ(logs.count("プリセットを保存できませんでした"), 1u);
    // The time is now about 1015, past the 10 seconds, so the next failure is logged again. Its
    // line also reports the 99 held back: 100 failures less the one that was written.
    now += 10.0;
    EXPECT_EQ(post("/api/presets", "{\"name\": \"Show\"}").status, 500);
    ASSERT_EQ(logs.count("プリセットを保存できませんでした"), 2u);
    EXPECT_EQ(logs.records().back().message, "プリセットを保存できませんでした（ほか 99 件）");
    EXPECT_EQ(get("/api/presets").body, "[]") << "the server goes on serving";
}

// NaN and Infinity are not valid JSON, but Python's reader and writer use them. They must get
// through parsing so that the route itself refuses them, with its own code.
TEST_F(WebApi, PythonsNonFiniteTokensReachTheRoutesChecks) {
    auto r = post("/api/bpm", "{\"action\": \"set\", \"value\": NaN}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["code"], "bad_value");
    r = post("/api/test_signal", "{\"freq_hz\": Infinity}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["code"], "bad_value");
    // A tolerant reader gives the field its default and keeps the others.
    r = send(
        "PUT", "/api/settings",
        R"({"meter": {"target_lufs": 1e400, "tp_limit_dbtp": -2.0}, "input": {"group_count": 2}})");
    EXPECT_EQ(r.status, 200) << r.body;
    // 1e400 is beyond the range of a double, whose largest value is about 1.8e308. The field
    // therefore falls back to its default of -24.0 instead of failing the request, and the limit
    // sent beside it still takes effect.
    EXPECT_EQ(engine->settings().meter.target_lufs, -24.0);
    EXPECT_EQ(engine->settings().meter.tp_limit_dbtp, -2.0);
}

TEST_F(WebApi, DeepButReadableValuesAreQuotedInTheirRefusals) {
    // Within the reader's depth the text forms quote the value whole.
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    // The value is 500 nested lists, 1000 characters in all. Its text form equals what was sent
    // because nested empty lists need no separators, so the message can be searched for the same
    // string.
    auto r = post("/api/test_signal", "{\"kind\": " + deep + "}");
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_NE(json_of(r)["error"].get<std::string>().find(deep), std::string::npos);
    r = post("/api/control", "{\"action\": " + deep + "}");
    EXPECT_EQ(json_of(r)["error"], "不明な操作: " + deep);
    r = post("/api/ui", "{\"light_mode\": " + deep + "}");
    EXPECT_EQ(json_of(r)["code"], "bad_value");
}

TEST_F(WebApi, PresetLoadKeepsTheLiveTempoSwitchesAndDropsOverrides) {
    // A copy, so the edits below reach only the preset and the engine keeps its own values until
    // the load.
    Settings p = engine->settings();
    p.ui.language = "en";
    p.bpm.bpm = 100.0;
    p.bpm.beats_per_bar = 3;
    p.meter.target_lufs = -18.0;
    store->save_preset("A", p);

    // The live values are now set apart from the preset's, so each check after the load shows
    // which side won: tempo 140 against 100, language ja against en, and light mode on against
    // off.
    ASSERT_EQ(post("/api/bpm", "{\"action\": \"set\", \"value\": 140}").status, 200);
    ASSERT_EQ(post("/api/ui", "{\"light_mode\": true, \"language\": \"ja\"}").status, 200);
    // A live override of the gain of group 1, kept apart from the settings. Loading a preset has
    // to clear it.
    engine->set_live("group_gain:1", Json(3.0));
    forget_saved_state();

    // Loading does not trim the name as saving does, so " A " is not found although "A" exists.
    EXPECT_EQ(post("/api/presets/load", "{\"name\": \" A \"}").status, 404);
    auto r = post("/api/presets/load", "{\"name\": \"A\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(json_of(r)), (std::vector<std::string>{"ok", "warning"}));
    Settings live = engine->settings();
    // The tempo and light mode stay live, while beats per bar, target loudness and language come
    // from the preset. The mixed result is also what gets saved.
    EXPECT_EQ(live.bpm.bpm, 140.0);
    EXPECT_EQ(live.bpm.beats_per_bar, 3);
    EXPECT_EQ(live.meter.target_lufs, -18.0);
    EXPECT_TRUE(live.ui.light_mode);
    EXPECT_EQ(live.ui.language, "en");
    EXPECT_EQ(engine->midi_state()["overrides"], Json::object());
    EXPECT_EQ(saved_state()["bpm"]["bpm"].get<double>(), 140.0);
}

TEST_F(WebApi, PresetDeleteIgnoresAMissingName) {
    // Deleting an unknown name answers ok and leaves the others alone, so a client may repeat a
    // delete without getting an error.
    store->save_preset("A", engine->settings());
    EXPECT_EQ(post("/api/presets/delete", "{\"name\": \"B\"}").body, "{\"ok\": true}");
    EXPECT_EQ(store->list_presets().size(), 1u);
    EXPECT_EQ(post("/api/presets/delete", "{\"name\": \"A\"}").body, "{\"ok\": true}");
    EXPECT_TRUE(store->list_presets().empty());
}

TEST_F(WebApi, QuitAnswersBeforeTheShutdownRuns) {
    auto r = post("/api/quit", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\": true}");
    // The callback runs apart from the reply, so the count can still be 0 when the answer arrives.
    EXPECT_TRUE(test::eventually([this] { return quit_calls.load() == 1; }));
}

TEST_F(WebApi, QuitWhoseShutdownFailsIsLoggedAndTheProcessGoesOn) {
    test::LogCapture logs;
    // Replaces the counting callback with one that throws. The exception has to be caught and
    // logged by the server: let out of a thread, it would end the whole process.
    server->on_quit = [] { throw std::runtime_error("web server did not stop"); };
    auto r = post("/api/quit", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(test::eventually([&] { return logs.count("終了処理でエラー") == 1; }));
}

// ---- test signal and whole settings ----

TEST_F(WebApi, TestSignalChangeIsAppliedAndSaved) {
    auto r = post("/api/test_signal", "{\"kind\": \"pink\", \"level_dbfs\": -30}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(json_of(r)), (std::vector<std::string>{"ok", "warning"}));
    EXPECT_EQ(engine->settings().test_signal.kind, "pink");
    EXPECT_EQ(saved_state()["test_signal"]["level_dbfs"].get<double>(), -30.0);
    // Changing the kind and level does not switch the signal on. Only "enabled" does that.
    EXPECT_FALSE(engine->test_signal_on());
}

TEST_F(WebApi, PutSettingsKeepsTheLiveTestSignalAndLightMode) {
    ASSERT_EQ(post("/api/ui", "{\"light_mode\": true}").status, 200);
    // Read after the light mode change, so that the difference checked below comes from the PUT
    // alone.
    long long rev = json_of(get("/api/state"))["settings_rev"].get<long long>();
    Json body = engine->settings().to_dict();
    // The test signal and light mode in the body differ from the live ones on purpose and must be
    // ignored. The remaining changes must be applied, and the output fields must also reach the
    // sender.
    body["test_signal"]["enabled"] = true;
    body["test_signal"]["kind"] = "kick";
    body["ui"]["light_mode"] = false;
    body["ui"]["language"] = "en";
    body["meter"]["target_lufs"] = -16.0;
    body["output"]["host"] = "127.0.0.2";
    body["output"]["port"] = 9000;
    body["output"]["rate_hz"] = 25;
    body["output"]["som"] = "stx";
    body["output"]["eom"] = "lf";
    auto r = send("PUT", "/api/settings", dump_reply_json(body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(json_of(r)), (std::vector<std::string>{"ok", "warning"}));

    Settings live = engine->settings();
    EXPECT_FALSE(live.test_signal.enabled);
    EXPECT_EQ(live.test_signal.kind, "sine");
    EXPECT_FALSE(engine->test_signal_on());
    EXPECT_TRUE(live.ui.light_mode);
    EXPECT_EQ(live.ui.language, "en");
    EXPECT_EQ(live.meter.target_lufs, -16.0);
    EXPECT_EQ(json_of(get("/api/state"))["settings_rev"].get<long long>(), rev + 1);
    EXPECT_EQ(saved_state()["meter"]["target_lufs"].get<double>(), -16.0);
    EXPECT_EQ(saved_state()["ui"]["light_mode"], true);
    std::lock_guard lock(sender->mutex);
    // One entry in each list means the PUT called each setter exactly once. The rate is sent as
    // the integer 25 and arrives as a double.
    EXPECT_EQ(sender->rates, std::vector<double>{25.0});
    EXPECT_EQ(sender->targets, (std::vector<std::pair<std::string, int>>{{"127.0.0.2", 9000}}));
    EXPECT_EQ(sender->framings, (std::vector<std::pair<std::string, std::string>>{{"stx", "lf"}}));
}

TEST_F(WebApi, PutSettingsWithATextOverItsLimitIsRefusedNamingTheField) {
    std::string name;
    // Each character takes 3 bytes in UTF-8, making 65 characters and 195 bytes. One character
    // over is enough to be refused, so this limit counts characters, while the file path below is
    // limited in bytes.
    for (int i = 0; i < 65; ++i)
        name += "名";
    Json body = engine->settings().to_dict();
    body["groups"][3]["name"] = name;
    forget_saved_state();
    auto r = send("PUT", "/api/settings", dump_reply_json(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok": false, "error": "groups[3].name は 64 文字までです"})");
    // Dropping 3 bytes removes exactly one character and leaves 64, the longest name accepted. The
    // body is now valid apart from what each case below changes.
    body["groups"][3]["name"] = name.substr(3);
    const struct {
        const char *section, *key;
        std::string text;
        const char *error;
    } cases[] = {
        {"input", "host_api", name, "input.host_api は 64 文字までです"},
        {"output", "file_path", std::string(400000, 'p'),
         "output.file_path は 4096 バイトまでです"},
    };
    for (const auto &c : cases) {
        // Works on a copy so that only one field is over its limit at a time, and the unchanged
        // body can be sent at the end to show that it was the text that was refused.
        Json over = body;
        over[c.section][c.key] = c.text;
        r = send("PUT", "/api/settings", dump_reply_json(over));
        EXPECT_EQ(r.status, 400) << c.key;
        EXPECT_EQ(r.body, std::string(R"({"ok": false, "error": ")") + c.error + "\"}") << c.key;
    }
    EXPECT_FALSE(state_saved());
    EXPECT_EQ(send("PUT", "/api/settings", dump_reply_json(body)).status, 200);
    EXPECT_EQ(engine->settings().groups[3].name, name.substr(3));
}

// The counterpart of the test above: a signal that is on stays on although the PUT says off. Only
// the test signal's own route can stop it.
TEST_F(WebApi, PutSettingsKeepsATestSignalThatIsOn) {
    ASSERT_EQ(post("/api/test_signal", "{\"enabled\": true}").status, 200);
    ASSERT_TRUE(engine->test_signal_on());
    Json body = engine->settings().to_dict();
    body["test_signal"]["enabled"] = false;
    ASSERT_EQ(send("PUT", "/api/settings", dump_reply_json(body)).status, 200);
    EXPECT_TRUE(engine->settings().test_signal.enabled);
    EXPECT_TRUE(engine->test_signal_on());
    ASSERT_EQ(post("/api/test_signal", "{\"enabled\": false}").status, 200);
    EXPECT_FALSE(engine->test_signal_on());
}

TEST_F(WebApi, FailedSaveAnswers500WithoutThePathAndLogsOnce) {
    test::LogCapture logs;
    // A folder where the temporary file has to go makes every write of "state.json" fail.
    std::filesystem::create_directory(data.path() / "state.json.tmp");
    // The entry inside keeps the folder from being empty, so it cannot be cleared away by a plain
    // remove before the write.
    std::filesystem::create_directory(data.path() / "state.json.tmp" / "x");
    // Three different routes fail at the same save and must give the same error text. The empty
    // test signal change is included because it saves as well.
    for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/ui", "{\"language\": \"en\"}"},
             {"/api/bpm", "{\"action\": \"set\", \"value\": 90}"},
             {"/api/test_signal", "{}"}}) {
        auto r = post(path, body);
        EXPECT_EQ(r.status, 500) << path;
        Json j = json_of(r);
        EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "error", "code"})) << path;
        EXPECT_EQ(j["code"], "save_failed");
        // The file and the OS error, never where the data folder is.
        EXPECT_EQ(j["error"], "設定を保存できませんでした: state.json: Is a directory");
    }
    auto put = send("PUT", "/api/settings", "{}");
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(put.body.find(data.path().string()), std::string::npos);
    // Four requests failed, the PUT among them, yet the log has one line, so the routes share one
    // limit for this message.
    EXPECT_EQ(logs.count("設定を保存できませんでした"), 1u) << "one line per 10 s";
}

// ---- tempo ----

TEST_F(WebApi, TempoSetRoundsAndSaves) {
    // Whole numbers are answered as reals, 128 as 128.0, and others are rounded to two decimals,
    // 120.456 to 120.46. The engine holds the rounded value, not the one sent.
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"set\", \"value\": 128}").body,
              "{\"ok\": true, \"bpm\": 128.0}");
    EXPECT_EQ(saved_state()["bpm"]["bpm"].get<double>(), 128.0);
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"set\", \"value\": 120.456}").body,
              "{\"ok\": true, \"bpm\": 120.46}");
    EXPECT_EQ(engine->bpm(), 120.46);
}

TEST_F(WebApi, TempoHalfAndDoubleStayInRange) {
    ASSERT_EQ(post("/api/bpm", "{\"action\": \"set\", \"value\": 160}").status, 200);
    forget_saved_state();
    // Twice 160 is 320, above the limit of 300. The request is refused and not cut to the limit,
    // so the tempo stays at 160 and nothing is saved.
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"double\"}").body,
              "{\"ok\": false, \"error\": \"BPM は 30〜300 です: 320.0\", \"code\": "
              "\"out_of_range\"}");
    EXPECT_EQ(engine->bpm(), 160.0);
    EXPECT_FALSE(state_saved());
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"half\"}").body, "{\"ok\": true, \"bpm\": 80.0}");
    EXPECT_TRUE(state_saved());
    ASSERT_EQ(post("/api/bpm", "{\"action\": \"set\", \"value\": 40}").status, 200);
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"half\"}").body,
              "{\"ok\": false, \"error\": \"BPM は 30〜300 です: 20.0\", \"code\": "
              "\"out_of_range\"}");
    // Half of 40 would be 20, below 30, and was refused. Doubling now gives 80, which shows that
    // the tempo was still 40.
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"double\"}").body, "{\"ok\": true, \"bpm\": 80.0}");
}

TEST_F(WebApi, FirstTapAndSyncWriteNothing) {
    // A single tap has no interval to measure, so there is no tempo to report and nothing to save.
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"tap\"}").body, "{\"ok\": true, \"bpm\": null}");
    EXPECT_FALSE(state_saved());
    EXPECT_EQ(post("/api/bpm", "{\"action\": \"sync\"}").body, "{\"ok\": true, \"bpm\": 120.0}");
    EXPECT_FALSE(state_saved());
    // Two taps 0.5 seconds apart give 60 / 0.5 = 120 BPM. The sync in between has not discarded
    // the first tap, or this one would answer null again. As 120 was already the tempo, it is the
    // saved file that shows the tap took effect.
    clock.advance(0.5);
    auto second = json_of(post("/api/bpm", "{\"action\": \"tap\"}"));
    EXPECT_EQ(second["bpm"], 120.0);
    EXPECT_TRUE(state_saved());
}

TEST_F(WebApi, TempoConfigurationSavesWithoutATempo) {
    for (std::string body :
         {"{\"action\": \"bpb\", \"value\": 4.0}", "{\"action\": \"auto\", \"value\": true}",
          "{\"action\": \"source\", \"value\": 2}", "{\"action\": \"pulse\", \"value\": 80}",
          "{\"action\": \"decay\", \"value\": 500}"}) {
        // Removed before each request, so every action has to write the file itself.
        forget_saved_state();
        EXPECT_EQ(post("/api/bpm", body).body, "{\"ok\": true}") << body;
        EXPECT_TRUE(state_saved()) << body;
    }
    Settings live = engine->settings();
    EXPECT_TRUE(live.bpm.auto_);
    EXPECT_EQ(live.bpm.source_group, 2);
    EXPECT_EQ(live.bpm.beat_pulse_ms, 80.0);
    EXPECT_EQ(saved_state()["bpm"]["hit_decay_ms"].get<double>(), 500.0);
}

// Uses the real sender in place of the recording one. Neither the server nor the audio is started:
// the state is read and the settings applied by direct calls, so no socket is needed for the
// requests.
TEST(WebOnDataLinq, StateReadsTheSenderAndSettingsRetargetIt) {
    test::TempDir data;
    ConfigStore store(data.path());
    Engine engine(Settings{}, [](BlockHandler on_block, MonotonicClock clock) {
        return std::unique_ptr<AudioInput>(
            std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2, clock));
    });
    // The sender asks the engine for each frame through a reference, so the engine must be
    // declared before it. The server comes last because it uses all the others and has to be
    // destroyed first.
    outputs::DataLinqSender sender(
        [&engine](long long seq, const std::string &now) { return engine.frame(seq, now); },
        "127.0.0.1", 7327, 60);
    UIServer server(engine, sender, store, data.path(), [] {});
    Json block = server.state()["sender"];
    EXPECT_EQ(block["connected"], false);
    EXPECT_EQ(block["rate_hz"].get<double>(), 60.0);
    EXPECT_EQ(block["sent_count"], 0);

    Json d = engine.settings().to_dict();
    d["output"]["host"] = "127.0.0.3";
    d["output"]["port"] = 9100;
    d["output"]["rate_hz"] = 20;
    server.apply_settings(d);
    // The new target and rate are read back from the sender itself, and the state then reports its
    // rate of 20 in place of the 60 it was built with.
    EXPECT_EQ(sender.target(), (std::pair<std::string, int>{"127.0.0.3", 9100}));
    EXPECT_EQ(sender.rate_hz(), 20.0);
    EXPECT_EQ(server.state()["sender"]["rate_hz"].get<double>(), 20.0);
}

} // namespace
} // namespace brenvik::ui
