/*
 * Turns JSON sent by the interface into input records and checks the forward rules. The two record
 * readers follow one path: check the value's form and array length, read the fields with their
 * defaults, then report a required key that is absent. read_connection_input hands its hops to
 * read_jump_host_input and its forwards to read_forward_inputs. An unknown authType passes these
 * readers; such rules belong to the validation at saving, of which validate_forward_definition is
 * the part for forwards.
 */
#include "store/connection_input.hpp"

#include <array>

#include "core/take.hpp"
#include "core/unicode.hpp"

namespace nrv::store {

namespace json = core::json;

namespace {

// The size is also the number of elements full_length asks of the array form, so a name added here
// makes shorter arrays fail.
constexpr std::array<std::string_view, 19> CONNECTION_INPUT_FIELDS = {"id",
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
                                                                      "password",
                                                                      "passphrase",
                                                                      "privateKey",
                                                                      "clearPassword",
                                                                      "clearPassphrase",
                                                                      "clearPrivateKey"};
constexpr std::array<std::string_view, 12> JUMP_INPUT_FIELDS = {
    "host",     "port",       "username",   "authType",      "privateKeyPath",  "agent",
    "password", "passphrase", "privateKey", "clearPassword", "clearPassphrase", "clearPrivateKey"};

// Null means the same as an absent key, on the fields that allow it.
std::expected<std::optional<std::string>, std::string> nullable_string(const json::Value* v) {
    // Absent and null both give none, while "" stays a value: saving takes none as leave the
    // secret alone and "" as delete it, so the two must not be merged.
    if (!v || v->kind == json::Kind::null) return std::nullopt;
    NRV_TAKE(s, json::to_string(*v));
    return std::optional<std::string>(std::move(s));
}

// Keeps true, false and none apart. restoreForwards needs the third, because none keeps the saved
// setting where false would turn it off.
std::expected<std::optional<bool>, std::string> nullable_bool(const json::Value* v) {
    if (!v || v->kind == json::Kind::null) return std::nullopt;
    NRV_TAKE(b, json::to_bool(*v));
    return std::optional<bool>(b);
}

// Input records in array form must hold every field; only the file's records default a tail.
std::expected<void, std::string> full_length(const json::Value& v, std::string_view type,
                                             std::size_t fields) {
    // Objects pass, and so do arrays longer than needed. A hop given as 5 elements fails with
    // "invalid length 5, expected struct JumpHostInput with 12 elements".
    if (v.kind == json::Kind::array && v.items.size() < fields)
        return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected " +
                               std::string(type) + " with " + std::to_string(fields) + " elements");
    return {};
}

}  // namespace

std::expected<JumpHostInput, std::string> read_jump_host_input(const json::Value& value) {
    json::RecordReader r(value, "struct JumpHostInput", JUMP_INPUT_FIELDS, false);
    NRV_TRY(r.check());
    NRV_TRY(full_length(value, "struct JumpHostInput", JUMP_INPUT_FIELDS.size()));
    JumpHostInput h;  // an absent port is 22, an absent authType the password
    // Fills the JumpEndpoint part that JumpHostInput inherits; the secrets and clear flags are
    // read separately below.
    NRV_TRY(read_jump_endpoint(r, h, EndpointFields::optional));
    NRV_TAKE_INTO(h.password, nullable_string(r.get("password")));
    NRV_TAKE_INTO(h.passphrase, nullable_string(r.get("passphrase")));
    NRV_TAKE_INTO(h.private_key, nullable_string(r.get("privateKey")));
    NRV_TAKE_INTO(h.clear_password, r.optional("clearPassword", json::to_bool, false));
    NRV_TAKE_INTO(h.clear_passphrase, r.optional("clearPassphrase", json::to_bool, false));
    NRV_TAKE_INTO(h.clear_private_key, r.optional("clearPrivateKey", json::to_bool, false));
    // Tested last, so a wrong type in another field is reported before the missing host.
    if (!r.get("host")) return std::unexpected(r.missing("host"));
    return h;
}

std::expected<std::vector<ForwardDefinition>, std::string> read_forward_inputs(
    const json::Value& value) {
    // Lengths are tested for the whole list before the contents are read, so a short third entry
    // is reported ahead of a wrong type in the first. A value that is not an array is left for
    // read_forward_definitions to judge.
    if (value.kind == json::Kind::array)
        for (const auto& item : value.items)
            NRV_TRY(full_length(item, "struct ForwardDefinition", 7));
    return read_forward_definitions(value, false);
}

