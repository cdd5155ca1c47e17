/*
 * Takes one parsed request of a bridge connection from loading the policy to its answer. The
 * policy is read afresh for the request and put in a RequestScope, through which the handlers
 * audit and answer; the method string then picks the handler. A task.run goes in a fixed order:
 * validate, resolve the host, check the policy, ask for approval, audit the permission, open the
 * session, run. A helper that reports failure has already answered the client, so its caller just
 * returns. The bool handed back is true when the connection has no further use, as when the client
 * has gone.
 */
#include "agent/dispatch.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent/bridge_methods.hpp"
#include "agent/shell_wrap.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

using asio::experimental::as_tuple;

// Writes nothing when the policy turns auditing off, so callers need not ask first.
void RequestScope::audit(const AuditEntry& entry) const {
    if (policy.audit) write_audit_entry(context.data_dir, entry);
}

void RequestScope::error(std::string_view code, std::string_view message) const {
    send_error(connection.events, request.id, code, message);
}

void RequestScope::fail(std::string_view text) const { send_classified_error(connection.events, request.id, text); }

void RequestScope::refuse(const Refusal& refusal) const {
    send_error_message(connection.events, request.id, refusal);
}

// An absent timeout and a zero differ: absent gives the default, 0 gives nullopt, which means no
// limit. Other values are capped before the conversion, so a huge unsigned number cannot overflow
// the signed seconds.
std::optional<std::chrono::seconds> effective_time_limit(std::optional<std::uint64_t> timeout_sec) {
    if (!timeout_sec) return std::chrono::seconds(DEFAULT_COMMAND_TIMEOUT_SEC);
    if (*timeout_sec == 0) return std::nullopt;
    return std::chrono::seconds(std::min(*timeout_sec, MAX_COMMAND_TIMEOUT_SEC));
}

// The host rule goes first, so a request that breaks both rules is audited and answered with the
// host's reason alone.
bool check_exec_policy(const RequestScope& scope, const AuditEntry& entry,
                       const store::ConnectionProfile& host, std::string_view command) {
    auto refusal = check_host_policy(scope.policy, host.id, host.name);
    if (!refusal) refusal = check_command_policy(scope.policy, command);
    if (!refusal) return true;
    scope.audit(audit_deny(entry, refusal->reason));
    scope.refuse(*refusal);
    return false;
}

HeldRequest held_request(const store::ConnectionProfile& host) {
    HeldRequest held;
    held.host_id = host.id;
    held.host_name = host.name;
    return held;
}

// After refused or client_gone, run_task_run and run_net_open send and audit nothing themselves;
// they differ only in the bool they return.
asio::awaitable<ApprovalOutcome> ask_approval(const RequestScope& scope, const AuditEntry& entry,
                                              HeldRequest held) {
    auto asking = request_approval(scope.context.data_dir, scope.policy, scope.connection.approval_connection(),
                                   entry, std::move(held), scope.context.approval_timing);
    co_return co_await std::move(asking);
}

// The code is derived from the text once, so the audit reason and the code the client sees cannot
// disagree.
void fail_with_completion(const RequestScope& scope, const AuditEntry& entry, std::string_view text) {
    std::string code = error_code_for(text);
    scope.audit(with_audit_reason(audit_completion_entry(entry), code));
    scope.error(code, text);
}

// The permission is audited before the session is opened, so a failed login leaves two entries:
// the allowed one, then a completion with the error code.
asio::awaitable<std::optional<std::string>> admit_and_open_session(const RequestScope& scope,
                                                                   const AuditEntry& entry,
                                                                   const store::ConnectionProfile& host) {
    scope.audit(mark_audit_allowed(entry, "allowed"));
    auto opened = co_await open_host_session(scope.context.services, host.id);
    if (!opened) {
        fail_with_completion(scope, entry, opened.error());
        co_return std::nullopt;
    }
    co_return std::move(*opened);
}

// The task keeps its own copy of the gone_ pointer but only a bare pointer to the connection, so
// the connection must outlive the task.
ClientWatch::ClientWatch(BridgeConnection& connection) {
    auto gone = gone_;
    BridgeConnection* conn = &connection;
    task_ = core::TaskHandle::spawn(conn->reader->socket().get_executor(), [conn, gone]() -> asio::awaitable<void> {
        co_await conn->wait_for_client_close();
        // A stopped watch ends the same way; only a real end of the connection counts.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) gone->set();
    });
}

// A destructor cannot await, so this only asks the task to end. Code that needs the task finished
// with the connection must await stop(), which also joins it.
ClientWatch::~ClientWatch() { task_.abort(); }

asio::awaitable<void> ClientWatch::stop() {
    task_.abort();
    co_await task_.join();
}

