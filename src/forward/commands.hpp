#pragma once
// The bodies of forward_start and forwards_list.
#include <expected>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "forward/runtime.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"

namespace nrv::forward {

using CommandResult = std::expected<nlohmann::ordered_json, core::ApiError>;

// The record of the started (or already running) forward.
asio::awaitable<CommandResult> forward_start(ssh::SshRegistry& reg, const store::StoreSlot& slot,
                                             Forwards fwd, std::string connection_id,
                                             std::string forward_id);
// One record per saved forward of the saved connection `id`, in saved order.
asio::awaitable<CommandResult> forwards_list(ssh::SshRegistry& reg, const store::StoreSlot& slot,
                                             Forwards fwd, std::string id);

// A code of the forward domain split off the text is kept; other texts are classified by wording.
core::ApiError forward_start_error(const std::string& text);

}  // namespace nrv::forward
