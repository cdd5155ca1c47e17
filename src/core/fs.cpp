#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nrv::core {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {
bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

std::expected<void, AtomicWriteError> atomic_replace_file(const std::filesystem::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
    std::filesystem::path tmp = options.temp_path ? *options.temp_path
                                                  : std::filesystem::path(target.string() + ".tmp");
    auto fail = [&](AtomicWriteError::Step step, int err) {
        ::unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{step, err});
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    options.mode);
    if (fd < 0) return fail(AtomicWriteError::Step::write, errno);
    // An existing temporary keeps its old mode through O_TRUNC; set the one asked for.
    if (::fchmod(fd, options.mode) != 0 || !write_all(fd, bytes) ||
        (options.flush && ::fsync(fd) != 0)) {
        int err = errno;
        ::close(fd);
        return fail(AtomicWriteError::Step::write, err);
    }
    if (::close(fd) != 0) return fail(AtomicWriteError::Step::write, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(AtomicWriteError::Step::commit, errno);
    return {};
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(EISDIR);
    }
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, std::string> ensure_directory(const std::filesystem::path& path,
                                                  mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace nrv::core
