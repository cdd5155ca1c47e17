/*
 * Moves the six shared fields of a jump hop between JSON and a JumpEndpoint. The caller checks the
 * record beforehand and handles the fields that its own type adds.
 */
#include "store/jump_endpoint.hpp"

#include <nlohmann/json.hpp>

#include "core/take.hpp"

namespace nrv::store {

namespace json = core::json;

std::expected<void, std::string> read_jump_endpoint(const json::RecordReader& r, JumpEndpoint& e,
                                                    EndpointFields fields) {
    // `kept` is taken by value, so the reader gets a copy of the current field and can move from
    // it while the field itself is being assigned. In required mode that copy goes unused.
    auto field = [&](std::string_view key, auto convert, auto kept) {
        return fields == EndpointFields::required ? r.required(key, convert)
                                                  : r.optional(key, convert, std::move(kept));
    };
    NRV_TAKE_INTO(e.host, field("host", json::to_string, e.host));
    NRV_TAKE_INTO(e.port, field("port", json::to_u16, e.port));
    NRV_TAKE_INTO(e.username, field("username", json::to_string, e.username));
    NRV_TAKE_INTO(e.auth_type, field("authType", json::to_string, e.auth_type));
    NRV_TAKE_INTO(e.private_key_path,
                  r.optional("privateKeyPath", json::to_string, e.private_key_path));
    NRV_TAKE_INTO(e.agent, r.optional("agent", json::to_string, e.agent));
    return {};
}

void write_jump_endpoint(nlohmann::ordered_json& o, const JumpEndpoint& e) {
    o["host"] = e.host;
    o["port"] = e.port;
    o["username"] = e.username;
    o["authType"] = e.auth_type;
    o["privateKeyPath"] = e.private_key_path;
    o["agent"] = e.agent;
}

}  // namespace nrv::store
