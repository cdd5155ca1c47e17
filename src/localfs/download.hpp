#pragma once
// Copying one local file into the download directory. The copy goes into a part file there
// and is renamed onto the target at the end, so a link standing at the target name is
// replaced, never written through, and a failed copy leaves the target as it was.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace nrv::localfs {

// The target path and the bytes copied.
std::expected<std::pair<std::string, std::uint64_t>, std::string> copy_local_download(
    const std::string& path, const std::string& file_name, bool overwrite);

// "{stem} ({i}){.ext}" for i from 1 to 999: the first that does not exist and is not the source.
std::expected<std::string, std::string> unique_download_name(const std::string& dir,
                                                             const std::string& name,
                                                             const std::string& source);
bool is_same_file(const std::string& a, const std::string& b);

}  // namespace nrv::localfs