// Holds a producer back while too many event bytes are queued, until there is room, the deadline
// passes or stop is set. It does not say which came first, so the caller must check the deadline
// and stop itself.
asio::awaitable<void> pace_output(const EventSender& events, std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<core::OneShot> stop) {
    if (events.queued_bytes() <= EVENT_QUEUE_PACE_BYTES) co_return;
    using namespace asio::experimental::awaitable_operators;
    // A deadline already past makes the timer complete at once. With as_tuple its error comes back
    // as a value, so losing the race raises no exception.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // A null stop is allowed and is left out of the race, as there is nothing to wait on.
    if (stop) {
        auto race = events.wait_for_room() || timer.async_wait(as_tuple(asio::use_awaitable)) || stop->wait();
        co_await std::move(race);
    } else {
        auto race = events.wait_for_room() || timer.async_wait(as_tuple(asio::use_awaitable));
        co_await std::move(race);
    }
}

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
    // Wrapping comes before the host lookup and the approval, so nobody is asked to approve a
    // command that cannot be built.
    auto wrapped = wrap_command_with_cwd(params->cwd, params->command, *shell);
    if (!wrapped) {
        scope.error("validation", wrapped.error());
        co_return false;
    }
    auto host = resolve_host(scope, params->host);
    if (!host) co_return false;
    // The audit entry starts here, once the host is known; the validation errors above are
    // answered but not audited.
    AuditEntry entry = audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id);
    entry = with_audit_cwd(audit_command_digest(std::move(entry), params->command), params->cwd);
    // The policy, the audit digest and the approval all see the command as the client sent it; the
    // wrapped form is used only for running.
    if (!check_exec_policy(scope, entry, *host, params->command)) co_return false;
    HeldRequest held = held_request(*host);
    held.command = params->command;
    held.cwd = params->cwd;
    auto approval = co_await ask_approval(scope, entry, std::move(held));
    if (approval == ApprovalOutcome::refused) co_return false;
    if (approval == ApprovalOutcome::client_gone) co_return true;
    auto session = co_await admit_and_open_session(scope, entry, *host);
    if (!session) co_return false;

    PreparedTask task;
    task.record.host_id = host->id;
    // The record keeps the host as the client wrote it, trimmed, beside the resolved id.
    task.record.host = std::string(core::trim_unicode_white_space(params->host));
    task.record.command = params->command;
    task.record.cwd = params->cwd;
    task.record.shell = std::string(shell_kind_name(*shell));
    // The record keeps the timeout as asked, while time_limit below holds the effective one: a
    // request with 0 is recorded as 0 and runs with nullopt.
    task.record.timeout_sec = params->timeout_sec;
    task.session_id = std::move(*session);
    task.command_to_run = std::move(*wrapped);
    task.time_limit = effective_time_limit(params->timeout_sec);
    task.request_entry = std::move(entry);
    co_await run_remote_command(scope, std::move(task));
    co_return false;
}

// The request and the loaded policy live in this coroutine's frame, so handlers are awaited here
// rather than detached.
asio::awaitable<bool> dispatch_request(Request request, BridgeContext& context, BridgeConnection& connection) {
    auto loaded = load_agent_policy(context.data_dir);
    if (!loaded) {
        // Always written: the file that would say whether to audit is the one that is broken.
        write_audit_entry(context.data_dir,
                          audit_deny(audit_request_entry(request.method, request.id), "policy_error"));
        send_error(connection.events, request.id, "policy_error", loaded.error().text());
        co_return false;
    }
    const AgentPolicy& policy = *loaded;
    RequestScope scope{request, context, connection, policy};
    // This runs ahead of every handler, before the parameters are parsed, so the audit details are
    // picked out of the raw JSON by hand and left out when missing or of the wrong kind.
    if (auto refusal = check_read_only(policy, request.method)) {
        AuditEntry entry = audit_request_entry(request.method, request.id);
        if (request.params.kind == core::json::Kind::object) {
            const core::json::Value* host = request.params.find("host");
            // The host is recorded as sent, not as a resolved id, because no lookup has been made
            // yet.
            if (host && host->kind == core::json::Kind::string && !core::is_blank(host->text))
                entry = audit_set_host(std::move(entry), core::trim_unicode_white_space(host->text));
        }
        if (request.method == "task.retry" || request.method == "task.cancel") {
            if (auto task = request_param_id(request)) entry = audit_set_task(std::move(entry), *task);
        }
        scope.audit(audit_deny(std::move(entry), refusal->reason));
        scope.refuse(*refusal);
        co_return false;
    }
    const std::string& m = request.method;
    // Even a ping comes after the policy load, so a broken policy answers it with policy_error.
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
    // An unknown method is answered without an audit entry, and the connection stays usable.
    send_error(connection.events, request.id, "invalid_method", unknown_method_message(m));
    co_return false;
}

}  // namespace nrv::agent
