// sftp_write: a whole file saved from the editor.
//
// The content goes into a sibling temporary, flushed and closed, then moved over the file in one
// step (see replace_remote), so a dropped connection or a full disk never leaves the file
// truncated: the old file stays whole until the new one is complete. The old file's permission
// bits carry over (its owner too, where the server allows it), and a link is written through:
// the file it points to is replaced, the link stays.
#include "core/encoding.hpp"
#include "core/error.hpp"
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

// The file a save replaces: the path itself, or what a link there points to.
struct SaveTarget {
    std::string path;
    std::optional<sftp::Attributes> old;
};

asio::awaitable<std::expected<SaveTarget, std::string>> save_target(sftp::Client& c,
                                                                    const std::string& path) {
    auto l = co_await c.lstat(path);
    if (!l) {
        if (l.error().status == sftp::FX_NO_SUCH_FILE) co_return SaveTarget{path, std::nullopt};
        co_return std::unexpected(write_failed(l.error().describe()));
    }
    SaveTarget t{path, *l};
    if (is_symlink(*l)) {
        auto real = co_await c.realpath(path);
        // A dangling link: the new file takes the link's place.
        if (!real) co_return SaveTarget{path, std::nullopt};
        auto target_attrs = co_await c.stat(*real);
        if (!target_attrs) co_return SaveTarget{path, std::nullopt};
        t = SaveTarget{*real, *target_attrs};
    }
    if (t.old->is_directory()) co_return std::unexpected(write_failed(path + " is a directory"));
    if (is_special_file(*t.old))
        co_return std::unexpected(write_failed(path + " is not a regular file"));
    co_return t;
}

asio::awaitable<std::expected<void, std::string>> save(sftp::Client& c, const std::string& path,
                                                       const std::string& bytes) {
    auto target = co_await save_target(c, path);
    if (!target) co_return std::unexpected(target.error());
    std::string temp = remote_sibling(target->path, "write", "tmp");
    auto handle = co_await c.open(temp, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
    if (!handle) co_return std::unexpected(write_failed(handle.error().describe()));

    std::optional<sftp::Error> failure;
    if (auto w = co_await c.write_at(*handle, 0, bytes); !w) failure = w.error();
    if (!failure && target->old && target->old->permissions) {
        sftp::Attributes mode;
        mode.permissions = *target->old->permissions & 07777;
        if (auto m = co_await c.fsetstat(*handle, mode); !m) failure = m.error();
    }
    if (!failure && target->old && target->old->uid && target->old->gid) {
        sftp::Attributes owner;
        owner.uid = target->old->uid;
        owner.gid = target->old->gid;
        // Only a privileged login may hand the file back to another owner; otherwise it stays ours.
        (void)co_await c.fsetstat(*handle, owner);
    }
    if (!failure && c.has_fsync())
        if (auto f = co_await c.fsync(*handle); !f) failure = f.error();
    auto closed = co_await c.close_handle(*handle);
    if (!failure && !closed) failure = closed.error();
    if (!failure)
        if (auto moved = co_await replace_remote(c, temp, target->path); !moved)
            failure = moved.error();
    if (failure) {
        (void)co_await c.remove(temp);
        co_return std::unexpected(write_failed(failure->describe()));
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<files::FileStat, std::string>> write_remote_file(
    const RemoteFs& fs, const std::string& id, const std::string& path, const std::string& base64,
    std::optional<std::uint64_t> expected_mtime, std::optional<std::uint32_t> mode) {
    if (auto n = ssh::refuse_nul_byte(path); !n) co_return std::unexpected(n.error());
    const std::string too_large =
        "SFTP write payload exceeds the " + std::to_string(files::WRITE_MAX_BYTES) + "-byte limit";
    if (base64.size() > files::WRITE_MAX_BASE64_CHARS) co_return std::unexpected(too_large);
    auto bytes = core::base64_decode(base64);
    if (!bytes) co_return std::unexpected("Invalid base64 payload: " + bytes.error());
    if (bytes->size() > files::WRITE_MAX_BYTES) co_return std::unexpected(too_large);

    auto sftp = co_await fs.find(id);
    if (!sftp) co_return std::unexpected(sftp.error());
    auto& c = **sftp;
    if (auto a = co_await ssh::refuse_ambiguous_remote_path(c, path); !a)
        co_return std::unexpected(a.error());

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

    if (mode) {
        sftp::Attributes bits;
        bits.permissions = *mode & 0xFFF;
        auto chmod = co_await c.setstat(path, bits);
        if (!chmod)
            co_return std::unexpected("SFTP chmod failed for " + path + ": " +
                                      chmod.error().describe());
    }
    auto after = co_await c.stat(path);
    if (!after)
        co_return std::unexpected("SFTP write succeeded but stat failed: " +
                                  after.error().describe());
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
