#include "files/new_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/encoding.hpp"

namespace nrv::files {

namespace {

constexpr std::size_t RANDOM_NAME_BYTES = 8;

// Clears O_NONBLOCK again: it only served the open itself (a FIFO would block there); later
// writes are meant to wait as ordinary writes do.
bool make_blocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

}  // namespace

std::string random_name_part() {
    if (auto r = core::random_hex(RANDOM_NAME_BYTES)) return *r;
    unsigned char raw[RANDOM_NAME_BYTES];
    if (RAND_bytes(raw, sizeof raw) == 1)
        return core::hex_lower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    static std::atomic<std::uint64_t> counter{0};
    auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[2 * RANDOM_NAME_BYTES + 1];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(now ^ (counter.fetch_add(1) << 48) ^
                                                  static_cast<std::uint64_t>(::getpid())));
    return text;
}

std::string name_beside(std::string_view path, std::string_view suffix, std::size_t name_max) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() + 1 + suffix.size() <= name_max)
        return std::string(path) + "." + std::string(suffix);
    std::string dir = slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
    return dir + "." + std::string(suffix);
}

int create_new_file(const std::string& path, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    // O_EXCL made it, so it is ours and regular; the check costs nothing and says so here.
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EEXIST;
    else if (!make_blocking(fd))
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::expected<int, int> open_regular_for_write(const std::string& path, int flags) {
    int fd;
    do {
        // Without O_TRUNC first: a FIFO or device is never truncated or written, only looked at.
        fd =
            ::open(path.c_str(), (flags & ~O_TRUNC) | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // ENXIO: a FIFO without a reader, a socket or a device without its hardware.
    if (fd < 0) return std::unexpected(errno == ENXIO ? NOT_REGULAR_FILE : errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(NOT_REGULAR_FILE);
    }
    if (!make_blocking(fd) || ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

}  // namespace nrv::files
