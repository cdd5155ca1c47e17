#pragma once
// The agent and approval commands of the window: the agent service's status, start and stop,
// agent runs and cancels (through the bridge, on the blocking pool), the task list and log tail
// (task files, on the blocking pool) and the approval queue (files, on the calling thread).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_records/bridge_records.hpp"
#include "agent_service/agent_host.hpp"
#include "app/app_state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

namespace nrv::app {

using AgentAnswer = std::expected<nlohmann::ordered_json, core::ApiError>;

// The data directory of the agent commands (the window's rule with NRV_DATA_DIR); its failure is
// an internal error.
std::expected<std::filesystem::path, core::ApiError> ipc_data_dir();

// The bridge services of the window: its store and its own SSH sessions.
agent::AgentHostServices agent_host_services(const std::shared_ptr<AppState>& state,
                                             core::Runtime& runtime);

AgentAnswer agent_service_status(const std::shared_ptr<AppState>& state);
asio::awaitable<AgentAnswer> agent_service_start(std::shared_ptr<AppState> state,
                                                 core::Runtime& runtime);
asio::awaitable<AgentAnswer> agent_service_stop(std::shared_ptr<AppState> state,
                                                core::Runtime& runtime);

asio::awaitable<AgentAnswer> agent_start(core::Runtime& runtime, agent::AgentRunParams request);
asio::awaitable<AgentAnswer> agent_task_cancel(core::Runtime& runtime, std::string task_id);
asio::awaitable<AgentAnswer> agent_tasks_list(core::Runtime& runtime,
                                              std::optional<std::uint64_t> limit);
asio::awaitable<AgentAnswer> agent_task_log(core::Runtime& runtime, std::string task_id,
                                            std::optional<std::uint64_t> max_bytes);

AgentAnswer approvals_list();
AgentAnswer approvals_decide(const std::string& id, bool allow,
                             const std::optional<std::string>& reason);

// The start-up step: start (or adopt) the agent host unless agentAutoStart is the boolean
// false, in which case only a serving bridge is adopted. Never fails.
void start_agent_at_setup(const std::shared_ptr<AppState>& state, core::Runtime& runtime,
                          const std::filesystem::path& data_dir, const nlohmann::json& auto_start);

}  // namespace nrv::app
