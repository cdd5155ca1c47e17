#pragma once
// How a jump hop is reached: the six fields that the saved hop (JumpHost), the hop of a
// connection input (JumpHostInput) and the hop of a connect request (ssh::JumpConnect) share,
// with their one reader and writer. Each of those records is a JumpEndpoint with its own
// secrets or secret flags after these fields.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"

namespace nrv::store {

struct JumpEndpoint {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type;
    std::string private_key_path;
    std::string agent;

    bool operator==(const JumpEndpoint&) const = default;
};

// Whether the reader refuses an absent host, port, username or authType.
enum class EndpointFields {
    optional,  // no: it keeps the value it has, and the caller names the missing ones afterwards
    required   // yes, as it comes to it, before the fields after it are read
};

// Reads host, port, username, authType, privateKeyPath and agent, in that order, into `e`; an
// absent privateKeyPath or agent keeps its value.
std::expected<void, std::string> read_jump_endpoint(const core::json::RecordReader& r,
                                                    JumpEndpoint& e, EndpointFields fields);
// The six fields, in the reader's order.
void write_jump_endpoint(nlohmann::ordered_json& o, const JumpEndpoint& e);

}  // namespace nrv::store
