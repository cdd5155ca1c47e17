#pragma once
// Task directories: `tasks/<id>/` in the data directory with `meta.json` (the TaskRecord) and
// the output files `stdout.log`, `stderr.log` and `output.log`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_records/task_record.hpp"

namespace nrv::agent {

// `tasks` in the data directory.
std::filesystem::path tasks_dir_path(const std::filesystem::path& data_dir);

// The task's directory, built only after the id passed validate_task_id (whose text is the
// error otherwise).
std::expected<std::filesystem::path, std::string> task_dir_path(
    const std::filesystem::path& tasks_dir, std::string_view task_id);

// Replaces `meta.json` atomically with the record's pretty JSON (file 0600).
std::expected<void, std::string> write_task_meta(const std::filesystem::path& meta_path,
                                                 const TaskRecord& record);

// What the caller fills in for a new task; the store adds id, status, times and paths.
struct NewTask {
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
};

// The bridge's store of task records. Operations are blocking file work and take no lock; the
// id counter is the only shared value (atomic, process-wide, from 1).
class TaskStore {
public:
    explicit TaskStore(std::filesystem::path tasks_dir) : tasks_dir_(std::move(tasks_dir)) {}
    const std::filesystem::path& tasks_dir() const { return tasks_dir_; }

    // A new id "task-<ms>-<n>", its directory (refused when it exists already, so an existing
    // task is never touched), the three empty output files and `meta.json` in state running.
    std::expected<TaskRecord, std::string> create_task(const NewTask& task) const;
    std::expected<void, std::string> save_task(const TaskRecord& record) const;
    std::expected<TaskRecord, std::string> load_task(std::string_view task_id) const;

private:
    std::filesystem::path tasks_dir_;
};

// Bridge start: every record still "running" becomes "interrupted" (no exit code, finished now,
// and an error text unless it has one). Entries whose name is no valid task id and unreadable
// records are passed over. Returns how many records were rewritten.
std::size_t mark_interrupted_tasks(const std::filesystem::path& tasks_dir);

inline constexpr std::string_view TASK_INTERRUPTED_ERROR =
    "The app stopped before this task finished; no result was recorded";

}  // namespace nrv::agent
