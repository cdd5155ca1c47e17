// sftp_write: a whole file saved from the editor, as an editor saves it (see save()).
//
// Where it is safe the content goes into a sibling temporary, flushed and closed, then moved
// over the file in one step (see replace_remote), so a dropped connection or a full disk never
// leaves the file truncated: the old file stays whole until the new one is complete, and the
// new one takes its permission bits. Where that move would change the file, it is written in
// place instead.
#include <charconv>
#include <sstream>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/take.hpp"
#include "files/limits.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/replace.hpp"
#include "ssh/look_alike.hpp"
#include "ssh/remote_path.hpp"

namespace nrv::remotefs {

namespace {

// sftp_write's own classification of its failure texts.
core::ApiError write_error(const std::string& text) {
    // The refusals made before anything is sent (a NUL byte, an ambiguous name).
    if (text.starts_with("EINVAL: ")) return core::make_api_error("EINVAL", text.substr(8));
    if (text.find("not found") != std::string::npos) return core::make_api_error("not_found", text);
    if (text.starts_with("ECONFLICT: ")) return core::make_api_error("ECONFLICT", text.substr(11));
    if (text.find("Permission denied") != std::string::npos)
        return core::make_api_error("EACCES", text);
    return core::make_api_error("sftp", text);
}

std::string write_failed(const std::string& why) {
    return "SFTP write failed: " + why;
}

using Saved = std::expected<void, std::string>;

// FSTAT of an open handle: the owner a new file of this login gets in that folder.
asio::awaitable<std::expected<sftp::Attributes, sftp::Error>> fstat_handle(
    sftp::Client& c, const std::string& handle) {
    std::string p;
    sftp::Client::put_string(p, handle);
    auto r = co_await c.request(sftp::FXP_FSTAT, std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return sftp::Client::expect_attrs(*r);
}

// The link count of a file, which SFTP version 3 carries only in the long names of a listing
// ("-rw-r--r--    2 user group ..."): nothing when the server's long name does not say.
std::optional<std::uint64_t> link_count_in(const std::string& longname) {
    std::istringstream in(longname);
    std::string mode, count;
    in >> mode >> count;
    if (mode.size() < 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos)
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size() || n == 0) return std::nullopt;
    return n;
}

asio::awaitable<std::optional<std::uint64_t>> link_count(sftp::Client& c, const std::string& path) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto listed = co_await c.list_dir(dir);
    if (!listed) co_return std::nullopt;
    for (const auto& e : *listed)
        if (e.filename == name) co_return link_count_in(e.longname);
    co_return std::nullopt;
}

// The content in a fresh temporary, flushed and moved over the path in one step (see
// replace_remote), so the path holds the old file or the whole new one. With `old` the
// temporary takes its permission bits and replaces it; without, the plain rename refuses an
// entry that appeared meanwhile.
asio::awaitable<Saved> write_through_temporary(sftp::Client& c, const std::string& path,
                                               const std::string& temp, const std::string& handle,
                                               const std::string& bytes,
                                               const std::optional<sftp::Attributes>& old) {
    std::optional<sftp::Error> failure;
    if (auto w = co_await c.write_at(handle, 0, bytes); !w) failure = w.error();
    if (!failure && old && old->permissions) {
        sftp::Attributes mode;
        mode.permissions = *old->permissions & 07777;
        if (auto m = co_await c.fsetstat(handle, mode); !m) failure = m.error();
    }
    if (!failure && c.has_fsync())
        if (auto f = co_await c.fsync(handle); !f) failure = f.error();
    auto closed = co_await c.close_handle(handle);
    if (!failure && !closed) failure = closed.error();
    if (!failure) {
        std::expected<void, sftp::Error> moved;
        if (old)
            moved = co_await replace_remote(c, temp, path);
        else
            moved = co_await c.rename(temp, path);
        if (!moved) failure = moved.error();
    }
    if (failure) {
        (void)co_await c.remove(temp);
        co_return std::unexpected(write_failed(failure->describe()));
    }
    co_return Saved{};
}

// The content written over the file itself (through a link, the file it points to).
asio::awaitable<Saved> write_in_place(sftp::Client& c, const std::string& path,
                                      const std::string& bytes) {
    auto handle = co_await c.open(path, sftp::FXF_WRITE | sftp::FXF_TRUNC);
    if (!handle) co_return std::unexpected(write_failed(handle.error().describe()));
    std::optional<sftp::Error> failure;
    if (auto w = co_await c.write_at(*handle, 0, bytes); !w) failure = w.error();
    if (!failure && c.has_fsync())
        if (auto f = co_await c.fsync(*handle); !f) failure = f.error();
    auto closed = co_await c.close_handle(*handle);
    if (!failure && !closed) failure = closed.error();
    if (failure) co_return std::unexpected(write_failed(failure->describe()));
    co_return Saved{};
}

// A save as an editor makes it. A file of this login with one name, in a folder that takes a
// new file, is replaced through a temporary (a failed save leaves it whole). Where the rename
// would change the file, it is written in place instead: another owner or group, more than
// one hard link, a link (written through), a folder where no new file can be made. A file the
// login may not write is refused as the in-place write would be; a link that leads nowhere
// is refused and stays.
asio::awaitable<Saved> save(sftp::Client& c, const std::string& path, const std::string& bytes) {
    auto l = co_await c.lstat(path);
    if (!l) {
        if (l.error().status != sftp::FX_NO_SUCH_FILE)
            co_return std::unexpected(write_failed(l.error().describe()));
        std::string temp = remote_sibling(path, "write", "tmp");
        auto handle = co_await c.open(temp, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
        if (!handle) co_return std::unexpected(write_failed(handle.error().describe()));
        co_return co_await write_through_temporary(c, path, temp, *handle, bytes, std::nullopt);
    }
    sftp::Attributes old = *l;
    const bool link = is_symlink(old);
    if (link) {
        auto target = co_await c.stat(path);
        if (!target) {
            // OpenSSH's server answers a link loop as a missing file too.
            if (target.error().status == sftp::FX_NO_SUCH_FILE)
                co_return std::unexpected(
                    write_failed(path + " is a link to a missing file or a link loop"));
            co_return std::unexpected(write_failed(
                path + " is a link that cannot be followed: " + target.error().describe()));
        }
        old = *target;
    }
    if (old.is_directory()) co_return std::unexpected(write_failed(path + " is a directory"));
    if (is_special_file(old))
        co_return std::unexpected(write_failed(path + " is not a regular file"));

    // Opened as the in-place write would open it: a file the login may not write is refused.
    auto probe = co_await c.open(path, sftp::FXF_WRITE);
    if (!probe) co_return std::unexpected(write_failed(probe.error().describe()));
    (void)co_await c.close_handle(*probe);

    bool in_place = link;
    if (!in_place) {
        auto links = co_await link_count(c, path);
        in_place = links && *links > 1;
    }
    if (!in_place) {
        std::string temp = remote_sibling(path, "write", "tmp");
        auto handle = co_await c.open(temp, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
        if (!handle) {
            if (handle.error().status != sftp::FX_PERMISSION_DENIED)
                co_return std::unexpected(write_failed(handle.error().describe()));
            in_place = true;  // the folder takes no new file
        } else {
            auto made = co_await fstat_handle(c, *handle);
            bool same_owner =
                !made || !made->uid || !old.uid || (*made->uid == *old.uid && made->gid == old.gid);
            if (same_owner)
                co_return co_await write_through_temporary(c, path, temp, *handle, bytes, old);
            (void)co_await c.close_handle(*handle);
            (void)co_await c.remove(temp);
            in_place = true;
        }
    }
    co_return co_await write_in_place(c, path, bytes);
}

asio::awaitable<std::expected<files::FileStat, std::string>> write_remote_file(
    const RemoteFs& fs, const std::string& id, const std::string& path, const std::string& base64,
    std::optional<std::uint64_t> expected_mtime, std::optional<std::uint32_t> mode) {
    // The path's NUL byte is refused before the payload's faults (open_remote_path asks again).
    NRV_CO_TRY(ssh::refuse_nul_byte(path));
    const std::string too_large =
        "SFTP write payload exceeds the " + std::to_string(files::WRITE_MAX_BYTES) + "-byte limit";
    if (base64.size() > files::WRITE_MAX_BASE64_CHARS) co_return std::unexpected(too_large);
    auto bytes = core::base64_decode(base64);
    if (!bytes) co_return std::unexpected("Invalid base64 payload: " + bytes.error());
    if (bytes->size() > files::WRITE_MAX_BYTES) co_return std::unexpected(too_large);

    NRV_CO_TAKE(target, co_await open_remote_path(fs, id, path));
    auto& c = *target.sftp;
    NRV_CO_TRY(co_await ssh::refuse_ambiguous_remote_path(c, path));

    if (expected_mtime) {
        auto st = co_await c.stat(path);
        std::optional<std::uint64_t> actual;
        if (st && st->mtime) actual = static_cast<std::uint64_t>(*st->mtime) * 1000;
        if (actual != expected_mtime)
            co_return std::unexpected(core::prefix_error_code(
                "ECONFLICT",
                "remote file changed since it was opened (expected mtime " +
                    std::to_string(*expected_mtime) + " ms, actual " +
                    (actual ? std::to_string(*actual) + " ms" : std::string("missing")) + ")"));
    }

    if (auto saved = co_await save(c, path, *bytes); !saved)
        co_return std::unexpected(saved.error());

    auto after = co_await c.stat(path);
    if (!after)
        co_return std::unexpected("SFTP write succeeded but stat failed: " +
                                  after.error().describe());
    // Bits the file holds already are not set again: a file written in place may belong to
    // another user, who alone may change its mode.
    if (mode && (!after->permissions || (*after->permissions & 0xFFF) != (*mode & 0xFFF))) {
        sftp::Attributes bits;
        bits.permissions = *mode & 0xFFF;
        auto chmod = co_await c.setstat(path, bits);
        if (!chmod)
            co_return std::unexpected("SFTP chmod failed for " + path + ": " +
                                      chmod.error().describe());
        after = co_await c.stat(path);
        if (!after)
            co_return std::unexpected("SFTP write succeeded but stat failed: " +
                                      after.error().describe());
    }
    co_return file_stat_from_attrs(path, *after);
}

}  // namespace

asio::awaitable<Answer> sftp_write(const RemoteFs& fs, std::string connection_id, std::string path,
                                   std::string base64, std::optional<std::uint64_t> expected_mtime,
                                   std::optional<std::uint32_t> mode) {
    auto r = co_await write_remote_file(fs, connection_id, path, base64, expected_mtime, mode);
    if (!r) co_return std::unexpected(write_error(r.error()));
    co_return files::stat_json(*r);
}

}  // namespace nrv::remotefs
