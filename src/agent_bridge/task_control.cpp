// The methods that name an existing task: task.status, task.logs, task.cancel and task.retry,
// with the task lookup they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent_bridge/bridge_methods.hpp"
#include "agent_bridge/shell_wrap.hpp"
#include "agent_records/private_files.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

using asio::experimental::as_tuple;

namespace {

// How often a followed log looks for more: each wait is followed by one read of the file and one
// fresh load of the task's record, so a shorter interval costs disk reads for every following
// client.
constexpr auto LOG_FOLLOW_INTERVAL = std::chrono::milliseconds(120);

// What a lookup hands on: the loaded record and a request entry that is already filled in but
// carries no verdict yet. The caller marks it allowed or denied before it goes to the audit.
struct FoundTask {
    TaskRecord record;
    AuditEntry entry;
};

// The record of the id and the request's audit entry, or nothing after the request's only
// error was sent.
std::optional<FoundTask> look_up_task(const RequestScope& scope, std::string_view id_text) {
    // The id is trimmed first, so one pasted with blanks around it still finds its task. An id
    // that cannot be loaded ends here with the store's error and without an audit entry, since no
    // host is known yet.
    std::string id(core::trim_unicode_white_space(id_text));
    auto record = scope.context.task_store->load_task(id);
    if (!record) {
        scope.fail(record.error());
        return std::nullopt;
    }
    AuditEntry entry =
        audit_set_host(audit_request_entry(scope.method(), scope.id()), record->host_id);
    // The entry names the task only for the two methods that act on it. A retry also runs
    // something, so its entry gets the command's digest and the working directory as well; both
    // come from the record, because the request carries just an id.
    if (scope.method() == "task.cancel" || scope.method() == "task.retry")
        entry = audit_set_task(std::move(entry), record->id);
    if (scope.method() == "task.retry")
        entry =
            with_audit_cwd(audit_command_digest(std::move(entry), record->command), record->cwd);
    // The policy can be asked only now, because the host comes from the record. It covers reading
    // too: status and logs of a task on a refused host are denied just as cancel and retry are.
    // The denial is audited before the client is answered.
    if (auto refusal = check_host_policy(scope.policy, record->host_id, record->host)) {
        Refusal denial = task_host_denial(*refusal);
        scope.audit(audit_deny(std::move(entry), denial.reason));
        scope.refuse(denial);
        return std::nullopt;
    }
    return FoundTask{std::move(*record), std::move(entry)};
}

// The finished states other than succeeded. A status outside this list is refused, so a new one
// stays non-retryable until it is added here and to the message below.
bool is_retryable_status(std::string_view status) {
    return status == TASK_FAILED || status == TASK_CANCELLED || status == TASK_TIMEOUT ||
           status == TASK_ERROR || status == TASK_INTERRUPTED;
}

// Picks the text for a status that is_retryable_status refused: succeeded and running each get
// advice on what to do instead, and the last text covers a status this code does not know.
std::string not_retryable_message(const TaskRecord& r) {
    if (r.status == TASK_SUCCEEDED)
        return "Task " + r.id +
               " succeeded and needs no retry: an ordinary task offers no \"run again\". Start a "
               "new "
               "task with `nrv task run`";
    if (r.status == TASK_RUNNING)
        return "Task " + r.id +
               " is still running, so it cannot be retried; only a finished task can be re-run. "
               "Stop "
               "it first with `nrv task cancel " +
               r.id + "`";
    return "Task " + r.id + " ended as " + r.status +
           ", which is not a retryable state; only failed, cancelled, timeout, error and "
           "interrupted "
           "tasks can be retried";
}

// output.log of the task, from its validated id (never a path the record holds).
std::expected<int, std::string> open_task_output(const BridgeContext& ctx,
                                                 const TaskRecord& record) {
    // The record's log_path serves only as text in the errors; the path that is opened is built
    // again from the id, so an edited record cannot point this read at another file.
    auto dir = task_dir_path(ctx.task_store->tasks_dir(), record.id);
    std::string shown = record.log_path;
    if (!dir) return std::unexpected("Could not read " + shown + ": " + dir.error());
    auto path = *dir / "output.log";
    // O_NOFOLLOW makes the open fail when output.log is a symbolic link, and O_NONBLOCK keeps the
    // open from hanging when it is a FIFO without a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected("Could not read " + shown + ": " + core::os_error_text(errno));
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the file that was checked is
    // the file that is read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected("Could not read " + shown + ": not a regular file");
    }
    return fd;
}

