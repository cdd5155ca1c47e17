#pragma once
// The bodies of the session commands that the dispatcher calls: each reads nothing but its
// arguments, takes the registry and the store slot it needs, and answers JSON or an ApiError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ssh/session.hpp"

namespace nrv::ssh {

// Answers keep their keys in writer order.
using CommandResult = std::expected<nlohmann::ordered_json, core::ApiError>;

asio::awaitable<CommandResult> session_connect(SshRegistry& reg, const store::StoreSlot& slot,
                                               ConnectRequest request);
asio::awaitable<CommandResult> ssh_connect(SshRegistry& reg, const store::StoreSlot& slot,
                                           std::string host, std::uint16_t port,
                                           std::string username, std::string password,
                                           std::optional<std::string> credential_name);
asio::awaitable<CommandResult> session_status(SshRegistry& reg, const store::StoreSlot& slot);
asio::awaitable<CommandResult> ssh_disconnect(SshRegistry& reg, const store::StoreSlot& slot,
                                              std::string connection_id);
asio::awaitable<CommandResult> exec(SshRegistry& reg, std::string connection_id,
                                    std::string command, std::optional<std::uint64_t> timeout_ms,
                                    std::optional<std::uint64_t> max_bytes);
asio::awaitable<CommandResult> tunnel_start(SshRegistry& reg, const store::StoreSlot& slot,
                                            std::string connection_id, std::uint16_t local_port,
                                            std::string remote_host, std::uint16_t remote_port,
                                            std::optional<std::string> forward_id);
asio::awaitable<CommandResult> tunnel_stop(SshRegistry& reg, std::string tunnel_id);

// The error mappings of the commands (also for callers that hold the texts themselves).
core::ApiError exec_error(const std::string& text);
core::ApiError disconnect_error(const std::string& text);
core::ApiError tunnel_start_error(const std::string& text);
core::ApiError tunnel_stop_error(const std::string& text);

}  // namespace nrv::ssh
