#pragma once
// The records of config.json: the whole file (StoreData), a saved connection, one jump hop and
// one saved forward. Secrets never enter them; the has* flags only say that the secret store
// holds such a secret.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "store/jump_endpoint.hpp"

namespace nrv::store {

inline constexpr std::string_view DEFAULT_AUTH_TYPE = "password";  // input records only
inline constexpr std::string_view DEFAULT_HOST_KEY_POLICY = "tofu";
inline constexpr std::size_t MAX_JUMP_HOSTS = 4;

struct ForwardDefinition {
    std::string id;
    std::string type;  // "local", "remote" or "dynamic"
    std::string bind_host;
    std::uint16_t bind_port = 0;
    std::string dest_host;
    std::uint16_t dest_port = 0;
    std::string group;

    bool operator==(const ForwardDefinition&) const = default;
};

struct JumpHost : JumpEndpoint {
    bool has_password = false;
    bool has_passphrase = false;
    bool has_private_key = false;

    bool operator==(const JumpHost&) const = default;
};

struct ConnectionProfile {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type;
    std::string private_key_path;
    std::string agent;
    std::string host_key_policy{DEFAULT_HOST_KEY_POLICY};
    std::string home_dir;
    std::vector<JumpHost> jump;  // first element is reached first
    bool restore_forwards = true;
    std::vector<ForwardDefinition> forwards;
    bool has_password = false;
    bool has_passphrase = false;
    bool has_private_key = false;

    bool operator==(const ConnectionProfile&) const = default;
};

// Settings keep any JSON value; nested objects keep ascending key order.
using SettingsMap = std::map<std::string, nlohmann::json>;

struct StoreData {
    std::vector<ConnectionProfile> connections;  // saved order
    SettingsMap settings;

    bool operator==(const StoreData&) const = default;
};

// The exact text of config.json: two-space pretty JSON, LF line breaks, no final line break.
// Fails only for text that is not UTF-8.
std::expected<std::string, std::string> serialize_store_data(const StoreData& data);

// Strict reading of config.json's bytes; the error names the fault, line and column.
std::expected<StoreData, std::string> parse_store_data(std::string_view bytes);

// Record readers shared with the input readers (with_positions false for IPC input).
std::expected<ForwardDefinition, std::string> read_forward_definition(
    const core::json::Value& value, bool with_positions);
std::expected<std::vector<ForwardDefinition>, std::string> read_forward_definitions(
    const core::json::Value& value, bool with_positions);

// The interface form: every key always present, in the record's key order, no secret.
nlohmann::ordered_json connection_summary_json(const ConnectionProfile& profile);
nlohmann::ordered_json jump_host_json(const JumpHost& hop);
nlohmann::ordered_json forward_definition_json(const ForwardDefinition& forward);

}  // namespace nrv::store