// Owns the descriptor and closes it on every way out of the coroutine. It must not be copied, as
// each copy would close the same number again.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

}  // namespace

asio::awaitable<bool> run_task_status(const RequestScope& scope) {
    auto params = read_params<TaskIdParams>(scope, read_task_id_params);
    if (!params) co_return false;
    auto found = look_up_task(scope, params->id);
    if (!found) co_return false;
    scope.audit(mark_audit_allowed(found->entry, "allowed"));
    send_result(scope.events(), scope.id(), nlohmann::json(task_record_value(found->record)));
    co_return false;
}

asio::awaitable<bool> run_task_cancel(const RequestScope& scope) {
    auto params = read_params<TaskIdParams>(scope, read_task_id_params);
    if (!params) co_return false;
    auto found = look_up_task(scope, params->id);
    if (!found) co_return false;
    const std::string& id = found->record.id;
    // A record that still says running is not enough: the runner registers a task on start and
    // releases it when its stream ends, and outside that span there is nothing to signal. This
    // covers a task that has just finished.
    if (!scope.context.running_tasks->cancel(id)) {
        scope.audit(audit_deny(found->entry, "task_not_running"));
        scope.error("task_not_running",
                    "Task " + id +
                        " is not running in this agent bridge; only an actively "
                        "running task can be cancelled");
        co_return false;
    }
    scope.audit(mark_audit_allowed(found->entry, "cancel_requested"));
    // The answer says only that the request was taken. The final status is written later by the
    // runner when the remote command has stopped.
    send_result(scope.events(), scope.id(),
                nlohmann::json{{"id", id}, {"status", "cancel_requested"}});
    co_return false;
}

asio::awaitable<bool> run_task_retry(const RequestScope& scope) {
    auto params = read_params<TaskIdParams>(scope, read_task_id_params);
    if (!params) co_return false;
    auto found = look_up_task(scope, params->id);
    if (!found) co_return false;
    const TaskRecord& old = found->record;
    AuditEntry& entry = found->entry;
    // Comes before the status check, so a failed agent task hears about its missing prompt rather
    // than being taken as retryable. The audit reason is narrower than the error code the client
    // gets.
    if (old.agent) {
        scope.audit(audit_deny(entry, "agent_task_not_retryable"));
        scope.error(
            "task_not_retryable",
            "Task " + old.id + " is an agent task (" + *old.agent +
                ") and cannot be retried from its record: an agent prompt is never persisted, so "
                "the run would have no prompt. Enter the prompt again in the app's Agents page");
        co_return false;
    }
    if (!is_retryable_status(old.status)) {
        scope.audit(audit_deny(entry, "task_not_retryable"));
        scope.error("task_not_retryable", not_retryable_message(old));
        co_return false;
    }
    auto shell = parse_shell_kind(old.shell);
    if (!shell) {
        scope.error("validation", shell.error());
        co_return false;
    }
    if (core::is_blank(old.command)) {
        scope.error("validation", MSG_COMMAND_EMPTY);
        co_return false;
    }
    // The record holds the plain command, so the change of directory is added afresh here. A
    // directory that cannot be quoted for the shell ends the retry before any host is resolved.
    auto wrapped = wrap_command_with_cwd(old.cwd, old.command, *shell);
    if (!wrapped) {
        scope.error("validation", wrapped.error());
        co_return false;
    }
    // The host is resolved again from its id, so the retry uses the present host settings; only
    // the display text below is taken over from the old record.
    auto host = resolve_host(scope, old.host_id);
    if (!host) co_return false;
    CommandTask task;
    task.host = std::move(*host);
    task.host_text = old.host;
    task.command = old.command;
    task.cwd = old.cwd;
    task.shell = *shell;
    task.timeout_sec = old.timeout_sec;
    task.retry_of = old.id;
    task.wrapped = std::move(*wrapped);
    task.entry = entry;
    co_return co_await admit_and_run_command_task(scope, std::move(task));
}

