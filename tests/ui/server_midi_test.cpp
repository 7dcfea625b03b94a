// GET "/api/midi" over a real socket against a real engine, settings store and MIDI service over
// a back end that counts its port listings; the query form that carries the devices switch.
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"

#include "support/fake_clock.h"
#include "ui/raw_client.h"
#include "ui/server_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brenvik::ui {
namespace {

using test::exchange;
using test::RawReply;

// Listings come from request threads; the names never change while the server runs.
class CountingBackend : public midi::FakeBackend {
public:
    using FakeBackend::FakeBackend;
    // Counts first and then answers as the fake does, so a test can tell whether a request really
    // listed the ports.
    std::vector<std::string> list_names() override {
        ++listings;
        return FakeBackend::list_names();
    }
    // Atomic because request threads raise it while the test's thread reads it.
    std::atomic<int> listings{0};
};

// Returns names in the object's own order, so comparing two results also compares the order of
// keys.
std::vector<std::string> keys(const Json &obj) {
    std::vector<std::string> out;
    for (const auto &[k, v] : obj.items())
        out.push_back(k);
    return out;
}

// The keys of a and b agree in every object both hold at the same place; a list is compared
// through its first entries.
void expect_same_keys(const Json &a, const Json &b, const std::string &where) {
    // Values of different kinds are passed over, such as null against an object, and so is an
    // empty list against a filled one. A caller that cares about those has to check them itself.
    if (a.is_object() && b.is_object()) {
        // ASSERT and not EXPECT, because the loop below looks up each key of a in b and must not
        // run when one is missing.
        ASSERT_EQ(keys(a), keys(b)) << where;
        for (const auto &[k, v] : a.items())
            expect_same_keys(v, b[k], where + "." + k);
    } else if (a.is_array() && b.is_array() && !a.empty() && !b.empty()) {
        // One entry stands for the whole list, as the entries are taken to share their shape.
        expect_same_keys(a[0], b[0], where + "[0]");
    }
}

class MidiApi : public ::testing::Test {
protected:
    // Builds everything except the server, so that a test can first save presets and mappings or
    // set live values. The service is not loaded here; tests that need its file or its devices
    // call load() themselves.
    void SetUp() override {
        config_store = std::make_unique<ConfigStore>(data.path());
        Settings s;
        // The number of parameter rows that the tests expect depends on this: three per group.
        s.input.group_count = 2;
        engine = std::make_unique<Engine>(
            s,
            [](BlockHandler on_block, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                return std::make_unique<FakeAudioInput>(std::move(on_block), 48000, 2,
                                                        std::move(c));
            },
            DeviceLister{}, false, clock.clock());
        backend = std::make_shared<CountingBackend>(std::vector<std::string>{"Pad"});
        ports = std::make_unique<midi::Ports>(backend, "linux", clock.clock());
        midi_store = std::make_unique<midi::MidiStore>(data.path());
        // Captured as a raw pointer by the presets callback, so the store has to outlive the
        // service; TearDown() destroys the service first.
        ConfigStore *cs = config_store.get();
        service = std::make_unique<midi::MidiService>(
            *engine, *midi_store, *ports, midi::AppOps{}, [cs] { return cs->list_presets(); },
            clock.clock());
    }
    // Users go before what they use: the server first, then the service, then the ports and the
    // engine it was built on. The null check is for tests that never call start().
    void TearDown() override {
        if (server)
            server->stop();
        server.reset();
        service.reset();
        ports.reset();
        engine.reset();
    }

