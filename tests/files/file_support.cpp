/*
 * Builds and inspects the small file trees the file tests work on, and restores changed
 * environment variables. The inspecting helpers use lstat where a link itself matters, and
 * EnvGuard keeps the old values until its destructor puts them back.
 */
#include "file_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nrv::files::test {

void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // chmod, which sets the mode regardless of the umask.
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
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    // A dangling link counts as existing.
    return ::lstat(p.c_str(), &st) == 0;
}

int count_names_containing(const fs::path& dir, const std::string& infix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(infix) != std::string::npos) ++n;
    return n;
}

void touch(const fs::path& p) {
    // Without O_TRUNC an existing file keeps its content.
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void fill(const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) touch(dir / ("f" + std::to_string(i)));
}

fs::path chain(const fs::path& root, int levels) {
    fs::path p = root;
    // Two levels give root/a1/a2; zero gives root itself.
    for (int i = 1; i <= levels; ++i) p /= "a" + std::to_string(i);
    fs::create_directories(p);
    return p;
}

void sparse_file(const fs::path& p, std::uint64_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // Growing the file by ftruncate sets its size without writing data.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("sparse file");
    ::close(fd);
}

void EnvGuard::set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name saves its value; a later one would save the test's own value
    // instead.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // An empty string sets the variable to empty, while nullopt removes it.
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
