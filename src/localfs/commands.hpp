#pragma once
// The local_fs_* commands. Each moves its arguments into one worker on the blocking pool and
// answers the worker's record, or its failure through localfs_api_error; a worker that fails
// as a whole answers localfs "Local filesystem task failed: {}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "files/limits.hpp"
#include "localfs/uploads.hpp"

namespace nrv::localfs {

using Answer = std::expected<nlohmann::ordered_json, core::ApiError>;
// An answer written straight to its text (a listing).
using TextAnswer = std::expected<core::JsonText, core::ApiError>;

asio::awaitable<Answer> local_fs_home(asio::thread_pool& pool);
asio::awaitable<TextAnswer> local_fs_list(asio::thread_pool& pool, std::string path);
asio::awaitable<Answer> local_fs_stat(asio::thread_pool& pool, std::string path);
asio::awaitable<Answer> local_fs_realpath(asio::thread_pool& pool, std::string path);
asio::awaitable<Answer> local_fs_read(asio::thread_pool& pool, std::string path,
                                      std::optional<std::uint64_t> max_bytes, bool truncate);
// `mode` is accepted like the remote write's and has no effect here: a saved file keeps its
// own permission bits.
asio::awaitable<Answer> local_fs_write(asio::thread_pool& pool, std::string path,
                                       std::string base64,
                                       std::optional<std::uint64_t> expected_mtime,
                                       std::optional<std::uint32_t> mode);
asio::awaitable<Answer> local_fs_mkdir(asio::thread_pool& pool, std::string path, bool recursive);
asio::awaitable<Answer> local_fs_rename(asio::thread_pool& pool, std::string old_path,
                                        std::string new_path, bool overwrite);
asio::awaitable<Answer> local_fs_remove(asio::thread_pool& pool, std::string path, bool recursive,
                                        files::TreeLimits limits = {});
asio::awaitable<Answer> local_fs_upload_begin(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string path, std::uint64_t size, bool overwrite);
asio::awaitable<Answer> local_fs_upload_chunk(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string upload_id, core::Base64Bytes chunk);
asio::awaitable<Answer> local_fs_upload_finish(asio::thread_pool& pool,
                                               std::shared_ptr<LocalUploads> uploads,
                                               std::string upload_id);
asio::awaitable<Answer> local_fs_upload_abort(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string upload_id);
asio::awaitable<Answer> local_fs_download(asio::thread_pool& pool, std::string path,
                                          std::string file_name, bool overwrite);

}  // namespace nrv::localfs
