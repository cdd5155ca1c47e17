/*
 * Holds a request back until a person decides on it through files in the data directory. The
 * request is published as a pending file under a fresh id, the client gets a notice, and then the
 * closing of the client's connection races against the arrival of a decision file. An allow counts
 * only if the pending file still has the bytes that were written, which are kept in memory for
 * that comparison. Once a request is recorded, each outcome discards its files, and audit lines
 * are written along the way when the policy asks for them.
 */
#include "agent_bridge/approval_wait.hpp"

#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <variant>

#include "agent_records/approval_files.hpp"
#include "agent_records/display_text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace fs = std::filesystem;

namespace {

// Separates ids made within the same millisecond; it counts for this process alone, so another
// process can still arrive at the same id.
std::atomic<std::uint64_t> g_approval_counter{0};

// Bounds the search for a free id, so a directory full of clashing names ends in an error and not
// in an endless loop.
constexpr int ID_TRIES = 64;

// lstat does not follow links, so a link that points nowhere still counts as a taken name.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The denial's reason as the client sees it: control characters as blanks, at most 200
// characters, trimmed.
std::string shown_reason(std::string_view reason) {
    std::string_view t = core::trim_unicode_white_space(reason);
    std::string out;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < t.size() && count < 200;) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(t, pos);
        // Bytes that do not decode become a blank as well, so the result holds only whole
        // characters.
        if (!cp || *cp < 32 || (*cp >= 127 && *cp <= 159))
            out.push_back(' ');
        else
            out.append(t.substr(begin, pos - begin));
        ++count;
    }
    // Trimmed a second time because replaced control characters, or the cut at 200, can leave
    // blanks at the ends.
    return std::string(core::trim_unicode_white_space(out));
}

struct Recorded {
    std::string id;
    std::string bytes;  // exactly what was published as the pending file
};

std::expected<Recorded, std::string> record_pending(const fs::path& data_dir,
                                                    const AuditEntry& entry,
                                                    const HeldRequest& held) {
    // The decisions directory is made now as well, so it is there before anyone answers.
    for (const fs::path& dir : {approval_pending_dir(data_dir), approval_decisions_dir(data_dir)}) {
        if (auto d = ensure_private_dir(dir); !d)
            return std::unexpected("could not create the approval directory " + path_text(dir) +
                                   ": " + d.error());
    }
    for (int tries = 0; tries < ID_TRIES;) {
        // Gives names such as apr-1700000000000-1. The counter moves on with each try, so a retry
        // within the same millisecond still gets a new name.
        std::string id = "apr-" + std::to_string(core::now_unix_millis()) + "-" +
                         std::to_string(g_approval_counter.fetch_add(1) + 1);
        ++tries;
        if (!is_valid_approval_id(id))
            return std::unexpected("generated an unsafe approval id `" + id + "`");
        fs::path pending = pending_approval_path(data_dir, id);
        // A decision file left under this id would be taken as the answer on the first poll, so
        // such an id is passed over even when no pending file has it.
        if (path_exists(pending) || path_exists(approval_decision_path(data_dir, id))) continue;
        PendingApproval p;
        p.id = id;
        p.method = entry.method;
        p.request_id = entry.id;
        p.host_id = held.host_id;
        p.host = held.host_name;
        p.command = held.command;
        p.cwd = held.cwd;
        p.dest = held.dest;
        p.ttl_sec = held.ttl_sec;
        p.display = held.display;
        p.created_at = core::now_unix_millis();
        std::string bytes;
        // An encoding exception becomes an ordinary error here, so the caller can audit it and
        // answer the client.
        try {
            bytes = pending_approval_json(p);
        } catch (const std::exception& e) {
            return std::unexpected(std::string("could not encode the approval request: ") +
                                   e.what());
        }
        // The check on approval reads the file back with this same limit, so a larger request
        // could never be confirmed.
        if (bytes.size() > PENDING_APPROVAL_MAX_BYTES)
            return std::unexpected(
                "the " + entry.method + " request is too large to record for approval (" +
                std::to_string(bytes.size()) + " bytes, the queue accepts " +
                std::to_string(PENDING_APPROVAL_MAX_BYTES) + "); shorten the command");
        auto published = publish_approval_file(pending, id, bytes);
        if (published) return Recorded{id, std::move(bytes)};
        // Another writer took the id meanwhile: try the next one.
        if (path_exists(pending)) continue;
        // The name is still free, so publishing failed for a reason that another id would not
        // cure.
        return std::unexpected(published.error().message());
    }
    return std::unexpected(std::string("could not choose a free approval id"));
}

// A missing, unreadable or malformed file all give nothing, so the poll simply looks again. A
// decision that never becomes readable ends as a timeout.
std::optional<Decision> read_decision(const fs::path& path) {
    auto bytes = read_approval_file(path, DECISION_FILE_MAX_BYTES);
    if (!bytes) return std::nullopt;
    auto d = parse_decision(*bytes);
    if (!d) return std::nullopt;
    return *d;
}

