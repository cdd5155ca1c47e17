#pragma once
// The window's agent service: start it (adopt, spawn or serve), stop it (the in-process bridge
// directly, another process's through its stop file), and report who serves. Start and stop are
// serialised by one process-wide lock and block; the status read takes no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_service/agent_host.hpp"
#include "core/error.hpp"

namespace nrv::agent {

struct AgentServiceStatus {
    std::string state;  // "running", "stopped", "unavailable"
    std::string owner;  // "nrvd", "app", "none"
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
    bool auto_start = true;
    bool operator==(const AgentServiceStatus&) const = default;
};

// {"state":..,"owner":..,"address":..|null,"pid":..|null,"autoStart":..}, compact, every member.
std::string agent_service_status_json(const AgentServiceStatus& status);

// Who serves, from the host state, endpoint.json and the agentAutoStart setting (true unless it
// is the boolean false). Never fails on the files or the setting.
AgentServiceStatus read_agent_service_status(const BridgeServices& services,
                                             const std::filesystem::path& data_dir);

std::expected<AgentServiceStatus, core::ApiError> start_agent_service(
    const AgentHostServices& services, const std::filesystem::path& data_dir);
std::expected<AgentServiceStatus, core::ApiError> stop_agent_service(
    const AgentHostServices& services, const std::filesystem::path& data_dir);

}  // namespace nrv::agent
