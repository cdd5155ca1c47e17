#pragma once
// The ask-mode approval wait: a request that would change a remote host is recorded as a pending
// file and runs only when a decision file allows it.
//
// What a person approves is the pending file; what runs is what the bridge holds in memory. So
// the bridge keeps the bytes it wrote and, before it acts on an allowing decision, reads the
// pending file again: when it no longer holds those bytes (another process rewrote it), the
// request is refused and nothing runs. This does not stop a process of the same user from
// writing a decision file itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio.hpp>

#include "agent_bridge/connection_writer.hpp"
#include "agent_records/audit.hpp"
#include "agent_records/policy.hpp"

namespace nrv::agent {

enum class ApprovalOutcome {
    proceed,  // no approval needed, or a person allowed it: run the request
    refused,  // denied, timed out, changed or not recordable: the error is sent, the line written
    client_gone,  // the client left during the wait: nothing was sent
};

// What the bridge holds for the request, as the pending file records it.
struct HeldRequest {
    std::string host_id;  // the resolved saved host
    std::string host_name;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> dest;
    std::optional<std::uint64_t> ttl_sec;
    std::optional<std::string> display;
};

// The request's connection: where its events go, and a wait that completes when the client
// closes the connection (reading and discarding whatever it sends meanwhile). The wait must end
// when it is cancelled.
struct ApprovalConnection {
    EventSender events;
    std::function<asio::awaitable<void>()> wait_for_client_close;
};

struct ApprovalTiming {
    std::chrono::milliseconds poll_interval{250};
    // Tests only: a wait shorter than the policy's whole seconds. Messages still name the
    // policy's value.
    std::optional<std::chrono::milliseconds> timeout;
};

inline constexpr std::string_view APPROVAL_NOTICE =
    "Approval required; a human must approve this request in the app's Approvals panel";

// Proceeds at once unless the policy's mode is ask and the method (the entry's) is a mutating
// method other than task.cancel. Otherwise records the pending file, writes the
// "approval_requested" line, sends the notice and waits for a decision, the time-out or the
// client leaving; writes the outcome's audit line (when the policy's audit switch is on) and
// removes the approval's files.
asio::awaitable<ApprovalOutcome> request_approval(std::filesystem::path data_dir,
                                                  AgentPolicy policy, ApprovalConnection connection,
                                                  AuditEntry request_entry, HeldRequest held,
                                                  ApprovalTiming timing = {});

}  // namespace nrv::agent
