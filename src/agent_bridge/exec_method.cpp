// ssh.exec: one command on a saved host's live session, its output streamed as it comes and
// stopped when the client goes away. It leaves no task behind.
#include "agent_bridge/bridge_methods.hpp"
#include "core/unicode.hpp"
#include "ssh/exec.hpp"

namespace nrv::agent {

// Runs the steps in order of cost: parameters, host, policy, approval, session, then the command
// itself. Unlike task.run it sends the command to the host as given, with no directory or shell
// wrapping.
asio::awaitable<bool> run_ssh_exec(const RequestScope& scope) {
    auto params = read_params<ExecParams>(scope, read_exec_params);
    if (!params) co_return false;
    if (core::is_blank(params->command)) {
        scope.error("validation", MSG_COMMAND_EMPTY);
        co_return false;
    }
    auto host = resolve_host(scope, params->host);
    if (!host) co_return false;
    AuditEntry entry = audit_command_digest(
        audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id), params->command);
    if (!check_exec_policy(scope, entry, *host, params->command)) co_return false;
    HeldRequest held = held_request(*host);
    held.command = params->command;
    auto approval = co_await ask_approval(scope, entry, std::move(held));
    if (approval == ApprovalOutcome::refused) co_return false;
    if (approval == ApprovalOutcome::client_gone) co_return true;
    auto session = co_await admit_and_open_session(scope, entry, *host);
    if (!session) co_return false;

    // The client leaving is what cancels the command; its output only waits for room in the
    // client's own queue.
    ClientWatch watch(scope.connection);
    // The callbacks below own copies of the sender and the id, so they do not depend on this
    // scope. Each copy counts as a sender and keeps the event queue from ending while it lives.
    EventSender events = scope.events();
    std::string request_id = scope.id();
    ssh::OutputSink sink = [events, request_id](std::string_view chunk, bool is_stderr) {
        send_output(events, request_id, chunk, is_stderr);
    };
    // The same signal stops the command and ends a wait for room, so a client that leaves while
    // its queue is full cannot hold the stream up.
    std::shared_ptr<core::OneShot> gone = watch.gone();
    ssh::OutputPace pace = [events, gone](transport::Clock::time_point deadline) {
        return pace_output(events, deadline, gone);
    };
    auto streaming =
        ssh::stream_remote_command(*scope.context.services.ssh, *session, params->command,
                                   effective_time_limit(params->timeout_sec), std::move(sink),
                                   EXEC_OUTPUT_LIMIT_BYTES, gone, std::move(pace));
    auto streamed = co_await std::move(streaming);
    // The watch is stopped before the result is looked at, so the failure path and the early
    // returns below need no stop of their own.
    co_await watch.stop();

    if (!streamed) {
        fail_with_completion(scope, entry, streamed.error());
        co_return false;
    }
    const ssh::StreamOutcome& o = *streamed;
    AuditEntry done = audit_completion_entry(entry);
    // Checked before the other outcomes: with the client gone an answer has no reader, so only the
    // audit entry is written and the connection closes.
    if (o.cancelled) {
        scope.audit(with_audit_reason(std::move(done), "client_disconnected"));
        co_return true;
    }
    if (o.limit_hit) {
        done = with_audit_reason(std::move(done), "output_limit");
        // The size of the output ended this run and not the clock, so the entry must not count it
        // as a timeout.
        done.timed_out = false;
        scope.audit(done);
        send_notice(scope.events(), scope.id(), std::string(MSG_EXEC_OUTPUT_NOTICE));
        scope.error("output_limit", MSG_EXEC_OUTPUT_LIMIT);
        co_return false;
    }
    ExitEvent exit;
    // A command ended by a signal may have no exit code; the event then keeps its default and the
    // signal tells the story.
    if (o.code) exit.code = static_cast<std::int32_t>(*o.code);
    exit.signal = o.signal;
    exit.timed_out = o.timed_out;
    // Taken from the event, so the audit entry and the client see the same code.
    done.exit_code = exit.code;
    done.timed_out = o.timed_out;
    scope.audit(done);
    send_exit_or_error(scope.events(), scope.id(), exit);
    co_return false;
}

}  // namespace nrv::agent
