#pragma once
// The local read side: bounded reads, stat, realpath, directory listings and the home
// directory. Synchronous; the commands run them on the blocking pool.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "files/records.hpp"

namespace nrv::localfs {

std::expected<files::FileReadResult, std::string> read_local_file(
    const std::string& path, std::optional<std::uint64_t> max_bytes, bool truncate);
// Follows links, as the remote stat does: a link to a directory is a directory.
std::expected<files::FileStat, std::string> stat_local(const std::string& path);
std::expected<std::string, std::string> realpath_local(const std::string& path);
// Entries whose metadata cannot be read are left out; names that are not UTF-8 are shown
// repaired. Sorted.
std::expected<std::vector<files::DirEntry>, std::string> list_local_dir(const std::string& path);
std::expected<std::string, std::string> local_home();

// The local FileStat of a path's metadata.
files::FileStat local_file_stat(const std::string& virtual_path, const struct stat& st);

}  // namespace nrv::localfs
