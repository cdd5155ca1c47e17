#pragma once
// The approval queue: `agent/approvals/pending/<id>.json` (a request the bridge holds in policy
// mode ask) and `agent/approvals/decisions/<id>.json` (a person's answer). Three programs share
// the two directories without talking to each other, so every file appears whole, by a rename
// of a flushed temporary file, and every id is validated before a path is built from it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_records/private_files.hpp"
#include "core/error.hpp"

namespace nrv::agent {

inline constexpr std::size_t PENDING_APPROVAL_MAX_BYTES = 65536;
inline constexpr std::size_t DECISION_FILE_MAX_BYTES = 8192;    // readers accept up to this
inline constexpr std::size_t DECISION_REASON_MAX_BYTES = 4096;  // writers' bound on `reason`

std::filesystem::path approvals_dir_path(const std::filesystem::path& data_dir);
std::filesystem::path approval_pending_dir(const std::filesystem::path& data_dir);
std::filesystem::path approval_decisions_dir(const std::filesystem::path& data_dir);
// Not validated here: callers check the id with is_valid_approval_id first.
std::filesystem::path pending_approval_path(const std::filesystem::path& data_dir,
                                            std::string_view id);
std::filesystem::path approval_decision_path(const std::filesystem::path& data_dir,
                                             std::string_view id);

// "apr-" and 1-124 ASCII letters, digits, '-' or '_' (5-128 bytes).
bool is_valid_approval_id(std::string_view id);

// The file's bytes, at most `limit` (larger: "the file is larger than the approval format
// allows"). A FIFO, device or directory is refused rather than read.
std::expected<std::string, FileReadError> read_approval_file(const std::filesystem::path& path,
                                                             std::size_t limit);

struct PendingApproval {
    std::string id;
    std::string method;
    // The bridge host's reader gives "" for an absent value; the window's reader gives none for
    // absent or null.
    std::optional<std::string> request_id;
    std::optional<std::string> host_id;
    std::optional<std::string> host;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> dest;
    std::optional<std::uint64_t> ttl_sec;
    std::optional<std::string> display;
    std::uint64_t created_at = 0;
    bool operator==(const PendingApproval&) const = default;
};

// The bridge host's reader: requestId, hostId and host are strings when present.
std::expected<PendingApproval, std::string> parse_pending_approval(std::string_view bytes);
// The window's reader: requestId, hostId and host may also be null.
std::expected<PendingApproval, std::string> parse_pending_approval_lenient(std::string_view bytes);

// All eleven keys in writer order, an absent value as null.
nlohmann::ordered_json pending_approval_value(const PendingApproval& pending);
std::string pending_approval_json(const PendingApproval& pending);  // compact

struct Decision {
    bool allow = false;
    std::optional<std::string> reason;
    std::optional<std::string> decided_by;
    std::uint64_t decided_at = 0;  // 0 when absent
    bool operator==(const Decision&) const = default;
};

std::expected<Decision, std::string> parse_decision(std::string_view bytes);
// Compact: allow, reason (null when absent), decidedBy, decidedAt.
std::string approval_decision_json(const Decision& decision);

// Publishing one queue file: its directory made (0700), the bytes written to a temporary file of
// this write's own beside it (created exclusively, 0600), flushed to disk, renamed over the
// target. The temporary file is removed after a failed step. The target must be "<id>.json"
// for a valid approval id.
struct PublishError {
    enum class Step { bad_id, no_directory, create_directory, write, publish };
    Step step;
    std::filesystem::path path;  // the directory, the temporary file or the target
    std::string os_error;
    // The texts of the bridge host and the command-line client: "the approval file {} has no
    // directory", "could not create the approval directory {}: {}", "could not write the
    // approval file {}: {}", "could not publish the approval file {}: {}".
    std::string message() const;
};
std::expected<void, PublishError> publish_approval_file(const std::filesystem::path& target,
                                                        std::string_view id,
                                                        std::string_view bytes);

// Removes the approval's pending and then its decision file, ignoring every failure; does
// nothing for an invalid id.
void discard_approval_files(const std::filesystem::path& data_dir, std::string_view id);

// Listing the pending directory for a person (the window's Approvals panel, `nrv approvals`):
// only regular files (no links) named "<valid id>.json" of at most 65536 bytes whose record
// reads, names the same id and has a method that is not blank; sorted by createdAt, then id.
enum class PendingReader { bridge_host, window };
struct ListError {
    std::filesystem::path dir;
    std::string os_error;
};
std::expected<std::vector<PendingApproval>, ListError> list_pending_approvals(
    const std::filesystem::path& data_dir, PendingReader reader);
void sort_pending_approvals(std::vector<PendingApproval>& list);

// Maps a failure text of the window's approval commands to its IPC error.
core::ApiError approvals_io_error(std::string_view text);

}  // namespace nrv::agent
