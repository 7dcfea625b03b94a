// The JSON API: read routes, the settings, preset, control and quit routes, and the tempo route.
#include "brenvik/base/error.h"
#include "brenvik/base/file.h"
#include "brenvik/base/text.h"
#include "brenvik/engine/engine.h"
#include "brenvik/model/config.h"
#include "brenvik/model/config_store.h"
#include "brenvik/ui/server.h"

#include <algorithm>
#include <climits>
#include <thread>

namespace brenvik::ui {

namespace {

// Built anew on each call, so a route can add its own members (gain_db, warning, bpm) before
// sending it.
Json ok_reply() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

// Without a code the reply has no "code" member at all, not a null one; the control route and the
// refused preset names use this form.
Json refusal(const std::string &text, std::optional<std::string_view> code = std::nullopt) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = text;
    if (code)
        j["code"] = std::string(*code);
    return j;
}

// A missing member and an explicit null both come back as null, so the routes treat them alike.
// The value is a copy.
Json member(const Json &body, const char *key) {
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

// The plain form of a member; a missing member is the empty text.
std::string name_of(const Json &body) {
    auto it = body.find("name");
    return it == body.end() ? std::string() : plain_text(*it);
}

// The type is tested first because get_ref asks for a string outright. A number, null or missing
// member is therefore simply "not a choice", and the text must match exactly, case included.
template <std::size_t N>
bool one_of(const Json &v, const std::array<std::string_view, N> &choices) {
    if (!v.is_string())
        return false;
    const auto &s = v.get_ref<const std::string &>();
    return std::find(choices.begin(), choices.end(), s) != choices.end();
}

void reply_save_failed(Handler &h, const SaveFailed &e) {
    h._json(500, refusal(e.what(), "save_failed"));
}

} // namespace

// True means the reply has been written. False leaves the answer to the caller: for a path not
// listed here, and for /api/osc when there is no OSC service, since _osc_get then writes nothing.
bool UIServer::_get_route(Handler &h, const std::string &p) {
    if (p == "/api/state") {
        h._json(200, state());
        return true;
    }
    if (p == "/api/settings") {
        h._json(200, engine->settings().to_dict());
        return true;
    }
    if (p == "/api/devices") {
        Json rows = Json::array();
        for (const auto &d : devices_provider()) {
            Json row = Json::object();
            row["name"] = d.name;
            row["host_api"] = d.host_api;
            row["channels"] = d.channels;
            row["default_fs"] = d.default_fs;
            rows.push_back(std::move(row));
        }
        h._json(200, rows);
        return true;
    }
    if (p == "/api/midi") {
        h._json(200, midi_snapshot(devices_requested(h.query())));
        return true;
    }
    if (p == "/api/presets") {
        Json names = Json::array();
        for (const auto &n : store->list_presets())
            names.push_back(n);
        h._json(200, names);
        return true;
    }
    if (p == "/api/osc")
        return _osc_get(h);
    return false;
}

// Returns true once a reply is written, like _get_route. Inner catches turn a refusal into the
// route's own status and code; a SaveFailed from any branch inside the try falls through to the
// one handler at the end.
bool UIServer::_post_route(Handler &h, const std::string &p, const Json &body) {
    if (p.starts_with("/api/osc/")) {
        // _osc_post answers its unknown paths with not-found itself, so the request counts as
        // handled whatever the path.
        _osc_post(h, p, body);
        return true;
    }
    if (p.starts_with("/api/midi/"))
        return _midi_post(h, p, body);
    try {
        if (p == "/api/calibrate") {
            Json g = member(body, "group");
            // Only a JSON integer passes: 2.0, "2", true and a missing group are all refused here,
            // before any conversion.
            if (!g.is_number_integer()) {
                h._json(400, refusal("系統の指定が不正です: " + debug_text(g), "bad_group"));
                return true;
            }
            double gain;
            try {
                // Beyond int the engine has no such group either; same text, no overflow.
                bool fits = !(g.is_number_unsigned() && g.get<unsigned long long>() > INT_MAX) &&
                            g.get<long long>() <= INT_MAX && g.get<long long>() > INT_MIN;
                // The unsigned test has to come first: 18446744073709551615 read as long long
                // would turn into -1 and pass the other two. The throw is caught just below, so
                // these numbers get the same kind of reply as a group the engine refuses.
                if (!fits)
                    throw IndexError("系統 " + plain_text(g) + " はありません");
                // Requests count groups from 1 and calibrate from 0, so group 1 becomes index 0.
                // INT_MIN is kept out above because one less would no longer fit an int.
                gain = calibrate(static_cast<int>(g.get<long long>() - 1));
            } catch (const IndexError &e) {
                h._json(400,
                        refusal(std::string("系統の指定が不正です: ") + e.what(), "bad_group"));
                return true;
            } catch (const ValueError &e) {
                // The request was well formed but cannot be met now, hence 409 and not 400.
                h._json(409, refusal(e.what(), "silent"));
                return true;
            }
            Json j = ok_reply();
            j["gain_db"] = gain;
            h._json(200, j);
            return true;
        }
        if (p == "/api/bpm") {
            _bpm(h, body);
            return true;
        }
        if (p == "/api/test_signal") {
            std::string warning;
            try {
                warning = set_test_signal(body);
            } catch (const ValueError &e) {
                h._json(400, refusal(e.what(), "bad_value"));
                return true;
            }
            Json j = ok_reply();
            j["warning"] = warning;
            h._json(200, j);
            return true;
        }
        if (p == "/api/ui") {
            Json light = member(body, "light_mode");
            Json language = member(body, "language");
            // All the checks run before the first change, so a good light_mode sent with a bad
            // language changes neither.
            if (light.is_null() && language.is_null()) {
                h._json(400, refusal("light_mode か language を送ってください", "bad_value"));
                return true;
            }
            if (!light.is_null() && !light.is_boolean()) {
                h._json(400,
                        refusal("light_mode は true / false で送ってください: " + debug_text(light),
                                "bad_value"));
                return true;
            }
            if (!language.is_null() && !one_of(language, LANGUAGE_CHOICES)) {
                h._json(400,
                        refusal("language は ja / en で送ってください: " + debug_text(language),
                                "bad_value"));
                return true;
            }
            Json j = ok_reply();
            {
                // Held over both changes and the save, so no other settings operation comes
                // between them. save_live takes the same lock again on this thread.
                std::lock_guard lock(_settings_lock);
                if (!light.is_null()) {
                    engine->set_light_mode(light.get<bool>());
                    j["light_mode"] = light;
                }
                // Only the members that were sent are changed and echoed; {"language": "ja"} gets
                // a reply without light_mode.
                if (!language.is_null()) {
                    engine->set_ui_language(language.get<std::string>());
                    j["language"] = language;
                }
                save_live();
            }
            h._json(200, j);
            return true;
        }
        if (p == "/api/control") {
            static constexpr std::array<std::string_view, 3> actions{"start", "stop", "reset"};
            Json action = member(body, "action");
            if (!one_of(action, actions)) {
                h._json(400, refusal("不明な操作: " + plain_text(action)));
                return true;
            }
            engine->control(action.get<std::string>());
            h._json(200, ok_reply());
            return true;
        }
        if (p == "/api/presets") {
            // Stripped before the test, so a name of spaces is refused just like a missing one,
            // which name_of gives as the empty text.
            std::string name = strip_space(name_of(body));
            if (name.empty()) {
                h._json(400, refusal("名前が空です"));
                return true;
            }
            // Past this the file name, with "_N" and ".json.tmp", no longer fits in 255 bytes.
            if (safe_name(name).size() > PRESET_STEM_MAX) {
                // The limit counts bytes of the file-name form, not characters: 240 bytes hold 80
                // kana at three bytes each in UTF-8.
                h._json(400, refusal("名前が長すぎます（240 バイトまで）"));
                return true;
            }
            try {
                // This write does not pass through save_live, so its file errors arrive as
                // system_error and get their log line and save_failed reply here.
                store->save_preset(name, engine->settings());
            } catch (const std::system_error &e) {
                log_exception_repeated("プリセットを保存できませんでした", e);
                h._json(500, refusal("プリセットを保存できませんでした: " + file_error_text(e),
                                     "save_failed"));
                return true;
            }
            h._json(200, ok_reply());
            return true;
        }
        if (p == "/api/presets/load") {
            std::string warning;
            // Only an unknown preset becomes a 404. load_preset also saves the state, and a
            // SaveFailed from that goes on to the handler at the end.
            try {
                warning = load_preset(name_of(body));
            } catch (const KeyError &) {
                h._json(404, refusal("プリセットがありません"));
                return true;
            }
            Json j = ok_reply();
            j["warning"] = warning;
            h._json(200, j);
            return true;
        }
        if (p == "/api/presets/delete") {
            store->delete_preset(name_of(body));
            h._json(200, ok_reply());
            return true;
        }
        if (p == "/api/quit") {
            // Answered and flushed before the quit thread starts, so the reply is out before the
            // shutdown can begin. The thread owns a copy of on_quit and touches nothing of this
            // server, since it is detached and may outlast the request. Without an on_quit the
            // reply is still ok.
            h._json(200, ok_reply());
            h.exchange().flush();
            // An error escaping a thread would end the process instead of the shutdown.
            if (on_quit)
                std::thread([quit = on_quit] {
                    try {
                        quit();
                    } catch (...) {
                        log_current_exception("終了処理でエラー");
                    }
                }).detach();
            return true;
        }
    } catch (const SaveFailed &e) {
        // The engine has already taken the change when this is reached: the shared operations save
        // last. The 500 means "in force but not on disk", not "refused".
        reply_save_failed(h, e);
        return true;
    }
    return false;
}

// Only SaveFailed is answered here. What the length check or the parsing of the body throws passes
// to the caller.
void UIServer::_put_settings(Handler &h, const Json &body) {
    // Refused, not cut: the page shows the text it sent, and every state event carries it.
    check_text_lengths(body);
    std::string warning;
    try {
        warning = apply_settings(body);
    } catch (const SaveFailed &e) {
        return reply_save_failed(h, e);
    }
    Json j = ok_reply();
    j["warning"] = warning;
    h._json(200, j);
}

// Two families of actions: the configuring ones always save and reply with a plain ok, the tempo
// ones reply with the resulting bpm. The outer try serves the save_live call of both.
void UIServer::_bpm(Handler &h, const Json &body) {
    Json action = member(body, "action");
    Json value = member(body, "value");
    try {
        if (one_of(action, BPM_CONFIG_ACTIONS)) {
            try {
                engine->bpm_configure(action.get<std::string>(), value);
            } catch (const ValueError &e) {
                return h._json(400, refusal(e.what(), "bad_value"));
            }
            save_live();
            return h._json(200, ok_reply());
        }
        if (!one_of(action, BPM_ACTIONS))
            return h._json(400, refusal("不明な操作: " + plain_text(action), "bad_action"));

        const std::string a = action.get<std::string>();
        // If an engine call yields no tempo this stays empty: nothing is saved and the reply
        // carries "bpm": null.
        std::optional<double> result;
        try {
            if (a == "set") {
                double checked;
                try {
                    // Checked apart from bpm_set so that a malformed value is a 400 bad_value; a
                    // ValueError from bpm_set itself would end in the 409 out_of_range below.
                    checked = Engine::check_bpm(value);
                } catch (const ValueError &e) {
                    return h._json(400, refusal(e.what(), "bad_value"));
                }
                result = engine->bpm_set(Json(checked));
            } else if (a == "tap") {
                result = engine->bpm_tap();
            } else if (a == "sync") {
                engine->bpm_sync();
                // Syncing gives no tempo of its own, so the reply reports the current one. It is
                // also the one action left out of the save below.
                result = engine->settings().bpm.bpm;
            } else if (a == "adopt") {
                try {
                    result = engine->bpm_adopt();
                } catch (const ValueError &e) {
                    // Caught here because the outer handler would label it out_of_range.
                    return h._json(409, refusal(e.what(), "no_estimate"));
                }
            } else if (a == "half") {
                result = engine->bpm_half();
            } else {
                // Reached by every other entry of BPM_ACTIONS, so an action added to that list
                // needs its own branch above or it will double the tempo.
                result = engine->bpm_double();
            }
        } catch (const ValueError &e) {
            return h._json(409, refusal(e.what(), "out_of_range"));
        }
        if (a != "sync" && result)
            save_live();
        Json j = ok_reply();
        j["bpm"] = result ? Json(*result) : Json(nullptr);
        h._json(200, j);
    } catch (const SaveFailed &e) {
        reply_save_failed(h, e);
    }
}

} // namespace brenvik::ui
