// The file "osc.json": its layout, the tolerant reader and the store.
#include "brenvik/base/file.h"
#include "brenvik/base/log.h"
#include "brenvik/base/text.h"
#include "brenvik/osc/net.h"
#include "brenvik/osc/store.h"

#include <set>
#include <unordered_set>

namespace brenvik::osc {

namespace fs = std::filesystem;

namespace {

// The member by reference, or empty when d is no object, the key is absent or the value is of
// another kind, so callers can loop and look up without further tests. The result refers into d or
// to empty, so both must outlive it; the callers here pass a static empty.
const Json &member_or_empty(const Json &d, std::string_view key, bool (Json::*is_kind)() const,
                            const Json &empty) {
    if (!d.is_object())
        return empty;
    const auto it = d.find(key);
    return it != d.end() && ((*it).*is_kind)() ? *it : empty;
}

// A missing member reads as JSON null, which the check functions refuse, so or_default gives a
// missing field the same default as a bad one.
const Json &member_or_null(const Json &d, std::string_view key) {
    static const Json null;
    const auto it = d.find(key);
    return it == d.end() ? null : *it;
}

// Step 3 of reading: the allow list, and whether it was damaged.
std::vector<std::string> read_allow(const Json &r, bool &damaged) {
    std::vector<std::string> out;
    damaged = false;
    const auto it = r.find("allow");
    // No "allow" member means that no restriction was asked for: the list stays empty and
    // undamaged, and receiving may stay on.
    if (it == r.end())
        return out;
    if (!it->is_array()) {
        damaged = true;
        return out;
    }
    std::unordered_set<std::string> seen;
    for (const auto &entry : *it) {
        auto ip = ipv4_text(entry);
        if (!ip) {
            log_warning("osc.json の受け付ける相手の IP " + log_name(debug_text(entry)) +
                        " は IPv4 の数字ではないので飛ばします");
            continue;
        }
        // Repeats are found by the normalised text and passed over before the limit is tested, so
        // 256 distinct addresses followed by a repeat load without the warning below.
        if (!seen.insert(*ip).second)
            continue;
        if (out.size() == ALLOW_MAX) {
            log_warning("osc.json の受け付ける相手の IP が " + std::to_string(ALLOW_MAX) +
                        " 件を超えているので、それより後は飛ばします");
            break;
        }
        out.push_back(std::move(*ip));
    }
    // Damaged means that entries were given and none survived: [] gives false, ["abc"] gives true,
    // and one good entry among bad ones gives false.
    damaged = !it->empty() && out.empty();
    return out;
}

ReceiveConfig read_receive(const Json &d) {
    static const Json empty = Json::object();
    const Json &r = member_or_empty(d, "receive", &Json::is_object, empty);
    ReceiveConfig out;
    bool damaged = false;
    out.allow = read_allow(r, damaged);
    // The stored switch has to be read before the damaged test below, or a stored true would turn
    // receiving on again.
    out.enabled = or_default([](const Json &v) { return check_bool(v, "enabled"); },
                             member_or_null(r, "enabled"), false);
    // Ports under 1024 count as bad here: a stored 80 loads as 8831, while a destination may keep
    // port 80.
    out.port = or_default([](const Json &v) { return check_port(v, "port", RECEIVE_PORT_MIN); },
                          member_or_null(r, "port"), RECEIVE_PORT_DEFAULT);
    if (damaged) {
        // An empty list admits every sender: a list that was meant to restrict must not.
        out.enabled = false;
        log_warning("osc.json の受け付ける相手の IP が全部読めなかったので、受信を止めておきます"
                    "（監視画面で直してください）");
    }
    return out;
}

// i is the destination's place in the file counted from 1 and serves the warnings only. Bad rows
// do not count towards ROUTE_MAX, so three bad rows before 64 good ones cost none of the good
// ones.
std::vector<Route> read_routes(const Json &entry, std::size_t i) {
    static const Json empty = Json::array();
    const Json &raw = member_or_empty(entry, "routes", &Json::is_array, empty);
    std::vector<Route> out;
    for (std::size_t j = 0; j < raw.size(); ++j) {
        if (out.size() >= ROUTE_MAX) {
            log_warning("osc.json の送り先 " + std::to_string(i) + " 件目の足したアドレスが " +
                        std::to_string(ROUTE_MAX) + " 行を超えているので " + std::to_string(j + 1) +
                        " 行目以降は飛ばします");
            break;
        }
        try {
            // The field path counts from 0 and the row number in the warning from 1: a bad address
            // in the first row is reported as row 1 with "routes[0].address".
            out.push_back(route_from_dict(raw[j], "routes[" + std::to_string(j) + "]"));
        } catch (const BadValue &e) {
            log_warning("osc.json の送り先 " + std::to_string(i) + " 件目の足したアドレス " +
                        std::to_string(j + 1) + " 行目は形が違う（" + e.field() +
                        "）ので飛ばします: " + debug_text(raw[j]));
        }
    }
    return out;
}

// ids collects the ids taken so far in this load: the first destination with an id keeps it, a
// later one with the same id gets a new one. It must therefore be the same set for all rows of one
// file.
Destination read_destination(const Json &entry, std::size_t i, std::set<std::string> &ids) {
    Destination d;
    const Json &id = member_or_null(entry, "id");
    // The kind is tested first because get_ref throws on a value that is not a string.
    if (id.is_string() && !id.get_ref<const std::string &>().empty() &&
        !ids.contains(id.get_ref<const std::string &>()))
        d.id = id.get<std::string>();
    else
        d.id = new_id();
    ids.insert(d.id);
    d.routes = read_routes(entry, i);
    const auto field = [&](std::string_view key) -> const Json & {
        return member_or_null(entry, key);
    };
    d.host = or_default([](const Json &v) { return check_host(v); }, field("host"), std::string());
    d.name = or_default([](const Json &v) { return check_name(v); }, field("name"), std::string());
    d.port = or_default([](const Json &v) { return check_port(v, "port", PORT_MIN); },
                        field("port"), DEST_PORT_DEFAULT);
    // Uses d.host, so the host must be read before this: a stored true beside a missing or refused
    // host ends as false.
    d.enabled = or_default([](const Json &v) { return check_bool(v, "enabled"); }, field("enabled"),
                           false) &&
                !d.host.empty();
    d.rate = or_default([](const Json &v) { return check_rate(v); }, field("rate"), RATE_DEFAULT);
    d.send_all = or_default([](const Json &v) { return check_bool(v, "send_all"); },
                            field("send_all"), true);
    d.prefix = or_default([](const Json &v) { return check_prefix(v); }, field("prefix"),
                          std::string(PREFIX_DEFAULT));
    return d;
}

} // namespace

Json OscConfig::to_dict() const {
    Json ds = Json::array();
    for (const auto &d : destinations)
        ds.push_back(d.to_dict());
    return Json{{"version", VERSION}, {"receive", receive.to_dict()}, {"destinations", ds}};
}

OscConfig OscConfig::from_dict(const Json &d) {
    static const Json empty_object = Json::object();
    static const Json empty_array = Json::array();
    const Json &top = d.is_object() ? d : empty_object;
    OscConfig cfg;
    cfg.receive = read_receive(top);
    const Json &rows = member_or_empty(top, "destinations", &Json::is_array, empty_array);
    std::set<std::string> ids;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Counts skipped rows too, so a warning names the row as it stands in the file.
        const std::size_t i = k + 1;
        const Json &entry = rows[k];
        if (!entry.is_object()) {
            log_warning("osc.json の送り先 " + std::to_string(i) +
                        " 件目は形が違うので飛ばします: " + debug_text(entry));
            continue;
        }
        // Only loaded destinations count, so two rows of the wrong form before 16 good ones cost
        // none of them.
        if (cfg.destinations.size() >= DEST_MAX) {
            log_warning("osc.json の送り先が " + std::to_string(DEST_MAX) + " 件を超えているので " +
                        std::to_string(i) + " 件目以降は飛ばします");
            break;
        }
        cfg.destinations.push_back(read_destination(entry, i, ids));
    }
    return cfg;
}

