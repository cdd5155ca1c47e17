#pragma once
// Guards and the tree walk of the commands that change a remote tree.
#include <cstdint>
#include <expected>
#include <string>

#include <asio.hpp>

#include "files/limits.hpp"
#include "sftp/client.hpp"

namespace nrv::remotefs {

// The path unchanged, or a refusal: empty, a NUL byte, a ".." piece, the root or the literal
// home ("~", "/~", "./~").
std::expected<std::string, std::string> refuse_remote_root(const std::string& path);
// The same refusal for an absolute path that names the session's home directory itself.
asio::awaitable<std::expected<void, std::string>> refuse_remote_home(sftp::Client& c,
                                                                     const std::string& path);

// Proves the tree at `root` lies within the limits, then removes it depth first, links as
// links. A failure of the first pass removed nothing.
asio::awaitable<std::expected<void, std::string>> remove_remote_tree(
    sftp::Client& c, const std::string& root, const files::TreeLimits& limits);
// The first pass alone.
asio::awaitable<std::expected<void, std::string>> scan_remote_tree(sftp::Client& c,
                                                                   const std::string& root,
                                                                   const files::TreeLimits& limits);

}  // namespace nrv::remotefs
