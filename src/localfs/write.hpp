#pragma once
// Saving a whole file. The new content goes into a sibling temporary file that is flushed and
// renamed over the file, so a failure at any step leaves the old file as it was; the old
// file's permission bits (and, where allowed, its owner) carry over, and a link is written
// through: its target is replaced, the link stays.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "files/records.hpp"

namespace nrv::localfs {

std::expected<files::FileStat, std::string> write_local_file(const std::string& path, const std::string& base64,
                                                             std::optional<std::uint64_t> expected_mtime);

}  // namespace nrv::localfs
