/*
 * Turns the recorded host state into start, stop and status operations. Start and stop hold one
 * mutex, branch on the recorded kind and finish with a fresh status read while the mutex is still
 * held. The status read joins the host record, the endpoint file and one setting without that
 * mutex, so it can observe a start or stop halfway through.
 */
#include "agent_service/agent_service.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "agent_service/daemon_stop.hpp"
#include "store/config_store.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

// Serialises starts and stops of the service within this process; the status never takes it.
std::mutex& operation_lock() {
    // The mutex is not recursive, so code that holds it must not call start or stop again.
    static std::mutex mu;
    return mu;
}

bool auto_start_setting(const BridgeServices& services) {
    if (!services.store) return true;
    auto value = store::get_setting(*services.store, "agentAutoStart", true);
    // Only a readable boolean false turns auto-start off; a failed read, 0 or the string "false"
    // leaves it on.
    return !(value && value->is_boolean() && !value->get<bool>());
}

}  // namespace

std::string agent_service_status_json(const AgentServiceStatus& s) {
    nlohmann::ordered_json j;
    j["state"] = s.state;
    j["owner"] = s.owner;
    j["address"] = s.address ? nlohmann::ordered_json(*s.address) : nlohmann::ordered_json(nullptr);
    j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
    j["autoStart"] = s.auto_start;
    // With the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentServiceStatus read_agent_service_status(const BridgeServices& services,
                                             const fs::path& data_dir) {
    // Copied once, so state, owner and the early return below agree even if another thread changes
    // the record meanwhile.
    AgentHostKind kind = agent_host_state().kind;
    AgentServiceStatus s;
    switch (kind) {
        case AgentHostKind::external:
            s.state = "running", s.owner = "nrvd";
            break;
        case AgentHostKind::in_process:
            s.state = "running", s.owner = "app";
            break;
        case AgentHostKind::stopped:
            s.state = "stopped", s.owner = "none";
            break;
        case AgentHostKind::unavailable:
            s.state = "unavailable", s.owner = "none";
            break;
    }
    s.auto_start = auto_start_setting(services);
    // With nobody serving, an endpoint file left on disk must not be reported as an address.
    if (kind == AgentHostKind::stopped || kind == AgentHostKind::unavailable) return s;
    auto bytes = read_private_file(endpoint_file_path(data_dir), FollowLinks::yes, 65536);
    std::optional<EndpointFile> endpoint;
    if (bytes)
        if (auto parsed = parse_endpoint_file(*bytes)) endpoint = std::move(*parsed);
    if (endpoint) {
        s.address = endpoint->address;
        // A pid of 0 counts as unknown and is reported as null.
        if (endpoint->pid != 0) s.pid = endpoint->pid;
        return s;
    }
    // Fallback for an unreadable or unparsable endpoint file. The record may have changed since
    // the first read, so the address can be absent although the state says running.
    if (auto a = agent_host_state().address) s.address = socket_address_text(*a);
    return s;
}

std::expected<AgentServiceStatus, core::ApiError> start_agent_service(
    const AgentHostServices& services, const fs::path& data_dir) {
    std::lock_guard lk(operation_lock());
    AgentHostKind kind = agent_host_state().kind;
    // A start while a host is recorded changes nothing and just returns the status.
    if (kind == AgentHostKind::stopped || kind == AgentHostKind::unavailable) {
        AgentHostOutcome outcome = start_agent_host(services, data_dir);
        if (outcome.kind != AgentHostKind::external && outcome.kind != AgentHostKind::in_process)
            return std::unexpected(core::make_api_error(
                "agent", "Could not start the agent service: " + outcome.message));
    }
    return read_agent_service_status(services.bridge, data_dir);
}

std::expected<AgentServiceStatus, core::ApiError> stop_agent_service(
    const AgentHostServices& services, const fs::path& data_dir) {
    std::lock_guard lk(operation_lock());
    switch (agent_host_state().kind) {
        case AgentHostKind::in_process:
            stop_bridge_host();
            break;
        case AgentHostKind::stopped:
        case AgentHostKind::unavailable:
            // This also turns unavailable into stopped after a failed start.
            set_agent_host_state(AgentHostKind::stopped, std::nullopt);
            break;
        case AgentHostKind::external: {
            // Lives to the end of this block, so it covers both the wait and the write of the
            // stopped state.
            ExternalStop stopping;
            auto discard = [](std::string_view) -> std::expected<void, std::string> { return {}; };
            auto stopped = request_daemon_stop(data_dir, discard);
            // On failure the record stays external, so a later stop takes this path again.
            if (!stopped)
                return std::unexpected(core::make_api_error(
                    "agent", "Could not stop the agent service: " + stopped.error()));
            set_agent_host_state(AgentHostKind::stopped, std::nullopt);
            break;
        }
    }
    return read_agent_service_status(services.bridge, data_dir);
}

}  // namespace nrv::agent
