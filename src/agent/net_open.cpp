// net.open: a loopback tunnel through a saved host's session to a destination, held while the
// client stays and at most for its time to live; the connection closes with it.
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent/bridge_methods.hpp"
#include "ssh/tunnel.hpp"
#include "transport/transport.hpp"

namespace nrv::agent {

using asio::experimental::as_tuple;

namespace {

constexpr std::uint64_t MAX_HOLD_SEC = 86400;
constexpr auto TUNNEL_CHECK_INTERVAL = std::chrono::seconds(1);

// Completes once the tunnel is gone, checking once a second: no longer in the registry, or
// its session has ended (its server died or stopped answering), after which the tunnel carries
// nothing, though it stays listed until the session is torn down.
asio::awaitable<void> wait_tunnel_gone(ssh::SshRegistry& reg, std::string id,
                                       std::weak_ptr<transport::Transport> session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(TUNNEL_CHECK_INTERVAL);
        std::tuple<std::error_code> waited =
            co_await timer.async_wait(as_tuple(asio::use_awaitable));
        // The timer reports an error when it is cancelled, which happens when another side of the
        // race in run_net_open ends first.
        if (std::get<0>(waited)) co_return;
        // The session is locked only for the check and released before the next await, so this
        // watch does not keep a dead transport alive. A pointer that was empty from the start ends
        // the watch at the first check, after one second.
        auto live = session.lock();
        if (!live || live->is_closed()) co_return;
        live.reset();
        if (!co_await ssh::tunnel_exists(reg, id)) co_return;
    }
}

std::string destination_text(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

// Returns false while the connection can still serve requests, and true once the client has gone
// or a tunnel has been held, because the hold itself reads from the connection.
asio::awaitable<bool> run_net_open(const RequestScope& scope) {
    auto params = read_params<NetOpenParams>(scope, read_net_open_params);
    if (!params) co_return false;
    auto dest = ssh::parse_destination(params->dest);
    if (!dest) {
        scope.error("validation", dest.error());
        co_return false;
    }
    auto host = resolve_host(scope, params->host);
    if (!host) co_return false;
    // This entry carries the time to live as asked and serves the refusals and the approval; the
    // allowed entry further down carries the one the policy granted.
    AuditEntry entry = with_audit_destination(
        audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id), params->dest,
        params->ttl_sec);
    if (auto refusal = check_host_policy(scope.policy, host->id, host->name)) {
        scope.audit(audit_deny(entry, refusal->reason));
        scope.refuse(*refusal);
        co_return false;
    }
    // The policy answers with the time to live to use, or with a refusal. From here on ttl_sec
    // replaces the requested value.
    auto ttl = check_destination_policy(scope.policy, params->dest, params->ttl_sec);
    if (!ttl) {
        scope.audit(audit_deny(entry, ttl.error().reason));
        scope.refuse(ttl.error());
        co_return false;
    }
    std::uint64_t ttl_sec = *ttl;
    // Rebuilt from the parsed host and port for the approval and the client's answer; the policy
    // and the audit entries use the text as sent.
    std::string dest_text = destination_text(dest->first, dest->second);
    HeldRequest held = held_request(*host);
    held.dest = dest_text;
    held.ttl_sec = ttl_sec;
    auto approval = co_await ask_approval(scope, entry, std::move(held));
    if (approval == ApprovalOutcome::refused) co_return false;
    if (approval == ApprovalOutcome::client_gone) co_return true;

    AuditEntry allowed = with_audit_destination(
        audit_set_host(audit_request_entry(scope.method(), scope.id()), host->id), params->dest,
        ttl_sec);
    // Serves both endings: the reason is an error code when opening fails, or the cause of the
    // close, such as "ttl", after a hold.
    auto completion = [&](std::string_view reason) {
        return with_audit_reason(
            with_audit_destination(audit_completion_entry(allowed), params->dest, ttl_sec), reason);
    };
    // Does the work of fail_with_completion, but keeps the destination and the granted time in the
    // completion entry.
    auto fail = [&](const std::string& text) {
        std::string code = error_code_for(text);
        scope.audit(completion(code));
        scope.error(code, text);
    };
    scope.audit(mark_audit_allowed(allowed, "allowed"));
    auto session = co_await open_host_session(scope.context.services, host->id);
    if (!session) {
        fail(session.error());
        co_return false;
    }
    ssh::SshRegistry& reg = *scope.context.services.ssh;
    auto opening = ssh::open_loopback_tunnel(reg, *scope.context.services.store, *session, 0,
                                             dest->first, dest->second, std::nullopt);
    auto opened = co_await std::move(opening);
    if (!opened) {
        fail(opened.error());
        co_return false;
    }
    const std::string tunnel_id = opened->first;
    // The tunnel runs on the session the id names now (a replaced session takes its tunnels
    // down with it, which the registry check sees).
    std::weak_ptr<transport::Transport> carrier;
    // If the session is already gone, carrier stays empty and the hold below ends as
    // "tunnel-closed" at its first check.
    if (auto found = co_await ssh::find_ssh_connection(reg, *session))
        carrier = found->first->transport;
    // The answer goes out before the hold starts, since the client needs the endpoint to use the
    // tunnel while it is held.
    send_result(scope.events(), scope.id(),
                nlohmann::json{{"dest", dest_text},
                               {"endpoint", "127.0.0.1:" + std::to_string(opened->second)},
                               {"forwardId", tunnel_id},
                               {"host", host->id},
                               {"ttlSec", ttl_sec}});

    std::string reason;
    {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        // The cap bounds the hold whatever the policy grants: 3600 holds for an hour, 100000 for
        // 86400 seconds.
        deadline.expires_after(std::chrono::seconds(std::min(ttl_sec, MAX_HOLD_SEC)));
        // The first of the three to finish cancels the others. Any line from the client ends the
        // hold; it is consumed here and never run as a request.
        auto hold = deadline.async_wait(as_tuple(asio::use_awaitable)) ||
                    scope.connection.reader->read_line(scope.connection.max_line_bytes) ||
                    wait_tunnel_gone(reg, tunnel_id, carrier);
        auto ended = co_await std::move(hold);
        // The index follows the order of the operands above: 0 the timer, 1 the read, 2 the tunnel
        // watch. Reordering them would report wrong reasons.
        if (ended.index() == 0)
            reason = "ttl";
        else if (ended.index() == 1)
            reason = std::get<1>(ended).kind == LineReader::Line::line ? "client-request"
                                                                       : "client-disconnected";
        else
            reason = "tunnel-closed";
    }
    // The registry is asked whatever the reason, because a tunnel whose session has died may still
    // be listed and need stopping.
    if (co_await ssh::tunnel_exists(reg, tunnel_id)) {
        auto stopped = co_await ssh::stop_tunnel(reg, tunnel_id);
        // The tunnel can vanish between the check and the stop, so "not found" counts as stopped.
        // Other errors become a notice, and the close goes on.
        if (!stopped && stopped.error().find("not found") == std::string::npos)
            send_notice(scope.events(), scope.id(),
                        "Could not stop the forward cleanly: " + stopped.error());
    }
    // The client's closed event and the completion entry carry the same reason.
    send_event(scope.events(), scope.id(), ClosedEvent{reason});
    scope.audit(completion(reason));
    co_return true;
}

}  // namespace nrv::agent
