#include "ssh/commands.hpp"

#include "ssh/exec.hpp"
#include "ssh/tunnel.hpp"

namespace nrv::ssh {

namespace {
bool has(const std::string& text, std::string_view what) {
    return text.find(what) != std::string::npos;
}
}  // namespace

core::ApiError exec_error(const std::string& text) {
    if (text.size() >= 11 && text.starts_with("ETIMEDOUT: "))
        return core::make_api_error("ETIMEDOUT", text.substr(11));
    if (has(text, "must not be empty")) return core::make_api_error("validation", text);
    if (has(text, "not found")) return core::make_api_error("not_found", text);
    return core::make_api_error("exec", text);
}

core::ApiError disconnect_error(const std::string& text) {
    return core::make_api_error(has(text, "not found") ? "not_found" : "internal", text);
}

core::ApiError tunnel_start_error(const std::string& text) {
    if (has(text, "not found")) return core::make_api_error("not_found", text);
    if (has(text, "must not be empty") || has(text, "must be between"))
        return core::make_api_error("validation", text);
    return core::make_api_error("forward", text);
}

core::ApiError tunnel_stop_error(const std::string& text) {
    return core::make_api_error(has(text, "not found") ? "not_found" : "forward", text);
}

asio::awaitable<CommandResult> session_connect(SshRegistry& reg, const store::StoreSlot& slot,
                                               ConnectRequest request) {
    auto r = co_await connect_session(reg, slot, std::move(request));
    if (!r) co_return std::unexpected(core::classify_error_message(r.error()));
    co_return nlohmann::ordered_json(*r);
}

asio::awaitable<CommandResult> ssh_connect(SshRegistry& reg, const store::StoreSlot& slot,
                                           std::string host, std::uint16_t port,
                                           std::string username, std::string password,
                                           std::optional<std::string> credential_name) {
    ConnectRequest q;
    q.host = std::move(host);
    q.port = port;
    q.username = std::move(username);
    q.password = std::move(password);
    q.credential_name = std::move(credential_name);
    q.auth_type = "password";
    q.host_key_policy = "tofu";
    auto r = co_await open_ssh_connection(reg, slot, std::move(q), true);
    if (!r) co_return std::unexpected(core::classify_error_message(r.error()));
    co_return nlohmann::ordered_json(*r);
}

asio::awaitable<CommandResult> session_status(SshRegistry& reg, const store::StoreSlot& slot) {
    auto list_saved =
        [&slot]() -> std::expected<std::vector<store::ConnectionProfile>, std::string> {
        auto st = store::config_store(slot);
        if (!st) return std::unexpected(st.error());
        return store::saved_connections(**st);
    };
    auto profiles = co_await core::run_blocking(reg.blocking(), std::move(list_saved));
    if (!profiles) co_return std::unexpected(core::classify_error_message(profiles.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : *profiles) {
        if (co_await session_transport_closed(reg, p.id))
            co_await close_ssh_connection(reg, slot, p.id);
        bool live;
        {
            auto g = co_await reg.sessions_lock.lock();
            live = reg.sessions.count(p.id) != 0;
        }
        nlohmann::ordered_json rec;
        rec["id"] = p.id;
        rec["state"] = live ? "connected" : "disconnected";
        out.push_back(std::move(rec));
    }
    co_return out;
}

asio::awaitable<CommandResult> ssh_disconnect(SshRegistry& reg, const store::StoreSlot& slot,
                                              std::string connection_id) {
    auto r = co_await close_ssh_connection(reg, slot, connection_id);
    if (!r) co_return std::unexpected(disconnect_error(r.error()));
    co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<CommandResult> exec(SshRegistry& reg, std::string connection_id,
                                    std::string command, std::optional<std::uint64_t> timeout_ms,
                                    std::optional<std::uint64_t> max_bytes) {
    auto r = co_await exec_remote_command(reg, connection_id, command, timeout_ms, max_bytes);
    if (!r) co_return std::unexpected(exec_error(r.error()));
    co_return exec_output_json(*r);
}

asio::awaitable<CommandResult> tunnel_start(SshRegistry& reg, const store::StoreSlot& slot,
                                            std::string connection_id, std::uint16_t local_port,
                                            std::string remote_host, std::uint16_t remote_port,
                                            std::optional<std::string> forward_id) {
    auto r =
        co_await open_loopback_tunnel(reg, slot, connection_id, local_port, std::move(remote_host),
                                      remote_port, std::move(forward_id));
    if (!r) co_return std::unexpected(tunnel_start_error(r.error()));
    nlohmann::ordered_json out;
    out["id"] = r->first;
    out["local_port"] = r->second;
    co_return out;
}

asio::awaitable<CommandResult> tunnel_stop(SshRegistry& reg, std::string tunnel_id) {
    auto r = co_await stop_tunnel(reg, tunnel_id);
    if (!r) co_return std::unexpected(tunnel_stop_error(r.error()));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace nrv::ssh
