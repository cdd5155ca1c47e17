#pragma once
// The input records of connection saving: what the interface sends to connection_save and what
// the OpenSSH import builds per host. Unlike the saved records they carry the secrets
// themselves, with a clear flag per secret:
//   clear flag true          -> the stored secret is deleted
//   value absent or null     -> unchanged
//   value ""                 -> deleted
//   any other value          -> replaced
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "store/records.hpp"

namespace nrv::store {

struct JumpHostInput : JumpEndpoint {
    JumpHostInput() { auth_type = DEFAULT_AUTH_TYPE; }  // what an input without one means

    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    std::optional<std::string> private_key;
    bool clear_password = false;
    bool clear_passphrase = false;
    bool clear_private_key = false;

    bool operator==(const JumpHostInput&) const = default;
};

struct ConnectionInput {
    std::string id;  // blank: a new connection
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type{DEFAULT_AUTH_TYPE};
    std::string private_key_path;
    std::string agent;
    std::string host_key_policy{DEFAULT_HOST_KEY_POLICY};
    std::string home_dir;
    std::vector<JumpHostInput> jump;
    std::optional<bool> restore_forwards;                    // none keeps the saved value
    std::optional<std::vector<ForwardDefinition>> forwards;  // none keeps the saved list
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    std::optional<std::string> private_key;
    bool clear_password = false;
    bool clear_passphrase = false;
    bool clear_private_key = false;

    bool operator==(const ConnectionInput&) const = default;
};

// Readers of IPC input (no positions in the texts): "missing field `host`",
// "invalid type: null, expected a string", "invalid length 3, expected struct ConnectionInput
// with 19 elements". Unknown keys are skipped, so has* flags sent back are ignored.
std::expected<ConnectionInput, std::string> read_connection_input(const core::json::Value& value);
std::expected<JumpHostInput, std::string> read_jump_host_input(const core::json::Value& value);
// The `forwards` argument of forwards_save; the same reader as ConnectionInput.forwards.
std::expected<std::vector<ForwardDefinition>, std::string> read_forward_inputs(
    const core::json::Value& value);

// Type known; local and remote forwards with a bind host and a destination. The first failure:
// "Forward type must be local, remote, or dynamic", "Forward bind host must not be empty",
// "Forward destination host and port are required".
std::expected<void, std::string> validate_forward_definition(
    const std::vector<ForwardDefinition>& forwards);

}  // namespace nrv::store
