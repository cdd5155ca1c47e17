#pragma once
// One tool call's bridge request: its own connection, one request line, then the request's
// events one at a time.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/bridge_client.hpp"

namespace nrv::mcp {

struct BridgeCall {
    client::BridgeClient client;
    std::string id;

    // The next event of this request, or the wait's error text (a closed or broken
    // connection, an unreadable line, an error that belongs to no request).
    std::expected<agent::BridgeEvent, std::string> next();
};

// bridge_connect, then bridge_send_request; the connection is closed when either fails.
std::expected<BridgeCall, std::string> start_bridge_call(std::string_view method,
                                                         nlohmann::json params);

// "{message} ({code})".
std::string error_event_text(const agent::ErrorEvent& error);

// "unexpected agent response: {debug text of the event}".
std::string unexpected_event_text(const agent::BridgeEvent& event);

// A text, or null when there is none; a number likewise.
nlohmann::json or_null(const std::optional<std::string>& value);
nlohmann::json or_null(const std::optional<std::uint64_t>& value);

}  // namespace nrv::mcp
