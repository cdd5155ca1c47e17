// The bridge task runner: one task of task.run, task.retry or agent.run from its record to its
// final record, with its output in the task's logs and on the request's connection.
#include "agent_bridge/bridge_methods.hpp"
#include "agent_bridge/task_output.hpp"
#include "core/time.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"

namespace nrv::agent {

namespace {

constexpr std::string_view LOGS_UNNAMED_FAILURE = "Could not open the task log files";

// What a run left behind, gathered before the record is touched. A stream_failure means that the
// outcome was never filled in, and log_failure is the first failure among the three logs.
struct FinalState {
    std::optional<std::string> stream_failure;
    ssh::StreamOutcome outcome;
    std::optional<std::string> log_failure;
};

// Turns the run's result into the record's status. The order of the cases is the rule: a cancel
// outranks a log failure, which outranks the output limit, then the timeout, then the exit code. A
// command that exits with 0 while a log could not be written therefore ends as an error that still
// shows exit code 0.
void apply_final_state(TaskRecord& record, const FinalState& f) {
    if (f.stream_failure) {
        record.status = std::string(TASK_ERROR);
        record.error = *f.stream_failure;
        return;
    }
    const ssh::StreamOutcome& o = f.outcome;
    auto code =
        o.code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*o.code)) : std::nullopt;
    if (o.cancelled) {
        record.status = std::string(TASK_CANCELLED);
        record.exit_code.reset();
        record.signal.reset();
    } else if (f.log_failure) {
        record.status = std::string(TASK_ERROR);
        record.exit_code = code;
        record.signal = o.signal;
        record.error = *f.log_failure;
    } else if (o.limit_hit) {
        record.status = std::string(TASK_ERROR);
        record.exit_code.reset();
        record.error = std::string(MSG_TASK_OUTPUT_LIMIT);
    } else if (o.timed_out) {
        record.status = std::string(TASK_TIMEOUT);
        record.exit_code.reset();
    } else if (code && *code == 0) {
        record.status = std::string(TASK_SUCCEEDED);
        record.exit_code = 0;
        record.signal = o.signal;
    } else {
        // Reached with a non-zero code or with none: exit code 3 is stored as 3, while a command
        // ended by a signal may leave the code empty and only the signal set.
        record.status = std::string(TASK_FAILED);
        record.exit_code = code;
        record.signal = o.signal;
    }
}

}  // namespace

// Carries one task through in a fixed order: create the record, register its cancel, open the
// logs, stream, release the cancel, flush, save, audit, and only then tell the client the result.
asio::awaitable<void> run_remote_command(const RequestScope& scope, PreparedTask task) {
    BridgeContext& ctx = scope.context;
    auto created = ctx.task_store->create_task(task.record);
    if (!created) {
        scope.error("internal", created.error());
        co_return;
    }
    // From here on the store's version of the record is used, as it carries the id and log paths
    // that the steps below need.
    TaskRecord record = std::move(*created);
    auto cancel = std::make_shared<core::OneShot>();
    // Registered before the event below tells the client the id, so a cancel sent as soon as that
    // event arrives finds its task.
    ctx.running_tasks->register_task(record.id, cancel);
    send_event(scope.events(), scope.id(), TaskEvent{record});

    auto stdout_log = TaskLog::open(record.stdout_path);
    auto stderr_log = TaskLog::open(record.stderr_path);
    auto output_log = TaskLog::open(record.log_path);
    const bool logs_open = stdout_log && stderr_log && output_log;
    // Without its logs nothing will run, and a cancel from now on is refused. One that came before
    // was answered cancel_requested: the task ends cancelled as that answer said (a cancel
    // outranks a log failure at the end of a run too).
    const bool cancelled_before_logs = !logs_open && cancel->seal();
    if (!logs_open && !cancelled_before_logs) {
        std::string text = !stdout_log   ? stdout_log.error()
                           : !stderr_log ? stderr_log.error()
                           : !output_log ? output_log.error()
                                         : std::string(LOGS_UNNAMED_FAILURE);
        record.status = std::string(TASK_ERROR);
        record.finished_at = core::now_unix_millis();
        record.error = text;
        (void)ctx.task_store->save_task(record);
        scope.error("internal", text);
        ctx.running_tasks->release(record.id, cancel);
        co_return;
    }

    FinalState final;
    // With a cancel that came before the logs failed to open, the stream is skipped and this flag
    // alone leads the record through the common ending as cancelled.
    final.outcome.cancelled = cancelled_before_logs;
    if (logs_open) {
        TaskOutputSink sink{*stdout_log, *stderr_log, *output_log, scope.events(), scope.id()};
        ssh::OutputSink write = [&sink](std::string_view chunk, bool is_stderr) {
            sink.write(chunk, is_stderr);
        };
        EventSender events = scope.events();
        // Holds its own copies of the sender and the cancel, so a wait for a slow client can end
        // at the deadline or on a cancel.
        ssh::OutputPace pace = [events, cancel](transport::Clock::time_point deadline) {
            return pace_output(events, deadline, cancel);
        };
        auto streaming = ssh::stream_remote_command(
            *ctx.services.ssh, task.session_id, task.command_to_run, task.time_limit,
            std::move(write), TASK_OUTPUT_LIMIT_BYTES, cancel, std::move(pace));
        auto streamed = co_await std::move(streaming);
        if (streamed)
            final.outcome = *streamed;
        else
            final.stream_failure = streamed.error();
    }
    // The outcome is settled, so a cancel from here on is answered task_not_running rather than
    // promised and then ignored.
    ctx.running_tasks->release(record.id, cancel);
    cancel.reset();

    if (logs_open) {
        // Each log is flushed even after one has failed, and the first failure in this order is
        // kept. This has to come before save_task: a client following output.log takes a finished
        // status as the sign that the file is complete.
        for (TaskLog* log : {&*stdout_log, &*stderr_log, &*output_log}) {
            auto failure = log->flush();
            if (failure && !final.log_failure) final.log_failure = std::move(failure);
        }
    }
    apply_final_state(record, final);
    record.finished_at = core::now_unix_millis();
    if (auto saved = ctx.task_store->save_task(record); !saved) {
        scope.error("internal", saved.error());
        co_return;
    }

    AuditEntry done = audit_set_task(audit_completion_entry(task.request_entry), record.id);
    // A cancelled run is audited by its reason, without an exit code; the others carry the code
    // and whether time ran out.
    if (record.status == TASK_CANCELLED) {
        done = with_audit_reason(std::move(done), "cancelled");
        done.timed_out = false;
    } else {
        done.exit_code = record.exit_code;
        done.timed_out = record.status == TASK_TIMEOUT;
    }
    scope.audit(done);

    send_event(scope.events(), scope.id(), TaskEvent{record});
    // The updated record goes out first, then one closing answer. Cancelled, timed out, failed and
    // succeeded runs have no error text and close with their exit; a lost stream, a log failure or
    // the output limit closes with an error.
    if (final.stream_failure) {
        scope.fail(*final.stream_failure);
    } else if (!record.error) {
        const ssh::StreamOutcome& o = final.outcome;
        ExitEvent exit;
        if (o.code) exit.code = static_cast<std::int32_t>(*o.code);
        exit.signal = o.signal;
        exit.timed_out = o.timed_out;
        exit.cancelled = o.cancelled;
        send_exit_or_error(scope.events(), scope.id(), exit);
    } else {
        send_notice(scope.events(), scope.id(), "Task " + record.id + ": " + *record.error);
        scope.error(final.outcome.limit_hit ? "output_limit" : "internal", *record.error);
    }
}

}  // namespace nrv::agent
