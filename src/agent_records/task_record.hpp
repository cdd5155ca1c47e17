#pragma once
// The record of one agent task (`meta.json` in its task directory, and the `task` event).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace nrv::agent {

// Values of `status`. The reader takes any text and writes it back unchanged.
inline constexpr std::string_view TASK_RUNNING = "running";
inline constexpr std::string_view TASK_SUCCEEDED = "succeeded";
inline constexpr std::string_view TASK_FAILED = "failed";
inline constexpr std::string_view TASK_CANCELLED = "cancelled";
inline constexpr std::string_view TASK_TIMEOUT = "timeout";
inline constexpr std::string_view TASK_ERROR = "error";
inline constexpr std::string_view TASK_INTERRUPTED = "interrupted";

struct TaskRecord {
    std::string id;
    std::string host_id;
    std::string host;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> agent;
    std::optional<std::string> shell;
    std::optional<std::uint64_t> timeout_sec;
    std::optional<std::string> model;
    std::optional<std::string> sandbox;
    std::optional<std::string> custom_command;
    std::optional<std::string> retry_of;
    std::string status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::string stdout_path;
    std::string stderr_path;
    std::string log_path;
    std::optional<std::string> error;

    bool operator==(const TaskRecord&) const = default;
};

// The record in writer order: `cwd`, `exitCode`, `signal`, `finishedAt` and `error` as null when
// absent, the seven options of a run left out when absent.
nlohmann::ordered_json task_record_value(const TaskRecord& record);
// Compact, as the `task` event and the window's task list carry it.
std::string task_record_json(const TaskRecord& record);
// The pretty form of `meta.json`: two-space indentation, no line feed after the closing brace.
std::string task_record_pretty_json(const TaskRecord& record);

// Reads a record from the text of `meta.json` (or any text holding one record).
std::expected<TaskRecord, std::string> parse_task_record(std::string_view text);
// Reads a record from an already parsed value (the `task` member of an event line).
std::expected<TaskRecord, std::string> read_task_record(const core::json::Value& value,
                                                        bool with_positions = true);

// Newest first: `startedAt` descending, then `id` descending byte by byte; stable.
void sort_tasks_newest_first(std::vector<TaskRecord>& records);

// 1-128 bytes of ASCII letters, digits, '-', '_' and '.', not beginning with '.' and holding
// no "..". Checked before any path is built from a task id.
std::expected<void, std::string> validate_task_id(std::string_view id);

}  // namespace nrv::agent
