#pragma once
// The tool handlers behind tools/call. Each opens its own bridge connection, sends one request,
// reads that request's events and closes the connection (a kept forward's connection moves to
// a thread of its own). A handler returns its ToolOutput, or an error text that the caller
// answers as a tool result with isError true.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_records/bridge_records.hpp"
#include "mcp/rpc.hpp"

namespace nrv::mcp {

struct ToolOutput {
    std::string text;
    bool is_error = false;
};
using ToolResult = std::expected<ToolOutput, std::string>;

// At most this many forwards are kept open by one process.
inline constexpr std::size_t MAX_OPEN_FORWARDS = 4;

struct ServerContext {
    bool allow_exec = false;
    // Live forwards, shared with every thread that keeps one open.
    std::shared_ptr<std::atomic<std::size_t>> open_forwards =
        std::make_shared<std::atomic<std::size_t>>(0);
};

// The value as compact JSON with isError false, or "could not encode the result: {}".
ToolResult json_to_text(const nlohmann::json& value);

ToolResult tool_hosts_list();

// The arguments of a run and an agent run, as the bridge's own parameter records hold them.
using TaskRunArgs = agent::TaskRunParams;
using AgentRunArgs = agent::AgentRunParams;

// A request whose first event is the answer: a result passed on as compact JSON, an error as
// "{message} ({code})", anything else as unexpected.
ToolResult first_answer(std::string_view method, nlohmann::json params);

ToolResult tool_task_run(const TaskRunArgs& args, Stream& err);
ToolResult tool_agent_run(const AgentRunArgs& args, Stream& err);
ToolResult tool_task_retry(const std::string& task_id, Stream& err);
ToolResult tool_task_status(const std::string& task_id);
ToolResult tool_task_logs(const std::string& task_id);
ToolResult tool_task_cancel(const std::string& task_id);

ToolResult tool_ssh_exec(const std::string& host, const std::string& command,
                         std::optional<std::uint64_t> timeout_sec, Stream& err);
ToolResult tool_net_open(const std::string& host, const std::string& dest,
                         std::optional<std::uint64_t> ttl_sec, const ServerContext& ctx,
                         Stream& err);

}  // namespace nrv::mcp
