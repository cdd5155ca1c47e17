/*
 * Declares the coroutines that read, change and transfer files on a connected host. Most are
 * complete in one call, but an upload is a sequence: begin, then chunks under an upload id, then
 * finish or abort. The state between those calls lives in the upload registry of RemoteFs, so they
 * must all be given the same registry. Strings are passed by value and so live in the coroutine
 * frame, while `fs` is a reference and must outlive the awaited call.
 */
#pragma once
// The remote file commands. Each finds the live session by connection id, works on its SFTP
// session and answers the shared records, or the error that sftp_error (or, for sftp_write, its
// own classification) makes of the failure text.
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "core/encoding.hpp"
#include "remotefs/context.hpp"

namespace nrv::remotefs {

asio::awaitable<Answer> sftp_read(const RemoteFs& fs, std::string connection_id, std::string path,
                                  std::optional<std::uint64_t> max_bytes, bool truncate);
asio::awaitable<Answer> sftp_stat(const RemoteFs& fs, std::string connection_id, std::string path);
asio::awaitable<Answer> sftp_realpath(const RemoteFs& fs, std::string connection_id,
                                      std::string path);
// The success type differs from the other commands: the listing is already JSON text, not a JSON
// value that can still be edited.
asio::awaitable<TextAnswer> sftp_list(const RemoteFs& fs, std::string connection_id,
                                      std::string path);

asio::awaitable<Answer> sftp_write(const RemoteFs& fs, std::string connection_id, std::string path,
                                   std::string base64, std::optional<std::uint64_t> expected_mtime,
                                   std::optional<std::uint32_t> mode);

asio::awaitable<Answer> sftp_mkdir(const RemoteFs& fs, std::string connection_id, std::string path,
                                   bool recursive);
asio::awaitable<Answer> sftp_rename(const RemoteFs& fs, std::string connection_id,
                                    std::string old_path, std::string new_path, bool overwrite);
asio::awaitable<Answer> sftp_remove(const RemoteFs& fs, std::string connection_id, std::string path,
                                    bool recursive);

asio::awaitable<Answer> sftp_upload_begin(const RemoteFs& fs, std::string connection_id,
                                          std::string path, std::uint64_t size, bool overwrite);
// The lock of the upload is held across a chunk's requests, so chunks sent at the same time for
// one upload run one after another.
asio::awaitable<Answer> sftp_upload_chunk(const RemoteFs& fs, std::string connection_id,
                                          std::string upload_id, core::Base64Bytes chunk);
asio::awaitable<Answer> sftp_upload_finish(const RemoteFs& fs, std::string connection_id,
                                           std::string upload_id);
// Ends the upload through the same `closed` flag that the connection's teardown sets.
asio::awaitable<Answer> sftp_upload_abort(const RemoteFs& fs, std::string connection_id,
                                          std::string upload_id);

asio::awaitable<Answer> sftp_download(const RemoteFs& fs, std::string connection_id,
                                      std::string remote_path, std::string file_name,
                                      bool overwrite);

}  // namespace nrv::remotefs