// Polls for the decision file; nothing once the time is up. The file is read before the time is
// compared, so a decision present at the last check still counts.
asio::awaitable<std::optional<Decision>> poll_decision(fs::path path,
                                                       std::chrono::milliseconds interval,
                                                       std::chrono::milliseconds timeout) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (auto d = read_decision(path)) co_return d;
        // Checked once per round, so the wait can overrun by about one interval: with 500 ms and a
        // timeout of 1200 ms it gives up near 1500 ms. A timeout of 0 still allows one read.
        if (std::chrono::steady_clock::now() - start >= timeout) co_return std::nullopt;
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// Everything is taken by value because the coroutine may stay suspended for as long as a person
// needs to decide.
asio::awaitable<ApprovalOutcome> request_approval(fs::path data_dir, AgentPolicy policy,
                                                  ApprovalConnection connection,
                                                  AuditEntry request_entry, HeldRequest held,
                                                  ApprovalTiming timing) {
    // Methods the policy lets through leave no file, notice or audit line here.
    if (!needs_approval(policy, request_entry.method)) co_return ApprovalOutcome::proceed;
    const std::string& request_id = request_entry.id;
    auto audit = [&](const AuditEntry& e) {
        if (policy.audit) write_audit_entry(data_dir, e);
    };

    auto recorded = record_pending(data_dir, request_entry, held);
    // Without a recorded request nobody could decide on it, so the failure refuses the request
    // instead of letting it through.
    if (!recorded) {
        audit(audit_deny(request_entry, "policy_error"));
        send_error(connection.events, request_id, "internal",
                   "Could not record the approval request: " + recorded.error());
        co_return ApprovalOutcome::refused;
    }
    const std::string& approval_id = recorded->id;

    // The common base for the later audit lines: each copies it, with id, lifetime and phase set,
    // and adds its own decision and reason.
    AuditEntry approval = request_entry;
    approval.ttl_sec = held.ttl_sec;
    approval = audit_set_approval_id(std::move(approval), approval_id);
    approval.phase = "approval";
    AuditEntry requested = approval;
    requested.decision = "pending";
    requested.reason = "approval_requested";
    audit(requested);
    // Sent after the pending file is published, so a person who reacts to the notice finds
    // something to decide on.
    send_event(connection.events, request_id, NoticeEvent{std::string(APPROVAL_NOTICE)});

    // An explicit timeout wins; otherwise the policy's seconds are converted, so 300 becomes
    // 300000 ms.
    std::chrono::milliseconds timeout =
        timing.timeout.value_or(std::chrono::seconds(policy.approval_timeout_sec));
    // The index follows the operands of the race: 0 when the client closed, 1 when the poll
    // finished, with an empty optional if the time ran out. Whichever finishes first cancels the
    // other.
    std::variant<std::monostate, std::optional<Decision>> waited;
    {
        using namespace asio::experimental::awaitable_operators;
        // Named first: a temporary operand of co_await is destroyed twice by g++ 12.
        auto race = connection.wait_for_client_close() ||
                    poll_decision(approval_decision_path(data_dir, approval_id),
                                  timing.poll_interval, timeout);
        waited = co_await std::move(race);
    }

    const std::string& host_name = held.host_name;
    // No error is sent, as there is no client left to read it. The files go first, so the
    // abandoned request no longer waits for an answer.
    if (waited.index() == 0) {
        discard_approval_files(data_dir, approval_id);
        AuditEntry gone = approval;
        gone.decision = "pending";
        gone.reason = "approval_cancelled";
        audit(gone);
        co_return ApprovalOutcome::client_gone;
    }
    auto& decision = std::get<1>(waited);
    // Starts as refused, and only an allow with an unchanged pending file turns it into proceed.
    ApprovalOutcome outcome = ApprovalOutcome::refused;
    if (!decision) {
        audit(audit_deny(approval, "approval_timeout"));
        send_error(connection.events, request_id, "approval_timeout",
                   "Approval " + approval_id + " was not decided within " +
                       std::to_string(policy.approval_timeout_sec) + "s, so " +
                       request_entry.method + " on " + host_name + " was not run");
    } else if (!decision->allow) {
        audit(audit_deny(audit_set_decided_by(approval, decision->decided_by), "approval_denied"));
        std::string message = "Approval " + approval_id + " denied " + request_entry.method +
                              " on " + host_name + "; nothing was run";
        // Both texts are another process's: what reaches a person's terminal shows their
        // control and direction characters as visible escapes, never raw.
        if (decision->decided_by) {
            auto by = core::trim_unicode_white_space(*decision->decided_by);
            if (!by.empty()) message += " (decided by " + visible_text(by) + ")";
        }
        if (decision->reason) {
            // The reason is shortened first and escaped second, so the escapes for direction
            // characters do not count towards the 200 and are never cut in half.
            std::string reason = visible_text(shown_reason(*decision->reason));
            if (!reason.empty()) message += ": " + reason;
        }
        send_error(connection.events, request_id, "policy_denied", message);
    } else {
        // What was approved is the pending file as it stands now; it must still be what this
        // bridge wrote, or the person may have approved something other than what would run.
        fs::path pending = pending_approval_path(data_dir, approval_id);
        // Links are not followed, so a link put in place of the file cannot supply the matching
        // bytes. A file that is missing or unreadable is treated like a changed one.
        auto now = read_private_file(pending, FollowLinks::no, PENDING_APPROVAL_MAX_BYTES);
        AuditEntry decided = audit_set_decided_by(approval, decision->decided_by);
        if (now && *now == recorded->bytes) {
            decided.decision = "allow";
            decided.reason = "approval_granted";
            audit(decided);
            outcome = ApprovalOutcome::proceed;
        } else {
            audit(audit_deny(decided, "approval_changed"));
            send_error(connection.events, request_id, "policy_denied",
                       "Approval " + approval_id + " was not used: its pending file " +
                           path_text(pending) +
                           " no longer holds the request this bridge recorded, so what was "
                           "approved may not be what would run; nothing was run");
        }
    }
    // Shared by timeout, denial and allow. It has to come after the comparison above, which still
    // needs the pending file.
    discard_approval_files(data_dir, approval_id);
    co_return outcome;
}

}  // namespace nrv::agent