asio::awaitable<bool> run_task_logs(const RequestScope& scope) {
    auto params = read_params<TaskLogsParams>(scope, read_task_logs_params);
    if (!params) co_return false;
    auto found = look_up_task(scope, params->id);
    if (!found) co_return false;
    scope.audit(mark_audit_allowed(found->entry, "allowed"));
    auto opened = open_task_output(scope.context, found->record);
    if (!opened) {
        scope.error("internal", opened.error());
        co_return false;
    }
    Fd file{*opened};
    auto read_error = [&](const std::string& text) {
        scope.error("internal", "Could not read " + found->record.log_path + ": " + text);
    };
    // Sends what the file holds now. The descriptor is all that later calls share, so its read
    // position carries over and each call goes on where the last one stopped.
    auto streamed =
        co_await stream_file_chunks(scope.events(), scope.id(), file.fd, LOG_STREAM_CHUNK_BYTES);
    if (!streamed) {
        read_error(streamed.error());
        co_return false;
    }
    if (!params->follow) {
        // Without follow the exit event closes the log stream: code 0 means the log was read, not
        // that the task succeeded.
        send_event(scope.events(), scope.id(), ExitEvent{0, std::nullopt, false, false});
        co_return false;
    }
    // From here on, leave by break and not by co_return, so that watch.stop() below is awaited on
    // every path.
    ClientWatch watch(scope.connection);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        // The status is loaded before the bytes are read. Read the other way round, output written
        // between the two steps would be lost when the task ends just then.
        auto again = scope.context.task_store->load_task(found->record.id);
        if (!again) {
            scope.fail(again.error());
            break;
        }
        if (again->status != TASK_RUNNING) {
            // One last read: the runner flushes its logs before it saves the final record, so once
            // the status is no longer running the file is complete.
            auto rest = co_await stream_file_chunks(scope.events(), scope.id(), file.fd,
                                                    LOG_STREAM_CHUNK_BYTES);
            if (!rest) {
                read_error(rest.error());
                break;
            }
            bool cancelled = again->status == TASK_CANCELLED;
            ExitEvent exit;
            // A cancelled task reports neither code nor signal. A task that failed with code 3, in
            // contrast, gives code 3 with timed_out and cancelled both false.
            if (!cancelled) {
                exit.code = again->exit_code;
                exit.signal = again->signal;
            }
            exit.timed_out = again->status == TASK_TIMEOUT;
            exit.cancelled = cancelled;
            send_event(scope.events(), scope.id(), exit);
            break;
        }
        using namespace asio::experimental::awaitable_operators;
        timer.expires_after(LOG_FOLLOW_INTERVAL);
        // Whichever ends first wins and the other wait is cancelled. Index 0 is the timer and
        // index 1 the departed client, so a client that leaves does not have to wait out the
        // interval.
        auto race = timer.async_wait(as_tuple(asio::use_awaitable)) || watch.gone()->wait();
        auto waited = co_await std::move(race);
        if (waited.index() == 1) break;  // the client went away: nothing more is sent
        auto more = co_await stream_file_chunks(scope.events(), scope.id(), file.fd,
                                                LOG_STREAM_CHUNK_BYTES);
        if (!more) {
            read_error(more.error());
            break;
        }
    }
    co_await watch.stop();
    co_return false;
}

}  // namespace nrv::agent
