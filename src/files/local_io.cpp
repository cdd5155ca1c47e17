/*
 * Wraps the system calls for writing, opening and renaming so that callers need not handle
 * interruptions or partial writes themselves. The writers loop until everything is out, and a
 * failure may leave part of the data written. Errors stay in errno for the caller to read.
 */
#include "files/local_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace nrv::files {

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // An interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The offset advances with the data, and pwrite leaves the descriptor's own file position alone.
bool write_all_at(int fd, const char* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// The mode 0666, reduced by the umask, matters only when the flags create a file.
int open_no_block(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL here is also a directory moved into itself; the plain rename then says so again.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return ::rename(from.c_str(), to.c_str());
}

// Taken by value because a partly written piece is shortened in place.
bool write_gathered(int fd, std::vector<std::string_view> pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        std::vector<iovec> iov;
        // writev refuses more than IOV_MAX entries, so longer lists go out over several rounds.
        for (std::size_t i = first; i < pieces.size() && iov.size() < IOV_MAX; ++i)
            iov.push_back(iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()});
        ssize_t w = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        // With pieces of 3 and 5 bytes and 4 written, the first is finished and the second loses
        // one byte. The >= also steps over empty pieces, which would otherwise stall the loop.
        while (first < pieces.size() && left >= pieces[first].size())
            left -= pieces[first++].size();
        if (first < pieces.size()) pieces[first].remove_prefix(left);
    }
    return true;
}

}  // namespace nrv::files
