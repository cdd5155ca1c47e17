#pragma once
// The station's records (entries with their deliveries and errors, jobs, settings, the index
// file and the change events), their JSON writers in the fixed key order, and the strict readers
// of the index and the settings file.
//
// Every key is always written (absent values as null). Texts from hosts or file systems may not
// be UTF-8: the writers repair them, so no name can break an answer, an event or the index.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrv::transfer {

enum class SourceKind { remote, local_native, local_virtual, local_staged };
enum class EntryStatus { fetching, ready, sending, error, missing };
enum class JobKind { fetch, send };
enum class JobState { queued, running, done, failed, cancelled, interrupted };

const char* source_kind_word(SourceKind k);
const char* entry_status_word(EntryStatus s);
const char* job_kind_word(JobKind k);
const char* job_state_word(JobState s);
inline bool is_active(JobState s) {
    return s == JobState::queued || s == JobState::running;
}

struct TransferError {
    std::string code;
    std::string message;
    bool operator==(const TransferError&) const = default;
};

struct Delivery {
    std::string connection_id;  // "" when the send job had none
    std::string target_dir;
    std::string target_path;
    std::string name;
    std::uint64_t completed_at = 0;
};

struct TransferEntry {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    SourceKind source_kind = SourceKind::remote;
    std::string source_path;
    std::optional<std::string> connection_id;
    EntryStatus status = EntryStatus::fetching;
    std::optional<TransferError> error;
    std::string cache_file;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::vector<Delivery> deliveries;
};

struct TransferJob {
    std::string id;
    std::string entry_id;
    JobKind kind = JobKind::fetch;
    std::optional<std::string> connection_id;
    JobState state = JobState::queued;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::optional<TransferError> error;
    std::optional<std::string> batch_id;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
};

inline constexpr std::uint64_t DEFAULT_QUOTA_BYTES = 10737418240ull;

struct TransferSettings {
    std::string station_dir;
    std::uint64_t quota_bytes = DEFAULT_QUOTA_BYTES;
};

TransferError transfer_error(std::string code, std::string message);
// Code and message of a coded text ("code: message"); code "transfer" and the whole text when
// the part before the first ": " is empty or holds white space.
TransferError parse_transfer_error(const std::string& text);

nlohmann::ordered_json error_json(const std::optional<TransferError>& e);
nlohmann::ordered_json entry_json(const TransferEntry& e);
nlohmann::ordered_json job_json(const TransferJob& j);
nlohmann::ordered_json settings_json(const TransferSettings& s);

// The events, each with "type" first.
nlohmann::ordered_json entry_updated_event(const TransferEntry& e);
nlohmann::ordered_json entry_removed_event(const std::string& entry_id);
nlohmann::ordered_json job_progress_event(const TransferJob& j);
nlohmann::ordered_json job_state_event(const TransferJob& j);
nlohmann::ordered_json batch_done_event(const std::string& batch_id, std::uint32_t succeeded,
                                        std::uint32_t failed, std::uint32_t cancelled,
                                        std::uint32_t skipped);
nlohmann::ordered_json settings_changed_event(const TransferSettings& s);
nlohmann::ordered_json cleared_event(std::uint64_t entries);

// The index file: {"version": 1, "entries": [...]}, two blanks per level, no final line break.
std::string index_text(const std::vector<TransferEntry>& entries);
// The settings file, pretty-printed the same way.
std::string settings_text(const TransferSettings& s);

struct IndexContent {
    std::uint32_t version = 0;
    std::vector<TransferEntry> entries;
};
// Strict: unknown keys skipped, duplicate and missing keys refused, closed enumerations, the
// array form of every record accepted, nothing after the value.
std::expected<IndexContent, std::string> read_index(std::string_view text);
std::expected<TransferSettings, std::string> read_settings(std::string_view text);

}  // namespace nrv::transfer
