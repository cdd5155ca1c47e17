/*
 * Answers the requests that only read from a remote path: a file's bytes as base64, its
 * attributes, its canonical path, or the entries of a directory. Each handler first goes through
 * open_remote_path for the client and the path, then turns any failure text into an answer with
 * files::sftp_error. A file read checks the size the server reports before opening, then judges
 * the bytes that really arrive, because the two can differ. Realpath and list ask for the
 * canonical form of the path, while read and stat use it as given.
 */
#include <algorithm>
#include <functional>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/take.hpp"
#include "files/errors.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/context.hpp"
#include "sftp/reader.hpp"

namespace nrv::remotefs {

namespace {

// The value reaches write as an lvalue of r, which this call owns, so write may move out of it.
template <class T, class Write>
Answer answer(std::expected<T, std::string> r, Write write) {
    if (!r) return std::unexpected(files::sftp_error(r.error()));
    return write(*r);
}

asio::awaitable<std::expected<files::FileReadResult, std::string>> read_remote_file(
    const RemoteFs& fs, const std::string& id, const std::string& path,
    std::optional<std::uint64_t> max_bytes, bool truncate) {
    const std::uint64_t limit = files::read_limit(max_bytes);
    NRV_CO_TAKE(target, co_await open_remote_path(fs, id, path));
    auto& c = *target.sftp;
    auto attrs = co_await c.stat(path);
    if (!attrs) co_return std::unexpected(sftp_op_error("stat", path, attrs.error()));
    if (attrs->is_directory())
        co_return std::unexpected(core::prefix_error_code("EISDIR", path + " is a directory"));
    if (is_special_file(*attrs))
        co_return std::unexpected(
            core::prefix_error_code("EINVAL", path + " is not a regular file"));
    // A server may leave the size out. It then counts as 0 and passes the check below, and the
    // limit is enforced on the received bytes instead.
    const std::uint64_t size = attrs->size.value_or(0);
    if (size > limit && !truncate)
        co_return std::unexpected(
            files::read_limit_error(size, limit, "file exceeds the read limit"));
    auto handle = co_await c.open(path, sftp::FXF_READ);
    if (!handle) co_return std::unexpected(sftp_op_error("open", path, handle.error()));

    std::string bytes;
    // The smaller of the two keeps a huge reported size from reserving more than limit + 1 bytes.
    bytes.reserve(static_cast<std::size_t>(std::min(size, limit) + 1));
    // Kept instead of returned at once, so the reader is gone and the handle is closed before the
    // error leaves.
    std::optional<std::string> failure;
    {
        // One byte past the limit is requested so that a longer file shows itself: with a limit of
        // 100, 101 bytes received mean there is more, while exactly 100 mean the file fits.
        sftp::FileReader reader(target.sftp, *handle, 0, limit + 1);
        for (;;) {
            auto chunk = co_await reader.next();
            if (!chunk) {
                failure = "SFTP read failed: " + chunk.error().describe();
                break;
            }
            // An empty chunk marks the end of the requested range or of the file.
            if (chunk->empty()) break;
            bytes.append(chunk->bytes());
        }
    }
    (void)co_await c.close_handle(*handle);
    if (failure) co_return std::unexpected(*failure);

    files::FileReadResult out;
    // Catches a file that grew after the stat or whose size was not reported, as well as one known
    // to be too long and read with truncate.
    if (bytes.size() > limit) {
        if (!truncate)
            co_return std::unexpected(
                files::read_limit_error(bytes.size(), limit, "file exceeds the read limit"));
        bytes.resize(static_cast<std::size_t>(limit));
        out.truncated = true;
    }
    out.bytes = bytes.size();
    // Never less than what was received: no reported size and 40 bytes read give 40, while a
    // reported 500 cut to 100 gives 500.
    out.total_size = std::max<std::uint64_t>(out.bytes, size);
    out.base64 = core::base64_encode(bytes);
    // Seconds become milliseconds, widened to 64 bits first because the product does not fit in
    // 32.
    if (attrs->mtime) out.mtime = static_cast<std::uint64_t>(*attrs->mtime) * 1000;
    out.mode = attrs->permissions;
    co_return out;
}

}  // namespace

asio::awaitable<Answer> sftp_read(const RemoteFs& fs, std::string connection_id, std::string path,
                                  std::optional<std::uint64_t> max_bytes, bool truncate) {
    auto r = co_await read_remote_file(fs, connection_id, path, max_bytes, truncate);
    co_return answer(std::move(r),
                     [](files::FileReadResult& v) { return files::file_read_json(std::move(v)); });
}

asio::awaitable<Answer> sftp_stat(const RemoteFs& fs, std::string connection_id, std::string path) {
    auto target = co_await open_remote_path(fs, connection_id, path);
    if (!target) co_return std::unexpected(files::sftp_error(target.error()));
    auto attrs = co_await target->sftp->stat(path);
    if (!attrs)
        co_return std::unexpected(files::sftp_error(sftp_op_error("stat", path, attrs.error())));
    co_return files::stat_json(file_stat_from_attrs(std::nullopt, *attrs));
}

asio::awaitable<Answer> sftp_realpath(const RemoteFs& fs, std::string connection_id,
                                      std::string path) {
    auto real = co_await open_remote_path(fs, connection_id, path, PathForm::canonical);
    if (!real) co_return std::unexpected(files::sftp_error(real.error()));
    co_return nlohmann::ordered_json(files::json_text(real->path));
}

asio::awaitable<TextAnswer> sftp_list(const RemoteFs& fs, std::string connection_id,
                                      std::string path) {
    auto target = co_await open_remote_path(fs, connection_id, path, PathForm::canonical);
    if (!target) co_return std::unexpected(files::sftp_error(target.error()));
    const std::string& dir = target->path;
    // Each name becomes its entry as its answer arrives; the server's long form of the name,
    // which nothing here shows, is never kept.
    std::vector<files::DirEntry> entries;
    // Holds references to entries and dir, which stay alive in this coroutine's frame until
    // list_dir has finished.
    std::function<void(sftp::NameEntry &&)> take = [&entries, &dir](sftp::NameEntry&& n) {
        // A name is one path component; anything else from a server is no entry at all.
        if (n.filename.empty() || n.filename.find('/') != std::string::npos) return;
        files::DirEntry e;
        // The path is built before the next line moves the name away.
        e.path = files::join_entry_path(dir, n.filename);
        e.name = std::move(n.filename);
        e.is_dir = n.attrs.is_directory();
        e.is_symlink = is_symlink(n.attrs);
        e.len = n.attrs.size.value_or(0);
        entries.push_back(std::move(e));
    };
    auto listed = co_await target->sftp->list_dir(dir, std::move(take));
    if (!listed) {
        // Only a missing directory gets the ENOENT code; other failures carry the server's own
        // description.
        if (listed.error().status == sftp::FX_NO_SUCH_FILE)
            co_return std::unexpected(files::sftp_error(
                core::prefix_error_code("ENOENT", dir + ": no such file or directory")));
        co_return std::unexpected(
            files::sftp_error("SFTP list failed for " + dir + ": " + listed.error().describe()));
    }
    files::sort_dir_entries(entries);
    co_return files::dir_entry_json(entries);
}

}  // namespace nrv::remotefs