    // Called by the test once its data is in place.
    void start(bool with_service) {
        UIServerOptions options;
        options.port = test::free_port();
        options.devices_provider = [] { return std::vector<DeviceInfo>{}; };
        // Without the service the pointer is null, yet the service and its counting back end still
        // exist, so a test can prove that no listing happened.
        options.midi = with_service ? service.get() : nullptr;
        server = std::make_unique<UIServer>(
            *engine, SenderLink{}, *config_store, data.path() / "static", [] {}, options);
        server->start();
    }
    RawReply get(const std::string &target) {
        return exchange(server->port(), "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                            std::to_string(server->port()) + "\r\n\r\n");
    }
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value;
    // after a wrong status the body is still parsed.
    Json midi_page(const std::string &target = "/api/midi") {
        RawReply r = get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return parse_json(r.body);
    }

    test::TempDir data;
    test::FakeClock clock;
    std::unique_ptr<ConfigStore> config_store;
    std::unique_ptr<Engine> engine;
    // Kept under its own type so that the tests can read the counter.
    std::shared_ptr<CountingBackend> backend;
    std::unique_ptr<midi::Ports> ports;
    std::unique_ptr<midi::MidiStore> midi_store;
    std::unique_ptr<midi::MidiService> service;
    std::unique_ptr<UIServer> server;
};

// The order matters. The first nine are the keys of the live state's "midi" block; the page adds
// mappings and params at the end.
const std::vector<std::string> PAGE_KEYS{"overrides", "slots",    "available", "reason",
                                         "learn",     "devices",  "clock",     "last",
                                         "hot",       "mappings", "params"};

TEST_F(MidiApi, OnlyADevicesValueOfOneScansThePorts) {
    start(true);
    struct Case {
        std::string query;
        bool scans;
    };
    // The form is decoded before comparing, and one pair equal to devices and 1 is enough. So %31
    // counts as 1 and %64evices as devices, and an earlier devices=0 does no harm. By contrast
    // "1%00" is two characters long, "devices+" ends in a space, and the broken escape "%3" stays
    // as it is.
    const std::vector<Case> cases{
        {"?devices=1", true},
        {"?devices=0&devices=1", true},
        {"?devices=%31", true},
        {"?x=2&devices=1&y", true},
        {"", false},
        {"?devices=0", false},
        {"?devices=true", false},
        {"?devices", false},
        {"?devices=", false},
        {"?devices=%3", false},
        {"?Devices=1", false},
        {"?devices=1%00", false},
        {"?devices+=1", false},
        {"?%64evices=1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("/api/midi" + c.query);
        // The counter keeps growing over the cases, so the difference is what belongs to this
        // request.
        const int before = backend->listings.load();
        const Json page = midi_page("/api/midi" + c.query);
        // Exactly one listing for a scanning request, not merely at least one.
        EXPECT_EQ(backend->listings.load() - before, c.scans ? 1 : 0);
        EXPECT_EQ(keys(page), PAGE_KEYS);
    }
    // The scan replaced the device list the brief shows.
    const Json page = midi_page("/api/midi?devices=1");
    // ASSERT, because the lines below index the first entry.
    ASSERT_EQ(page["devices"].size(), 1u);
    EXPECT_EQ(page["devices"][0]["name"], "Pad");
    EXPECT_EQ(page["devices"][0]["status"], "open");
}

TEST_F(MidiApi, WithoutAServiceThePageHasTheStandInBriefAndTheFullList) {
    start(false);
    const Json page = midi_page("/api/midi?devices=1");
    // The query asks for a scan, but with no service there is nothing to carry it out.
    EXPECT_EQ(backend->listings.load(), 0);
    EXPECT_EQ(keys(page), PAGE_KEYS);
    // Each value of the fixed brief must appear unchanged in the page; overrides and slots come
    // from the engine instead.
    for (const auto &[k, v] : NO_MIDI_BRIEF.items())
        EXPECT_EQ(page[k], v) << k;
    EXPECT_EQ(page["mappings"], Json::array());
    EXPECT_EQ(page["slots"].size(), 16u);
    // Two groups, no presets: 3 x 2 + 47 rows.
    EXPECT_EQ(page["params"].size(), 53u);
}

TEST_F(MidiApi, RowsCarryTheirLabelsAndFixedAddresses) {
    // The saved preset adds a row of its own to params.
    config_store->save_preset("Show A", engine->settings());
    Settings s = engine->settings();
    s.groups[1].name = "Band";
    // Gives group 2 a name, which the mapping's label arguments must pick up.
    engine->apply_settings(s);
    midi::MidiConfig cfg;
    // The second target names a preset that was never saved, to see how a mapping without its
    // preset is shown.
    for (const Json &t :
         {Json{{"type", "group_gain"}, {"group", 2}}, Json{{"type", "preset"}, {"name", "Gone"}}}) {
        midi::Mapping m;
        m.port = "Pad";
        m.channel = 1;
        // The size before the push gives the numbers 0 and 1, so the two mappings listen to
        // different controllers.
        m.number = static_cast<int>(cfg.mappings.size());
        // Dereferenced without a check, which holds as long as both targets above are valid. A
        // preset need not exist to pass.
        m.target = *midi::validate_target(t);
        cfg.mappings.push_back(std::make_shared<midi::Mapping>(m));
    }
    midi_store->save(cfg);
    // The service has to read the file after the save above, and before the server hands it to
    // requests.
    service->load();
    engine->set_live("group_gain:1", Json(-6.0));
    start(true);

    const Json page = midi_page();
    EXPECT_EQ(page["overrides"], (Json{{"group_gain:1", -6.0}}));
    ASSERT_EQ(page["mappings"].size(), 2u);
    const Json &m0 = page["mappings"][0];
    const std::vector<std::string> row_keys = keys(m0);
    // The stored fields come first and these five are appended for display, so the row is compared
    // from its end.
    EXPECT_EQ(std::vector<std::string>(row_keys.end() - 5, row_keys.end()),
              (std::vector<std::string>{"index", "unavailable", "key", "label_key", "label_args"}));
    EXPECT_EQ(m0["key"], "group_gain:2");
    EXPECT_EQ(m0["label_key"], "midi_target_group_gain");
    EXPECT_EQ(m0["label_args"], (Json{{"n", 2}, {"name", "Band"}}));
    // With the preset missing, the name can come from nothing but the mapping's target.
    EXPECT_EQ(page["mappings"][1]["label_args"], (Json{{"name", "Gone"}}));
    EXPECT_EQ(page["mappings"][1]["unavailable"], "preset_missing");

    // Rows are looked up by key below, so those checks do not depend on the order of the list.
    std::map<std::string, Json> by_key;
    for (const auto &row : page["params"]) {
        EXPECT_EQ(row.size(), 19u);
        const std::vector<std::string> k = keys(row);
        EXPECT_EQ(k[17], "osc_address");
        EXPECT_EQ(k[18], "osc_arg");
        by_key[row["key"]] = row;
    }
    // 6 for the two groups, 47 fixed ones and 2 presets make 55: the saved "Show A", and "Gone",
    // which gets a row because a mapping names it.
    EXPECT_EQ(page["params"].size(), 3u * 2 + 47 + 2);
    // The live value is shown, not the stored gain.
    EXPECT_EQ(by_key["group_gain:1"]["value"], -6.0);
    // The numbers are positions in the page's own mappings list: 0 is the group gain, 1 the
    // missing preset.
    EXPECT_EQ(by_key["group_gain:2"]["mappings"], Json::array({0}));
    EXPECT_EQ(by_key["group_gain:2"]["osc_address"], "/quorvel/set/g2/gain");
    // A gain is fully named by its address. Presets share one address and carry their name as the
    // argument instead.
    EXPECT_EQ(by_key["group_gain:2"]["osc_arg"], nullptr);
    EXPECT_EQ(by_key["preset:Show A"]["osc_address"], "/quorvel/preset");
    EXPECT_EQ(by_key["preset:Show A"]["osc_arg"], "Show A");
    EXPECT_EQ(by_key["preset:Gone"]["reason"], "preset_missing");
    EXPECT_EQ(by_key["preset:Gone"]["mappings"], Json::array({1}));
    EXPECT_EQ(by_key["test:enabled"]["osc_address"], "/quorvel/test/enabled");
    EXPECT_EQ(by_key["slot:16"]["osc_address"], "/quorvel/slot/16");
    EXPECT_EQ(by_key["bpm_action:tap"]["osc_address"], "/quorvel/bpm/tap");
}

TEST_F(MidiApi, TheStandInBriefHasTheServiceBriefsKeys) {
    service->load();
    // Together with the event and the touch below, this fills the brief, so that nested objects
    // exist to compare.
    service->learn(Json{{"type", "slot"}, {"n", 1}});
    // The event is handed to pump() directly and does not pass through the back end.
    service->pump(midi::MidiEvent{midi::EventKind::cc, 1, 7, 1, "Pad", clock.now()});
    service->_touch("slot:1");
    const Json brief = service->brief();
    // These two ASSERTs make sure that the service's brief is really filled before the shapes are
    // compared.
    ASSERT_EQ(brief["devices"].size(), 1u);
    ASSERT_TRUE(brief["last"].is_object());
    expect_same_keys(NO_MIDI_BRIEF, brief, "brief");
    expect_same_keys(brief, NO_MIDI_BRIEF, "brief");
    // expect_same_keys() passes over an empty list and a null, so these two values are checked on
    // their own.
    EXPECT_EQ(NO_MIDI_BRIEF["devices"], Json::array());
    EXPECT_EQ(NO_MIDI_BRIEF["last"], nullptr);
}

TEST(QueryForm, ReadsAUrlEncodedForm) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string query;
        Pairs pairs;
    };
    // Pairs are split at "&" and then at the first "=", so "a=1=2" gives the value "1=2" and ";"
    // separates nothing. A name with no value or an empty one is dropped, while an empty name with
    // a value stays. Plus becomes a space, broken escapes stay as written, and the lone byte FF,
    // which is not UTF-8, becomes the replacement character.
    const std::vector<Case> cases{
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"bare&empty=&=v&&a=x", {{"", "v"}, {"a", "x"}}},
        {"a+b=c+d%20e", {{"a b", "c d e"}}},
        {"p=%2B%2b+", {{"p", "++ "}}},
        {"bad=%3&bad2=%zz&end=%", {{"bad", "%3"}, {"bad2", "%zz"}, {"end", "%"}}},
        {"x=%E6%97%A5", {{"x", "\xE6\x97\xA5"}}},
        {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
        {"x=a;b=c", {{"x", "a;b=c"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_form(c.query), c.pairs) << c.query;
}

} // namespace
} // namespace brenvik::ui
