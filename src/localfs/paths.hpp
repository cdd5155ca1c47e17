#pragma once
// Local paths as the interface sends them, and the error vocabulary of the local commands.
//
// A local path is the native absolute POSIX path, normalized: empty and "." pieces dropped, no
// trailing "/", "/" itself the root. A ".." piece is refused rather than resolved, so a path
// always names what it spells. The changing commands refuse the root and the user's home
// directory itself.
//
// Every failure inside the local workers is a coded text ("ENOENT: ..."); localfs_api_error
// turns it into the command's error.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "files/local_io.hpp"

namespace nrv::localfs {

using files::open_no_block;
using files::rename_no_replace;

// The normalized path, or an EINVAL refusal.
std::expected<std::string, std::string> parse_virtual_path(std::string_view text);
// The path as the interface shows it: repaired to UTF-8, trailing "/" removed ("/" stays).
std::string native_to_virtual_path(std::string_view native);

// The normalized path of something a command changes: not the root, not the home directory.
std::expected<std::string, std::string> refuse_protected_root(std::string_view text);

// HOME, else the account's home directory; "localfs: ..." when neither is usable.
std::expected<std::string, std::string> resolve_home_dir();
std::expected<std::string, std::string> validate_home_dir(std::string_view candidate);

// "{op} failed for {path}: {system text}", coded by the kind of err.
std::string localfs_error(std::string_view op, std::string_view path, int err);
std::string local_coded_error(std::string_view code, std::string message);
core::ApiError localfs_api_error(const std::string& text);

// Modification time in milliseconds since the epoch; nothing before 1970.
std::optional<std::uint64_t> mtime_millis(const struct stat& st);

// The directory part and the last piece of a normalized path ("/a/b" gives "/a" and "b").
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// "EINVAL: {path} is not a regular file": FIFOs, sockets and devices are never read or copied.
std::string not_regular_error(const std::string& path);

}  // namespace nrv::localfs
