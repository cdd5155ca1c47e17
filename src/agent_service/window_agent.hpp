#pragma once
// The window's own agent commands. Runs and cancels go through the bridge of the window's data
// directory like any client (one connection per call, blocking, so they run on the blocking
// pool); the task list, the log tail and the approval queue are read from and written to the
// files directly, whoever serves the bridge.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_records/bridge_records.hpp"
#include "agent_records/task_record.hpp"
#include "client/bridge_client.hpp"
#include "core/error.hpp"

namespace nrv::agent {

inline constexpr std::uint64_t TASK_LIST_DEFAULT = 50;
inline constexpr std::uint64_t TASK_LIST_MAX = 200;
inline constexpr std::uint64_t TASK_LOG_DEFAULT_BYTES = 65536;
inline constexpr std::uint64_t TASK_LOG_MIN_BYTES = 4096;
inline constexpr std::uint64_t TASK_LOG_MAX_BYTES = 1048576;

// <data dir>/agent/endpoint.json, read afresh by every call.
std::filesystem::path agent_endpoint_path(const std::filesystem::path& data_dir);

// Reads the endpoint file and the token (NRV_AGENT_TOKEN first), connects and checks the
// greeting. No discovery: only this endpoint file.
std::expected<client::BridgeClient, std::string> connect_app_bridge(
    const std::filesystem::path& endpoint);

// The prompt bounds of a window run: its bytes, then its JSON-escaped length (code validation).
std::expected<void, core::ApiError> check_window_prompt(const std::string& prompt);

// The agent.run params as the window sends them: all nine keys, absent values as null.
nlohmann::json agent_run_params_json(const AgentRunParams& input);

// agent.run: the new task's record, or the error text.
std::expected<TaskRecord, std::string> run_agent_via_bridge(const std::filesystem::path& endpoint,
                                                            const nlohmann::json& params);
struct CancelAnswer {
    std::string id;
    std::string status;
};
// task.cancel: the id and status the bridge reports, or the error text.
std::expected<CancelAnswer, std::string> cancel_task_via_bridge(
    const std::filesystem::path& endpoint, const std::string& task_id);

// Agent task records of the tasks directory, newest first, at most `limit` (clamped to 1..200).
std::expected<std::vector<TaskRecord>, std::string> list_task_dirs(
    const std::filesystem::path& tasks_dir, std::uint64_t limit);
struct TaskLogTail {
    std::string text;  // UTF-8, invalid sequences as U+FFFD
    bool truncated = false;
};
// The last `limit` bytes (clamped to 4096..1 MiB) of tasks/<id>/output.log.
std::expected<TaskLogTail, std::string> read_task_log_tail(const std::filesystem::path& tasks_dir,
                                                           const std::string& task_id,
                                                           std::uint64_t limit);

// The approval commands of the window: the pending requests as the JSON array the page reads,
// and one decision written by "ui" (the decision object, as written).
std::expected<nlohmann::ordered_json, core::ApiError> approvals_list(
    const std::filesystem::path& data_dir);
std::expected<nlohmann::ordered_json, core::ApiError> approvals_decide(
    const std::filesystem::path& data_dir, const std::string& id, bool allow,
    const std::optional<std::string>& reason);

}  // namespace nrv::agent
