/*
 * Opens a pseudo-terminal, runs a program on its slave side and carries bytes, window sizes and
 * the exit status between that program and the caller. PtyPair::open builds the pair, spawn
 * consumes the slave, and reader and writer each take a dup of the master. master moves the
 * original descriptor out of the pair, so reader and writer must be requested before it. The
 * handles share one PtyShared, whose flag and eventfd tell blocked I/O that the master handle is
 * gone. ChildProcess and its killers share a ProcessShared instead, which lets wait tell a
 * requested kill from another death.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace nrv::platform {

namespace {

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// How much a reader still hands out after the pty was cancelled: what the program had already
// written stays readable, but a program that keeps writing cannot hold the reader forever.
constexpr std::size_t CANCEL_DRAIN_LIMIT_BYTES = 1 << 20;

// Returns -1 with errno set on failure, as the raw syscall does. The kernel makes a pidfd
// close-on-exec by itself, so no flag is needed.
int sys_pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Marks every descriptor from 3 up close-on-exec in the child, so that a descriptor some
// library opened without O_CLOEXEC never reaches the shell. close_range is a plain syscall and
// safe between fork and exec; on an older kernel the call fails and nothing changes.
void mark_inherited_fds_cloexec() {
#ifdef SYS_close_range
    constexpr unsigned CLOSE_RANGE_CLOEXEC_FLAG = 4;
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC_FLAG);
#endif
}

// Serves error texts only: arguments are joined without quoting, so {"ls", "a b"} becomes `ls a b`
// and cannot be split back.
std::string join_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The dup shares the master's file description, so it inherits O_NONBLOCK from open, while its
// lifetime is its own: closing one holder's descriptor leaves the others usable.
std::expected<UniqueFd, std::string> dup_cloexec(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(errno_text(errno));
    return UniqueFd(d);
}

}  // namespace

namespace detail {

// Kept alive by shared_ptr from the pair, reader, writer and master handle, so the eventfd stays
// valid for a thread still polling it after the master handle is destroyed.
struct PtyShared {
    UniqueFd cancel;  // eventfd; readable once the master handle was released
    std::atomic<bool> cancelled{false};

    void fire() {
        // The exchange lets just the first caller write. Nothing here reads the eventfd back, so
        // it stays readable and wakes both the reader and the writer, now and on later polls.
        if (cancelled.exchange(true)) return;
        std::uint64_t one = 1;
        // An eventfd write of 1 cannot block or fail short of an overflow it never reaches.
        [[maybe_unused]] auto n = ::write(cancel.get(), &one, sizeof one);
    }
};

struct ProcessShared {
    pid_t pid = -1;
    UniqueFd pidfd;
    // Set by ProcessKiller::terminate and read by ChildProcess::wait, possibly on different
    // threads, hence atomic.
    std::atomic<bool> terminated{false};
};

}  // namespace detail

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

// Takes ownership of `fd` after closing the old one, so `fd` must not be the descriptor already
// held. The default of -1 just closes.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Runs in two phases. Normally it polls the master and the cancel eventfd together; once cancelled
// it switches for good to draining, which reads without polling until nothing is buffered or the
// limit is reached. A default-constructed reader or a zero size gives 0, which looks the same as
// the end of the stream.
std::expected<std::size_t, std::string> PtyReader::read(char* buffer, std::size_t size) {
    if (!fd_ || size == 0) return 0;
    for (;;) {
        if (draining_) {
            if (drained_ >= CANCEL_DRAIN_LIMIT_BYTES) return 0;
            // The request is cut to what remains of the limit: with 1,048,000 bytes drained and a
            // 4096-byte buffer, at most 576 are read, and the next call returns 0.
            ssize_t n =
                ::read(fd_.get(), buffer, std::min(size, CANCEL_DRAIN_LIMIT_BYTES - drained_));
            if (n > 0) {
                drained_ += static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR) continue;
            // While draining, an empty buffer (EAGAIN), a hangup and any other error all mean that
            // nothing more is coming, so they end the stream instead of being reported.
            return 0;
        }
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {shared_->cancel.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        // Cancellation is tested before the data, so a program that keeps the master readable
        // cannot postpone the switch to the limited drain.
        if (fds[1].revents != 0) {
            draining_ = true;
            continue;
        }
        // The test is for any event, not just POLLIN: a hangup arrives as POLLHUP, and the read
        // below is what turns it into the end of the stream.
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd_.get(), buffer, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        // EIO: every holder of the slave side has closed it, which is the end of the stream.
        if (errno == EIO) return 0;
        return std::unexpected(errno_text(errno));
    }
}

// Writes first and polls only when the kernel buffer is full. On failure part of `bytes` may
// already have reached the program, and the caller is not told how much, so repeating the whole
// call could duplicate input.
std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
    if (!fd_) return std::unexpected(errno_text(EBADF));
    while (!bytes.empty()) {
        // Checked on each round because a program that keeps reading would let every write
        // succeed, and the poll that watches the eventfd would never be reached.
        if (shared_->cancelled.load()) return std::unexpected("the terminal was closed");
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(errno_text(errno));
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {shared_->cancel.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
        if (fds[1].revents != 0) return std::unexpected("the terminal was closed");
    }
    return {};
}

// The old pty is released first, so its reader and writer are cancelled before this handle takes
// over the new one. The moved-from handle holds a null shared_ and its destructor fires nothing.
PtyMaster& PtyMaster::operator=(PtyMaster&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::move(o.fd_);
        shared_ = std::move(o.shared_);
    }
    return *this;
}

PtyMaster::~PtyMaster() {
    release();
}

void PtyMaster::release() {
    // Firing is what wakes the others; closing fd_ alone would leave their dups open and their
    // polls asleep.
    if (shared_) shared_->fire();
    fd_.reset();
    shared_.reset();
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) {
    if (!fd_) return std::unexpected(errno_text(EBADF));
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    // When the size really changes, the kernel also sends SIGWINCH to the terminal's foreground
    // process group, which is how the program learns of it.
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(errno_text(errno));
    return {};
}

bool ProcessKiller::terminate() const {
    if (!shared_ || !shared_->pidfd) return false;
    // Stored before the signal is sent, so a thread that wakes in wait because of this kill
    // already sees the flag and reports code 1.
    shared_->terminated.store(true);
    return sys_pidfd_send_signal(shared_->pidfd.get(), SIGKILL) == 0;
}

pid_t ChildProcess::pid() const {
    return shared_ ? shared_->pid : -1;
}

ProcessKiller ChildProcess::killer() const {
    ProcessKiller k;
    k.shared_ = shared_;
    return k;
}

// Reaps the child, and the result is not stored, so it is meant to be called once per process.
// `terminated` changes only the code of a signal death: a segmentation fault (signal 11) gives
// code 139, while a SIGKILL sent through terminate gives code 1 with signal 9. A process that
// exits normally keeps its own status even if a kill was requested.
std::expected<ProcessExit, std::string> ChildProcess::wait() {
    if (!shared_) return std::unexpected(errno_text(ECHILD));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(shared_->pid, &status, 0);
        if (r == shared_->pid) break;
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(errno_text(r < 0 ? errno : ECHILD));
    }
    ProcessExit out;
    if (WIFEXITED(status)) {
        out.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
        out.code =
            shared_->terminated.load() ? 1u : static_cast<std::uint32_t>(128 + WTERMSIG(status));
    }
    return out;
}

// Any early return destroys `p`, which closes whatever was opened so far. The size is set before a
// child exists, so the program finds it right on its first query.
std::expected<PtyPair, std::string> PtyPair::open(std::uint16_t cols, std::uint16_t rows) {
    PtyPair p;
    p.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master_) return std::unexpected(errno_text(errno));
    if (::grantpt(p.master_.get()) < 0 || ::unlockpt(p.master_.get()) < 0)
        return std::unexpected(errno_text(errno));
    // TIOCGPTPEER opens the slave of exactly this master, with no path lookup in between.
    int slave = ::ioctl(p.master_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A kernel without TIOCGPTPEER fails the ioctl, and the slave is then opened by name. O_NOCTTY
    // in both cases keeps it from becoming this process's controlling terminal.
    if (slave < 0) {
        char name[128];
        if (::ptsname_r(p.master_.get(), name, sizeof name) != 0)
            return std::unexpected(errno_text(errno));
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return std::unexpected(errno_text(errno));
    }
    p.slave_.reset(slave);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(p.master_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(errno_text(errno));
    // O_NONBLOCK belongs to the file description, so setting it once here also covers the later
    // dups. Without it a read or write could block where the cancel eventfd is not watched.
    int fl = ::fcntl(p.master_.get(), F_GETFL);
    if (fl < 0 || ::fcntl(p.master_.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return std::unexpected(errno_text(errno));
    p.shared_ = std::make_shared<detail::PtyShared>();
    p.shared_->cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!p.shared_->cancel) return std::unexpected(errno_text(errno));
    return p;
}

// Learns whether exec worked through a close-on-exec pipe. A successful exec closes the child's
// write end and the parent reads 0 bytes; a failing step writes its errno, and the parent reads a
// full int, reaps the child and returns that text. The slave is moved out of the pair, so a second
// call fails with EBADF.
std::expected<ChildProcess, std::string> PtyPair::spawn(const PtySpawnSpec& spec) {
    UniqueFd slave = std::move(slave_);  // released on every path out of here
    std::string cwd_text = spec.cwd ? *spec.cwd : std::string(".");
    auto fail = [&](const std::string& why) {
        return std::unexpected("exec `" + join_command_line(spec.argv) + "` in cwd `" + cwd_text +
                               "` failed: " + why);
    };
    if (!slave || !master_) return fail(errno_text(EBADF));
    if (spec.argv.empty()) return fail(errno_text(EINVAL));

    // The lookup uses PATH from the child's environment, not from this process, and runs before
    // fork because it allocates.
    std::string path = spec.program;
    if (path.find('/') == std::string::npos) {
        std::string_view search;
        for (const auto& e : spec.env)
            if (e.starts_with("PATH=")) search = std::string_view(e).substr(5);
        auto found = process_find_program(spec.program, search);
        if (!found) return fail(errno_text(ENOENT));
        path = *found;
    }

    // Everything the child touches is made before fork: between fork and exec only
    // async-signal-safe calls are allowed in a threaded process.
    std::vector<char*> argv;
    // These arrays point into the strings of `spec`, which must stay unchanged until fork. execve
    // takes non-const pointers but does not modify the strings.
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return fail(errno_text(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) return fail(errno_text(errno));
    if (pid == 0) {
        int s = slave.get();
        // _exit skips atexit handlers and stdio flushing, which belong to the parent and must not
        // run twice.
        auto die = [&](int err) {
            [[maybe_unused]] auto n = ::write(report_write.get(), &err, sizeof err);
            ::_exit(127);
        };
        // A new session has to come first: only a session leader without a controlling terminal
        // can acquire one through TIOCSCTTY.
        if (::setsid() < 0) die(errno);
        if (::ioctl(s, TIOCSCTTY, 0) < 0) die(errno);
        if (::dup2(s, 0) < 0 || ::dup2(s, 1) < 0 || ::dup2(s, 2) < 0) die(errno);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals and the blocked mask survive exec, so both are reset here; otherwise the
        // program could start with, say, SIGPIPE ignored. The calls for SIGKILL and SIGSTOP fail
        // harmlessly.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (cwd && ::chdir(cwd) < 0) die(errno);
        mark_inherited_fds_cloexec();
        ::execve(path.c_str(), argv.data(), envp.data());
        die(errno);
    }

    // The parent's copy must be closed before the read below, or the pipe would never reach its
    // end after a successful exec.
    report_write.reset();
    auto shared = std::make_shared<detail::ProcessShared>();
    shared->pid = pid;
    // Until it is reaped the child's pid cannot be reused, so opening its pidfd here is exact.
    shared->pidfd.reset(sys_pidfd_open(pid));
    int pidfd_err = shared->pidfd ? 0 : errno;

    int child_err = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    // Without a pidfd the child could not be signalled through its handle, so a running child is
    // killed and reaped and the spawn counts as failed. If both went wrong, the child's own errno
    // is the one reported.
    if (got == static_cast<ssize_t>(sizeof child_err) || pidfd_err != 0) {
        if (got != static_cast<ssize_t>(sizeof child_err)) ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return fail(
            errno_text(got == static_cast<ssize_t>(sizeof child_err) ? child_err : pidfd_err));
    }
    ChildProcess child;
    child.shared_ = std::move(shared);
    return child;
}

std::expected<PtyReader, std::string> PtyPair::reader() {
    auto fd = dup_cloexec(master_.get());
    if (!fd) return std::unexpected(fd.error());
    PtyReader r;
    r.fd_ = std::move(*fd);
    r.shared_ = shared_;
    return r;
}

std::expected<PtyWriter, std::string> PtyPair::writer() {
    auto fd = dup_cloexec(master_.get());
    if (!fd) return std::unexpected(fd.error());
    PtyWriter w;
    w.fd_ = std::move(*fd);
    w.shared_ = shared_;
    return w;
}

std::expected<PtyMaster, std::string> PtyPair::master() {
    if (!master_) return std::unexpected(errno_text(EBADF));
    PtyMaster m;
    m.fd_ = std::move(master_);
    m.shared_ = shared_;
    return m;
}

// Tries the directories in order and returns the first regular file this process may execute. An
// empty element means the current directory, so ":/bin" tries "./ls" and then "/bin/ls" for "ls".
// A name with a slash is returned unchecked, leaving exec to report a missing file.
std::optional<std::string> process_find_program(std::string_view program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) return std::string(program);
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// readlink does not terminate its result, so the string is built from the returned length.
// "/usr/bin/x" gives "/usr/bin", and "/x" gives "/" instead of an empty string.
std::optional<std::string> process_executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace nrv::platform
