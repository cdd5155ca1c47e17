#pragma once
// File operations of the agent's private files: directories 0700, files 0600, reads that refuse
// anything but a regular file (a FIFO or a device would block the reader), bounded when asked.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nrv::agent {

// A path as text in messages and records: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

enum class FollowLinks { no, yes };

// The whole file, at most `limit` bytes when a limit is given ("the file is larger than the
// approval format allows" is the caller's wording, so a larger file gives `too_large`).
struct FileReadError {
    int err = 0;       // errno, or 0 when the file is larger than the limit
    std::string text;  // the system's text, or `too_large_text`
};
std::expected<std::string, FileReadError> read_private_file(
    const std::filesystem::path& path, FollowLinks follow, std::optional<std::size_t> limit = {},
    std::string_view too_large_text = "the file is too large");

// Creates the directory and every missing parent, each new one 0700; an existing directory is
// left as it is. The error is the system's text.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Removes one file (not a directory); the error is errno (ENOENT for a file already gone).
std::expected<void, int> remove_file_quietly(const std::filesystem::path& path);

}  // namespace nrv::agent
