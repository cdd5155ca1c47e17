/*
 * Gives tests scoped changes to the system: a directory that refuses changes, and a second file
 * system of a chosen size. Both types make their change in the constructor, throw with the errno
 * text when a call fails, and revert it in the destructor. The tmpfs mount first needs a
 * process-wide step, the private mount namespace, which is taken once and stays in force for the
 * rest of the process.
 */
#include "support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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
    // Only the immutable bit changes; the directory's other flags are written back as they were
    // read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    int r = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    // close may overwrite errno, so the ioctl result is saved first.
    int err = errno;
    ::close(fd);
    if (r != 0) throw std::runtime_error(std::string("setting the file flags: ") + std::strerror(err));
}
}  // namespace

ImmutableDir::ImmutableDir(const fs::path& dir) : dir_(dir) { set_immutable(dir_, true); }
ImmutableDir::~ImmutableDir() {
    try {
        set_immutable(dir_, false);
    } catch (...) {
    }
}

namespace {
void private_mounts_once() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (::unshare(CLONE_NEWNS) != 0)
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failure = std::string("making / private: ") + std::strerror(errno);
    });
    // The text outlives the single attempt, so a later caller fails with the same message instead
    // of mounting in the shared namespace.
    if (!failure.empty()) throw std::runtime_error(failure);
}
}  // namespace

PrivateTmpfs::PrivateTmpfs(const std::string& size) : dir_("nrv-localfs-tmpfs") {
    private_mounts_once();
    std::string opts = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) != 0)
        throw std::runtime_error(std::string("mounting a tmpfs: ") + std::strerror(errno));
}

// This body runs before dir_ is destroyed, so the directory is no longer a mount point when its
// own cleanup starts. MNT_DETACH lets the unmount succeed even while a file on it is still open.
PrivateTmpfs::~PrivateTmpfs() { ::umount2(dir_.path().c_str(), MNT_DETACH); }

}  // namespace nrv::localfs::test
