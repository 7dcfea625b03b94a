// The MIDI page's data and the query form its route reads.
#include "brenvik/base/error.h"
#include "brenvik/base/utf8.h"
#include "brenvik/engine/engine.h"
#include "brenvik/midi/params.h"
#include "brenvik/midi_service/service.h"
#include "brenvik/model/config_store.h"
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
    return utf8::valid_text(out);
}

} // namespace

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

bool devices_requested(std::string_view query) {
    for (const auto &[name, value] : parse_form(query))
        if (name == "devices" && value == "1")
            return true;
    return false;
}

Json UIServer::midi_snapshot(bool devices) {
    Json d = engine->midi_state();
    if (!midi) {
        for (const auto &[k, v] : NO_MIDI_BRIEF.items())
            d[k] = v;
        d["mappings"] = Json::array();
    } else {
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
        if (!t)
            continue;
        midi::Label label = midi::label_of(*t, s);
        row["key"] = midi::target_key(*t);
        row["label_key"] = std::move(label.key);
        row["label_args"] = std::move(label.args);
    }
    Json params = midi::build_params(s, d["overrides"], d["slots"], engine->effective_test_signal(),
                                     d["mappings"], store->list_presets());
    for (auto &row : params) {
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
