/*
 * Converts the records of config.json to and from JSON. Writing builds ordered objects whose keys
 * come out in insertion order, and the same builders serve the file and the interface. Reading
 * goes from parse_store_data through read_list to one reader per record. Each of those readers
 * converts the fields that are present first, and looks for missing required ones last. Errors
 * travel up as text, with positions added when the caller asks for them.
 */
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

// The hop is passed as its JumpEndpoint base, which writes the six shared keys first; the flags
// follow.
OJ jump_record(const JumpHost& h) {
    OJ o = OJ::object();
    write_jump_endpoint(o, h);
    o["hasPassword"] = h.has_password;
    o["hasPassphrase"] = h.has_passphrase;
    o["hasPrivateKey"] = h.has_private_key;
    return o;
}

// The order of these assignments is the key order in the file, and it matches PROFILE_FIELDS. A
// new field needs a line here, an entry there and a read in read_profile.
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
    // The order of `required` decides which field is named when several are absent. A profile
    // without "name" and "port" is reported for "name".
    for (auto f : required)
        if (!r.get(f)) return r.missing(f);
    return std::nullopt;
}

// An absent list gives an empty one, which is how a profile may omit "jump" or "forwards". Where
// the list is required, the caller has to check for its presence separately. The first item that
// fails ends the read, and no partial list is returned.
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
        NRV_TAKE(rec, read(item, with_positions));
        out.push_back(std::move(rec));
    }
    return out;
}

// These arrays give the reader each record's keys, in the order the writers use. The sizes are
// spelled out: one name too many does not compile, but a size that is too large leaves an empty
// name at the end.
constexpr std::array<std::string_view, 7> FORWARD_FIELDS = {
    "id", "type", "bindHost", "bindPort", "destHost", "destPort", "group"};
constexpr std::array<std::string_view, 9> JUMP_FIELDS = {
    "host",  "port",        "username",      "authType",     "privateKeyPath",
    "agent", "hasPassword", "hasPassphrase", "hasPrivateKey"};
constexpr std::array<std::string_view, 16> PROFILE_FIELDS = {"id",
                                                             "name",
                                                             "host",
                                                             "port",
                                                             "username",
                                                             "authType",
                                                             "privateKeyPath",
                                                             "agent",
                                                             "hostKeyPolicy",
                                                             "homeDir",
                                                             "jump",
                                                             "restoreForwards",
                                                             "forwards",
                                                             "hasPassword",
                                                             "hasPassphrase",
                                                             "hasPrivateKey"};
constexpr std::array<std::string_view, 2> STORE_FIELDS = {"connections", "settings"};

std::expected<JumpHost, std::string> read_jump_host(const json::Value& v, bool pos) {
    json::RecordReader r(v, "struct JumpHost", JUMP_FIELDS, pos);
    NRV_TRY(r.check());
    JumpHost h;
    // Optional mode puts off the test for missing fields, so a wrong type in "hasPassword" is
    // reported before an absent "host". The default port of 22 cannot hide an absent port, because
    // first_missing looks at the record and not at the value.
    NRV_TRY(read_jump_endpoint(r, h, EndpointFields::optional));
    NRV_TAKE_INTO(h.has_password, r.optional("hasPassword", json::to_bool, false));
    NRV_TAKE_INTO(h.has_passphrase, r.optional("hasPassphrase", json::to_bool, false));
    NRV_TAKE_INTO(h.has_private_key, r.optional("hasPrivateKey", json::to_bool, false));
    if (auto m = first_missing(r, {"host", "port", "username", "authType"}))
        return std::unexpected(*m);
    return h;
}

