/*
 * Routes a request to its method and takes a command task from its parameters to the remote run. A
 * task passes the checks that need no waiting first, then the execution policy, the approval and
 * the opening of a session, and a step that stops it ends the request there. The audit entry is
 * built early and handed along, so a later refusal can be recorded with the host and command it
 * concerns. The boolean result travels back unchanged through the layers: false keeps the
 * connection, true closes it.
 */
#include "agent_bridge/dispatch.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent_bridge/bridge_methods.hpp"
#include "agent_bridge/shell_wrap.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

using asio::experimental::as_tuple;

// Turns the parameters into a CommandTask. The command, the shell and the working directory are
// checked before the host is resolved, so a malformed request ends with a validation error
// whatever host it names.
asio::awaitable<bool> run_task_run(const RequestScope& scope) {
    auto params = read_params<TaskRunParams>(scope, read_task_run_params);
    if (!params) co_return false;
    if (core::is_blank(params->command)) {
        scope.error("validation", MSG_COMMAND_EMPTY);
        co_return false;
    }
    auto shell = parse_shell_kind(params->shell);
    if (!shell) {
        scope.error("validation", shell.error());
        co_return false;
    }
    // Wrapped here, before policy and approval, because a directory that cannot be quoted for the
    // chosen shell must fail as a validation error and not after somebody has approved the
    // command.
    auto wrapped = wrap_command_with_cwd(params->cwd, params->command, *shell);
    if (!wrapped) {
        scope.error("validation", wrapped.error());
        co_return false;
    }
    auto host = resolve_host(scope, params->host);
    if (!host) co_return false;
    // Reads the host's id, so it has to come before the host is moved into the task below.
    AuditEntry entry = audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id);
    entry = with_audit_cwd(audit_command_digest(std::move(entry), params->command), params->cwd);
    CommandTask task;
    task.host = std::move(*host);
    // Keeps the host as the client wrote it, without surrounding white space; the id of the
    // resolved host goes into the record separately.
    task.host_text = std::string(core::trim_unicode_white_space(params->host));
    // Both forms are kept: policy, approval and the record use the command as it was asked for,
    // and only the wrapped form is run.
    task.command = params->command;
    task.cwd = params->cwd;
    task.shell = *shell;
    task.timeout_sec = params->timeout_sec;
    task.wrapped = std::move(*wrapped);
    task.entry = std::move(entry);
    co_return co_await admit_and_run_command_task(scope, std::move(task));
}

// The task comes in by value, so it lives in this coroutine across the waits. Its fields are moved
// out only after their last reader: the policy check, the approval and the session all need the
// entry or the host first.
asio::awaitable<bool> admit_and_run_command_task(const RequestScope& scope, CommandTask t) {
    if (!check_exec_policy(scope, t.entry, t.host, t.command)) co_return false;
    HeldRequest held = held_request(t.host);
    held.command = t.command;
    held.cwd = t.cwd;
    auto approval = co_await ask_approval(scope, t.entry, std::move(held));
    // A refusal ends only this request, while a client that left during the wait ends the
    // connection too.
    if (approval == ApprovalOutcome::refused) co_return false;
    if (approval == ApprovalOutcome::client_gone) co_return true;
    auto session = co_await admit_and_open_session(scope, t.entry, t.host);
    if (!session) co_return false;

    PreparedTask task;
    task.record.host_id = t.host.id;
    task.record.host = std::move(t.host_text);
    task.record.command = t.command;
    task.record.cwd = t.cwd;
    task.record.shell = std::string(shell_kind_name(t.shell));
    task.record.timeout_sec = t.timeout_sec;
    task.record.retry_of = std::move(t.retry_of);
    task.session_id = std::move(*session);
    task.command_to_run = std::move(t.wrapped);
    task.time_limit = effective_time_limit(t.timeout_sec);
    task.request_entry = std::move(t.entry);
    co_await run_remote_command(scope, std::move(task));
    co_return false;
}

// The request is held by value and the policy in a local, so both last until the chosen method has
// finished, however often it waits.
asio::awaitable<bool> dispatch_request(Request request, BridgeContext& context,
                                       BridgeConnection& connection) {
    // Comes before the routing, so a policy that cannot be loaded refuses every method, even ping.
    auto loaded = load_agent_policy(context.data_dir);
    if (!loaded) {
        // Always written: the file that would say whether to audit is the one that is broken.
        write_audit_entry(
            context.data_dir,
            audit_deny(audit_request_entry(request.method, request.id), "policy_error"));
        send_error(connection.events, request.id, "policy_error", loaded.error().text());
        co_return false;
    }
    const AgentPolicy& policy = *loaded;
    RequestScope scope{request, context, connection, policy};
    // The method's own parameter checks have not run yet, so the host and task for the audit entry
    // are picked from the raw parameters, each only if it is present and usable. A missing or
    // blank host leaves the entry without one, and the request is refused all the same.
    if (auto refusal = check_read_only(policy, request.method)) {
        AuditEntry entry = audit_request_entry(request.method, request.id);
        // Parameters may be any JSON value at this point, and a lookup by name makes sense only in
        // an object.
        if (request.params.kind == core::json::Kind::object) {
            const core::json::Value* host = request.params.find("host");
            if (host && host->kind == core::json::Kind::string && !core::is_blank(host->text))
                entry =
                    audit_set_host(std::move(entry), core::trim_unicode_white_space(host->text));
        }
        if (request.method == "task.retry" || request.method == "task.cancel") {
            if (auto task = request_param_id(request))
                entry = audit_set_task(std::move(entry), *task);
        }
        scope.audit(audit_deny(std::move(entry), refusal->reason));
        scope.refuse(*refusal);
        co_return false;
    }
    // Names are compared exactly, so "Ping" or "ping " falls through to the invalid_method answer
    // at the end.
    const std::string& m = request.method;
    if (m == "ping") {
        send_result(connection.events, request.id, nlohmann::json{{"ok", true}});
        co_return false;
    }
    if (m == "hosts.list") {
        co_await hosts_list(scope);
        co_return false;
    }
    if (m == "ssh.exec") co_return co_await run_ssh_exec(scope);
    if (m == "net.open") co_return co_await run_net_open(scope);
    if (m == "task.run") co_return co_await run_task_run(scope);
    if (m == "agent.run") co_return co_await run_agent_run(scope);
    if (m == "task.status") co_return co_await run_task_status(scope);
    if (m == "task.logs") co_return co_await run_task_logs(scope);
    if (m == "task.cancel") co_return co_await run_task_cancel(scope);
    if (m == "task.retry") co_return co_await run_task_retry(scope);
    send_error(connection.events, request.id, "invalid_method", unknown_method_message(m));
    co_return false;
}

}  // namespace nrv::agent
