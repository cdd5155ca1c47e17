#pragma once
// The agent policy (`agent-policy.json` in the data directory, written by the user) and the
// rules it imposes on bridge requests. The file is read afresh for every request; a file that
// exists but cannot be used refuses every request until it is fixed or removed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::agent {

enum class PolicyMode { allow, read_only, ask };

struct AgentPolicy {
    PolicyMode mode = PolicyMode::allow;
    // Entries trimmed and ASCII-lower-cased; destinations in the normal form of parse_host_port.
    std::vector<std::string> allowed_hosts;
    std::vector<std::string> denied_hosts;
    std::vector<std::string> command_allow;
    std::vector<std::string> command_deny;
    std::vector<std::string> allowed_destinations;
    std::optional<std::uint64_t> max_ttl_sec;
    std::uint64_t approval_timeout_sec = 300;
    bool audit = true;
    bool operator==(const AgentPolicy&) const = default;
};

struct PolicyFileError {
    std::filesystem::path path;
    std::string message;
    // "The agent policy {path} cannot be used: {message}. Every agent bridge request is refused
    // until the file is fixed or removed"
    std::string text() const;
};

inline constexpr std::uint64_t DEFAULT_APPROVAL_TIMEOUT_SEC = 300;
inline constexpr std::uint64_t MAX_APPROVAL_TIMEOUT_SEC = 86400;
inline constexpr std::uint64_t DEFAULT_NET_TTL_SEC = 600;

std::filesystem::path policy_file_path(const std::filesystem::path& data_dir);

// A missing file gives the default policy (mode allow, no lists, audit on, 300 s).
std::expected<AgentPolicy, PolicyFileError> load_agent_policy(
    const std::filesystem::path& data_dir);
// The file's text, as load_agent_policy reads it; `path` names the file in errors.
std::expected<AgentPolicy, PolicyFileError> parse_agent_policy(std::string_view text,
                                                               const std::filesystem::path& path);

// "host:port" normalised (host trimmed and lower-cased, brackets dropped, port without sign or
// leading zeros), or nothing.
std::optional<std::string> parse_host_port(std::string_view text);

// Trims and ASCII-lower-cases each entry; an entry that is blank fails.
std::expected<std::vector<std::string>, PolicyFileError> normalize_policy_list(
    const std::vector<std::string>& entries, std::string_view key,
    const std::filesystem::path& path);

// A failed check: the message for the client, the bridge error code, the audit reason.
struct PolicyDenial {
    std::string message;
    std::string code = "policy_denied";
    std::string reason;
    bool operator==(const PolicyDenial&) const = default;
};

// ssh.exec, net.open, task.run, agent.run, task.retry and task.cancel (exact, case-sensitive).
bool is_mutating_method(std::string_view method);
// Mode ask holds every mutating method but task.cancel for a human decision.
bool needs_approval(const AgentPolicy& policy, std::string_view method);

// Mode read-only refuses every mutating method (reason "read_only").
std::optional<PolicyDenial> check_read_only(const AgentPolicy& policy, std::string_view method);
// Denied hosts first, then the allow list; by the saved host's id or its name.
std::optional<PolicyDenial> check_host_policy(const AgentPolicy& policy, std::string_view host_id,
                                              std::string_view host_name);
// The refusal of a task request whose recorded host the policy refuses.
PolicyDenial task_host_denial(const PolicyDenial& host_denial);
// The effective TTL in seconds, or the refusal.
std::expected<std::uint64_t, PolicyDenial> check_destination_policy(
    const AgentPolicy& policy, std::string_view destination,
    std::optional<std::uint64_t> requested_ttl_sec);
// Substring rules over the ASCII-lower-cased command line: deny entries first, then the allow
// list. A guard against mistakes, not a boundary: quoting or variables get around substrings.
std::optional<PolicyDenial> check_command_policy(const AgentPolicy& policy,
                                                 std::string_view command);

}  // namespace nrv::agent
