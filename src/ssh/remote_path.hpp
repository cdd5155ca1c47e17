#pragma once
// Small operations on remote paths over a live connection's SFTP session, shared by the remote
// file commands and the agent bridge. Failures are coded texts ("EEXIST: ...") or plain ones.
#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>

#include "sftp/client.hpp"
#include "ssh/session.hpp"

namespace nrv::ssh {

std::expected<std::string, std::string> validate_remote_path(const std::string& path);
// "EINVAL: Path must not contain a NUL byte" for a path holding one; the commands that send a
// path as given (no emptiness check) refuse with it before anything reaches the server.
std::expected<void, std::string> refuse_nul_byte(std::string_view path);
asio::awaitable<std::expected<std::optional<sftp::Attributes>, std::string>> lstat_remote_if_exists(
    sftp::Client& sftp, const std::string& path);
asio::awaitable<std::expected<void, std::string>> ensure_remote_dir(sftp::Client& sftp,
                                                                    const std::string& path);
// Makes sure a directory stands at the path (with `recursive`, at each of its prefixes in turn).
asio::awaitable<std::expected<void, std::string>> ensure_remote_dirs(sftp::Client& sftp,
                                                                     const std::string& path,
                                                                     bool recursive);
asio::awaitable<std::expected<std::string, std::string>> create_remote_dir(
    SshRegistry& reg, const std::string& connection_id, const std::string& path, bool recursive);
asio::awaitable<std::expected<std::string, std::string>> canonicalize_remote_path(
    sftp::Client& sftp, const std::string& path);

// Deletes one local file; the outcome for the callers that look at it.
std::expected<void, std::string> remove_file_quietly(std::string path);

}  // namespace nrv::ssh
