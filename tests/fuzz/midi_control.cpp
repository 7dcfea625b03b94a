// links: brenvik_midi_service
// What reaches the MIDI service from outside: a mapping edit body, a device switch and an OSC
// message (fixed address or mapped), read from one JSON document ("index", the edit's members,
// "name", "enabled", "delete", "address", "arg"). Edits may refuse only with NoMapping or
// BadRequest; an OSC message never throws out of the batch, whatever its address and argument.
#include "brenvik/capture/audio_input.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/ports.h"
#include "brenvik/midi/store.h"
#include "brenvik/midi_service/service.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace brenvik;
using namespace brenvik::midi;

// One engine, store, port set and service serve all inputs of the process, with only the seed
// mappings put back for each. The service is built from references to the engine, the store and
// the ports, so these have to be made first.
struct World {
    std::filesystem::path dir;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<MidiStore> store;
    std::unique_ptr<Ports> ports;
    std::unique_ptr<MidiService> service;
    MidiConfig seed;

    World() {
        // mkdtemp writes the folder's final name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/fuzz_midi_control_XXXXXX";
        dir = ::mkdtemp(tmpl);
        Settings s = Settings::defaults();
        s.input.group_count = 2;
        s.input.device_name = "Fuzz In";
        engine = std::make_unique<Engine>(
            s, [](BlockHandler h, MonotonicClock c) -> std::unique_ptr<AudioSource> {
                return std::make_unique<FakeAudioInput>(std::move(h), 48000, 4, std::move(c));
            });
        engine->open_audio();
        store = std::make_unique<MidiStore>(dir);
        ports = std::make_unique<Ports>(std::make_shared<FakeBackend>(), "linux");
        // The callbacks do nothing but must be set: calling an empty std::function throws
        // std::bad_function_call, which would look like an error of the service.
        AppOps ops;
        ops.load_preset = [](const std::string &) {};
        ops.save_state = [] {};
        ops.calibrate = [](int) {};
        service = std::make_unique<MidiService>(*engine, *store, *ports, std::move(ops),
                                                [] { return std::vector<std::string>{"A"}; });
        const char *rows[] = {
            R"({"port": "Pad", "kind": "cc", "channel": 1, "number": 7,
                "target": {"type": "group_gain", "group": 1}, "min": -20, "max": 20})",
            R"({"port": "*", "kind": "osc", "address": "/band", "mode": "step",
                "target": {"type": "bpm_bpb"}})",
            R"({"port": "*", "kind": "osc", "address": "/fader", "mode": "toggle",
                "target": {"type": "slot", "n": 1}})",
            R"({"port": "Pad", "kind": "pitchbend", "channel": 1, "mode": "select",
                "target": {"type": "test", "key": "freq_hz"}, "min": 20, "max": 20000})",
        };
        // A row that mapping_from_dict refuses is skipped without a word, and the rows after it
        // then move down one index. With all four accepted, the indexes 0 to 3 name a mapping.
        for (const char *r : rows)
            if (auto m = mapping_from_dict(Json::parse(r)))
                seed.mappings.push_back(std::make_shared<Mapping>(*m));
    }
};

World &world() {
    static World *w = new World(); // never destroyed: the process ends with the fuzzer
    return *w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Json body;
    try {
        body = Json::parse(text);
    } catch (const std::exception &) {
        return 0;
    }
    if (!body.is_object())
        return 0;
    World &w = world();
    // Edits and deletions by an earlier input must not carry over, or a failure could not be
    // repeated from its own input alone. Hence the seed is saved first and then loaded.
    w.store->save(w.seed);
    w.service->load();
    // An absent member is passed on as null, so the service's own check has to deal with it.
    const Json index = body.contains("index") ? body["index"] : Json(nullptr);
    try {
        // The mere presence of the member selects deletion, even with the value false. Otherwise
        // the whole body is the edit, including members meant for the later steps.
        if (body.contains("delete"))
            w.service->delete_mapping(index);
        else
            w.service->update_mapping(index, body);
    } catch (const NoMapping &) {
    } catch (const BadRequest &) {
    }
    // A separate try lets the device switch run even when the edit was refused.
    try {
        w.service->set_device_enabled(body.contains("name") ? body["name"] : Json(nullptr),
                                      body.contains("enabled") ? body["enabled"] : Json(nullptr));
    } catch (const BadRequest &) {
    }
    if (body.contains("address") && body["address"].is_string()) {
        const Json &arg = body.contains("arg") ? body["arg"] : Json(nullptr);
        // An OSC event has zeros for channel, number and value, and its sender stands in the
        // port's place. Its payload goes into number_value or text; an argument such as null or a
        // list sets neither, which leaves a bare message.
        MidiEvent ev(EventKind::osc, 0, 0, 0, "10.0.0.5", 0.0, body["address"].get<std::string>());
        if (arg.is_number())
            ev.number_value = arg.get<double>();
        else if (arg.is_string())
            ev.text = arg.get<std::string>();
        w.service->enqueue_osc(ev);
        // The queued event is handled here, outside any try, so an exception that leaves the batch
        // ends the process.
        w.service->pump();
    }
    return 0;
}
