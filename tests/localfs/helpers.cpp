/*
 * Switches a directory's immutable inode flag on for an object's lifetime, through the Linux
 * file-flag ioctls.
 */
#include "localfs/helpers.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nrv::localfs::test {

namespace {
void set_immutable(const fs::path& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("opening " + dir.string() + ": " + std::strerror(errno));
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("reading the file flags: ") + std::strerror(errno));
    }
    // One bit is changed in the flags just read, because SETFLAGS writes the whole set and would
    // clear the others.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    int r = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    // close may overwrite errno, so the ioctl's reason is kept first.
    int err = errno;
    ::close(fd);
    if (r != 0)
        throw std::runtime_error(std::string("setting the file flags: ") + std::strerror(err));
}
}  // namespace

ImmutableDir::ImmutableDir(const fs::path& dir) : dir_(dir) {
    set_immutable(dir_, true);
}
ImmutableDir::~ImmutableDir() {
    // An exception leaving a destructor would end the test program.
    try {
        set_immutable(dir_, false);
    } catch (...) {
    }
}

}  // namespace nrv::localfs::test
