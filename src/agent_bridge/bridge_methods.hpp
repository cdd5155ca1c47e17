#pragma once
// What the bridge's methods share: the scope of one request (its connection, the bridge, the
// policy loaded for it), the gates a request that changes a host passes, the effective time
// limit, the saved hosts, and the method bodies the dispatcher calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "agent_bridge/approval_wait.hpp"
#include "agent_bridge/bridge_events.hpp"
#include "agent_bridge/bridge_server.hpp"
#include "agent_bridge/shell_wrap.hpp"
#include "agent_records/audit.hpp"
#include "agent_records/policy.hpp"
#include "agent_records/task_store.hpp"
#include "store/records.hpp"

namespace nrv::agent {

struct RequestScope {
    const Request& request;
    BridgeContext& context;
    BridgeConnection& connection;
    const AgentPolicy& policy;

    const std::string& id() const { return request.id; }
    const std::string& method() const { return request.method; }
    const EventSender& events() const { return connection.events; }
    // Written only when the policy keeps an audit log.
    void audit(const AuditEntry& entry) const;
    void error(std::string_view code, std::string_view message) const;
    // The code error_code_for derives from the text.
    void fail(std::string_view text) const;
    void refuse(const Refusal& refusal) const;
};

// The params record of the method, or nothing after the validation error was sent.
template <class T, class Reader>
std::optional<T> read_params(const RequestScope& scope, Reader reader) {
    auto p = reader(scope.request.params);
    if (p) return std::move(*p);
    scope.error("validation", invalid_params_message(scope.method(), p.error()));
    return std::nullopt;
}

// The limit of a command from its timeoutSec: absent 300 s, 0 none, at most 86400 s.
std::optional<std::chrono::seconds> effective_time_limit(std::optional<std::uint64_t> timeout_sec);
inline constexpr std::uint64_t DEFAULT_COMMAND_TIMEOUT_SEC = 300;
inline constexpr std::uint64_t MAX_COMMAND_TIMEOUT_SEC = 86400;

// Saved hosts.
asio::awaitable<void> hosts_list(const RequestScope& scope);
// The one saved connection the text names (by id, then by name ignoring ASCII case), or nothing
// after its error was sent.
std::optional<store::ConnectionProfile> resolve_host(const RequestScope& scope,
                                                     std::string_view text);
// The live session of the saved connection (opened when there is none): its id, or the text of
// the failure.
asio::awaitable<std::expected<std::string, std::string>> open_host_session(
    const BridgeServices& services, std::string connection_id);

// The host rule, then the command rule; a refusal is audited (denied) and sent: false.
bool check_exec_policy(const RequestScope& scope, const AuditEntry& entry,
                       const store::ConnectionProfile& host, std::string_view command);
// request_approval for this request's connection.
asio::awaitable<ApprovalOutcome> ask_approval(const RequestScope& scope, const AuditEntry& entry,
                                              HeldRequest held);
HeldRequest held_request(const store::ConnectionProfile& host);
// After the gates: the "allowed" line, then the session. On failure the completion line
// (reason = the code) is written and the error sent: nothing.
asio::awaitable<std::optional<std::string>> admit_and_open_session(
    const RequestScope& scope, const AuditEntry& entry, const store::ConnectionProfile& host);
// A completion line whose reason is the code of the failure text, then the error event.
void fail_with_completion(const RequestScope& scope, const AuditEntry& entry,
                          std::string_view text);

// What the task runner is given.
struct PreparedTask {
    NewTask record;
    std::string session_id;
    std::string command_to_run;
    std::optional<std::chrono::seconds> time_limit;
    AuditEntry request_entry;
};
asio::awaitable<void> run_remote_command(const RequestScope& scope, PreparedTask task);

// A command task (task.run, task.retry) once its host is resolved: the policy rules, the
// approval, the allowed line, the session, then the task.
struct CommandTask {
    store::ConnectionProfile host;
    std::string host_text;  // the record's `host`
    std::string command;    // as sent (or as recorded)
    std::optional<std::string> cwd;
    ShellKind shell = ShellKind::posix;
    std::optional<std::uint64_t> timeout_sec;
    std::optional<std::string> retry_of;
    std::string wrapped;  // the command to execute
    AuditEntry entry;
};
asio::awaitable<bool> admit_and_run_command_task(const RequestScope& scope, CommandTask task);

// Methods; the booleans are the dispatcher's (true: close the connection).
asio::awaitable<bool> run_ssh_exec(const RequestScope& scope);
asio::awaitable<bool> run_net_open(const RequestScope& scope);
asio::awaitable<bool> run_task_run(const RequestScope& scope);
asio::awaitable<bool> run_agent_run(const RequestScope& scope);
asio::awaitable<bool> run_task_status(const RequestScope& scope);
asio::awaitable<bool> run_task_logs(const RequestScope& scope);
asio::awaitable<bool> run_task_cancel(const RequestScope& scope);
asio::awaitable<bool> run_task_retry(const RequestScope& scope);

// Watches the connection for the client leaving while a request waits on something else.
class ClientWatch {
public:
    explicit ClientWatch(BridgeConnection& connection);
    ~ClientWatch();
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;
    // Set once the client has closed the connection (or reading failed).
    const std::shared_ptr<core::OneShot>& gone() const { return gone_; }
    // Stops watching; the reader is the request's again once this has completed.
    asio::awaitable<void> stop();

private:
    std::shared_ptr<core::OneShot> gone_ = std::make_shared<core::OneShot>();
    core::TaskHandle task_;
};

// Waits for room in the connection's queue, giving up at the deadline or when `stop` fires.
asio::awaitable<void> pace_output(const EventSender& events,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<core::OneShot> stop);

}  // namespace nrv::agent
