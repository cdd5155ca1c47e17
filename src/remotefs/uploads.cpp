// The four remote upload commands. The bytes go into a part file beside the destination,
// "{path}.{uploadId}.part" (".{uploadId}.part" for a name too long for that), which the finish
// moves into place once the declared size has arrived: over an existing destination in one step
// (see replace_remote), and a failed move leaves that destination as it was.
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/take.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "files/new_files.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/replace.hpp"
#include "ssh/look_alike.hpp"
#include "ssh/remote_path.hpp"
#include "ssh/session.hpp"

namespace nrv::remotefs {

namespace {

constexpr auto ABORT_WAIT = std::chrono::seconds(2);
// A chunk goes out as WRITEs of this size, not of the server's largest: the chunk is answered
// only when its last WRITE is, and the server starts on a request once all of it has come, so
// with a few requests of 255 KiB the pipe runs dry at the end of every chunk (1 MiB chunks come
// in about 10% slower).
constexpr std::size_t UPLOAD_WRITE_BYTES = 64 * 1024;
const char* const SESSION_NOT_FOUND = "Upload session not found";

std::shared_ptr<RemoteUpload> find_upload(RemoteUploads& reg, const std::string& id,
                                          const std::string& connection) {
    std::lock_guard lk(reg.mu);
    auto it = reg.uploads.find(id);
    if (it == reg.uploads.end() || it->second->connection_id != connection) return nullptr;
    return it->second;
}

std::shared_ptr<RemoteUpload> take_upload(RemoteUploads& reg, const std::string& id,
                                          const std::string& connection) {
    std::lock_guard lk(reg.mu);
    auto it = reg.uploads.find(id);
    if (it == reg.uploads.end() || it->second->connection_id != connection) return nullptr;
    auto u = std::move(it->second);
    reg.uploads.erase(it);
    return u;
}

// Runs `op` as a task of its own and waits at most `limit` for its answer; after that the task
// is left to finish on its own (an SFTP request cannot be called back).
asio::awaitable<std::optional<bool>> within(std::function<asio::awaitable<bool>()> op,
                                            std::chrono::milliseconds limit) {
    struct Shared {
        core::OneShot done;
        std::atomic<bool> result{false};
    };
    auto shared = std::make_shared<Shared>();
    auto ex = co_await asio::this_coro::executor;
    auto run = [shared, op = std::move(op)]() -> asio::awaitable<void> {
        shared->result.store(co_await op());
        shared->done.set();
    };
    asio::co_spawn(ex, std::move(run), asio::detached);
    asio::steady_timer timer(ex, limit);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (shared->done.wait() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return shared->result.load();
    co_return std::nullopt;
}

// Closes the part file a chunk left open, if any (under the record's lock).
asio::awaitable<std::expected<void, sftp::Error>> close_part(sftp::Client& c, RemoteUpload& u) {
    if (!u.handle) co_return std::expected<void, sftp::Error>{};
    std::string handle = std::move(*u.handle);
    u.handle.reset();
    co_return co_await c.close_handle(handle);
}

Answer to_answer(std::expected<nlohmann::ordered_json, std::string> r) {
    if (!r) return std::unexpected(files::sftp_error(r.error()));
    return std::move(*r);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> begin(const RemoteFs& fs,
                                                                          const std::string& id,
                                                                          const std::string& path,
                                                                          std::uint64_t size,
                                                                          bool overwrite) {
    NRV_CO_TRY(ssh::validate_remote_path(path));
    if (path.back() == '/')
        co_return std::unexpected(
            core::prefix_error_code("EINVAL", "Upload path must name a file"));
    if (size > files::TRANSFER_MAX_BYTES)
        co_return std::unexpected(files::read_limit_error(
            size, files::TRANSFER_MAX_BYTES, "upload exceeds the 512 MiB transfer limit"));
    NRV_CO_TAKE(sftp, co_await fs.find(id));
    auto& c = *sftp;
    NRV_CO_TRY(co_await ssh::refuse_ambiguous_remote_path(c, path));
    NRV_CO_TAKE(existing, co_await ssh::lstat_remote_if_exists(c, path));
    if (existing) {
        if (existing->is_directory())
            co_return std::unexpected(core::prefix_error_code("EEXIST", path + " is a directory"));
        if (!overwrite)
            co_return std::unexpected(core::prefix_error_code("EEXIST", path + " already exists"));
    }
    // A random id names the part file, and it is made only as a new file (SSH_FXF_EXCL): a link,
    // FIFO or file another user left at some name never takes the upload.
    std::string upload_id = "upload-" + files::random_name_part();
    std::string part = files::name_beside(path, upload_id + ".part");
    auto temp_failed = [&part](const sftp::Error& e) {
        return "SFTP upload temp file failed for " + part + ": " + e.describe();
    };
    auto handle = co_await c.open(part, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
    if (!handle) co_return std::unexpected(temp_failed(handle.error()));
    if (auto closed = co_await c.close_handle(*handle); !closed)
        co_return std::unexpected(temp_failed(closed.error()));
    auto u = std::make_shared<RemoteUpload>();
    u->connection_id = id;
    u->part_path = part;
    u->target_path = path;
    u->declared_size = size;
    u->overwrite = overwrite;
    {
        std::lock_guard lk(fs.uploads->mu);
        fs.uploads->uploads.emplace(upload_id, std::move(u));
    }
    co_return files::upload_begin_json(upload_id);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> chunk(
    const RemoteFs& fs, const std::string& id, const std::string& upload_id,
    core::Base64Bytes chunk) {
    auto bytes = files::upload_chunk_bytes(std::move(chunk));
    if (!bytes) co_return std::unexpected(bytes.error().text);
    auto u = find_upload(*fs.uploads, upload_id, id);
    if (!u) co_return std::unexpected(std::string(SESSION_NOT_FOUND));
    NRV_CO_TAKE(sftp, co_await fs.find(id));
    auto& c = *sftp;
    auto held = co_await u->lock.lock();
    if (u->closed.load()) co_return std::unexpected(std::string(SESSION_NOT_FOUND));
    const std::uint64_t total = u->received + bytes->size();
    if (total > u->declared_size)
        co_return std::unexpected(files::read_limit_error(
            total, u->declared_size, "upload chunk exceeds the declared size"));
    if (!u->handle) {
        auto opened = co_await c.open(u->part_path, sftp::FXF_WRITE);
        if (!opened)
            co_return std::unexpected("SFTP upload temp file failed for " + u->part_path + ": " +
                                      opened.error().describe());
        u->handle = std::move(*opened);
    }
    // The position is the offset every WRITE request carries.
    auto written = co_await c.write_at(*u->handle, u->received, *bytes, UPLOAD_WRITE_BYTES);
    if (!written) {
        // The handle a write failed on is let go; a chunk sent again opens the file afresh.
        (void)co_await close_part(c, *u);
        co_return std::unexpected("SFTP upload write failed: " + written.error().describe());
    }
    if (u->closed.load()) co_return std::unexpected(std::string(SESSION_NOT_FOUND));
    u->received = total;
    co_return files::upload_chunk_json(total);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> finish(
    const RemoteFs& fs, const std::string& id, const std::string& upload_id) {
    NRV_CO_TAKE(sftp, co_await fs.find(id));
    auto& c = *sftp;
    auto u = take_upload(*fs.uploads, upload_id, id);
    if (!u) co_return std::unexpected(std::string(SESSION_NOT_FOUND));
    auto held = co_await u->lock.lock();
    const std::string& target = u->target_path;
    auto drop_part = [&]() -> asio::awaitable<void> { (void)co_await c.remove(u->part_path); };
    // The last write counts only once the server has closed the file (its CLOSE may report it).
    if (auto closed = co_await close_part(c, *u); !closed) {
        co_await drop_part();
        co_return std::unexpected("SFTP upload write failed: " + closed.error().describe());
    }
    if (u->received != u->declared_size) {
        co_await drop_part();
        co_return std::unexpected(core::prefix_error_code(
            "validation", "Upload received " + std::to_string(u->received) + " of " +
                              std::to_string(u->declared_size) + " bytes"));
    }
    // Checked again: a look-alike may have appeared since the upload began.
    if (auto a = co_await ssh::refuse_ambiguous_remote_path(c, target); !a) {
        co_await drop_part();
        co_return std::unexpected(a.error());
    }
    NRV_CO_TAKE(existing, co_await ssh::lstat_remote_if_exists(c, target));
    if (existing) {
        if (existing->is_directory()) {
            co_await drop_part();
            co_return std::unexpected(
                core::prefix_error_code("EEXIST", target + " is a directory"));
        }
        if (!u->overwrite) {
            co_await drop_part();
            co_return std::unexpected(
                core::prefix_error_code("EEXIST", target + " already exists"));
        }
        // The replaced file's permission bits carry over; a link's own mean nothing.
        if (existing->permissions && !is_symlink(*existing)) {
            sftp::Attributes mode;
            mode.permissions = *existing->permissions & 07777;
            (void)co_await c.setstat(u->part_path, mode);
        }
        auto moved = co_await replace_remote(c, u->part_path, target);
        if (!moved) {
            co_await drop_part();
            co_return std::unexpected("SFTP upload rename failed: " + moved.error().describe());
        }
    } else {
        // The plain rename refuses a destination that appeared meanwhile rather than replace it.
        auto moved = co_await c.rename(u->part_path, target);
        if (!moved) {
            co_await drop_part();
            co_return std::unexpected("SFTP upload rename failed: " + moved.error().describe());
        }
    }
    auto after = co_await c.stat(target);
    if (!after)
        co_return std::unexpected("SFTP upload succeeded but stat failed: " +
                                  after.error().describe());
    co_return files::stat_json(file_stat_from_attrs(target, *after));
}

}  // namespace

asio::awaitable<Answer> sftp_upload_begin(const RemoteFs& fs, std::string connection_id,
                                          std::string path, std::uint64_t size, bool overwrite) {
    auto r = co_await begin(fs, connection_id, path, size, overwrite);
    co_return to_answer(std::move(r));
}

asio::awaitable<Answer> sftp_upload_chunk(const RemoteFs& fs, std::string connection_id,
                                          std::string upload_id, core::Base64Bytes bytes) {
    auto r = co_await chunk(fs, connection_id, upload_id, std::move(bytes));
    co_return to_answer(std::move(r));
}

asio::awaitable<Answer> sftp_upload_finish(const RemoteFs& fs, std::string connection_id,
                                           std::string upload_id) {
    auto r = co_await finish(fs, connection_id, upload_id);
    co_return to_answer(std::move(r));
}

asio::awaitable<Answer> sftp_upload_abort(const RemoteFs& fs, std::string connection_id,
                                          std::string upload_id) {
    auto u = take_upload(*fs.uploads, upload_id, connection_id);
    if (!u) co_return files::abort_result_json(false);
    auto sftp = co_await fs.find(connection_id);
    if (!sftp) co_return files::abort_result_json(false);
    u->closed.store(true);
    auto c = *sftp;
    // The chunk that is writing finishes first; the whole removal gets two seconds.
    std::function<asio::awaitable<bool>()> remove_part = [u, c]() -> asio::awaitable<bool> {
        auto held = co_await u->lock.lock();
        (void)co_await close_part(*c, *u);
        auto r = co_await c->remove(u->part_path);
        co_return r.has_value();
    };
    auto removed = co_await within(std::move(remove_part), ABORT_WAIT);
    co_return files::abort_result_json(removed.value_or(false));
}

}  // namespace nrv::remotefs
