/*
 * Appends a running task's output to log files and passes it on to the client. TaskLog::append
 * gathers small chunks in a buffer that write_out empties into the descriptor. The first failure
 * is kept, and append ignores further bytes until flush hands that failure over. TaskOutputSink
 * puts each chunk in two logs and then sends it as an event, so a failed log does not stop the
 * live output.
 */
#include "agent_bridge/task_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent_bridge/bridge_events.hpp"
#include "core/fs.hpp"

namespace nrv::agent {

namespace {
constexpr std::size_t TASK_LOG_BUFFER_BYTES = 8192;
}

std::expected<TaskLog, std::string> TaskLog::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected("Could not open the task log " + path + ": " +
                               core::os_error_text(errno));
    return TaskLog(path, fd);
}

// The source is left with fd_ at -1, so its destructor neither writes nor closes and the
// descriptor has one owner.
TaskLog::TaskLog(TaskLog&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      failure_(std::move(o.failure_)),
      last_errno_text_(std::move(o.last_errno_text_)),
      written_(o.written_) {}

TaskLog::~TaskLog() {
    if (fd_ >= 0) {
        write_out();
        ::close(fd_);
    }
}

bool TaskLog::write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            // Drops what has already reached the file, so the buffer holds only unwritten bytes.
            buffer_.erase(0, done);
            last_errno_text_ = core::os_error_text(err);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
}

void TaskLog::append(std::string_view bytes) {
    if (failure_) return;
    // A chunk that would pass the limit is dropped whole, not cut. The count covers bytes taken
    // since the open, not what the file held before.
    if (written_ + bytes.size() > TASK_LOG_LIMIT_BYTES) {
        failure_ = "Task log " + path_ + " reached its 64 MiB limit; no further output was written";
        return;
    }
    // With 8000 bytes waiting, a chunk of 300 would pass 8192, so the 8000 go out first and the
    // 300 start a new buffer.
    if (buffer_.size() + bytes.size() > TASK_LOG_BUFFER_BYTES) {
        if (!write_out()) {
            failure_ = "Could not write the task log " + path_ + ": " + last_errno_text_;
            buffer_.clear();
            return;
        }
    }
    // The buffer is empty by now, so a large chunk can go straight out without overtaking earlier
    // bytes.
    if (bytes.size() > TASK_LOG_BUFFER_BYTES) {
        buffer_.assign(bytes);
        if (!write_out()) {
            failure_ = "Could not write the task log " + path_ + ": " + last_errno_text_;
            buffer_.clear();
            return;
        }
    } else {
        buffer_.append(bytes);
    }
    written_ += bytes.size();
}

void TaskLog::flush_keeping_failure() {
    if (failure_ || buffer_.empty()) return;
    if (!write_out()) {
        failure_ = "Could not flush the task log " + path_ + ": " + last_errno_text_;
        buffer_.clear();
    }
}

std::optional<std::string> TaskLog::flush() {
    flush_keeping_failure();
    return std::exchange(failure_, std::nullopt);
}

void TaskOutputSink::write(std::string_view chunk, bool is_stderr) {
    (is_stderr ? stderr_log : stdout_log).append(chunk);
    output_log.append(chunk);
    output_log.flush_keeping_failure();
    send_output(events, request_id, chunk, is_stderr);
}

}  // namespace nrv::agent
