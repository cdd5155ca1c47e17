#pragma once
// A running task's log files: stdout.log, stderr.log and output.log (both streams in arrival
// order), each written through an 8192-byte buffer and capped at 64 MiB; output.log is flushed
// after every chunk so that task.logs and the window read output as it comes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_bridge/connection_writer.hpp"

namespace nrv::agent {

inline constexpr std::uint64_t TASK_LOG_LIMIT_BYTES = 67'108'864;

class TaskLog {
public:
    // Opens an existing file for appending (never created, truncated or followed through a link).
    static std::expected<TaskLog, std::string> open(const std::string& path);
    TaskLog(TaskLog&& other) noexcept;
    TaskLog& operator=(TaskLog&&) = delete;
    ~TaskLog();

    // Adds the bytes within the limit; a failure becomes the log's first failure and the log
    // takes nothing after it.
    void append(std::string_view bytes);
    // Writes out the buffer, then hands over the first failure (and clears it).
    std::optional<std::string> flush();
    // Writes out the buffer unless a failure is recorded; a failure of that is recorded.
    void flush_keeping_failure();
    bool failed() const { return failure_.has_value(); }

private:
    TaskLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    bool write_out();
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    std::optional<std::string> failure_;
    std::string last_errno_text_;
    std::uint64_t written_ = 0;
};

// Where a running task's output goes: its logs and the request's connection.
struct TaskOutputSink {
    TaskLog& stdout_log;
    TaskLog& stderr_log;
    TaskLog& output_log;
    EventSender events;
    std::string request_id;
    // The chunk to its stream's log and to output.log (flushed), then as an event.
    void write(std::string_view chunk, bool is_stderr);
};

}  // namespace nrv::agent
