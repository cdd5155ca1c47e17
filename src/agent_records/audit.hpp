#pragma once
// The audit log: `logs/agent-audit.jsonl` in the data directory, one compact JSON line per
// request, approval and completion. It never holds a command line, a prompt or the token: only
// a command's length and digest and a prompt's digest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::agent {

struct AuditEntry {
    std::uint64_t ts = 0;  // set by write_audit_entry
    std::string phase;     // "request", "approval" or "completion"
    std::string method;
    std::string id;
    std::optional<std::string> host;
    std::optional<std::string> task;
    std::string decision;  // "allow", "deny" or "pending"
    std::string reason;
    std::optional<std::string> dest;
    std::optional<std::uint64_t> ttl_sec;
    std::optional<std::uint64_t> command_len;
    std::optional<std::string> command_sha256;
    std::optional<std::string> approval_id;
    std::optional<std::string> decided_by;
    std::optional<std::string> cwd;
    std::optional<std::string> agent;
    std::optional<std::string> prompt_sha256;
    std::optional<std::int32_t> exit_code;
    std::optional<bool> timed_out;
    bool operator==(const AuditEntry&) const = default;
};

// Builders: each takes an entry and returns the changed copy. "Trimmed" is Unicode white space
// at both ends; a text that is blank once trimmed leaves the field as it was.
AuditEntry audit_request_entry(std::string_view method, std::string_view request_id);
// Keeps method, id, host, task, cwd, agent and promptSha256; reason "completed".
AuditEntry audit_completion_entry(const AuditEntry& request);
AuditEntry audit_set_host(AuditEntry entry, std::string_view host);
AuditEntry audit_set_task(AuditEntry entry, std::string_view task);
AuditEntry audit_set_approval_id(AuditEntry entry, std::string_view approval_id);
AuditEntry with_audit_cwd(AuditEntry entry, const std::optional<std::string>& cwd);
AuditEntry with_audit_agent(AuditEntry entry, std::string_view agent);
// `dest` when not blank; `ttlSec` exactly as given (absent when none).
AuditEntry with_audit_destination(AuditEntry entry, std::string_view dest,
                                  std::optional<std::uint64_t> ttl_sec);
AuditEntry with_audit_reason(AuditEntry entry, std::string_view reason);
AuditEntry audit_deny(AuditEntry entry, std::string_view reason);
AuditEntry mark_audit_allowed(AuditEntry entry, std::string_view reason);
// `decidedBy`: control characters dropped, at most 64 characters, "unknown" when empty.
AuditEntry audit_set_decided_by(AuditEntry entry, const std::optional<std::string>& label);
// `commandLen` and `commandSha256` of the command line; never the command itself.
AuditEntry audit_command_digest(AuditEntry entry, std::string_view command);
AuditEntry audit_prompt_digest(AuditEntry entry, std::string_view prompt);

// The line without its line feed: keys in the record's order, absent fields left out.
std::string audit_entry_json(const AuditEntry& entry);

std::filesystem::path audit_log_path(const std::filesystem::path& data_dir);

// Appends one line (ts set to now) with a single append write, so lines of concurrent writers,
// in this process or another, never mix. A failure is reported on standard error only
// ("nrv agent: could not write the audit log ...") and never reaches the caller: the caller
// decides by the policy's `audit` switch whether to write at all.
void write_audit_entry(const std::filesystem::path& data_dir, const AuditEntry& entry);

}  // namespace nrv::agent
