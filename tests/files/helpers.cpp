/*
 * Sets up and inspects the file-system scenes that tests work on. SharedFolder gives a second user
 * a place to write, and what that user runs there answers with a string, "ok" or the reason it
 * failed. The FIFO helpers come as a pair: one plants numbered pipes, the other frees whoever is
 * stuck opening one. Modes and existence are read with lstat, so a symlink is judged as itself.
 * EnvGuard remembers a variable's first value and puts it back when destroyed.
 */
#include "files/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nrv::files::test {

SharedFolder::SharedFolder() : shared(dir.path() / "shared") {
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The mode is set by a chmod afterwards because creation is subject to the umask; 01777 lets
    // other users create here, while the sticky bit keeps one ordinary user from removing
    // another's files.
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
}

void SharedFolder::as_other(const std::function<std::string()>& plant) const {
    EXPECT_EQ(nrv::testing::run_as(other, plant), "ok");
}

std::string plant_fifos(const fs::path& dir, const std::string& head, const std::string& tail) {
    for (int n = 1; n <= OLD_NAMES; ++n) {
        fs::path p = dir / (head + std::to_string(n) + tail);
        if (::mkfifo(p.c_str(), 0666) != 0)
            return "mkfifo " + p.string() + ": " + std::strerror(errno);
    }
    return "ok";
}

void release_fifos(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!fs::is_fifo(fs::symlink_status(e.path(), ec))) continue;
        // A non-blocking open for reading returns at once even with no writer, and it wakes a
        // process blocked opening the same FIFO for writing.
        int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // 0 stands for a failed lstat too, so it can't be told from a file with no permission bits.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

int count_names_containing(const fs::path& dir, const std::string& infix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(infix) != std::string::npos) ++n;
    return n;
}

void touch(const fs::path& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void fill(const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) touch(dir / ("f" + std::to_string(i)));
}

fs::path chain(const fs::path& root, int levels) {
    fs::path p = root;
    for (int i = 1; i <= levels; ++i) p /= "a" + std::to_string(i);
    fs::create_directories(p);
    return p;
}

void sparse_file(const fs::path& p, std::uint64_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("sparse file");
    ::close(fd);
}

void EnvGuard::set(const std::string& name, std::optional<std::string> value) {
    // Only the first set of a name saves: after setting X to 1 and then to 2, the destructor still
    // restores what X was before both, or unsets it if it was absent.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
    for (auto& [k, v] : saved_) {
        if (v)
            ::setenv(k.c_str(), v->c_str(), 1);
        else
            ::unsetenv(k.c_str());
    }
}

}  // namespace nrv::files::test
