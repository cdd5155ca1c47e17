#pragma once
// The agent bridge's line records: the client's Request, the server's Envelope (a request id and
// one BridgeEvent), and the parameter records the server reads out of a request's params.
// Every line is one compact JSON object followed by "\n"; the functions here deal with the
// object alone, without the line feed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent_records/task_record.hpp"
#include "core/json.hpp"

namespace nrv::agent {

// The bridge methods that exist.
inline constexpr std::string_view BRIDGE_METHODS[] = {
    "ping",      "hosts.list",  "ssh.exec",  "net.open",    "task.run",
    "agent.run", "task.status", "task.logs", "task.cancel", "task.retry"};

struct Request {
    std::string id;            // "" when absent
    std::string method;        // required
    core::json::Value params;  // null when absent; duplicate keys keep their last value
    std::string token;         // "" when absent
};

// Server side: one request line. The error is the reader's text with line and column.
std::expected<Request, std::string> read_request(std::string_view line);

// Client side: {"id","method","params","token"} compact, in that order. A plain nlohmann::json
// params object writes its keys in ascending byte order.
std::string request_json(std::string_view id, std::string_view method, const nlohmann::json& params,
                         std::string_view token);

struct HelloEvent {
    std::uint32_t protocol = 1;
    std::string app;
    std::string transport;
    bool operator==(const HelloEvent&) const = default;
};
struct StdoutEvent {
    std::string data;  // standard Base64 of one output chunk
    bool operator==(const StdoutEvent&) const = default;
};
struct StderrEvent {
    std::string data;
    bool operator==(const StderrEvent&) const = default;
};
struct ResultEvent {
    nlohmann::json data;  // objects in ascending key order
    bool operator==(const ResultEvent&) const = default;
};
struct TaskEvent {
    TaskRecord task;
    bool operator==(const TaskEvent&) const = default;
};
struct ExitEvent {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    bool timed_out = false;
    bool cancelled = false;
    bool operator==(const ExitEvent&) const = default;
};
struct ErrorEvent {
    std::string code;
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};
struct NoticeEvent {
    std::string message;
    bool operator==(const NoticeEvent&) const = default;
};
struct ClosedEvent {
    std::string reason;
    bool operator==(const ClosedEvent&) const = default;
};

// In the order of their tags: hello, stdout, stderr, result, task, exit, error, notice, closed.
using BridgeEvent = std::variant<HelloEvent, StdoutEvent, StderrEvent, ResultEvent, TaskEvent,
                                 ExitEvent, ErrorEvent, NoticeEvent, ClosedEvent>;

struct Envelope {
    std::string id;
    BridgeEvent event;
    bool operator==(const Envelope&) const = default;
};

// The tag written under "event".
std::string_view event_tag(const BridgeEvent& event);

// Server side: {"id":..,"event":..,<the variant's fields>} compact, every field written (an
// exit's code and signal as null when absent). Text that is not UTF-8 is written lossily.
std::string envelope_json(std::string_view id, const BridgeEvent& event);

// Client side: one line's text (without its line feed). Keeps no state between lines. A line
// nested deeper than ENVELOPE_MAX_DEPTH levels (its own object the first) is refused.
inline constexpr std::size_t ENVELOPE_MAX_DEPTH = 127;
std::expected<Envelope, std::string> deserialize_envelope(std::string_view line);

// Diagnostics only: the variant's name and its fields, e.g.
// `Exit { code: 0, signal: None, timed_out: false, cancelled: true }`.
std::string event_debug_text(const BridgeEvent& event);

// Parameter records. Readers check JSON types only: no trimming, ranges or defaults.
struct ExecParams {
    std::string host;
    std::string command;
    std::optional<std::uint64_t> timeout_sec;
};
struct NetOpenParams {
    std::string host;
    std::string dest;
    std::optional<std::uint64_t> ttl_sec;
};
struct TaskRunParams {
    std::string host;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> shell;
    std::optional<std::uint64_t> timeout_sec;
};
struct AgentRunParams {
    std::string host;
    std::string agent;
    std::string prompt;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::optional<std::string> sandbox;
    std::optional<std::string> custom_command;
    std::optional<std::string> shell;
    std::optional<std::uint64_t> timeout_sec;
};
struct TaskIdParams {
    std::string id;
};
struct TaskLogsParams {
    std::string id;
    bool follow = false;
};

// The error is the reader's text; the server sends "Invalid parameters for {method}: {text}".
std::expected<ExecParams, std::string> read_exec_params(const core::json::Value& params);
std::expected<NetOpenParams, std::string> read_net_open_params(const core::json::Value& params);
std::expected<TaskRunParams, std::string> read_task_run_params(const core::json::Value& params);
std::expected<AgentRunParams, std::string> read_agent_run_params(const core::json::Value& params);
std::expected<TaskIdParams, std::string> read_task_id_params(const core::json::Value& params);
std::expected<TaskLogsParams, std::string> read_task_logs_params(const core::json::Value& params);

// "Invalid parameters for {}: {}".
std::string invalid_params_message(std::string_view method, std::string_view reader_error);

}  // namespace nrv::agent
