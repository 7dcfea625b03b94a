// The OSC routes: the OSC page's data and the two editing routes over the OSC control API.
#include "brenvik/engine/engine.h"
#include "brenvik/osc/api.h"
#include "brenvik/ui/server.h"

#include <cstring>
#include <string>
#include <system_error>

namespace brenvik::ui {

namespace {

Json osc_refusal(const std::string &text, const char *code) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = text;
    j["code"] = code;
    return j;
}

// The error number's symbolic name ("EACCES"); "OSError" for an error that carries none.
std::string os_error_kind(const std::system_error &e) {
    const std::error_category &cat = e.code().category();
    const bool errno_based = cat == std::generic_category() || cat == std::system_category();
    const char *name =
        errno_based && e.code().value() != 0 ? strerrorname_np(e.code().value()) : nullptr;
    return name ? std::string(name) : std::string("OSError");
}

} // namespace

bool UIServer::_osc_get(Handler &h) {
    if (!osc)
        return false;
    // The tree is gone before the reply is written: a client that reads slowly holds only the
    // shared text.
    const auto body =
        _osc_body.get([this] { return dump_reply_json(osc->snapshot(engine->settings())); });
    h._json_text(200, *body);
    return true;
}

void UIServer::_osc_post(Handler &h, const std::string &p, const Json &body) {
    if (!osc)
        return h._not_found();
    const bool receive = p == "/api/osc/receive";
    if (!receive && p != "/api/osc/destinations")
        return h._not_found();
    Json result;
    try {
        result = receive ? osc->update_receive(body) : osc->destinations(body);
    } catch (const osc::BadValue &e) {
        Json j = osc_refusal("形が違います: " + e.field(), "bad_request");
        j["field"] = e.field();
        return h._json(400, j);
    } catch (const osc::TooMany &) {
        return h._json(409,
                       osc_refusal("上限です（送り先 " + std::to_string(osc::DEST_MAX) +
                                       "・足したアドレス " + std::to_string(osc::ROUTE_MAX) + "）",
                                   "too_many"));
    } catch (const osc::OscNoDestination &) {
        return h._json(404, osc_refusal("その送り先はありません", "no_destination"));
    } catch (const osc::OscClosed &) {
        return h._json(503, osc_refusal("終了の途中です", "closing"));
    } catch (const std::system_error &e) {
        log_exception_repeated("osc.json の保存でエラー", e);
        return h._json(500, osc_refusal("保存できません: " + os_error_kind(e), "save_failed"));
    }
    h._json(200, result);
}

} // namespace brenvik::ui
