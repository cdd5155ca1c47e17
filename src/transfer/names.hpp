#pragma once
// The station's name and path rules: where its files lie inside a station directory, the file
// names it makes, the remote target names and directories it accepts, and the check of a
// configured station directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nrv::transfer {

namespace fs = std::filesystem;

// Everything lies under ".nrv-transfer" in the station directory.
fs::path meta_dir_path(const fs::path& dir);
fs::path index_file_path(const fs::path& dir);
fs::path objects_dir_path(const fs::path& dir);
fs::path entry_dir_path(const fs::path& dir, const std::string& entry_id);
fs::path cache_file_path(const fs::path& dir, const std::string& entry_id,
                         const std::string& cache_file);
fs::path part_file_path(const fs::path& dir, const std::string& entry_id,
                        const std::string& job_id);
fs::path staging_dir_path(const fs::path& dir);

inline constexpr std::string_view PART_PREFIX = ".nrv-part-";
inline constexpr std::string_view BACKUP_PREFIX = ".nrv-bak-";
inline constexpr std::string_view STAGE_PREFIX = ".nrv-stage-";

// Whether a text is an id this station makes ("prefix-<ms>-<counter>"): the only form of an id
// read from an index that is ever joined into a path.
bool is_station_id(std::string_view text, std::string_view prefix);

// Any text as a usable file name (never empty, never fails): the last path piece, control and
// reserved characters as "_", white space and trailing dots trimmed, "file" for an empty, "." or
// ".." result, reserved device names prefixed with "_", at most 120 characters with the
// extension kept.
std::string sanitize_file_name(std::string_view text);
// "report.pdf" and 2 give "report (2).pdf".
std::string numbered_name(std::string_view name, std::uint64_t n);
// The last non-empty "/" piece, else "remote-file".
std::string source_file_name(std::string_view path);
// A target name for sending: trimmed, not empty, no NUL, no separator, then sanitised; coded
// EINVAL texts otherwise.
std::expected<std::string, std::string> validate_target_name(std::string_view name);
// An absolute remote directory without ".." pieces, normalised ("//srv/./in/" gives "/srv/in").
std::expected<std::string, std::string> normalize_target_dir(std::string_view dir);
std::string join_remote_path(std::string_view dir, std::string_view name);
// The temporary beside a remote path: its directory, "/", prefix and suffix.
std::string remote_temp_path(std::string_view path, std::string_view prefix,
                             std::string_view suffix);

// A configured station directory: trimmed, not empty, no NUL, absolute, no ".." piece.
std::expected<fs::path, std::string> validate_station_dir(std::string_view text);
// Two directories compared piece by piece (empty and "." pieces ignored).
bool same_dir(const fs::path& a, const fs::path& b);

}  // namespace nrv::transfer
