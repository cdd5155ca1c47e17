/*
 * Puts a remote file in place of another entry, in one request where the server has posix-rename
 * and otherwise through a backup name made by the same helper that names temporaries.
 */
#include "remotefs/replace.hpp"

#include "core/take.hpp"
#include "files/new_files.hpp"

namespace nrv::remotefs {

std::string remote_sibling(const std::string& path, const std::string& tag,
                           const std::string& ending) {
    return files::name_beside(path, tag + "-" + files::random_name_part() + "." + ending);
}

asio::awaitable<std::expected<void, sftp::Error>> replace_remote(sftp::Client& c,
                                                                 const std::string& from,
                                                                 const std::string& to) {
    if (c.has_posix_rename()) co_return co_await c.posix_rename(from, to);
    // lstat also reports a link whose target is missing, so such a link is moved aside like any
    // other entry.
    auto old = co_await c.lstat(to);
    if (!old) {
        if (old.error().status != sftp::FX_NO_SUCH_FILE) co_return std::unexpected(old.error());
        co_return co_await c.rename(from, to);
    }
    std::string backup = remote_sibling(to, "replaced", "bak");
    NRV_CO_TRY(co_await c.rename(to, backup));
    auto moved = co_await c.rename(from, to);
    if (!moved) {
        (void)co_await c.rename(backup, to);
        // The caller gets the error of the failed move, whatever came of putting the backup back.
        co_return std::unexpected(moved.error());
    }
    (void)co_await c.remove(backup);
    co_return std::expected<void, sftp::Error>{};
}

}  // namespace nrv::remotefs
