// Mapping and device edits: index checks, field checks in their order, deletion, devices, saves.
#include "midi_service/app_rig.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brenvik::midi {
namespace {

using test::AppRig;
using Probe = MidiServiceRouteProbe;

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A file that
// cannot be opened reads as an empty string.
std::string read(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Fills only what the kind uses: an OSC mapping has an address, channel 0 and any sender, while cc
// and note mappings carry number 7. The target must be valid, as value() throws otherwise.
Mapping mapping(EventKind kind, const Json &t, Mode mode = Mode::toggle) {
    Mapping m;
    m.port = kind == EventKind::osc ? "*" : "Pad";
    m.kind = kind;
    m.channel = kind == EventKind::osc ? 0 : 1;
    m.number = kind == EventKind::cc || kind == EventKind::note ? 7 : 0;
    m.target = validate_target(t).value();
    m.mode = mode;
    m.address = kind == EventKind::osc ? "/x" : "";
    return m;
}

struct Edits {
    std::unique_ptr<AppRig> rig = std::make_unique<AppRig>();
    MidiService &s() { return *rig->service; }
    std::filesystem::path file() const { return rig->dir.path() / "midi.json"; }
};

// With two mappings only the integers 0 and 1 are valid; true and 1.0 are refused although they
// would convert to 1. The error text is the index in Python's notation, such as True or None.
// 18446744073709551615 is the largest unsigned 64-bit value and would turn into -1 if cast to
// signed; one more no longer fits and is parsed as a floating-point number, hence the exponent in
// its text.
TEST(MidiServiceEdits, IndicesOtherThanAnIntegerWithinTheListAreRefused) {
    Edits e;
    Probe::add(e.s(), mapping(EventKind::cc, {{"type", "bpm"}}));
    Probe::add(e.s(), mapping(EventKind::cc, {{"type", "bpm"}}));
    const std::vector<std::pair<Json, std::string>> cases{
        {true, "True"},
        {1.0, "1.0"},
        {"0", "0"},
        {nullptr, "None"},
        {-1, "-1"},
        {2, "2"},
        {Json::parse("18446744073709551615"), "18446744073709551615"},
        {Json::parse("18446744073709551616"), "1.8446744073709552e+19"},
    };
    for (const auto &[index, text] : cases) {
        SCOPED_TRACE(index.dump());
        try {
            e.s().delete_mapping(index);
            ADD_FAILURE() << "accepted";
        } catch (const NoMapping &err) {
            EXPECT_EQ(err.what(), text);
        }
        // Updates go through the same index check, here with a body that would otherwise be
        // accepted.
        EXPECT_THROW(e.s().update_mapping(index, Json::object()), NoMapping);
    }
    EXPECT_EQ(Probe::mappings(e.s()).size(), 2u);
    // No file exists because a refused index never gets as far as a save.
    EXPECT_FALSE(std::filesystem::exists(e.file()));
}

TEST(MidiServiceEdits, ABodyWithoutFieldsRewritesTheMappingAndSavesIt) {
    Edits e;
    Mapping m = mapping(EventKind::cc, {{"type", "group_gain"}, {"group", 1}});
    m.min = -20;
    m.max = 20;
    Probe::add(e.s(), m);
    // "action" and "index" belong to the request, not to the mapping, and are passed over.
    e.s().update_mapping(0, {{"action", "update"}, {"index", 0}});
    EXPECT_EQ(*Probe::mappings(e.s())[0], m);
    const Json saved = Json::parse(read(e.file()));
    // Whole numbers are stored with a decimal part, as -20.0, so a bound keeps its floating-point
    // type in the file.
    EXPECT_EQ(saved["mappings"][0]["min"].dump(), "-20.0");
    EXPECT_TRUE(saved["mappings"][0]["max"].is_number_float());
}

TEST(MidiServiceEdits, RefusedFieldsNameTheMembersAndChangeNothing) {
    const Json gain = {{"type", "group_gain"}, {"group", 1}};
    const Json slot = {{"type", "slot"}, {"n", 1}};
    const Json band = {{"type", "group_band"}, {"group", 1}};
    const Json freq = {{"type", "test"}, {"key", "freq_hz"}};
    struct Case {
        EventKind kind;
        Json target;
        Json fields;
        const char *error; // "" when accepted
    };
    // A reversed range such as 5 to 2 is accepted, but an OSC input range needs a nonzero, finite
    // span: 0 to 0 has none, and 1e308 minus -1e308 overflows to infinity. The frequency target
    // needs both bounds, above zero. Input bounds and source are refused for kinds other than OSC.
    // Where a body has two faults, the expected text shows which check comes first.
    const std::vector<Case> cases{
        {EventKind::cc, gain, {{"min", true}}, "min / max"},
        {EventKind::cc, gain, {{"min", "1"}}, "min / max"},
        {EventKind::cc, gain, {{"max", std::nan("")}}, "min / max"},
        {EventKind::cc, gain, {{"min", 5}, {"max", 2}}, ""},
        {EventKind::cc, gain, {{"min", nullptr}}, ""},
        // Bounds are checked before invert and mode.
        {EventKind::cc, gain, {{"min", true}, {"invert", 1}}, "min / max"},
        {EventKind::cc, gain, {{"invert", 1}}, "invert / mode"},
        {EventKind::cc, gain, {{"mode", "hold"}}, "invert / mode"},
        {EventKind::cc, slot, {{"mode", "momentary"}}, ""},
        {EventKind::cc, slot, {{"mode", "select"}}, "mode"},
        {EventKind::pitchbend, band, {{"mode", "step"}}, "mode"},
        {EventKind::pitchbend, band, {{"mode", "select"}}, ""},
        {EventKind::cc, freq, {{"min", nullptr}, {"max", 20000}}, "min / max"},
        {EventKind::cc, freq, {{"min", 0}, {"max", 20000}}, "min / max"},
        {EventKind::cc, freq, {{"min", 20}, {"max", 20000}}, ""},
        {EventKind::osc, gain, {{"in_min", 0}, {"in_max", 0}}, "in_min / in_max"},
        {EventKind::osc, gain, {{"in_min", nullptr}}, "in_min / in_max"},
        {EventKind::osc, gain, {{"in_max", 1e308}, {"in_min", -1e308}}, "in_min / in_max"},
        {EventKind::osc, gain, {{"in_min", 1}, {"in_max", 0}}, ""},
        {EventKind::osc, gain, {{"in_min", 0}, {"in_max", 0}, {"source", "x"}}, "in_min / in_max"},
        {EventKind::osc, gain, {{"source", "studio.local"}}, "source"},
        {EventKind::osc, gain, {{"source", nullptr}}, "source"},
        {EventKind::osc, gain, {{"source", "*"}}, ""},
        {EventKind::cc, gain, {{"source", nullptr}}, "in_min / in_max / source"},
        {EventKind::note, gain, {{"in_max", 2}}, "in_min / in_max / source"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields.dump());
        Edits e;
        // The empty update below has to succeed, so the mapping starts in a mode that suits its
        // target: select for a cycle, toggle for the rest.
        Mapping m =
            mapping(c.kind, c.target,
                    target_class(*validate_target(c.target)) == TargetClass::cycle ? Mode::select
                                                                                   : Mode::toggle);
        // Both bounds are positive, which the frequency target requires, so a refusal comes from
        // the case's fields and not from the starting values.
        m.min = 100.0;
        m.max = 2000.0;
        Probe::add(e.s(), m);
        e.s().update_mapping(0, Json::object()); // a first save, to compare the file with
        const std::string before = read(e.file());
        // A copy of the record, not of its pointer; a change made in place would otherwise alter
        // both sides of the comparison.
        const Mapping kept = *Probe::mappings(e.s())[0];
        if (!*c.error) {
            // Here only acceptance is checked; the stored values are the next test's subject.
            EXPECT_NO_THROW(e.s().update_mapping(0, c.fields));
            continue;
        }
        try {
            e.s().update_mapping(0, c.fields);
            ADD_FAILURE() << "accepted";
        } catch (const BadRequest &err) {
            EXPECT_EQ(err.what(), std::string(c.error));
        }
        EXPECT_EQ(*Probe::mappings(e.s())[0], kept);
        // Identical bytes show that the refused edit did not reach the file either.
        EXPECT_EQ(read(e.file()), before);
    }
}

TEST(MidiServiceEdits, AcceptedFieldsAreStoredNormalised) {
    Edits e;
    Probe::add(e.s(), mapping(EventKind::osc, {{"type", "slot"}, {"n", 2}}));
    // Integers become doubles, null clears a bound, and the falling input range from 10 to -10 is
    // kept in that order. The source is trimmed and stored in the mapping's port, which for OSC
    // names the sender.
    e.s().update_mapping(0, {{"min", 1},
                             {"max", nullptr},
                             {"invert", true},
                             {"mode", "momentary"},
                             {"in_min", 10},
                             {"in_max", -10},
                             {"source", " 10.0.0.7 "}});
    const Mapping m = *Probe::mappings(e.s())[0];
    EXPECT_EQ(m.min, 1.0);
    EXPECT_EQ(m.max, std::nullopt);
    EXPECT_TRUE(m.invert);
    EXPECT_EQ(m.mode, Mode::momentary);
    EXPECT_EQ(m.in_min, 10.0);
    EXPECT_EQ(m.in_max, -10.0);
    EXPECT_EQ(m.port, "10.0.0.7");
    EXPECT_EQ(Json::parse(read(e.file()))["mappings"][0]["port"], "10.0.0.7");
}

TEST(MidiServiceEdits, ADeleteShiftsLaterIndicesAndKeepsTheirPressState) {
    Edits e;
    e.rig->fb->names = {"Pad"};
    e.s().load();
    const Json slot = {{"type", "slot"}, {"n", 1}};
    // These pointers keep the deleted mapping alive, so its address cannot be reused and the
    // lookups for it below stay meaningful.
    std::vector<std::shared_ptr<Mapping>> kept;
    for (const int note : {36, 37, 38}) {
        Mapping m = mapping(EventKind::note, slot);
        m.number = note;
        kept.push_back(Probe::add(e.s(), m));
        e.rig->fb->note_on("Pad", 1, note, 100);
    }
    // The three notes wait in the queue until this call, which handles them in one go.
    e.s().pump();
    for (const auto &m : kept) {
        // One press at velocity 100 leaves 100 as the previous value and the toggle on.
        ASSERT_EQ(Probe::prev(e.s(), m.get()), 100.0);
        ASSERT_EQ(Probe::toggle(e.s(), m.get()), true);
    }
    e.s().delete_mapping(0);
    const auto now = Probe::mappings(e.s());
    ASSERT_EQ(now.size(), 2u);
    // Pointers are compared: the remaining entries must be the same objects, because press state
    // is keyed by their addresses.
    EXPECT_EQ(now[0], kept[1]);
    EXPECT_EQ(now[1], kept[2]);
    // The deleted mapping's state is removed with it, so no entry remains under an address that
    // may be used again.
    EXPECT_EQ(Probe::prev(e.s(), kept[0].get()), std::nullopt);
    EXPECT_EQ(Probe::toggle(e.s(), kept[0].get()), std::nullopt);
    EXPECT_EQ(Probe::prev(e.s(), kept[1].get()), 100.0);
    EXPECT_EQ(Probe::toggle(e.s(), kept[2].get()), true);
    EXPECT_EQ(Json::parse(read(e.file()))["mappings"].size(), 2u);
    // An edit in place keeps the state too.
    e.s().update_mapping(1, {{"invert", true}});
    EXPECT_EQ(Probe::toggle(e.s(), kept[2].get()), true);
}

TEST(MidiServiceEdits, DeviceSwitchesSortSaveAndRefreshAtOnce) {
    Edits e;
    e.rig->fb->names = {"Pad", "Keys"};
    e.s().load();
    ASSERT_EQ(e.rig->fb->callbacks.size(), 2u);
    e.s().set_device_enabled("Pad", false);
    // The port is closed by the time the call returns, with no pump or device step in between.
    EXPECT_EQ(e.rig->fb->closed, std::vector<std::string>{"Pad"});
    EXPECT_EQ(e.rig->fb->callbacks.count("Pad"), 0u);
    // Switching off twice adds no second entry, and a device that is not connected can be listed
    // too. "Alpha" was added last but sorts first.
    e.s().set_device_enabled("Pad", false);
    e.s().set_device_enabled("Alpha", false);
    EXPECT_EQ(Probe::disabled(e.s()), (std::vector<std::string>{"Alpha", "Pad"}));
    EXPECT_EQ(Json::parse(read(e.file()))["disabled_devices"], Json::parse(R"(["Alpha", "Pad"])"));
    e.s().set_device_enabled("Pad", true);
    // Switching on opens the port again within the call.
    EXPECT_EQ(e.rig->fb->callbacks.count("Pad"), 1u);
    // A name that was never disabled is accepted and changes nothing.
    e.s().set_device_enabled("Nobody", true);
    EXPECT_EQ(Probe::disabled(e.s()), std::vector<std::string>{"Alpha"});

    // The name must be a nonempty string and the switch a real boolean; the text "false" is
    // refused rather than converted. One message covers both fields.
    for (const auto &[name, enabled] : std::vector<std::pair<Json, Json>>{
             {"", false}, {"Pad", "false"}, {nullptr, true}, {3, true}}) {
        SCOPED_TRACE(name.dump() + " " + enabled.dump());
        try {
            e.s().set_device_enabled(name, enabled);
            ADD_FAILURE() << "accepted";
        } catch (const BadRequest &err) {
            EXPECT_STREQ(err.what(), "name / enabled");
        }
    }
}

TEST(MidiServiceEdits, AFailedSaveIsRefusedLoggedOnceAndUndone) {
    Edits e;
    e.rig->fb->names = {"Pad"};
    e.s().load();
    const Json slot = {{"type", "slot"}, {"n", 1}};
    std::vector<std::shared_ptr<Mapping>> kept;
    for (const int note : {36, 37}) {
        Mapping m = mapping(EventKind::note, slot);
        m.number = note;
        kept.push_back(Probe::add(e.s(), m));
        e.rig->fb->note_on("Pad", 1, note, 100);
    }
    e.s().pump();
    // This save succeeds, so the file and the disabled list have known contents to which the
    // failed edits must return.
    e.s().set_device_enabled("Alpha", false);
    const std::string before = read(e.file());
    const Mapping first = *kept[0];
    // A directory that is not empty occupies the path of the temporary file, so the save cannot
    // create it, while midi.json itself stays readable.
    std::filesystem::create_directories(e.rig->dir / "midi.json.tmp" / "x");
    test::LogCapture logs;

    // The edits share one rig: as each must be undone completely, the next starts from the same
    // state and the same checks fit all three.
    const std::vector<std::pair<std::string, std::function<void()>>> edits{
        {"update",
         [&] {
             e.s().update_mapping(0, {{"min", 60}, {"invert", true}});
         }},
        {"delete", [&] { e.s().delete_mapping(0); }},
        {"device", [&] { e.s().set_device_enabled("Pad", false); }},
    };
    for (const auto &[name, edit] : edits) {
        SCOPED_TRACE(name);
        try {
            edit();
            ADD_FAILURE() << "a failed save counted as done";
        } catch (const SaveFailed &err) {
            // Only the beginning is compared, since the reason after the colon depends on the
            // system.
            EXPECT_TRUE(std::string(err.what()).starts_with("midi.json を保存できませんでした: "))
                << err.what();
        }
        // This compares pointers, and the next check compares contents, so neither a replaced
        // record nor one left half edited would pass.
        EXPECT_EQ(Probe::mappings(e.s()), kept) << "the same records, at their indices";
        EXPECT_EQ(*kept[0], first);
        EXPECT_EQ(Probe::prev(e.s(), kept[0].get()), 100.0);
        // For the delete case this means that press state removed with the mapping has to be put
        // back as well.
        EXPECT_EQ(Probe::toggle(e.s(), kept[0].get()), true);
        EXPECT_EQ(Probe::disabled(e.s()), std::vector<std::string>{"Alpha"});
        // The device edit must fail before the ports are touched; otherwise "Pad" would be closed
        // although the setting was rolled back.
        EXPECT_EQ(e.rig->fb->callbacks.count("Pad"), 1u) << "the ports were not refreshed";
        EXPECT_TRUE(e.rig->fb->closed.empty());
        EXPECT_EQ(read(e.file()), before);
    }
    // Three saves failed and each caller got its own exception, but the log holds a single line.
    EXPECT_EQ(logs.count("midi.json を保存できませんでした"), 1u) << "one line per 10 s";
}

} // namespace
} // namespace brenvik::midi
