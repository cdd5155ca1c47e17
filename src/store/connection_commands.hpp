#pragma once
// The connection commands that read or change saved connections, and connection deletion.
//
// Window-thread bodies return the answer or an ApiError; connection_delete is a task, because
// it first closes the live session of the connection and then does blocking secret work.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "store/config_store.hpp"
#include "store/records.hpp"

namespace nrv::store {

// `connections_list`: the saved connections in stored order, each as connection_summary_json.
std::expected<nlohmann::ordered_json, core::ApiError> connections_list(const StoreSlot& slot);

// `forwards_save`: validates, then replaces the forwards of connection `id`; answers the saved
// list. Unknown id: "Connection not found: " + id (after validation).
std::expected<nlohmann::ordered_json, core::ApiError> forwards_save(
    const StoreSlot& slot, const std::string& id, std::vector<ForwardDefinition> forwards);

// `connection_set_restore_forwards`: answers true, also when the flag had that value already.
std::expected<nlohmann::ordered_json, core::ApiError> connection_set_restore_forwards(
    const StoreSlot& slot, const std::string& id, bool enabled);

// Closes the live session of a connection id (the SSH layer's close). The exact error
// "SSH connection not found" means no session was open.
using CloseConnection =
    std::function<asio::awaitable<std::expected<void, std::string>>(std::string connection_id)>;

inline constexpr std::string_view SSH_CONNECTION_NOT_FOUND = "SSH connection not found";

// The deletion itself, after the session is closed: blocking (file and credential store).
// Answers whether a saved connection had the id. A profile whose flags (its own and its hops')
// say it holds no secret is deleted even when the credential store cannot be read; then no
// secret is deleted.
std::expected<bool, std::string> delete_connection(ConfigStore& store, const std::string& id);

// `connection_delete` (task): close the session, then delete_connection on the blocking pool.
// Errors: a text containing "not found" gives not_found, any other is classified by wording.
asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> connection_delete(
    core::Runtime& runtime, const StoreSlot& slot, CloseConnection close, std::string id);

}  // namespace nrv::store
