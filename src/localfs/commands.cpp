/*
 * Runs local filesystem operations away from the calling coroutine and shapes their results as
 * JSON answers. Each command packs its arguments into a closure that owns them, and run_local
 * awaits that closure on the given pool. Inside the worker, written passes an error text on or
 * turns the value into its JSON record, so the record is built on the pool thread too. Back in the
 * coroutine, run_local turns an error text or an exception into an API error. The upload commands
 * also share one LocalUploads object, and an upload's id ties its calls together.
 */
#include "localfs/commands.hpp"

#include <exception>

#include "core/async.hpp"
#include "files/records.hpp"
#include "localfs/download.hpp"
#include "localfs/paths.hpp"
#include "localfs/read.hpp"
#include "localfs/tree.hpp"
#include "localfs/write.hpp"

namespace nrv::localfs {

namespace {

using Work = std::expected<nlohmann::ordered_json, std::string>;

// The command frame: the worker on the blocking pool, its failure text mapped.
template <class V>
asio::awaitable<std::expected<V, core::ApiError>> run_local(
    asio::thread_pool& pool, std::function<std::expected<V, std::string>()> work) {
    // Only the handlers fill this text. Both outcomes the worker returns normally leave through
    // co_return inside the try block, so the generic error at the end is reached only after an
    // exception.
    std::string failure;
    try {
        auto named = std::move(work);
        auto done = co_await core::run_blocking(pool, std::move(named));
        // A returned error is an expected failure and goes through the mapping of
        // localfs_api_error, unlike a thrown one, which gets the fixed "localfs" code.
        if (!done) co_return std::unexpected(localfs_api_error(done.error()));
        co_return std::move(*done);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    co_return std::unexpected(
        core::make_api_error("localfs", "Local filesystem task failed: " + failure));
}

// Keeps a worker to one expression: an error skips the writer and moves on unchanged, a value is
// handed to it. The writer receives the value as a modifiable lvalue of this function's own copy,
// so it may move out of it.
template <class T, class Write>
Work written(std::expected<T, std::string> r, Write write) {
    if (!r) return std::unexpected(std::move(r.error()));
    return write(*r);
}

}  // namespace

asio::awaitable<Answer> local_fs_home(asio::thread_pool& pool) {
    // The closure is stored in a std::function of the exact type because run_local deduces its
    // result type from that signature, and a bare lambda would not deduce.
    std::function<Work()> work = [] {
        return written(local_home(), [](const std::string& h) {
            return nlohmann::ordered_json(files::json_text(h));
        });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<TextAnswer> local_fs_list(asio::thread_pool& pool, std::string path) {
    // This worker yields finished JSON text instead of a JSON value, which is why the command
    // answers TextAnswer and does not go through written.
    std::function<std::expected<core::JsonText, std::string>()> work =
        [path = std::move(path)]() -> std::expected<core::JsonText, std::string> {
        auto entries = list_local_dir(path);
        if (!entries) return std::unexpected(std::move(entries.error()));
        return files::dir_entry_json(*entries);
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_stat(asio::thread_pool& pool, std::string path) {
    // The path is moved into the closure, because the worker runs on another thread and must not
    // refer to this function's parameters.
    std::function<Work()> work = [path = std::move(path)] {
        return written(stat_local(path), [](const auto& s) { return files::stat_json(s); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_realpath(asio::thread_pool& pool, std::string path) {
    std::function<Work()> work = [path = std::move(path)] {
        return written(realpath_local(path), [](const std::string& p) {
            return nlohmann::ordered_json(files::json_text(p));
        });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_read(asio::thread_pool& pool, std::string path,
                                      std::optional<std::uint64_t> max_bytes, bool truncate) {
    std::function<Work()> work = [path = std::move(path), max_bytes, truncate] {
        // The writer takes its argument by non-const reference so that the file's contents can be
        // moved into the record instead of copied.
        return written(read_local_file(path, max_bytes, truncate),
                       [](auto& r) { return files::file_read_json(std::move(r)); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_write(asio::thread_pool& pool, std::string path,
                                       std::string base64,
                                       std::optional<std::uint64_t> expected_mtime,
                                       std::optional<std::uint32_t>) {
    // The last parameter is left unnamed and is not captured, so the worker never sees it. The
    // base64 text is moved in, which spares a copy of a possibly large string.
    std::function<Work()> work = [path = std::move(path), base64 = std::move(base64),
                                  expected_mtime] {
        return written(write_local_file(path, base64, expected_mtime),
                       [](const auto& s) { return files::stat_json(s); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_mkdir(asio::thread_pool& pool, std::string path, bool recursive) {
    std::function<Work()> work = [path = std::move(path), recursive] {
        return written(create_local_dir(path, recursive),
                       [](const std::string& v) { return files::mkdir_result_json(v); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_rename(asio::thread_pool& pool, std::string old_path,
                                        std::string new_path, bool overwrite) {
    std::function<Work()> work = [old_path = std::move(old_path), new_path = std::move(new_path),
                                  overwrite] {
        // The worker returns a pair, and its two halves go into the record in the order they came.
        return written(rename_local(old_path, new_path, overwrite),
                       [](const auto& p) { return files::rename_result_json(p.first, p.second); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_remove(asio::thread_pool& pool, std::string path, bool recursive,
                                        files::TreeLimits limits) {
    std::function<Work()> work = [path = std::move(path), recursive, limits] {
        // The record is written only when the removal reported success, so its flag is the
        // constant true; a failure is answered as an error instead. The limits are copied into the
        // closure with the path.
        return written(remove_local_tree(path, recursive, limits),
                       [](const std::string& v) { return files::remove_result_json(v, true); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_upload_begin(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string path, std::uint64_t size,
                                              bool overwrite) {
    // Capturing the shared pointer by value keeps the uploads object alive while the worker runs,
    // even if the caller drops its own reference meanwhile. The other upload commands do the same.
    std::function<Work()> work = [uploads, path = std::move(path), size, overwrite] {
        return written(begin_local_upload(*uploads, path, size, overwrite),
                       [](const std::string& id) { return files::upload_begin_json(id); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_upload_chunk(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string upload_id, core::Base64Bytes chunk) {
    // The closure is mutable because it moves its captured chunk into the write. That makes it
    // good for a single run: a second call would find the chunk already moved from.
    std::function<Work()> work = [uploads, upload_id = std::move(upload_id),
                                  chunk = std::move(chunk)]() mutable {
        return written(write_local_upload_chunk(*uploads, upload_id, std::move(chunk)),
                       [](std::uint64_t n) { return files::upload_chunk_json(n); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_upload_finish(asio::thread_pool& pool,
                                               std::shared_ptr<LocalUploads> uploads,
                                               std::string upload_id) {
    std::function<Work()> work = [uploads, upload_id = std::move(upload_id)] {
        return written(finish_local_upload(*uploads, upload_id),
                       [](const auto& s) { return files::stat_json(s); });
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_upload_abort(asio::thread_pool& pool,
                                              std::shared_ptr<LocalUploads> uploads,
                                              std::string upload_id) {
    // Aborting returns a plain result and not an expected one, so there is no error branch and
    // written is not used. A failure could only come out as an exception, which run_local answers.
    std::function<Work()> work = [uploads, upload_id = std::move(upload_id)]() -> Work {
        return files::abort_result_json(abort_local_upload(*uploads, upload_id));
    };
    co_return co_await run_local(pool, std::move(work));
}

asio::awaitable<Answer> local_fs_download(asio::thread_pool& pool, std::string path,
                                          std::string file_name, bool overwrite) {
    std::function<Work()> work = [path = std::move(path), file_name = std::move(file_name),
                                  overwrite] {
        // The pair holds the path the copy ended up at and the number of bytes copied. That path
        // can differ from the requested name when the source already was that file.
        return written(copy_local_download(path, file_name, overwrite), [](const auto& r) {
            return files::download_result_json(r.first, r.second);
        });
    };
    co_return co_await run_local(pool, std::move(work));
}

}  // namespace nrv::localfs
