#include "store/records.hpp"

#include <array>
#include <optional>

#include "core/take.hpp"

namespace nrv::store {

namespace json = core::json;

namespace {

using OJ = nlohmann::ordered_json;

OJ forward_record(const ForwardDefinition& f) {
    OJ o = OJ::object();
    o["id"] = f.id;
    o["type"] = f.type;
    o["bindHost"] = f.bind_host;
    o["bindPort"] = f.bind_port;
    o["destHost"] = f.dest_host;
    o["destPort"] = f.dest_port;
    o["group"] = f.group;
    return o;
}

OJ jump_record(const JumpHost& h) {
    OJ o = OJ::object();
    o["host"] = h.host;
    o["port"] = h.port;
    o["username"] = h.username;
    o["authType"] = h.auth_type;
    o["privateKeyPath"] = h.private_key_path;
    o["agent"] = h.agent;
    o["hasPassword"] = h.has_password;
    o["hasPassphrase"] = h.has_passphrase;
    o["hasPrivateKey"] = h.has_private_key;
    return o;
}

OJ profile_record(const ConnectionProfile& p) {
    OJ o = OJ::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["host"] = p.host;
    o["port"] = p.port;
    o["username"] = p.username;
    o["authType"] = p.auth_type;
    o["privateKeyPath"] = p.private_key_path;
    o["agent"] = p.agent;
    o["hostKeyPolicy"] = p.host_key_policy;
    o["homeDir"] = p.home_dir;
    OJ jump = OJ::array();
    for (const auto& h : p.jump) jump.push_back(jump_record(h));
    o["jump"] = std::move(jump);
    o["restoreForwards"] = p.restore_forwards;
    OJ forwards = OJ::array();
    for (const auto& f : p.forwards) forwards.push_back(forward_record(f));
    o["forwards"] = std::move(forwards);
    o["hasPassword"] = p.has_password;
    o["hasPassphrase"] = p.has_passphrase;
    o["hasPrivateKey"] = p.has_private_key;
    return o;
}

// The first required field that is absent, in the record's own order. Type errors of present
// fields are reported before it, as the fields are converted first.
std::optional<std::string> first_missing(const json::RecordReader& r,
                                         std::initializer_list<std::string_view> required) {
    for (auto f : required)
        if (!r.get(f)) return r.missing(f);
    return std::nullopt;
}

template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const json::Value* v, bool with_positions,
                                                     Read read) {
    std::vector<T> out;
    if (!v) return out;
    if (v->kind != json::Kind::array)
        return std::unexpected(json::invalid_type(*v, "a sequence") +
                               (with_positions ? json::at(v->end) : std::string()));
    out.reserve(v->items.size());
    for (const auto& item : v->items) {
        auto rec = read(item, with_positions);
        if (!rec) return std::unexpected(rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

constexpr std::array<std::string_view, 7> FORWARD_FIELDS = {
    "id", "type", "bindHost", "bindPort", "destHost", "destPort", "group"};
constexpr std::array<std::string_view, 9> JUMP_FIELDS = {
    "host",  "port",        "username",      "authType",     "privateKeyPath",
    "agent", "hasPassword", "hasPassphrase", "hasPrivateKey"};
constexpr std::array<std::string_view, 16> PROFILE_FIELDS = {
    "id",       "name",          "host",          "port",        "username",
    "authType", "privateKeyPath", "agent",        "hostKeyPolicy", "homeDir",
    "jump",     "restoreForwards", "forwards",    "hasPassword", "hasPassphrase",
    "hasPrivateKey"};
constexpr std::array<std::string_view, 2> STORE_FIELDS = {"connections", "settings"};

std::expected<JumpHost, std::string> read_jump_host(const json::Value& v, bool pos) {
    json::RecordReader r(v, "struct JumpHost", JUMP_FIELDS, pos);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    JumpHost h;
    NRV_TAKE(host, r.optional("host", json::to_string, std::string()));
    NRV_TAKE(port, r.optional("port", json::to_u16, std::uint16_t{0}));
    NRV_TAKE(username, r.optional("username", json::to_string, std::string()));
    NRV_TAKE(auth, r.optional("authType", json::to_string, std::string()));
    NRV_TAKE(key_path, r.optional("privateKeyPath", json::to_string, std::string()));
    NRV_TAKE(agent, r.optional("agent", json::to_string, std::string()));
    NRV_TAKE(has_pw, r.optional("hasPassword", json::to_bool, false));
    NRV_TAKE(has_pp, r.optional("hasPassphrase", json::to_bool, false));
    NRV_TAKE(has_pk, r.optional("hasPrivateKey", json::to_bool, false));
    if (auto m = first_missing(r, {"host", "port", "username", "authType"}))
        return std::unexpected(*m);
    h.host = std::move(host);
    h.port = port;
    h.username = std::move(username);
    h.auth_type = std::move(auth);
    h.private_key_path = std::move(key_path);
    h.agent = std::move(agent);
    h.has_password = has_pw;
    h.has_passphrase = has_pp;
    h.has_private_key = has_pk;
    return h;
}

std::expected<ConnectionProfile, std::string> read_profile(const json::Value& v, bool pos) {
    json::RecordReader r(v, "struct ConnectionProfile", PROFILE_FIELDS, pos);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    ConnectionProfile p;
    NRV_TAKE(id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE(name, r.optional("name", json::to_string, std::string()));
    NRV_TAKE(host, r.optional("host", json::to_string, std::string()));
    NRV_TAKE(port, r.optional("port", json::to_u16, std::uint16_t{0}));
    NRV_TAKE(username, r.optional("username", json::to_string, std::string()));
    NRV_TAKE(auth, r.optional("authType", json::to_string, std::string()));
    NRV_TAKE(key_path, r.optional("privateKeyPath", json::to_string, std::string()));
    NRV_TAKE(agent, r.optional("agent", json::to_string, std::string()));
    NRV_TAKE(policy, r.optional("hostKeyPolicy", json::to_string,
                                std::string(DEFAULT_HOST_KEY_POLICY)));
    NRV_TAKE(home, r.optional("homeDir", json::to_string, std::string()));
    NRV_TAKE(jump, read_list<JumpHost>(r.get("jump"), pos, read_jump_host));
    NRV_TAKE(restore, r.optional("restoreForwards", json::to_bool, true));
    NRV_TAKE(forwards, read_list<ForwardDefinition>(r.get("forwards"), pos,
                                                    read_forward_definition));
    NRV_TAKE(has_pw, r.optional("hasPassword", json::to_bool, false));
    NRV_TAKE(has_pp, r.optional("hasPassphrase", json::to_bool, false));
    NRV_TAKE(has_pk, r.optional("hasPrivateKey", json::to_bool, false));
    if (auto m = first_missing(r, {"id", "name", "host", "port", "username", "authType"}))
        return std::unexpected(*m);
    p.id = std::move(id);
    p.name = std::move(name);
    p.host = std::move(host);
    p.port = port;
    p.username = std::move(username);
    p.auth_type = std::move(auth);
    p.private_key_path = std::move(key_path);
    p.agent = std::move(agent);
    p.host_key_policy = std::move(policy);
    p.home_dir = std::move(home);
    p.jump = std::move(jump);
    p.restore_forwards = restore;
    p.forwards = std::move(forwards);
    p.has_password = has_pw;
    p.has_passphrase = has_pp;
    p.has_private_key = has_pk;
    return p;
}

}  // namespace

std::expected<ForwardDefinition, std::string> read_forward_definition(const json::Value& v,
                                                                      bool pos) {
    json::RecordReader r(v, "struct ForwardDefinition", FORWARD_FIELDS, pos);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    ForwardDefinition f;
    NRV_TAKE(id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE(type, r.optional("type", json::to_string, std::string()));
    NRV_TAKE(bind_host, r.optional("bindHost", json::to_string, std::string()));
    NRV_TAKE(bind_port, r.optional("bindPort", json::to_u16, std::uint16_t{0}));
    NRV_TAKE(dest_host, r.optional("destHost", json::to_string, std::string()));
    NRV_TAKE(dest_port, r.optional("destPort", json::to_u16, std::uint16_t{0}));
    NRV_TAKE(group, r.optional("group", json::to_string, std::string()));
    if (auto m = first_missing(r, {"id", "type", "bindHost", "bindPort"}))
        return std::unexpected(*m);
    f.id = std::move(id);
    f.type = std::move(type);
    f.bind_host = std::move(bind_host);
    f.bind_port = bind_port;
    f.dest_host = std::move(dest_host);
    f.dest_port = dest_port;
    f.group = std::move(group);
    return f;
}

std::expected<std::vector<ForwardDefinition>, std::string> read_forward_definitions(
    const json::Value& value, bool with_positions) {
    return read_list<ForwardDefinition>(&value, with_positions, read_forward_definition);
}

std::expected<std::string, std::string> serialize_store_data(const StoreData& data) {
    OJ doc = OJ::object();
    OJ connections = OJ::array();
    for (const auto& p : data.connections) connections.push_back(profile_record(p));
    doc["connections"] = std::move(connections);
    OJ settings = OJ::object();
    // Nested objects come from nlohmann::json, whose objects iterate in ascending key order.
    for (const auto& [k, v] : data.settings) settings[k] = OJ(v);
    doc["settings"] = std::move(settings);
    try {
        return doc.dump(2, ' ', false, OJ::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Could not serialize configuration: ") + e.what());
    }
}

std::expected<StoreData, std::string> parse_store_data(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    const json::Value& v = *parsed;
    json::RecordReader r(v, "struct StoreData", STORE_FIELDS, true);
    if (auto c = r.check(); !c) return std::unexpected(c.error());
    NRV_TAKE(connections, read_list<ConnectionProfile>(r.get("connections"), true, read_profile));
    SettingsMap settings;
    if (const json::Value* s = r.get("settings")) {
        if (s->kind != json::Kind::object)
            return std::unexpected(json::invalid_type(*s, "a map") + json::at(s->end));
        // A key given twice keeps its last value.
        for (const auto& [k, member] : s->members) settings[k] = json::to_json(member);
    }
    if (auto m = first_missing(r, {"connections", "settings"})) return std::unexpected(*m);
    return StoreData{std::move(connections), std::move(settings)};
}

nlohmann::ordered_json connection_summary_json(const ConnectionProfile& profile) {
    return profile_record(profile);
}
nlohmann::ordered_json jump_host_json(const JumpHost& hop) { return jump_record(hop); }
nlohmann::ordered_json forward_definition_json(const ForwardDefinition& forward) {
    return forward_record(forward);
}

}  // namespace nrv::store
