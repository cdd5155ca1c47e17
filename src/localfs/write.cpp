#include "localfs/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/take.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "files/new_files.hpp"
#include "localfs/look_alike.hpp"
#include "localfs/paths.hpp"
#include "localfs/read.hpp"

namespace nrv::localfs {

using files::write_all;

namespace {

// Writes the content over the open file itself: cut, written, flushed. Used only where a rename
// would change the file; a failure may then leave it cut or partly written. errno on failure.
bool write_in_place(int fd, const std::string& bytes) {
    return ::ftruncate(fd, 0) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
}

// The content in a new temporary beside the path, flushed and renamed onto it, so the path
// holds the old file or the whole new one. With `old`, the temporary takes its permission bits
// and replaces it; without, it must not replace anything that appeared meanwhile.
std::expected<void, std::string> write_through_temporary(const std::string& v, int tfd,
                                                         const std::string& temp,
                                                         const std::string& bytes,
                                                         const struct stat* old) {
    auto fail = [&](int err) {
        if (tfd >= 0) ::close(tfd);
        ::unlink(temp.c_str());
        return std::unexpected(localfs_error("write", v, err));
    };
    if (!write_all(tfd, bytes.data(), bytes.size())) return fail(errno);
    if (old && ::fchmod(tfd, old->st_mode & 07777) != 0) return fail(errno);
    if (::fsync(tfd) != 0) return fail(errno);
    int closed = ::close(tfd);
    tfd = -1;
    if (closed != 0) return fail(errno);
    int moved = old ? ::rename(temp.c_str(), v.c_str()) : rename_no_replace(temp, v);
    if (moved != 0) return fail(errno);
    return {};
}

std::string temporary_beside(const std::string& v) {
    return files::name_beside(v, "local-write-" + files::random_name_part() + ".tmp");
}

std::string open_failure(const std::string& v, int err) {
    if (err == files::NOT_REGULAR_FILE) return not_regular_error(v);
    return localfs_error("write", v, err);
}

// A save as an editor makes it. A file of ours with one name, in a folder that takes a new file,
// is replaced through a temporary (a failed save leaves it whole). Where the rename would change
// the file, it is written in place instead: another owner or group, more than one hard link, a
// link (written through), a folder where no new file can be made. A file the user may not write
// is refused as the in-place write would be; a link that leads nowhere is refused and stays.
std::expected<void, std::string> save(const std::string& v, const std::string& bytes) {
    struct stat l {};
    if (::lstat(v.c_str(), &l) != 0) {
        if (errno != ENOENT) return std::unexpected(localfs_error("write", v, errno));
        std::string temp = temporary_beside(v);
        int tfd = files::create_new_file(temp, 0666);
        if (tfd < 0) return std::unexpected(localfs_error("write", v, errno));
        return write_through_temporary(v, tfd, temp, bytes, nullptr);
    }
    const bool link = S_ISLNK(l.st_mode);
    if (link) {
        struct stat t {};
        if (::stat(v.c_str(), &t) != 0) {
            if (errno == ENOENT)
                return std::unexpected(
                    local_coded_error("ENOENT", v + " is a link to a missing file"));
            if (errno == ELOOP)
                return std::unexpected(local_coded_error("EINVAL", v + " is a link loop"));
            return std::unexpected(localfs_error("write", v, errno));
        }
        l = t;
    }
    // Opening a directory for writing is what fails here in place; keep its wording.
    if (S_ISDIR(l.st_mode)) return std::unexpected(localfs_error("write", v, EISDIR));
    if (!S_ISREG(l.st_mode)) return std::unexpected(not_regular_error(v));

    // Opened as the in-place write would open it: a file the user may not write is refused here.
    auto opened = files::open_regular_for_write(v, link ? 0 : O_NOFOLLOW);
    if (!opened) return std::unexpected(open_failure(v, opened.error()));
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } file{*opened};
    struct stat old {};
    if (::fstat(file.fd, &old) != 0) return std::unexpected(localfs_error("write", v, errno));

    bool in_place = link || old.st_nlink > 1 || old.st_uid != ::geteuid();
    if (!in_place) {
        std::string temp = temporary_beside(v);
        int tfd = files::create_new_file(temp, 0600);
        if (tfd < 0) {
            if (errno != EACCES && errno != EPERM)
                return std::unexpected(localfs_error("write", v, errno));
            in_place = true;  // the folder takes no new file
        } else {
            struct stat made {};
            // A new file here gets another group (the folder's, where it is set-group-ID).
            if (::fstat(tfd, &made) != 0 || made.st_gid != old.st_gid) {
                ::close(tfd);
                ::unlink(temp.c_str());
                in_place = true;
            } else {
                return write_through_temporary(v, tfd, temp, bytes, &old);
            }
        }
    }
    if (!write_in_place(file.fd, bytes)) return std::unexpected(localfs_error("write", v, errno));
    return {};
}

}  // namespace

std::expected<files::FileStat, std::string> write_local_file(
    const std::string& path, const std::string& base64,
    std::optional<std::uint64_t> expected_mtime) {
    auto v = refuse_protected_root(path);
    if (!v) return std::unexpected(v.error());
    NRV_TRY(refuse_ambiguous_local_path(*v));
    const char* reason = "write payload exceeds the 8 MiB limit";
    if (base64.size() > files::WRITE_MAX_BASE64_CHARS)
        return std::unexpected(
            files::read_limit_error(base64.size(), files::WRITE_MAX_BYTES, reason));
    auto bytes = core::base64_decode(base64);
    if (!bytes)
        return std::unexpected(
            local_coded_error("EINVAL", "Invalid base64 payload: " + bytes.error()));
    if (bytes->size() > files::WRITE_MAX_BYTES)
        return std::unexpected(
            files::read_limit_error(bytes->size(), files::WRITE_MAX_BYTES, reason));

    if (expected_mtime) {
        struct stat st {};
        std::optional<std::uint64_t> actual;
        if (::stat(v->c_str(), &st) == 0) actual = mtime_millis(st);
        if (actual != expected_mtime)
            return std::unexpected(local_coded_error(
                "ECONFLICT",
                "local file changed since it was opened (expected mtime " +
                    std::to_string(*expected_mtime) + " ms, actual " +
                    (actual ? std::to_string(*actual) + " ms" : std::string("missing")) + ")"));
    }

    NRV_TRY(save(*v, *bytes));

    struct stat after {};
    if (::stat(v->c_str(), &after) != 0) return std::unexpected(localfs_error("stat", *v, errno));
    return local_file_stat(*v, after);
}

}  // namespace nrv::localfs
