/*
 * Opens a bridge connection for one tool call, sends the request on it and hands back that
 * request's events. Client errors pass through unchanged, while text from the agent goes through
 * visible_text before it is put into a message.
 */
#include "mcp/bridge_call.hpp"

#include "agent/display_text.hpp"

namespace nrv::mcp {

std::expected<agent::BridgeEvent, std::string> BridgeCall::next() {
    auto envelope = client::wait_for_reply(client, id);
    if (!envelope) return std::unexpected(envelope.error());
    return std::move(envelope->event);
}

std::expected<BridgeCall, std::string> start_bridge_call(std::string_view method,
                                                         nlohmann::json params) {
    auto connected = client::bridge_connect();
    if (!connected) return std::unexpected(connected.error());
    auto id = client::bridge_send_request(*connected, method, std::move(params));
    if (!id) return std::unexpected(id.error());
    // The connection and the id travel together because next() needs both to wait for this
    // request's replies.
    return BridgeCall{std::move(*connected), std::move(*id)};
}

std::string error_event_text(const agent::ErrorEvent& error) {
    return agent::visible_text(error.message) + " (" + agent::visible_text(error.code) + ")";
}

std::string unexpected_event_text(const agent::BridgeEvent& event) {
    return "unexpected agent response: " + agent::visible_text(agent::event_debug_text(event));
}

nlohmann::json or_null(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// An absent number becomes an explicit null, so ssh.exec still sends timeoutSec as a member.
nlohmann::json or_null(const std::optional<std::uint64_t>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace nrv::mcp
