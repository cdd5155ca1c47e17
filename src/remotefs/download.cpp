// sftp_download: one remote file into the download directory, streamed.
//
// The bytes go into a part file there ("{name}.download-{random}.part", created only as a new
// file, never through a link) and are renamed onto the target at the end: a link standing at the
// target name is replaced, never written through, and nothing is ever written outside the download
// directory, whatever the server sends. Many reads stay in flight while the previous batch is
// written out on the blocking pool, so the file never sits in memory whole.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "files/download_dir.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "files/local_io.hpp"
#include "files/new_files.hpp"
#include "remotefs/commands.hpp"
#include "sftp/reader.hpp"
#include "ssh/look_alike.hpp"
#include "ssh/remote_path.hpp"
#include "ssh/session.hpp"

namespace nrv::remotefs {

namespace {

// Bytes gathered before they are handed to the blocking pool in one write: each read's bytes,
// written while the next ones travel (gathered by the MiB they go cold, and one write of several
// MiB into the page cache takes far longer than the same bytes in pieces).
constexpr std::size_t WRITE_BATCH_BYTES = 64 * 1024;
// Written bytes the kernel is asked to start writing to disk at once, a range at a time.
constexpr std::uint64_t WRITEBACK_RANGE_BYTES = 4 * 1024 * 1024;

std::string os_text(int err) {
    return core::os_error_text(err);
}

// A part file being filled: one write at a time runs on the blocking pool while the next
// batch is gathered.
class PartFile {
public:
    PartFile(asio::thread_pool& pool, int fd) : pool_(pool), fd_(std::make_shared<Fd>(fd)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Starts writing the batch; the caller has waited for the write before. The pieces go out
    // as they came from the server, in one gathered write, and each WRITEBACK_RANGE_BYTES
    // written the kernel is asked to start writing them to disk at once, so the flush at the
    // end has little left to do.
    void start(std::vector<sftp::Chunk> batch) {
        auto pending = std::make_shared<Pending>();
        pending_ = pending;
        for (const auto& c : batch) written_ += c.size;
        std::uint64_t sync_from = unsynced_from_;
        std::uint64_t sync_bytes = 0;
        if (written_ - unsynced_from_ >= WRITEBACK_RANGE_BYTES) {
            sync_bytes = written_ - unsynced_from_;
            unsynced_from_ = written_;
        }
        asio::post(pool_, [pending, fd = fd_, sync_from, sync_bytes, batch = std::move(batch)] {
            std::vector<std::string_view> pieces;
            for (const auto& c : batch) pieces.push_back(c.bytes());
            if (!files::write_gathered(fd->fd, pieces))
                pending->err = errno;
            else if (sync_bytes > 0)
                (void)::sync_file_range(fd->fd, static_cast<off_t>(sync_from),
                                        static_cast<off_t>(sync_bytes), SYNC_FILE_RANGE_WRITE);
            pending->done.set();
        });
    }
    // The write started last: its failure, if it failed.
    asio::awaitable<std::expected<void, std::string>> wait() {
        if (!pending_) co_return std::expected<void, std::string>{};
        auto p = std::move(pending_);
        co_await p->done.wait();
        if (p->err != 0)
            co_return std::unexpected("Could not write the download file: " + os_text(p->err));
        co_return std::expected<void, std::string>{};
    }
    // Flushed to stable storage and closed.
    asio::awaitable<std::expected<void, std::string>> finish() {
        if (auto w = co_await wait(); !w) co_return w;
        auto sync = [fd = fd_]() -> int {
            int err = ::fsync(fd->fd) != 0 ? errno : 0;
            if (::close(std::exchange(fd->fd, -1)) != 0 && err == 0) err = errno;
            return err;
        };
        int err = co_await core::run_blocking(pool_, std::move(sync));
        if (err != 0)
            co_return std::unexpected("Could not flush the download file: " + os_text(err));
        co_return std::expected<void, std::string>{};
    }

private:
    // Closed when the last of the file and its writes lets go of it.
    struct Fd {
        int fd;
        explicit Fd(int f) : fd(f) {}
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    struct Pending {
        core::OneShot done;
        int err = 0;
    };
    asio::thread_pool& pool_;
    std::shared_ptr<Fd> fd_;
    std::uint64_t written_ = 0;
    std::uint64_t unsynced_from_ = 0;
    std::shared_ptr<Pending> pending_;
};

// The target's own metadata (never through a link): ENOENT, another errno, or what is there.
struct TargetLook {
    int err = 0;
    bool is_dir = false;
};
TargetLook look_at(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return {errno, false};
    return {0, S_ISDIR(st.st_mode)};
}

asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, std::string>> transfer(
    const RemoteFs& fs, sftp::Client& c, const SftpPtr& sftp, const std::string& remote_path,
    const std::string& part, const std::string& target, bool overwrite, bool& created) {
    auto handle = co_await c.open(remote_path, sftp::FXF_READ);
    if (!handle) co_return std::unexpected(sftp_op_error("open", remote_path, handle.error()));
    auto create = [part]() -> int {
        int fd = files::create_new_file(part, 0666);
        return fd >= 0 ? fd : -errno;
    };
    int fd = co_await core::run_blocking(*fs.blocking, std::move(create));
    if (fd < 0) {
        (void)co_await c.close_handle(*handle);
        co_return std::unexpected("Could not create download file " + part + ": " + os_text(-fd));
    }
    created = true;
    PartFile out(*fs.blocking, fd);
    std::uint64_t total = 0;
    std::vector<sftp::Chunk> batch;
    std::size_t batch_bytes = 0;
    std::optional<std::string> failure;
    {
        sftp::FileReader reader(sftp, *handle, 0, sftp::FileReader::TO_END);
        for (;;) {
            auto chunk = co_await reader.next();
            if (!chunk) {
                failure = "SFTP download read failed for " + remote_path + ": " +
                          chunk.error().describe();
                break;
            }
            if (chunk->empty()) break;
            total += chunk->size;
            if (total > files::TRANSFER_MAX_BYTES) {
                failure =
                    files::read_limit_error(total, files::TRANSFER_MAX_BYTES,
                                            "remote file grew past the 512 MiB download limit");
                break;
            }
            batch_bytes += chunk->size;
            batch.push_back(std::move(*chunk));
            if (batch_bytes >= WRITE_BATCH_BYTES) {
                auto before = co_await out.wait();
                if (!before) {
                    failure = before.error();
                    break;
                }
                out.start(std::exchange(batch, {}));
                batch_bytes = 0;
            }
        }
    }
    (void)co_await c.close_handle(*handle);
    if (failure) {
        (void)co_await out.wait();
        co_return std::unexpected(*failure);
    }
    if (!batch.empty()) {
        NRV_CO_TRY(co_await out.wait());
        out.start(std::exchange(batch, {}));
    }
    NRV_CO_TRY(co_await out.finish());

    auto place = [part, target, overwrite]() -> std::expected<void, std::string> {
        auto look = look_at(target);
        if (look.err == 0) {
            if (look.is_dir)
                return std::unexpected(
                    core::prefix_error_code("EEXIST", target + " is a directory"));
            if (!overwrite)
                return std::unexpected(
                    core::prefix_error_code("EEXIST", target + " already exists"));
        } else if (look.err != ENOENT && overwrite) {
            return std::unexpected("Could not inspect " + target + ": " + os_text(look.err));
        }
        // rename(2) puts the new file in place of a file or a link in one step; without
        // overwrite it refuses an entry that appeared since the look above.
        int moved = overwrite ? ::rename(part.c_str(), target.c_str())
                              : files::rename_no_replace(part, target);
        if (moved != 0)
            return std::unexpected("Could not move the downloaded file into place: " +
                                   os_text(errno));
        return {};
    };
    NRV_CO_TRY(co_await core::run_blocking(*fs.blocking, std::move(place)));
    co_return std::pair{target, total};
}

asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, std::string>>
download_remote_file(const RemoteFs& fs, const std::string& id, const std::string& remote_path,
                     const std::string& file_name, bool overwrite) {
    NRV_CO_TRY(ssh::validate_remote_path(remote_path));
    NRV_CO_TRY(files::validate_download_file_name(file_name));
    auto ensure = [] { return files::ensure_download_dir(); };
    NRV_CO_TAKE(dir, co_await core::run_blocking(*fs.blocking, std::move(ensure)));
    std::string target = files::join_entry_path(dir.path, file_name);
    if (target.rfind('/') == std::string::npos || target.substr(target.rfind('/') + 1) != file_name)
        co_return std::unexpected(
            core::prefix_error_code("EINVAL", "Download path escapes the download directory"));

    NRV_CO_TAKE(sftp, co_await fs.find(id));
    auto& c = *sftp;
    NRV_CO_TRY(co_await ssh::refuse_ambiguous_remote_path(c, remote_path));
    auto attrs = co_await c.stat(remote_path);
    if (!attrs) co_return std::unexpected(sftp_op_error("stat", remote_path, attrs.error()));
    if (attrs->is_directory())
        co_return std::unexpected(
            core::prefix_error_code("EISDIR", remote_path + " is a directory"));
    if (is_special_file(*attrs))
        co_return std::unexpected(
            core::prefix_error_code("EINVAL", remote_path + " is not a regular file"));
    if (attrs->size && *attrs->size > files::TRANSFER_MAX_BYTES)
        co_return std::unexpected(
            files::read_limit_error(*attrs->size, files::TRANSFER_MAX_BYTES,
                                    "remote file exceeds the 512 MiB download limit"));
    auto check = [target, overwrite]() -> std::expected<void, std::string> {
        auto look = look_at(target);
        if (look.err == ENOENT) return {};
        if (look.err != 0)
            return std::unexpected("Could not inspect download target " + target + ": " +
                                   os_text(look.err));
        if (look.is_dir)
            return std::unexpected(core::prefix_error_code("EEXIST", target + " is a directory"));
        if (!overwrite)
            return std::unexpected(core::prefix_error_code("EEXIST", target + " already exists"));
        return {};
    };
    NRV_CO_TRY(co_await core::run_blocking(*fs.blocking, std::move(check)));

    std::string part =
        files::name_beside(target, "download-" + files::random_name_part() + ".part");
    {
        std::lock_guard lk(fs.downloads->mu);
        fs.downloads->parts[id].push_back(part);
    }
    bool created = false;
    auto result = co_await transfer(fs, c, sftp, remote_path, part, target, overwrite, created);
    {
        std::lock_guard lk(fs.downloads->mu);
        auto it = fs.downloads->parts.find(id);
        if (it != fs.downloads->parts.end()) {
            std::erase(it->second, part);
            if (it->second.empty()) fs.downloads->parts.erase(it);
        }
    }
    // Only a part file this download made is removed: what stood at its name is not ours.
    if (!result && created) {
        auto drop = [part] { ::unlink(part.c_str()); };
        co_await core::run_blocking(*fs.blocking, std::move(drop));
    }
    co_return result;
}

}  // namespace

asio::awaitable<Answer> sftp_download(const RemoteFs& fs, std::string connection_id,
                                      std::string remote_path, std::string file_name,
                                      bool overwrite) {
    auto r = co_await download_remote_file(fs, connection_id, remote_path, file_name, overwrite);
    if (!r) co_return std::unexpected(files::sftp_error(r.error()));
    co_return files::download_result_json(r->first, r->second);
}

}  // namespace nrv::remotefs
