// What the bridge's methods share: the request scope, the gates of a request that changes a
// host, the effective time limit, the client watch and the output pacing.
#include "agent_bridge/bridge_methods.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace nrv::agent {

using asio::experimental::as_tuple;

void RequestScope::audit(const AuditEntry& entry) const {
    if (policy.audit) write_audit_entry(context.data_dir, entry);
}

void RequestScope::error(std::string_view code, std::string_view message) const {
    send_error(connection.events, request.id, code, message);
}

void RequestScope::fail(std::string_view text) const {
    send_classified_error(connection.events, request.id, text);
}

// Sends the code the refusal already carries, unlike fail, which derives one from the text.
void RequestScope::refuse(const Refusal& refusal) const {
    send_error_message(connection.events, request.id, refusal);
}

std::optional<std::chrono::seconds> effective_time_limit(std::optional<std::uint64_t> timeout_sec) {
    if (!timeout_sec) return std::chrono::seconds(DEFAULT_COMMAND_TIMEOUT_SEC);
    // Zero is tested before the clamp, or it would become a limit of zero seconds instead of none.
    // The clamp works on the unsigned value, so 100000 becomes 86400 and a huge number cannot
    // overflow the signed seconds.
    if (*timeout_sec == 0) return std::nullopt;
    return std::chrono::seconds(std::min(*timeout_sec, MAX_COMMAND_TIMEOUT_SEC));
}

bool check_exec_policy(const RequestScope& scope, const AuditEntry& entry,
                       const store::ConnectionProfile& host, std::string_view command) {
    auto refusal = check_host_policy(scope.policy, host.id, host.name);
    // The command rule is asked only when the host rule passed, so one reason is audited and sent.
    // Success writes nothing here; the allowed line comes later, from admit_and_open_session.
    if (!refusal) refusal = check_command_policy(scope.policy, command);
    if (!refusal) return true;
    scope.audit(audit_deny(entry, refusal->reason));
    scope.refuse(*refusal);
    return false;
}

// Fills in only the resolved host. The caller adds the command, directory and other optional
// fields before ask_approval, since the pending file records what is held.
HeldRequest held_request(const store::ConnectionProfile& host) {
    HeldRequest held;
    held.host_id = host.id;
    held.host_name = host.name;
    return held;
}

asio::awaitable<ApprovalOutcome> ask_approval(const RequestScope& scope, const AuditEntry& entry,
                                              HeldRequest held) {
    auto asking = request_approval(scope.context.data_dir, scope.policy,
                                   scope.connection.approval_connection(), entry, std::move(held),
                                   scope.context.approval_timing);
    co_return co_await std::move(asking);
}

void fail_with_completion(const RequestScope& scope, const AuditEntry& entry,
                          std::string_view text) {
    // Derived once, so the audit reason and the client's error code agree: a text with "timed out"
    // but no earlier phrase gives ETIMEDOUT in both.
    std::string code = error_code_for(text);
    scope.audit(with_audit_reason(audit_completion_entry(entry), code));
    scope.error(code, text);
}

asio::awaitable<std::optional<std::string>> admit_and_open_session(
    const RequestScope& scope, const AuditEntry& entry, const store::ConnectionProfile& host) {
    // Written before the session is tried, so a failed opening leaves two audit lines, allowed and
    // then completion. An empty result means the error was already sent.
    scope.audit(mark_audit_allowed(entry, "allowed"));
    auto opened = co_await open_host_session(scope.context.services, host.id);
    if (!opened) {
        fail_with_completion(scope, entry, opened.error());
        co_return std::nullopt;
    }
    co_return std::move(*opened);
}

ClientWatch::ClientWatch(BridgeConnection& connection) {
    // The task gets its own share of the flag and no pointer to the watch, so it can still finish
    // after the watch is gone. The connection is held by plain pointer and must outlive the task.
    auto gone = gone_;
    BridgeConnection* conn = &connection;
    task_ = core::TaskHandle::spawn(conn->reader->socket().get_executor(),
                                    [conn, gone]() -> asio::awaitable<void> {
                                        co_await conn->wait_for_client_close();
                                        // A stopped watch ends the same way; only a real end of the
                                        // connection counts.
                                        auto state = co_await asio::this_coro::cancellation_state;
                                        if (state.cancelled() == asio::cancellation_type::none)
                                            gone->set();
                                    });
}

// A destructor cannot await, so this only requests the end. Code that will read from the
// connection again must await stop() first.
ClientWatch::~ClientWatch() {
    task_.abort();
}

asio::awaitable<void> ClientWatch::stop() {
    // Without the abort, the join would last until the client leaves.
    task_.abort();
    co_await task_.join();
}

// Does not report which wait ended it, so a caller has to check the deadline and `stop` itself.
asio::awaitable<void> pace_output(const EventSender& events,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<core::OneShot> stop) {
    if (events.queued_bytes() <= EVENT_QUEUE_PACE_BYTES) co_return;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A deadline already past completes the timer at once, so a full queue cannot hold the caller
    // beyond it.
    timer.expires_at(deadline);
    if (stop) {
        // The first wait to complete cancels the others, and the race returns once they have
        // ended. as_tuple delivers the timer's cancellation as a value instead of an exception. A
        // null `stop` needs the two-way race below, as it has no wait to call.
        auto race = events.wait_for_room() || timer.async_wait(as_tuple(asio::use_awaitable)) ||
                    stop->wait();
        co_await std::move(race);
    } else {
        auto race = events.wait_for_room() || timer.async_wait(as_tuple(asio::use_awaitable));
        co_await std::move(race);
    }
}

}  // namespace nrv::agent