std::expected<ConnectionInput, std::string> read_connection_input(const json::Value& value) {
    json::RecordReader r(value, "struct ConnectionInput", CONNECTION_INPUT_FIELDS, false);
    NRV_TRY(r.check());
    NRV_TRY(full_length(value, "struct ConnectionInput", CONNECTION_INPUT_FIELDS.size()));
    ConnectionInput in;
    NRV_TAKE_INTO(in.id, r.optional("id", json::to_string, std::string()));
    NRV_TAKE_INTO(in.name, r.optional("name", json::to_string, std::string()));
    NRV_TAKE_INTO(in.host, r.optional("host", json::to_string, std::string()));
    NRV_TAKE_INTO(in.port, r.optional("port", json::to_u16, std::uint16_t{22}));
    NRV_TAKE_INTO(in.username, r.optional("username", json::to_string, std::string()));
    NRV_TAKE_INTO(in.auth_type,
                  r.optional("authType", json::to_string, std::string(DEFAULT_AUTH_TYPE)));
    NRV_TAKE_INTO(in.private_key_path,
                  r.optional("privateKeyPath", json::to_string, std::string()));
    NRV_TAKE_INTO(in.agent, r.optional("agent", json::to_string, std::string()));
    NRV_TAKE_INTO(in.host_key_policy, r.optional("hostKeyPolicy", json::to_string,
                                                 std::string(DEFAULT_HOST_KEY_POLICY)));
    NRV_TAKE_INTO(in.home_dir, r.optional("homeDir", json::to_string, std::string()));
    // An absent jump leaves the chain empty, and saving then stores a profile without hops; unlike
    // forwards, the saved chain is not kept. Null does not count as absent here: it fails as an
    // invalid type.
    if (const json::Value* j = r.get("jump")) {
        if (j->kind != json::Kind::array)
            return std::unexpected(json::invalid_type(*j, "a sequence"));
        for (const auto& item : j->items) {
            NRV_TAKE(hop, read_jump_host_input(item));
            in.jump.push_back(std::move(hop));
        }
    }
    NRV_TAKE_INTO(in.restore_forwards, nullable_bool(r.get("restoreForwards")));
    // An empty list is a value, not none: [] removes the saved forwards, while null or an absent
    // key keeps them.
    if (const json::Value* f = r.get("forwards"); f && f->kind != json::Kind::null)
        NRV_TAKE_INTO(in.forwards, read_forward_inputs(*f));
    NRV_TAKE_INTO(in.password, nullable_string(r.get("password")));
    NRV_TAKE_INTO(in.passphrase, nullable_string(r.get("passphrase")));
    NRV_TAKE_INTO(in.private_key, nullable_string(r.get("privateKey")));
    NRV_TAKE_INTO(in.clear_password, r.optional("clearPassword", json::to_bool, false));
    NRV_TAKE_INTO(in.clear_passphrase, r.optional("clearPassphrase", json::to_bool, false));
    NRV_TAKE_INTO(in.clear_private_key, r.optional("clearPrivateKey", json::to_bool, false));
    // Asks for the keys alone: a host of "" passes here and is refused as empty at saving. With
    // both keys absent, host is the one named.
    for (auto f : {"host", "username"})
        if (!r.get(f)) return std::unexpected(r.missing(f));
    return in;
}

std::expected<void, std::string> validate_forward_definition(
    const std::vector<ForwardDefinition>& forwards) {
    for (const auto& f : forwards) {
        if (f.type != "local" && f.type != "remote" && f.type != "dynamic")
            return std::unexpected(std::string("Forward type must be local, remote, or dynamic"));
        // For a dynamic forward neither the destination nor the bind host is tested.
        if (f.type == "dynamic") continue;
        if (core::is_blank(f.bind_host))
            return std::unexpected(std::string("Forward bind host must not be empty"));
        // Port 0 counts as not given, so dest_host "db" with dest_port 0 fails like a blank host.
        if (core::is_blank(f.dest_host) || f.dest_port == 0)
            return std::unexpected(std::string("Forward destination host and port are required"));
    }
    return {};
}

}  // namespace nrv::store
