/*
 * Reads private files within bounds, creates private directories and removes files through POSIX
 * calls, because the open flags and exact modes matter here. Failures come back as values, with
 * errno or the system's text, and no state is kept between calls.
 */
#include "agent_records/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace nrv::agent {

namespace {

// Closes the descriptor on every return path. A copy would close it a second time, so keep it as
// one local object.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

FileReadError os_failure(int err) {
    return FileReadError{err, core::os_error_text(err)};
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return core::utf8_lossy(path.string());
}

std::expected<std::string, FileReadError> read_private_file(const std::filesystem::path& path,
                                                            FollowLinks follow,
                                                            std::optional<std::size_t> limit,
                                                            std::string_view too_large_text) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // Covers the last path component only: a link there makes open fail, while links in parent
    // directories are still followed.
    if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
    Fd f{::open(path.c_str(), flags)};
    if (f.fd < 0) return std::unexpected(os_failure(errno));
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file examined is the one read even if
    // the path is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_failure(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_failure(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(FileReadError{EINVAL, "it is not a regular file"});
    auto too_large = [&] { return FileReadError{0, std::string(too_large_text)}; };
    // Spares the reading when the size already exceeds the limit. The file may still grow, so the
    // bytes read are counted again below.
    if (limit && static_cast<std::size_t>(st.st_size) > *limit) return std::unexpected(too_large());
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        std::size_t want = sizeof buf;
        // Read at most one byte beyond the limit: enough to tell that the file grew.
        if (limit) want = std::min(want, *limit + 1 - std::min(out.size(), *limit + 1));
        // With a limit of 10, the first read asks for 11 bytes; once 11 have come, `want` is 0 and
        // the size test after the loop refuses the file.
        if (want == 0) break;
        ssize_t n = ::read(f.fd, buf, want);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by repeating it.
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (limit && out.size() > *limit) return std::unexpected(too_large());
    return out;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    auto parent = dir.parent_path();
    // Parents are made first, since mkdir creates one level. The recursion ends at an existing
    // directory, at an empty parent (a relative "agent") or at the root, which is its own parent.
    if (!parent.empty() && parent != dir && !std::filesystem::is_directory(parent, ec)) {
        if (auto r = ensure_private_dir(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::unexpected(core::os_error_text(errno));
        // Made meanwhile by another writer, or a file stands there.
        if (!std::filesystem::is_directory(dir, ec))
            return std::unexpected(core::os_error_text(ENOTDIR));
        return {};
    }
    // The mode asked of mkdir is narrowed by the umask; a new directory is 0700 exactly.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(core::os_error_text(errno));
    return {};
}

std::expected<void, int> remove_file_quietly(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace nrv::agent
