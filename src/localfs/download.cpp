/*
 * Copies a regular local file into the download directory under a checked name.
 * copy_local_download validates the name and the source, settles the target and picks a part file;
 * copy_file_into_place then fills the part file, flushes it and renames it onto the target, so a
 * half-written copy never appears under the final name. Size, file type and an existing target are
 * checked before the copy and again during it, because the filesystem can change in between.
 * Errors travel as text in the expected results.
 */
#include "localfs/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/error.hpp"
#include "core/take.hpp"
#include "files/download_dir.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "files/local_io.hpp"
#include "files/new_files.hpp"
#include "files/records.hpp"
#include "localfs/look_alike.hpp"
#include "localfs/paths.hpp"

namespace nrv::localfs {

namespace {

constexpr std::size_t COPY_BUFFER_BYTES = 65536;

// Resolves links and relative parts; a path that does not exist gives nullopt. Given a null
// buffer, realpath allocates the result, so it must be freed here.
std::optional<std::string> canonical(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out = r;
    std::free(r);
    return out;
}

// Copies source into the part file and moves it onto the target; the byte count. A part file
// it created is gone again after a failure.
std::expected<std::uint64_t, std::string> copy_file_into_place(const std::string& source,
                                                               const std::string& part,
                                                               bool overwrite,
                                                               const std::string& target) {
    int in = open_no_block(source, O_RDONLY);
    if (in < 0) return std::unexpected(localfs_error("open", source, errno));
    // The check is made on the open descriptor, so it holds for the very file that will be read,
    // even if the path was replaced after the caller's stat.
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return std::unexpected(not_regular_error(source));
    }
    int out = files::create_new_file(part, 0666);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(in);
        return std::unexpected(localfs_error("create", part, err));
    }
    // From here on the part file is ours to remove (nothing else's ever is: it was created new).
    auto fail = [&](std::string text) {
        ::close(in);
        // The descriptor is -1 once it has been closed, which keeps a late failure from closing it
        // twice. Callers build the error text before this body runs, so the close and unlink here
        // cannot disturb the errno they report.
        if (out >= 0) ::close(out);
        ::unlink(part.c_str());
        return std::unexpected(std::move(text));
    };
    std::vector<char> buf(COPY_BUFFER_BYTES);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(localfs_error("read", source, errno));
        }
        if (n == 0) break;
        // Counted before writing, so a source that grows during the copy is stopped before the
        // excess reaches the part file. With full reads, a 70000-byte file arrives as 65536 and
        // then 4464 bytes, and a read of 0 ends the loop.
        total += static_cast<std::uint64_t>(n);
        if (total > files::TRANSFER_MAX_BYTES)
            return fail(files::read_limit_error(total, files::TRANSFER_MAX_BYTES,
                                                "source grew past the 512 MiB download limit"));
        if (!files::write_all(out, buf.data(), static_cast<std::size_t>(n)))
            return fail(localfs_error("write", part, errno));
    }
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // contents. Close can report a write error too, so its result is checked as well.
    if (::fsync(out) != 0) return fail(localfs_error("flush", part, errno));
    int closed = ::close(out);
    out = -1;
    if (closed != 0) return fail(localfs_error("flush", part, errno));

    struct stat t {};
    // lstat looks at the entry itself, so a link counts as existing even when it points nowhere,
    // and a link to a directory is not taken for a directory.
    if (::lstat(target.c_str(), &t) == 0) {
        if (S_ISDIR(t.st_mode))
            return fail(local_coded_error("EEXIST", target + " is a directory"));
        if (!overwrite) return fail(local_coded_error("EEXIST", target + " already exists"));
    } else if (errno != ENOENT && overwrite) {
        return fail(localfs_error("stat", target, errno));
    }
    // rename(2) replaces a file or a link itself in one step; without overwrite it refuses an
    // entry that appeared since the look above.
    int moved =
        overwrite ? ::rename(part.c_str(), target.c_str()) : rename_no_replace(part, target);
    if (moved != 0) return fail(localfs_error("rename", target, errno));
    ::close(in);
    return total;
}

}  // namespace