Json parse_osc_text(std::string_view text) {
    if (!is_valid_utf8(text))
        throw ValueError("not UTF-8");
    if (has_bom(text))
        throw ValueError("byte-order mark");
    return parse_json(text);
}

OscStore::OscStore(fs::path root) : _path(std::move(root) / OSC_FILE) {}

OscConfig OscStore::load() {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present, fails to read
    // and is moved aside. Passing ec keeps this test from throwing.
    if (!fs::exists(fs::symlink_status(_path, ec))) {
        _receive_port_missing = true;
        return OscConfig{};
    }
    Json value;
    try {
        value = parse_osc_text(read_whole_file(_path));
    } catch (const std::exception &) {
        _receive_port_missing = true;
        fs::path bad = _path;
        // Only the last extension is replaced: ".json" becomes ".json.bad", which makes
        // "osc.json.bad" in the same folder.
        bad.replace_extension(".json.bad");
        try {
            fs::rename(_path, bad);
            log_warning("osc.json が読めないので " + bad.string() +
                        " に退避して、既定から始めます");
        } catch (const std::exception &e) {
            log_exception("osc.json を退避できませんでした", e);
        }
        return OscConfig{};
    }
    // contains comes before each [] because [] on a non-const object would insert the missing
    // member. Only the presence of the port counts here, not its value.
    const bool has_port = value.is_object() && value.contains("receive") &&
                          value["receive"].is_object() && value["receive"].contains("port");
    _receive_port_missing = !has_port;
    return OscConfig::from_dict(value);
}

void OscStore::save(const OscConfig &cfg) {
    // Built before the lock is taken, so that the lock covers only the work on the folder and the
    // file.
    const std::string text = dump_file_json(cfg.to_dict());
    {
        // All saves go through the same temporary file and must not overlap; the last one to get
        // the lock decides what the file holds.
        std::lock_guard guard(_lock);
        fs::create_directories(_path.parent_path());
        write_atomic(_path, text);
    }
    _receive_port_missing = false;
}

} // namespace brenvik::osc
