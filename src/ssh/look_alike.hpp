#pragma once
// Remote paths that name a look-alike of a name that is not UTF-8 (files/look_alike.hpp).
#include <expected>
#include <string>

#include <asio.hpp>

#include "sftp/client.hpp"

namespace nrv::ssh {

// The refusal of a path that a command changes or takes a file by, when a piece of it cannot be
// told apart from a name in its directory that is not UTF-8: each piece holding U+FFFD is looked
// up in a listing of its directory (one listing per such piece; none for other paths).
asio::awaitable<std::expected<void, std::string>> refuse_ambiguous_remote_path(
    sftp::Client& c, const std::string& path);

}  // namespace nrv::ssh