// Compares fully resolved paths, so a link and the file it points to count as the same. If either
// path cannot be resolved, the answer is false.
bool is_same_file(const std::string& a, const std::string& b) {
    auto ca = canonical(a), cb = canonical(b);
    return ca && cb && *ca == *cb;
}

std::expected<std::string, std::string> unique_download_name(const std::string& dir,
                                                             const std::string& name,
                                                             const std::string& source) {
    auto dot = name.rfind('.');
    // A dot in first place does not start an extension. "report.txt" becomes "report (1).txt",
    // "a.tar.gz" becomes "a.tar (1).gz", and ".profile" becomes ".profile (1)".
    bool has_ext = dot != std::string::npos && dot != 0;
    std::string stem = has_ext ? name.substr(0, dot) : name;
    std::string ext = has_ext ? name.substr(dot) : "";
    for (int i = 1; i <= 999; ++i) {
        std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
        std::string path = files::join_entry_path(dir, candidate);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && !is_same_file(path, source)) return candidate;
    }
    return std::unexpected(local_coded_error("EINVAL", "Could not choose a unique download name"));
}

std::expected<std::pair<std::string, std::uint64_t>, std::string> copy_local_download(
    const std::string& path, const std::string& file_name, bool overwrite) {
    auto dir = files::ensure_download_dir();
    if (!dir) return std::unexpected(dir.error());
    NRV_TRY(files::validate_download_file_name(file_name));
    auto v = parse_virtual_path(path);
    if (!v) return std::unexpected(v.error());
    NRV_TRY(refuse_ambiguous_local_path(*v));
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted as a source.
    if (::stat(v->c_str(), &st) != 0) return std::unexpected(localfs_error("stat", *v, errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(local_coded_error("EISDIR", path + " is a directory"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(*v));
    // A negative size is taken as 0, since a plain cast would turn -1 into 18446744073709551615
    // and trip the limit.
    std::uint64_t size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (size > files::TRANSFER_MAX_BYTES)
        return std::unexpected(files::read_limit_error(
            size, files::TRANSFER_MAX_BYTES, "source file exceeds the 512 MiB download limit"));
    std::string name = file_name;
    std::string target = files::join_entry_path(dir->path, name);
    // The name is one component (checked above); this keeps that promise should the rules change.
    if (parent_of(target) != native_to_virtual_path(dir->path) && parent_of(target) != dir->path)
        return std::unexpected(
            local_coded_error("EINVAL", "Download path escapes the download directory"));
    // Happens when the file already lies in the download directory under that name. Even with
    // overwrite the copy then gets a numbered name, so the source is not replaced by its own copy.
    if (is_same_file(*v, target)) {
        auto unique = unique_download_name(dir->path, name, *v);
        if (!unique) return std::unexpected(unique.error());
        name = *unique;
        target = files::join_entry_path(dir->path, name);
    }
    struct stat t {};
    // Refuses early, before any bytes are copied; the copy step looks again just before its
    // rename.
    if (::lstat(target.c_str(), &t) == 0) {
        if (S_ISDIR(t.st_mode))
            return std::unexpected(local_coded_error("EEXIST", target + " is a directory"));
        if (!overwrite)
            return std::unexpected(local_coded_error("EEXIST", target + " already exists"));
    }
    // The part file is placed beside the target because rename cannot cross filesystems, and the
    // random piece keeps parallel downloads from choosing the same part name.
    std::string part = files::name_beside(files::join_entry_path(dir->path, name),
                                          "local-download-" + files::random_name_part() + ".part");
    auto copied = copy_file_into_place(*v, part, overwrite, target);
    if (!copied) return std::unexpected(copied.error());
    // Reports the bytes actually copied, which can differ from the size seen by the earlier stat.
    return std::pair{target, *copied};
}

}  // namespace nrv::localfs
