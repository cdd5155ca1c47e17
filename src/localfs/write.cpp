#include "localfs/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "localfs/look_alike.hpp"
#include "localfs/paths.hpp"
#include "localfs/read.hpp"

namespace nrv::localfs {

using files::write_all;

namespace {

// What the save replaces: the file the path resolves to (through links) and its old metadata.
struct SaveTarget {
    std::string real;
    std::optional<struct stat> old;
};

std::expected<SaveTarget, std::string> save_target(const std::string& v) {
    struct stat st {};
    if (::stat(v.c_str(), &st) != 0) {
        int err = errno;
        if (err != ENOENT) return std::unexpected(localfs_error("write", v, err));
        return SaveTarget{v, std::nullopt};
    }
    // Opening a directory for writing is what fails here in place; keep its wording.
    if (S_ISDIR(st.st_mode)) return std::unexpected(localfs_error("write", v, EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(v));
    char* real = ::realpath(v.c_str(), nullptr);
    if (!real) return std::unexpected(localfs_error("write", v, errno));
    SaveTarget t{real, st};
    std::free(real);
    return t;
}

}  // namespace

std::expected<files::FileStat, std::string> write_local_file(const std::string& path, const std::string& base64,
                                                             std::optional<std::uint64_t> expected_mtime) {
    auto v = refuse_protected_root(path);
    if (!v) return std::unexpected(v.error());
    if (auto a = refuse_ambiguous_local_path(*v); !a) return std::unexpected(a.error());
    const char* reason = "write payload exceeds the 8 MiB limit";
    if (base64.size() > files::WRITE_MAX_BASE64_CHARS)
        return std::unexpected(files::read_limit_error(base64.size(), files::WRITE_MAX_BYTES, reason));
    auto bytes = core::base64_decode(base64);
    if (!bytes) return std::unexpected(local_coded_error("EINVAL", "Invalid base64 payload: " + bytes.error()));
    if (bytes->size() > files::WRITE_MAX_BYTES)
        return std::unexpected(files::read_limit_error(bytes->size(), files::WRITE_MAX_BYTES, reason));

    if (expected_mtime) {
        struct stat st {};
        std::optional<std::uint64_t> actual;
        if (::stat(v->c_str(), &st) == 0) actual = mtime_millis(st);
        if (actual != expected_mtime)
            return std::unexpected(local_coded_error(
                "ECONFLICT", "local file changed since it was opened (expected mtime " + std::to_string(*expected_mtime) +
                                 " ms, actual " + (actual ? std::to_string(*actual) + " ms" : std::string("missing")) +
                                 ")"));
    }

    auto target = save_target(*v);
    if (!target) return std::unexpected(target.error());
    std::string suffix = ".local-write-" + std::to_string(next_local_name_number()) + ".tmp";
    // A name near the length limit leaves no room for the suffix: then a short hidden name.
    std::string temp = name_of(target->real).size() + suffix.size() <= NAME_MAX
                           ? target->real + suffix
                           : files::join_entry_path(parent_of(target->real), suffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(localfs_error("write", *v, errno));
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(localfs_error("write", *v, err));
    };
    if (!write_all(fd, bytes->data(), bytes->size())) return fail(errno);
    if (target->old) {
        // Only a privileged process can give the file back to its owner; otherwise it stays ours.
        if (target->old->st_uid != ::geteuid() || target->old->st_gid != ::getegid())
            (void)::fchown(fd, target->old->st_uid, target->old->st_gid);
        if (::fchmod(fd, target->old->st_mode & 07777) != 0) return fail(errno);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        fd = -1;
        return fail(errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), target->real.c_str()) != 0) return fail(errno);

    struct stat after {};
    if (::stat(v->c_str(), &after) != 0) return std::unexpected(localfs_error("stat", *v, errno));
    return local_file_stat(*v, after);
}

}  // namespace nrv::localfs
