/*
 * Supplies the steps remote file commands share: finding a connection's SFTP session, preparing a
 * path, and turning attributes and SFTP errors into the application's records and texts. It also
 * installs the callbacks that clear a closing connection's entries from the upload and download
 * registries. Those callbacks take entries out under the registry mutex and do the remaining work
 * after releasing it.
 */
#include "remotefs/context.hpp"

#include <unistd.h>

#include "core/take.hpp"
#include "ssh/remote_path.hpp"
#include "ssh/session.hpp"

namespace nrv::remotefs {

// The returned function keeps a plain pointer, so the registry must outlive it and any lookup
// still running.
FindSftp sessions_finder(ssh::SshRegistry& registry) {
    ssh::SshRegistry* reg = &registry;
    return [reg](const std::string& id) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
        NRV_CO_TAKE(found, co_await ssh::find_sftp_session(*reg, id));
        // A null session is a lookup that worked but found no such connection; it becomes an error
        // here, so callers never receive a null pointer as success.
        if (!found) co_return std::unexpected(std::string(ssh::SSH_CONNECTION_NOT_FOUND));
        co_return found;
    };
}

asio::awaitable<std::expected<RemotePath, std::string>> open_remote_path(
    const RemoteFs& fs, const std::string& connection_id, const std::string& path, PathForm form) {
    NRV_CO_TRY(ssh::refuse_nul_byte(path));
    NRV_CO_TAKE(sftp, co_await fs.find(connection_id));
    if (form == PathForm::as_given) co_return RemotePath{std::move(sftp), path};
    NRV_CO_TAKE(canonical, co_await ssh::canonicalize_remote_path(*sftp, path));
    co_return RemotePath{std::move(sftp), std::move(canonical)};
}

// The callbacks own shares of both registries, but refer to the blocking pool by plain pointer.
// Installing them replaces any set earlier.
void hook_remotefs_teardown(ssh::SshRegistry& registry, std::shared_ptr<RemoteUploads> uploads,
                            std::shared_ptr<DownloadParts> downloads) {
    registry.teardown.withdraw_uploads =
        [uploads](const std::string& id) -> std::function<asio::awaitable<void>(ssh::SftpHandle)> {
        std::vector<std::shared_ptr<RemoteUpload>> ended;
        {
            std::lock_guard lk(uploads->mu);
            for (auto it = uploads->uploads.begin(); it != uploads->uploads.end();) {
                if (it->second->connection_id == id) {
                    // The pointer is moved out before erase destroys its slot. A chunk that
                    // already holds its own share keeps a valid upload and can see `closed`.
                    ended.push_back(std::move(it->second));
                    it = uploads->uploads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& u : ended) u->closed.store(true);
        // Their part files stay on the host: nothing to run with the session.
        return nullptr;
    };
    asio::thread_pool* pool = &registry.blocking();
    registry.teardown.remove_partial_downloads =
        [downloads, pool](const std::string& id) -> asio::awaitable<void> {
        // The list leaves the registry in one step, so each path is deleted by one teardown only.
        // The inner scope frees the mutex before co_await, since a suspended coroutine may resume
        // on another thread.
        std::vector<std::string> parts;
        {
            std::lock_guard lk(downloads->mu);
            auto it = downloads->parts.find(id);
            if (it == downloads->parts.end()) co_return;
            parts = std::move(it->second);
            downloads->parts.erase(it);
        }
        auto remove_all = [parts = std::move(parts)] {
            // The result of unlink is ignored, so a part file that is already gone does not stop
            // the rest.
            for (const auto& p : parts) ::unlink(p.c_str());
        };
        co_await core::run_blocking(*pool, std::move(remove_all));
    };
}

files::FileStat file_stat_from_attrs(std::optional<std::string> path,
                                     const sftp::Attributes& attrs) {
    files::FileStat s;
    s.path = std::move(path);
    s.is_dir = attrs.is_directory();
    s.size = attrs.size.value_or(0);
    // Widened before multiplying: 1,700,000,000 seconds become 1,700,000,000,000 ms, which would
    // not fit in 32 bits.
    if (attrs.mtime) s.mtime = static_cast<std::uint64_t>(*attrs.mtime) * 1000;
    s.mode = attrs.permissions;
    return s;
}

std::string sftp_op_error(std::string_view op, const std::string& path, const sftp::Error& error) {
    if (error.status == sftp::FX_NO_SUCH_FILE)
        return core::prefix_error_code(
            "ENOENT", path + ": no such file or directory (" + std::string(op) + ")");
    return "SFTP " + std::string(op) + " failed for " + path + ": " + error.describe();
}

// The mask keeps just the file type bits: 0100644 gives 0100000, a regular file, so false; a
// FIFO's 0010644 gives 0010000, so true. Symbolic links are also let through, and is_symlink
// detects them. Absent permissions count as not special.
bool is_special_file(const sftp::Attributes& attrs) {
    if (!attrs.permissions) return false;
    auto type = *attrs.permissions & 0170000;
    return type != 0100000 && type != 0040000 && type != 0120000;
}

bool is_symlink(const sftp::Attributes& attrs) {
    return attrs.permissions && (*attrs.permissions & 0170000) == 0120000;
}

}  // namespace nrv::remotefs
