#pragma once
// The sweep at bridge start: every queue file an earlier bridge host left behind is removed
// (held while the new host owns the bridge lock and before it listens), and what was found is
// returned so the start can audit each abandoned request and print one summary line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/approval_files.hpp"
#include "agent_records/audit.hpp"

namespace nrv::agent {

struct AbandonedApproval {
    std::string id;
    std::optional<PendingApproval> request;  // read with the bridge host's reader
    std::optional<Decision> decision;
};

struct ApprovalSweep {
    std::vector<AbandonedApproval> abandoned;  // ascending byte order of the id
    std::uint64_t unreadable_pending = 0;
    std::uint64_t removed_decisions = 0;
    std::uint64_t failed_removals = 0;  // approval ids, each counted once
};

// "<valid approval id>.json", or nothing.
std::optional<std::string> approval_id_from_file_name(std::string_view name);

// Never fails: problems become counts and "nrv agent: " lines on standard error.
ApprovalSweep clear_abandoned_approvals(const std::filesystem::path& data_dir);

// The audit line the bridge start writes per abandoned approval (reason "approval_abandoned").
AuditEntry abandoned_approval_audit_entry(const AbandonedApproval& abandoned);

// "nrv agent: removed ... from {root}" (with the failed-removal note when there are any), or
// nothing when the sweep found nothing at all.
std::optional<std::string> approval_sweep_summary(const ApprovalSweep& sweep,
                                                  const std::filesystem::path& data_dir);

}  // namespace nrv::agent
