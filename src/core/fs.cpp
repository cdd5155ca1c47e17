#include "core/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/encoding.hpp"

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

namespace {

constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr int TEMP_NAME_TRIES = 16;

// "<name>.<pid>.<random>.tmp" beside the target. The random part comes from the kernel; should
// that fail, a per-process counter still keeps this process's names apart (O_EXCL guards the
// rest).
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::string unique;
    if (auto r = random_hex(6))
        unique = *r;
    else
        unique = "n" + std::to_string(counter.fetch_add(1));
    std::filesystem::path tmp = target;
    tmp += "." + std::to_string(::getpid()) + "." + unique + std::string(TEMP_SUFFIX);
    return tmp;
}

// The writer's pid of a temporary of `name` ("<name>.<pid>.<random>.tmp"), if it is one.
std::optional<pid_t> temporary_owner(std::string_view file, std::string_view name) {
    if (file.size() <= name.size() + 1 + TEMP_SUFFIX.size()) return std::nullopt;
    if (file.substr(0, name.size()) != name || file[name.size()] != '.') return std::nullopt;
    if (file.substr(file.size() - TEMP_SUFFIX.size()) != TEMP_SUFFIX) return std::nullopt;
    std::string_view middle =
        file.substr(name.size() + 1, file.size() - name.size() - 1 - TEMP_SUFFIX.size());
    auto dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(middle.data(), middle.data() + dot, pid);
    if (ec != std::errc() || end != middle.data() + dot || pid < 1 || pid > 2147483647)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

std::expected<void, AtomicWriteError> atomic_replace_file(const std::filesystem::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_NAME_TRIES && fd < 0; ++attempt) {
        tmp = temp_path_for(target);
        // A new file only: never write into a temporary that another writer holds.
        fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::write, errno, tmp});
    auto fail = [&](AtomicWriteError::Step step, int err) {
        ::unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{step, err, tmp});
    };
    // The umask may have narrowed the mode given to open; set the one asked for.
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

std::expected<void, std::string> remove_abandoned_temporaries(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected("Could not list " + dir.string() + ": " + ec.message());
    }
    std::expected<void, std::string> result;
    const pid_t self = ::getpid();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string file = it->path().filename().string();
        auto owner = temporary_owner(file, name);
        if (!owner) continue;
        // Another live process may be writing it right now; leave it to that writer.
        if (*owner != self && (::kill(*owner, 0) == 0 || errno != ESRCH)) continue;
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
            result = std::unexpected(it->path().string() + ": " + os_error_text(errno));
    }
    return result;
}

std::expected<void, int> append_whole(int fd, std::string_view bytes) {
    // Without the lock the line still goes out; only a cut-back could then meet another
    // writer's line, and the append is one write whenever the disk has room.
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    std::size_t done = 0;
    off_t start = -1;  // where this append's bytes begin, once the first of them is written
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        // With O_APPEND the offset is the end of what was just written.
        if (done == 0) start = ::lseek(fd, 0, SEEK_CUR) - n;
        done += static_cast<std::size_t>(n);
    }
    if (err != 0 && done > 0 && start >= 0) (void)::ftruncate(fd, start);
    if (locked == 0) (void)::flock(fd, LOCK_UN);
    if (err != 0) return std::unexpected(err);
    return {};
}

void stderr_line(std::string_view text) {
    static std::mutex mu;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::lock_guard lock(mu);
    struct stat st {};
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) && ::fstat(STDERR_FILENO, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        (void)append_whole(STDERR_FILENO, line);
        return;
    }
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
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

std::expected<void, std::string> ensure_directory(const std::filesystem::path& path, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace nrv::core
