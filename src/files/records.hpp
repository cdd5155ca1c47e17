#pragma once
// The records every file command answers, local or remote, and their writers. Each writer
// gives the record's JSON with its keys in the record's field order; every key is written, an
// absent value as null. Texts that are not UTF-8 (names from a server or a file system) are
// written with each ill-formed part replaced by U+FFFD, so no name can break an answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace nrv::files {

struct FileStat {
    std::optional<std::string> path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;  // milliseconds since the epoch
    std::optional<std::uint32_t> mode;   // the permission word with its file-type bits
};

struct FileReadResult {
    std::uint64_t bytes = 0;
    std::uint64_t total_size = 0;
    bool truncated = false;
    std::string base64;
    std::optional<std::uint64_t> mtime;
    std::optional<std::uint32_t> mode;
};

struct DirEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t len = 0;
};

// The text as it goes into an answer: unchanged when it is UTF-8, else repaired.
std::string json_text(const std::string& text);

nlohmann::ordered_json stat_json(const FileStat& stat);
nlohmann::ordered_json file_read_json(FileReadResult read);
// A listing is written straight to its text: it may hold a hundred thousand entries.
core::JsonText dir_entry_json(const std::vector<DirEntry>& entries);

// Directories first, then by the Unicode lower-cased name, then by the exact name, all
// compared byte-wise; stable.
void sort_dir_entries(std::vector<DirEntry>& entries);

// The small answers of mkdir, rename, remove, uploads and downloads.
nlohmann::ordered_json mkdir_result_json(const std::string& path);
nlohmann::ordered_json rename_result_json(const std::string& old_path, const std::string& new_path);
nlohmann::ordered_json remove_result_json(const std::string& path, bool removed);
nlohmann::ordered_json upload_begin_json(const std::string& upload_id);
nlohmann::ordered_json upload_chunk_json(std::uint64_t received);
nlohmann::ordered_json abort_result_json(bool removed);
nlohmann::ordered_json download_result_json(const std::string& local_path, std::uint64_t size);

// A directory entry's path: the directory, a "/" unless it is empty or already ends in one,
// and the name.
std::string join_entry_path(const std::string& dir, const std::string& name);

}  // namespace nrv::files
