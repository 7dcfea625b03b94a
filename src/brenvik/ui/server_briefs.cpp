// The briefs that stand in for a missing MIDI service or OSC API in the live state.
#include "brenvik/ui/server.h"

namespace brenvik::ui {

namespace {

// Builds two JSON objects during static initialisation whose fields hold idle values: switches
// off, counters at zero, lists empty. midi_snapshot copies the fields of the MIDI one into its
// answer when there is no MIDI service.
Json make_no_midi_brief() {
    Json learn = Json::object();
    learn["waiting"] = false;
    learn["target"] = nullptr;
    learn["result"] = nullptr;
    learn["seq"] = 0;
    Json clock = Json::object();
    clock["follow"] = false;
    clock["active"] = false;
    clock["bpm"] = 0.0;
    clock["running"] = false;
    clock["source"] = "*";
    Json b = Json::object();
    b["available"] = false;
    // _midi_post sends this same word as the reason in its 409 reply when no MIDI service is set.
    b["reason"] = "not_configured";
    b["learn"] = learn;
    b["devices"] = Json::array();
    b["clock"] = clock;
    b["last"] = nullptr;
    b["hot"] = Json::array();
    return b;
}

Json make_no_osc_brief() {
    Json status = Json::object();
    status["status"] = "off";
    status["port"] = 0;
    status["last_source"] = "";
    // Null says that there is no age yet, where 0 would read as a message received just now.
    status["last_age_s"] = nullptr;
    status["filtered"] = 0;
    status["invalid"] = 0;
    status["error"] = "";
    status["dropped"] = 0;
    Json receive = Json::object();
    receive["enabled"] = false;
    receive["port"] = 0;
    receive["allow"] = Json::array();
    receive["status"] = status;
    Json b = Json::object();
    b["receive"] = receive;
    b["destinations"] = Json::object();
    b["rev"] = 0;
    return b;
}

} // namespace

const Json NO_MIDI_BRIEF = make_no_midi_brief();
const Json NO_OSC_BRIEF = make_no_osc_brief();

} // namespace brenvik::ui
