/*
 * Answers read-only queries about local files and directories; those that take a path normalize it
 * through parse_virtual_path first and return a record or a coded text. read_local_file checks the
 * file by path and again on the open descriptor, then reads up to one byte past the limit, so that
 * growth after the first check is noticed. list_local_dir looks at its entries without following
 * links, whereas stat_local and read_local_file follow them.
 */
#include "localfs/read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "files/errors.hpp"
#include "localfs/paths.hpp"

namespace nrv::localfs {

files::FileStat local_file_stat(const std::string& virtual_path, const struct stat& st) {
    files::FileStat s;
    s.path = virtual_path;
    s.is_dir = S_ISDIR(st.st_mode);
    s.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    s.mtime = mtime_millis(st);
    return s;
}

std::expected<files::FileReadResult, std::string> read_local_file(
    const std::string& path, std::optional<std::uint64_t> max_bytes, bool truncate) {
    const std::uint64_t limit = files::read_limit(max_bytes);
    auto v = parse_virtual_path(path);
    if (!v) return std::unexpected(v.error());
    struct stat st {};
    if (::stat(v->c_str(), &st) != 0) return std::unexpected(localfs_error("stat", *v, errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(local_coded_error("EISDIR", *v + " is a directory"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(*v));
    const std::uint64_t size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    // Refuses before opening; the same test on the bytes actually read follows below, because this
    // size can be stale or zero.
    if (size > limit && !truncate)
        return std::unexpected(files::read_limit_error(size, limit, "file exceeds the read limit"));

    // By now a FIFO may stand at this name, and a plain blocking open would wait for its other
    // end.
    int fd = open_no_block(*v, O_RDONLY);
    if (fd < 0) return std::unexpected(localfs_error("open", *v, errno));
    struct stat opened {};
    // What was opened may not be what was looked at: never read from anything but a file.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return std::unexpected(not_regular_error(*v));
    }
    std::string bytes;
    // The extra byte leaves room for the read that returns 0: size 10 and limit 100 give 11. With
    // size 500 the buffer is 101, enough to show that the limit was passed.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit) + 1));
    std::uint64_t got = 0;
    for (;;) {
        if (got == limit + 1) break;
        // Reached when the file holds more than its size said, as /proc files with size 0 do:
        // after 1 byte the buffer grows to 65538, or to limit + 1 if that is less.
        if (got == bytes.size())
            bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, got * 2 + 65536)));
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - got, limit + 1 - got));
        ssize_t n = ::read(fd, bytes.data() + got, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(localfs_error("read", *v, err));
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    bytes.resize(static_cast<std::size_t>(got));

    files::FileReadResult out;
    if (got > limit) {
        if (!truncate)
            return std::unexpected(
                files::read_limit_error(got, limit, "file exceeds the read limit"));
        bytes.resize(static_cast<std::size_t>(limit));
        out.truncated = true;
    }
    out.bytes = bytes.size();
    // Size 500 cut to limit 100 reports 500; a file whose size said 0 but gave 300 bytes reports
    // 300.
    out.total_size = std::max<std::uint64_t>(size, out.bytes);
    out.base64 = core::base64_encode(bytes);
    out.mtime = mtime_millis(st);
    return out;
}

std::expected<files::FileStat, std::string> stat_local(const std::string& path) {
    auto v = parse_virtual_path(path);
    if (!v) return std::unexpected(v.error());
    struct stat st {};
    if (::stat(v->c_str(), &st) != 0) return std::unexpected(localfs_error("stat", *v, errno));
    return local_file_stat(*v, st);
}

std::expected<std::string, std::string> realpath_local(const std::string& path) {
    auto v = parse_virtual_path(path);
    if (!v) return std::unexpected(v.error());
    char* real = ::realpath(v->c_str(), nullptr);
    if (!real) return std::unexpected(localfs_error("realpath", *v, errno));
    std::string out = native_to_virtual_path(real);
    // realpath allocated this buffer, as it was given null, so it is freed here after the copy.
    std::free(real);
    return out;
}

std::expected<std::vector<files::DirEntry>, std::string> list_local_dir(const std::string& path) {
    auto v = parse_virtual_path(path);
    if (!v) return std::unexpected(v.error());
    int fd = ::open(v->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(localfs_error("list", *v, errno));
    // On success the stream owns fd and closedir closes it; until then fstatat can still use fd
    // for the entries.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return std::unexpected(localfs_error("list", *v, err));
    }
    std::vector<files::DirEntry> entries;
    for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) break;  // the end, or an entry that cannot be read: what was listed stands
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry removed since readdir is skipped. A link is described itself, so is_dir is
        // false even for a link to a directory.
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        files::DirEntry e;
        e.name = name;
        e.path = files::join_entry_path(*v, e.name);
        e.is_dir = S_ISDIR(st.st_mode);
        e.is_symlink = S_ISLNK(st.st_mode);
        e.len = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    files::sort_dir_entries(entries);
    return entries;
}

std::expected<std::string, std::string> local_home() {
    auto home = resolve_home_dir();
    if (!home) return home;
    return native_to_virtual_path(*home);
}

}  // namespace nrv::localfs