std::expected<ConnectionProfile, std::string> read_profile(const json::Value& v, bool pos) {
    json::RecordReader r(v, "struct ConnectionProfile", PROFILE_FIELDS, pos);
    NRV_TRY(r.check());
    ConnectionProfile p;
    NRV_TAKE_INTO(p.id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE_INTO(p.name, r.optional("name", json::to_string, std::string()));
    NRV_TAKE_INTO(p.host, r.optional("host", json::to_string, std::string()));
    // The 0 is a placeholder that does not get out: a profile without a port is refused at the end
    // of this function.
    NRV_TAKE_INTO(p.port, r.optional("port", json::to_u16, std::uint16_t{0}));
    NRV_TAKE_INTO(p.username, r.optional("username", json::to_string, std::string()));
    NRV_TAKE_INTO(p.auth_type, r.optional("authType", json::to_string, std::string()));
    NRV_TAKE_INTO(p.private_key_path, r.optional("privateKeyPath", json::to_string, std::string()));
    NRV_TAKE_INTO(p.agent, r.optional("agent", json::to_string, std::string()));
    // An absent policy reads as "tofu". A present one is kept as written; it is not compared with
    // the known policy names here.
    NRV_TAKE_INTO(p.host_key_policy, r.optional("hostKeyPolicy", json::to_string,
                                                std::string(DEFAULT_HOST_KEY_POLICY)));
    NRV_TAKE_INTO(p.home_dir, r.optional("homeDir", json::to_string, std::string()));
    NRV_TAKE_INTO(p.jump, read_list<JumpHost>(r.get("jump"), pos, read_jump_host));
    // The one flag that defaults to true: a profile that does not mention it restores its
    // forwards.
    NRV_TAKE_INTO(p.restore_forwards, r.optional("restoreForwards", json::to_bool, true));
    NRV_TAKE_INTO(p.forwards,
                  read_list<ForwardDefinition>(r.get("forwards"), pos, read_forward_definition));
    NRV_TAKE_INTO(p.has_password, r.optional("hasPassword", json::to_bool, false));
    NRV_TAKE_INTO(p.has_passphrase, r.optional("hasPassphrase", json::to_bool, false));
    NRV_TAKE_INTO(p.has_private_key, r.optional("hasPrivateKey", json::to_bool, false));
    // Fields not listed here may be absent and keep the defaults given above.
    if (auto m = first_missing(r, {"id", "name", "host", "port", "username", "authType"}))
        return std::unexpected(*m);
    return p;
}

}  // namespace

// destHost and destPort may be absent and then read as an empty text and 0. The type is taken as
// any string, so a caller that needs "local", "remote" or "dynamic" has to check it.
std::expected<ForwardDefinition, std::string> read_forward_definition(const json::Value& v,
                                                                      bool pos) {
    json::RecordReader r(v, "struct ForwardDefinition", FORWARD_FIELDS, pos);
    NRV_TRY(r.check());
    ForwardDefinition f;
    NRV_TAKE_INTO(f.id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE_INTO(f.type, r.optional("type", json::to_string, std::string()));
    NRV_TAKE_INTO(f.bind_host, r.optional("bindHost", json::to_string, std::string()));
    NRV_TAKE_INTO(f.bind_port, r.optional("bindPort", json::to_u16, std::uint16_t{0}));
    NRV_TAKE_INTO(f.dest_host, r.optional("destHost", json::to_string, std::string()));
    NRV_TAKE_INTO(f.dest_port, r.optional("destPort", json::to_u16, std::uint16_t{0}));
    NRV_TAKE_INTO(f.group, r.optional("group", json::to_string, std::string()));
    if (auto m = first_missing(r, {"id", "type", "bindHost", "bindPort"}))
        return std::unexpected(*m);
    return f;
}

std::expected<std::vector<ForwardDefinition>, std::string> read_forward_definitions(
    const json::Value& value, bool with_positions) {
    return read_list<ForwardDefinition>(&value, with_positions, read_forward_definition);
}

// Empty data still writes both keys, as an empty array and an empty object, because
// parse_store_data refuses a file that lacks either.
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

// Takes the file apart in a fixed order: syntax, the record itself, connections, settings, then
// missing keys. For {"connections": 5} the error is therefore the wrong type and not the absent
// "settings", while {} is reported for "connections".
std::expected<StoreData, std::string> parse_store_data(std::string_view bytes) {
    NRV_TAKE(v, json::parse(bytes));
    json::RecordReader r(v, "struct StoreData", STORE_FIELDS, true);
    NRV_TRY(r.check());
    NRV_TAKE(connections, read_list<ConnectionProfile>(r.get("connections"), true, read_profile));
    SettingsMap settings;
    // Settings are copied without any check of their names or values, so unfamiliar ones survive a
    // read and a later write.
    if (const json::Value* s = r.get("settings")) {
        if (s->kind != json::Kind::object)
            return std::unexpected(json::invalid_type(*s, "a map") + json::at(s->end));
        // A key given twice keeps its last value.
        for (const auto& [k, member] : s->members) settings[k] = json::to_json(member);
    }
    if (auto m = first_missing(r, {"connections", "settings"})) return std::unexpected(*m);
    return StoreData{std::move(connections), std::move(settings)};
}

// Shares its builder with the file writer, so a key added for the interface also lands in
// config.json.
nlohmann::ordered_json connection_summary_json(const ConnectionProfile& profile) {
    return profile_record(profile);
}
nlohmann::ordered_json jump_host_json(const JumpHost& hop) {
    return jump_record(hop);
}
nlohmann::ordered_json forward_definition_json(const ForwardDefinition& forward) {
    return forward_record(forward);
}

}  // namespace nrv::store
