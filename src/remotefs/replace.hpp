#pragma once
// Putting a finished file in place of an existing entry on the server without losing either.
#include <expected>
#include <string>

#include <asio.hpp>

#include "sftp/client.hpp"

namespace nrv::remotefs {

// Moves `from` onto `to`, replacing what stands there (a link is replaced itself). With the
// server's posix-rename this is one atomic request; without it the old entry is first moved
// aside to a backup name, put back when the move fails, and removed once the move succeeded.
// Either way the old entry is never gone before the new one is in place.
asio::awaitable<std::expected<void, sftp::Error>> replace_remote(sftp::Client& c,
                                                                 const std::string& from,
                                                                 const std::string& to);

// A sibling of `path` for a temporary or backup: "{path}.{tag}-{random}.{ending}" (a hidden
// "{dir}/.{tag}-{random}.{ending}" when that name would be too long). The random part keeps
// other users of the folder from planting anything at it; it is created with SSH_FXF_EXCL.
std::string remote_sibling(const std::string& path, const std::string& tag,
                           const std::string& ending);

}  // namespace nrv::remotefs
