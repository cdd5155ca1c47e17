#pragma once
// The download directory both download commands write into, its command, and the rules for
// the file name a download is saved under.
//
// The directory is `NRV_DOWNLOAD_DIR` when that is set and not empty, else `Downloads` in
// `HOME`, else a directory of this user's own in the temporary directory. That last one lies
// in a directory every user can write to, so it carries the user id in its name, is made 0700,
// and is used only when it is a real directory (not a link) owned by this user: another user
// could have made it first, or put a link there.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nrv::files {

struct DownloadDir {
    std::string path;
    std::string source;  // "env", "home" or "temp"
};

DownloadDir resolve_download_dir();
// Resolves, then creates the directory with its missing parents (the temporary one privately,
// and checked); "Could not create download directory {}: {}".
std::expected<DownloadDir, std::string> ensure_download_dir();

// `local_download_dir`: {dir, source}.
std::expected<nlohmann::ordered_json, core::ApiError> local_download_dir();

// The name must be one path component this system can create: "validation: Invalid download
// file name: {rule}" otherwise.
std::expected<void, std::string> validate_download_file_name(const std::string& name);

}  // namespace nrv::files
