#pragma once
// Saving a whole file as an editor does: through a temporary renamed over the file where that
// keeps the file what it was (a failed save then leaves the old file whole), in place where a
// rename would change it (its owner or group, its other hard links, a link written through, a
// folder that takes no new file). See save() in write.cpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "files/records.hpp"

namespace nrv::localfs {

std::expected<files::FileStat, std::string> write_local_file(
    const std::string& path, const std::string& base64,
    std::optional<std::uint64_t> expected_mtime);

}  // namespace nrv::localfs
