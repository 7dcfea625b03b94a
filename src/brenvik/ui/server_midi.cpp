// The MIDI page's data, the query form its route reads, and the MIDI POST routes.
#include "brenvik/base/error.h"
#include "brenvik/base/utf8.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/params.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"
#include "brenvik/model/targets.h"
#include "brenvik/osc/fixed.h"
#include "brenvik/ui/server.h"

namespace brenvik::ui {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one name or value: "a%2Bb+c" becomes "a+b c". Broken escapes such as "%zz", or a "%4" at
// the end, are copied as they stand.
std::string unquote_plus(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_digit(s[i + 1]);
            const int lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    // Has to run on the finished string, since one character can span several escapes, as in
    // "%C3%A9".
    return utf8::valid_text(out);
}

Json refusal(const std::string &text, std::string_view code) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = text;
    j["code"] = std::string(code);
    return j;
}

// A missing key and an explicit null look the same to callers, so one type check covers both.
Json member(const Json &body, const char *key) {
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

Json midi_unavailable(const std::string &reason) {
    Json j = refusal("MIDI を使えません", "midi_unavailable");
    j["reason"] = reason;
    return j;
}

} // namespace

// Keeps the order and any repeated names, but drops parts without "=" or with an empty value:
// "a=&b&c=1" gives just c with "1".
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && eq + 1 < part.size())
            out.emplace_back(unquote_plus(part.substr(0, eq)), unquote_plus(part.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// One matching pair is enough: "devices=0&devices=1" gives true.
bool devices_requested(std::string_view query) {
    for (const auto &[name, value] : parse_form(query))
        if (name == "devices" && value == "1")
            return true;
    return false;
}

bool UIServer::_midi_post(Handler &h, const std::string &p, const Json &body) {
    Json ok = Json::object();
    ok["ok"] = true;
    // Stands before the service check because it uses the engine alone, so overrides can be
    // committed or cleared with no MIDI service.
    if (p == "/api/midi/override") {
        const Json key = member(body, "key");
        const Json action = member(body, "action");
        // The type test must come first: get_ref throws on anything but a string, and a numeric
        // key should end in the 400 below.
        const bool key_ok = key.is_string() &&
                            midi::find_override_spec(key.get_ref<const std::string &>()) != nullptr;
        if (!key_ok || (action != "commit" && action != "clear")) {
            h._json(400, refusal("key と action（commit / clear）を送ってください", "bad_request"));
            return true;
        }
        const std::string &k = key.get_ref<const std::string &>();
        if (action == "clear") {
            ok["cleared"] = engine->clear_override(k);
            h._json(200, ok);
            return true;
        }
        // Declared outside the try so that it outlives the lock; the success reply is then sent
        // after _settings_lock is released.
        Json value;
        try {
            // The commit and its save under one lock, so that a racing settings change
            // cannot write its older record last.
            std::lock_guard lock(_settings_lock);
            // This inner try covers the commit alone, so a KeyError out of save_live would not be
            // reported as a missing override.
            try {
                value = engine->commit_override(k);
            } catch (const KeyError &) {
                h._json(404, refusal("重ねた値がありません", "no_override"));
                return true;
            }
            save_live();
        } catch (const SaveFailed &e) {
            h._json(500, refusal(e.what(), "save_failed"));
            return true;
        }
        ok["value"] = std::move(value);
        h._json(200, ok);
        return true;
    }
    // Every use of midi below relies on this return.
    if (!midi) {
        h._json(409, midi_unavailable("not_configured"));
        return true;
    }
    // Just the devices route needs working MIDI here; learning and mapping edits go on to the
    // service even when it reports MIDI as unavailable.
    if (p == "/api/midi/devices" && !midi->midi_available()) {
        h._json(409, midi_unavailable(midi->reason()));
        return true;
    }
    try {
        if (p == "/api/midi/learn") {
            const Json cancel = member(body, "cancel");
            // get<bool> throws on other types, so the type is tested first. A cancel of 1 or
            // "true" does not cancel and is handled as a learn request.
            if (cancel.is_boolean() && cancel.get<bool>()) {
                midi->cancel_learn();
            } else {
                ok["seq"] = midi->learn(member(body, "target"));
            }
        } else if (p == "/api/midi/mappings") {
            // A missing or unknown action throws BadRequest, which the handler below turns into
            // the same 400 as a refusal by the service.
            const Json action = member(body, "action");
            if (action == "update")
                midi->update_mapping(member(body, "index"), body);
            else if (action == "delete")
                midi->delete_mapping(member(body, "index"));
            else
                throw midi::BadRequest("action");
        } else if (p == "/api/midi/devices") {
            midi->set_device_enabled(member(body, "name"), member(body, "enabled"));
        } else {
            // Nothing has been sent at this point, so the caller has to answer.
            return false;
        }
    } catch (const midi::BadRequest &e) {
        h._json(400, refusal(std::string("形が違います: ") + e.what(), "bad_request"));
        return true;
    } catch (const midi::NoMapping &) {
        h._json(404, refusal("その割り当てはありません", "no_mapping"));
        return true;
    } catch (const midi::LearnBusy &) {
        h._json(409, refusal("別の待ち受け中です", "learn_busy"));
        return true;
    } catch (const midi::SaveFailed &e) {
        h._json(500, refusal(e.what(), "save_failed"));
        return true;
    }
    // Reached when the service call did not throw; ok carries seq if learning was started.
    h._json(200, ok);
    return true;
}

// Pass true for devices to have the service refresh its device list first; without a service the
// flag has no effect.
Json UIServer::midi_snapshot(bool devices) {
    Json d = engine->midi_state();
    if (!midi) {
        // Overwrites engine fields of the same name. The brief is shared and const, so its values
        // are copied, while those of the local snap below can be moved.
        for (const auto &[k, v] : NO_MIDI_BRIEF.items())
            d[k] = v;
        d["mappings"] = Json::array();
    } else {
        // Must come before snapshot, or the answer would show the list from before the refresh.
        if (devices)
            midi->refresh_devices();
        Json snap = midi->snapshot();
        for (auto &[k, v] : snap.items())
            d[k] = std::move(v);
    }
    // One record for every step below, taken without a lock (it is replaced as a whole).
    const Settings s = engine->settings();
    for (auto &row : d["mappings"]) {
        const auto t = midi::validate_target(row["target"]);
        // A row whose target is not valid stays in the list, but without key, label_key and
        // label_args.
        if (!t)
            continue;
        midi::Label label = midi::label_of(*t, s);
        row["key"] = midi::target_key(*t);
        row["label_key"] = std::move(label.key);
        row["label_args"] = std::move(label.args);
    }
    // Works from the merged d and the same s as the labels, so both describe one settings record.
    Json params = midi::build_params(s, d["overrides"], d["slots"], engine->effective_test_signal(),
                                     d["mappings"], store->list_presets());
    for (auto &row : params) {
        // A target without a fixed address makes address_of throw; the row is kept and both OSC
        // fields become null, so each row has the two keys either way.
        try {
            osc::FixedAddress fa = osc::address_of(row["target"]);
            row["osc_address"] = std::move(fa.address);
            row["osc_arg"] = fa.arg ? Json(*fa.arg) : Json(nullptr);
        } catch (const KeyError &) {
            row["osc_address"] = nullptr;
            row["osc_arg"] = nullptr;
        }
    }
    d["params"] = std::move(params);
    return d;
}

} // namespace brenvik::ui
