/*
 * Finds or provides the bridge that serves a data directory. It first probes for one that is
 * already published, then spawns the daemon and polls until its descriptor works, and otherwise
 * serves the bridge in this process. The result goes into a process-wide state whose change count
 * rises with each write. A detached thread waits for the spawned daemon's end and uses that count
 * to write only when nothing newer was recorded. State and in-process host have separate mutexes
 * and are not updated as one step. Probing and starting block the caller.
 */
#include "agent_service/agent_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_bridge/bridge_start.hpp"
#include "agent_records/bridge_records.hpp"
#include "agent_records/endpoint.hpp"
#include "agent_records/private_files.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

extern char** environ;

namespace nrv::agent {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds PROBE_CONNECT_TIMEOUT{500};
constexpr int HELLO_TIMEOUT_MS = 500;
// Limits the hello line and also the descriptor file read by probe_bridge_endpoint.
constexpr std::size_t HELLO_MAX_BYTES = 65536;
constexpr std::size_t HELLO_BUFFER_BYTES = 8192;
// Counted from the spawn and tested between probes, so a slow probe can carry the wait past it.
constexpr std::chrono::seconds DAEMON_PUBLISH_WAIT{2};
// After the daemon ended, probing goes on this long, since a bridge of another process may still
// appear. It can shorten the wait above but not extend it.
constexpr std::chrono::seconds DAEMON_AFTER_EXIT_WAIT{1};
constexpr std::chrono::milliseconds DAEMON_PROBE_PAUSE{100};
constexpr std::string_view DAEMON_NAME = "nrvd";

// One mutex covers the value and the flag, so a conditional write judges both as of the same
// moment.
struct StateRecord {
    std::mutex mu;
    AgentHostState value;
    // A service stop of the external host is under way: its daemon's end is the stop's to record.
    bool stopping = false;
};
StateRecord& state_record() {
    // A local static is built on first use, and the language makes that first use thread-safe.
    static StateRecord record;
    return record;
}

// Holds the in-process bridge from serve_bridge_in_process until stop_bridge_host takes it out.
// Others get shared copies, so the object can outlive its place here.
struct HostSlot {
    std::mutex mu;
    std::shared_ptr<BridgeHost> host;
};
HostSlot& host_slot() {
    static HostSlot slot;
    return slot;
}

// Sole owner of a descriptor, with -1 for none. A move empties its source, so a descriptor is
// closed once; declaring the moves also rules out copies.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test, moving an object onto itself would close its descriptor and leave it
        // empty.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errno_text() {
    return core::os_error_text(errno);
}

std::string address_text(const tcp::endpoint& a) {
    return socket_address_text(a);
}

// A blocking connect bounded by `timeout`: the socket is made non-blocking for the connect only.
std::expected<Fd, std::string> connect_within(const tcp::endpoint& address,
                                              std::chrono::milliseconds timeout) {
    // Large enough and suitably aligned for either address family; len tells the kernel how much
    // of it is in use.
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (address.address().is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        // The port needs converting to network byte order; to_bytes already yields the address in
        // that order.
        sin->sin_port = htons(address.port());
        auto bytes = address.address().to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(address.port());
        auto bytes = address.address().to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
        len = sizeof(sockaddr_in6);
    }
    Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(errno_text());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        // EINPROGRESS is the usual answer of a non-blocking connect and means the attempt goes on;
        // another error is final.
        if (errno != EINPROGRESS) return std::unexpected(errno_text());
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Worked out anew each round, so signals that interrupt poll cannot stretch the total:
            // after 200 of 500 ms the next poll gets at most 300. The cast drops fractions, so
            // less than a millisecond counts as timed out.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::unexpected(core::os_error_text(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_text());
            if (n == 0) return std::unexpected(core::os_error_text(ETIMEDOUT));
            break;
        }
        // A poll that returns says only that the attempt is over. SO_ERROR tells how it went; a
        // refused connection shows up here as ECONNREFUSED.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        if (err != 0) return std::unexpected(core::os_error_text(err));
    }
    // read_hello_line relies on SO_RCVTIMEO, which has an effect on blocking reads only. Left
    // non-blocking, the socket would fail the first recv whenever the hello had not arrived yet.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::expected<std::string, std::string> read_hello_line(int fd, const std::string& peer) {
    // tv_usec must stay below one million: 500 ms gives 500000, but a HELLO_TIMEOUT_MS of 1000 or
    // more would need the seconds field.
    timeval tv{0, HELLO_TIMEOUT_MS * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected("could not bound the hello read from " + peer + ": " + errno_text());
    std::string line;
    char buffer[HELLO_BUFFER_BYTES];
    bool ended = false;
    while (line.size() < HELLO_MAX_BYTES) {
        // Keeps the line within the limit: with 60000 bytes held, at most 5536 more are asked for
        // instead of 8192.
        std::size_t want = std::min(sizeof buffer, HELLO_MAX_BYTES - line.size());
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // An expired receive timeout comes back as EAGAIN; it is shown as a timeout, which
            // says what happened.
            int err = errno == EAGAIN ? ETIMEDOUT : errno;
            return std::unexpected(
                "no hello from " + peer + " within " + std::to_string(HELLO_TIMEOUT_MS) +
                " ms; it is not the agent bridge (" + core::os_error_text(err) + ")");
        }
        if (n == 0) {
            // The peer closed without a line feed. What it sent so far is taken as the line, and
            // the checks below decide on it.
            ended = true;
            break;
        }
        std::string_view got(buffer, static_cast<std::size_t>(n));
        if (auto lf = got.find('\n'); lf != std::string_view::npos) {
            // Bytes after the line feed are dropped. The probe wants the hello alone and closes
            // the connection afterwards.
            line.append(got.substr(0, lf + 1));
            ended = true;
            break;
        }
        line.append(got);
    }
    if (line.empty())
        return std::unexpected("the process at " + peer +
                               " accepted the connection and closed it without a hello; it is not "
                               "the agent bridge");
    // A loop left because the limit was reached is the one case where ended is still false here.
    // The empty line was handled above, so back() has a character to read.
    if (!ended && line.back() != '\n')
        return std::unexpected("the first line from " + peer + " exceeds " +
                               std::to_string(HELLO_MAX_BYTES) +
                               " bytes; it is not the agent bridge");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!core::is_valid_utf8(line))
        return std::unexpected("the first line from " + peer +
                               " is not UTF-8; it is not the agent bridge");
    return line;
}

using core::stderr_line;

// stat follows symlinks, so a link to a regular file counts and a dangling one does not. Execute
// permission is not tested; lacking it shows later as a failed spawn.
bool names_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void set_thread_name(const char* name) {
    // Linux allows 15 characters and a terminator; a longer name is refused and the thread keeps
    // its old one.
    pthread_setname_np(pthread_self(), name);
}

// The reaper's inputs: the spawned daemon (its pidfd), the directory, the address it was adopted
// at and the count of that write.
// glibc's <sys/pidfd.h> of this release declares its functions without C linkage, so the
// system calls are made directly.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moved into the watcher thread, which is detached and so must not refer to the stack of the
// function that started it. Count and address let it tell whether its daemon is still the bridge
// in use.
struct Watched {
    Fd pidfd;
    fs::path data_dir;
    tcp::endpoint address;
    std::uint64_t count = 0;
};

// Waits for the end of the process behind `pidfd` and reaps it; the status text or the error.
std::expected<std::string, std::string> wait_for_exit(int pidfd) {
    siginfo_t info{};
    for (;;) {
        // A child can be reaped once; a further wait fails with ECHILD. For that reason
        // host_agent_bridge does not come here after check_exit has reported the end.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0)
            return exit_status_text(info.si_code == CLD_EXITED ? 0 : 1, info.si_status);
        if (errno != EINTR) return std::unexpected(errno_text());
    }
}

// Spends the daemon's life blocked in the wait, then works out whether its end matters to the app:
// nothing is recorded when the state has moved on, the other bridge when one answers, and
// unavailable otherwise.
void watch_daemon_process(Watched w) {
    set_thread_name("nrvd-reaper");
    auto status = wait_for_exit(w.pidfd.get());
    // A changed count means someone recorded a newer state during the wait, so this daemon's end
    // is no longer news.
    AgentHostState now = agent_host_state();
    if (now.change_count != w.count || now.kind != AgentHostKind::external ||
        now.address != w.address)
        return;
    std::string ended =
        status ? "exited (" + *status + ")" : "could not be observed (" + status.error() + ")";
    // Another process may have taken over the directory, so the daemon's end alone does not mean
    // it is unserved. The probe can take a while and runs without the state mutex.
    auto other = probe_bridge_endpoint(w.data_dir);
    // The count is checked again in the write: a stop or a new start in the meantime wins.
    if (other) {
        if (set_agent_host_state_if(w.count, AgentHostKind::external, *other))
            log_host_event(w.data_dir,
                           std::string(DAEMON_NAME) + " " + ended + ", but " +
                               address_text(*other) +
                               " still serves this data directory; keeping that bridge");
        return;
    }
    // The line is logged only if the write went through, so a deliberate stop is not reported as a
    // lost bridge. The old address stays in the state beside the kind unavailable.
    if (set_agent_host_state_if(w.count, AgentHostKind::unavailable, w.address))
        log_host_event(
            w.data_dir,
            std::string(DAEMON_NAME) + " " + ended +
                " while the app is running; the agent bridge at " + address_text(w.address) +
                " is no longer served, so tasks cannot be started or observed until a host serves "
                "this directory again. Start it with `nrvd --data-dir " +
                path_text(w.data_dir) +
                "` (run `nrvd --stop` first if a stale descriptor remains), or restart the app");
}

struct Spawned {
    pid_t pid = -1;
    Fd pidfd;
};

std::expected<Spawned, std::string> spawn_daemon(const fs::path& daemon, const fs::path& data_dir,
                                                 int log_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child reads nothing and writes both outputs to the log. Copies made by dup2 do not carry
    // close-on-exec, so they survive the exec while log_fd, opened with O_CLOEXEC, does not.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    // A signal mask is inherited across exec. Without the empty one the daemon would start with
    // whatever the calling thread blocks and might never notice a termination signal.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: the daemon outlives the window and takes none of its terminal's
    // signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env_store;
    // An inherited value is dropped so that the child finds a single NRV_DATA_DIR. The 13
    // characters compared include the '=', so a longer name that merely starts the same is kept.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "NRV_DATA_DIR=", 13) != 0) env_store.emplace_back(*e);
    env_store.push_back("NRV_DATA_DIR=" + data_dir.string());
    // Pointers are taken once env_store is complete; a later push_back could move the strings and
    // leave these dangling.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = daemon.string();
    std::string flag = "--data-dir";
    std::string dir = data_dir.string();
    char* argv[] = {prog.data(), flag.data(), dir.data(), nullptr};

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence the use of rc below.
    int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected("could not start " + path_text(daemon) + ": " +
                               core::os_error_text(rc));
    Spawned s;
    s.pid = pid;
    // Nothing else in this process waits for this child, so the pid still names it here.
    s.pidfd = Fd(open_pidfd(pid));
    if (s.pidfd.get() < 0) {
        // Saved first, because kill and waitpid can overwrite errno. A daemon that cannot be
        // observed is ended here and not left running unwatched.
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected("could not observe the nrvd process: " + core::os_error_text(err));
    }
    return s;
}

// Whether the process behind `pidfd` has ended, without waiting; reaps it when it has.
std::expected<std::optional<std::string>, std::string> check_exit(int pidfd) {
    // Zeroed because, with WNOHANG, waitid also succeeds while the child still runs, and si_pid 0
    // is what marks that case. The result is thus an error, an empty optional for "still running",
    // or the status text.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG) != 0)
        return std::unexpected(errno_text());
    if (info.si_pid == 0) return std::optional<std::string>();
    return std::optional<std::string>(
        exit_status_text(info.si_code == CLD_EXITED ? 0 : 1, info.si_status));
}

}  // namespace

// A non-zero first argument selects the signal form: (0, 3) gives "exit code: 3" and (1, 9) gives
// "signal: 9".
std::string exit_status_text(int signalled, int value) {
    return (signalled ? "signal: " : "exit code: ") + std::to_string(value);
}

// Returns a copy that may be outdated at once. A write that depends on it should pass its
// change_count to set_agent_host_state_if.
AgentHostState agent_host_state() {
    auto& r = state_record();
    std::lock_guard lk(r.mu);
    return r.value;
}

// Writes regardless of count and stopping. The count rises even when kind and address stay the
// same, which makes a watcher with an older count give up; the returned count is the one a new
// watcher must carry.
std::uint64_t set_agent_host_state(AgentHostKind kind, std::optional<tcp::endpoint> address) {
    auto& r = state_record();
    std::lock_guard lk(r.mu);
    r.value.kind = kind;
    r.value.address = address;
    return ++r.value.change_count;
}

std::optional<std::uint64_t> set_agent_host_state_if(std::uint64_t expected_count,
                                                     AgentHostKind kind,
                                                     std::optional<tcp::endpoint> address) {
    auto& r = state_record();
    std::lock_guard lk(r.mu);
    // A watcher started with count 4 finds 5 after another write and changes nothing. While a stop
    // is under way even a matching count is refused.
    if (r.value.change_count != expected_count || r.stopping) return std::nullopt;
    r.value.kind = kind;
    r.value.address = address;
    return ++r.value.change_count;
}

// For as long as the object lives, the watcher cannot record the daemon's end;
// set_agent_host_state still goes through.
ExternalStop::ExternalStop() {
    std::lock_guard lk(state_record().mu);
    state_record().stopping = true;
}

// The destructor clears the flag on each way out of the scope, exceptions included. Left set, it
// would block conditional writes for the rest of the process.
ExternalStop::~ExternalStop() {
    std::lock_guard lk(state_record().mu);
    state_record().stopping = false;
}

bool process_is_running(std::uint64_t pid) {
    // kill treats 0 and negative numbers as groups of processes. Narrowed to pid_t, 4294967295
    // would become -1, which addresses every process the caller may signal.
    if (pid < 1 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Goes from cheap checks to costly ones: the file, its fields, the pid, then a connection and the
// hello. Success means a bridge answered just now; the connection is closed on return, and the
// caller has to open its own.
std::expected<tcp::endpoint, std::string> probe_bridge_endpoint(const fs::path& data_dir) {
    fs::path path = endpoint_file_path(data_dir);
    std::string shown = path_text(path);
    auto bytes = read_private_file(path, FollowLinks::yes, HELLO_MAX_BYTES);
    if (!bytes)
        return std::unexpected("no bridge descriptor at " + shown + " (" + bytes.error().text +
                               ")");
    auto file = parse_endpoint_file(*bytes);
    if (!file)
        return std::unexpected("the bridge descriptor " + shown +
                               " is not readable: " + file.error());
    if (file->transport != "tcp")
        return std::unexpected("the bridge descriptor " + shown +
                               " names the unsupported transport `" + file->transport + "`");
    if (file->protocol != 1)
        return std::unexpected(
            "the bridge descriptor " + shown + " speaks protocol " +
            std::to_string(file->protocol) +
            ", this app speaks 1; stop the old host with `nrvd --stop` and start "
            "the app again");
    auto address = parse_socket_address(core::trim_unicode_white_space(file->address));
    if (!address)
        return std::unexpected("the bridge descriptor " + shown + " address `" + file->address +
                               "` must be an IP:port such as 127.0.0.1:4321");
    // Stands before the connect, so a descriptor that names another machine causes no traffic to
    // it.
    NRV_TRY(require_loopback_address(*address));
    // A pid of 0 skips this test. A running pid proves little, as the number may have been reused,
    // so the hello is still required.
    if (file->pid != 0 && !process_is_running(file->pid))
        return std::unexpected(
            "the bridge descriptor " + shown + " names pid " + std::to_string(file->pid) +
            ", which is not running; the descriptor is stale (`nrvd --stop` or a "
            "restart replaces it)");
    std::string peer = address_text(*address);
    auto fd = connect_within(*address, PROBE_CONNECT_TIMEOUT);
    if (!fd)
        return std::unexpected("nothing accepts connections at " + peer + " (" + fd.error() + ")");
    auto line = read_hello_line(fd->get(), peer);
    if (!line) return std::unexpected(line.error());
    auto envelope = deserialize_envelope(*line);
    if (!envelope)
        return std::unexpected(
            "the process at " + peer +
            " is not the agent bridge: its first line is not a protocol message (" +
            envelope.error() + ")");
    // The first message has to be the hello; another well-formed event is refused as well.
    const auto* hello = std::get_if<HelloEvent>(&envelope->event);
    if (!hello)
        return std::unexpected("the process at " + peer + " is not the agent bridge (no hello)");
    // The descriptor passed the same test, but whoever answers at the address need not be the
    // process that wrote it, so the hello is judged by itself.
    if (hello->protocol != 1)
        return std::unexpected(
            "the bridge at " + peer + " speaks protocol " + std::to_string(hello->protocol) +
            ", this app speaks 1; stop the old host with `nrvd --stop` and start the "
            "app again");
    if (hello->transport != "tcp")
        return std::unexpected("the bridge at " + peer + " speaks over `" + hello->transport +
                               "`, this app needs `tcp`");
    return *address;
}

// The caller owns the returned descriptor and has to close it.
std::expected<int, std::string> open_host_log(const fs::path& data_dir) {
    fs::path dir = data_dir / "logs";
    if (auto made = ensure_private_dir(dir); !made)
        return std::unexpected("could not create " + path_text(dir) + ": " + made.error());
    fs::path file = dir / "nrvd.log";
    // O_APPEND puts each write at the current end of the file, so the lines of the app and the
    // output of the daemon, which share it, do not overwrite each other.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("could not open " + path_text(file) + ": " + errno_text());
    return fd;
}

void log_host_event(const fs::path& data_dir, const std::string& message) {
    // Goes to stderr first, so the message is seen even when the log cannot be opened, a failure
    // that is otherwise ignored.
    stderr_line("nrv agent bridge: " + message);
    auto fd = open_host_log(data_dir);
    if (!fd) return;
    std::string line =
        "[app] unix=" + std::to_string(core::now_unix_millis() / 1000) + " " + message + "\n";
    // A line a full disk cuts short is taken back, so the next one starts a line of its own.
    (void)core::append_whole(*fd, line);
    ::close(*fd);
}

std::optional<fs::path> daemon_path_beside_program(const fs::path& data_dir) {
    std::error_code ec;
    // This link names the running program itself, so the daemon is looked for beside it whatever
    // the working directory or PATH.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        log_host_event(data_dir, "could not locate the app executable (" + ec.message() +
                                     "); not starting nrvd");
        return std::nullopt;
    }
    if (!exe.has_parent_path()) return fs::path(DAEMON_NAME);
    return exe.parent_path() / DAEMON_NAME;
}

AgentHostOutcome start_agent_host(const AgentHostServices& services, const fs::path& data_dir) {
    std::error_code ec;
    // The path goes to the daemon and the watcher thread, where a relative one would depend on the
    // working directory at that moment. If it cannot be resolved it is used as given.
    fs::path dir = fs::absolute(data_dir, ec);
    if (ec) dir = data_dir;
    return host_agent_bridge(
        services, dir,
        services.daemon_path ? services.daemon_path(dir) : daemon_path_beside_program(dir));
}

AgentHostOutcome host_agent_bridge(const AgentHostServices& services, const fs::path& data_dir,
                                   const std::optional<fs::path>& daemon_path) {
    fs::path endpoint = endpoint_file_path(data_dir);
    // Probing comes first, so a directory that is already served gets no second bridge.
    auto probed = probe_bridge_endpoint(data_dir);
    if (probed) {
        log_host_event(data_dir, "using the bridge another process already publishes at " +
                                     address_text(*probed) + " (" + path_text(endpoint) + ")");
        set_agent_host_state(AgentHostKind::external, *probed);
        return {"external bridge at " + address_text(*probed), *probed, AgentHostKind::external};
    }
    const std::string reason = probed.error();
    log_host_event(data_dir, "no bridge to adopt: " + reason);
    // No path, or a path that is no regular file, means there is no daemon to start; this goes
    // straight to the in-process bridge.
    if (!daemon_path || !names_regular_file(*daemon_path)) {
        log_host_event(data_dir, "serving the bridge in this process (" + reason + ")");
        return serve_bridge_in_process(services, data_dir, reason);
    }

    // Set on each branch below that does not return, and used as the reason for the fallback at
    // the end.
    std::string failure;
    auto log = open_host_log(data_dir);
    if (!log) {
        failure = log.error();
    } else {
        Fd log_fd(*log);
        log_host_event(data_dir, "starting " + path_text(*daemon_path) + " for " +
                                     path_text(data_dir) + " (stdout/stderr -> " +
                                     path_text(data_dir / "logs" / "nrvd.log") + ")");
        auto spawned = spawn_daemon(*daemon_path, data_dir, log_fd.get());
        // The child has its own copies by now, so the log need not stay open here while polling.
        log_fd.reset();
        if (!spawned) {
            failure = spawned.error();
        } else {
            auto deadline = Clock::now() + DAEMON_PUBLISH_WAIT;
            std::optional<std::string> ended;  // the exit status text, once seen
            bool reaped = false;
            std::string last_probe;
            // Each round probes, then looks whether the daemon ended, then tests the deadline,
            // then pauses. With the probe first, a usable descriptor is accepted even if the
            // deadline has just passed or the daemon is already gone.
            for (;;) {
                auto found = probe_bridge_endpoint(data_dir);
                if (found) {
                    // Has to precede the watcher, which carries the count of this very write; with
                    // an older count it would take its daemon for replaced.
                    std::uint64_t count = set_agent_host_state(AgentHostKind::external, *found);
                    // A reaped daemon leaves nothing to wait for; the bridge found is then served
                    // by another process.
                    if (!reaped) {
                        Watched w{std::move(spawned->pidfd), data_dir, *found, count};
                        try {
                            std::thread(watch_daemon_process, std::move(w)).detach();
                        } catch (...) {
                            // The watcher could not start: the handle closes with `w`.
                        }
                    }
                    log_host_event(
                        data_dir,
                        std::string(DAEMON_NAME) + " is serving at " + address_text(*found) +
                            "; it keeps running after the app exits (`nrvd --stop` ends it)");
                    return {"spawned nrvd at " + address_text(*found), *found,
                            AgentHostKind::external};
                }
                last_probe = found.error();
                // Taken before check_exit can set ended, so it is true only from the round after
                // the exit was noticed.
                bool seen_before = ended.has_value();
                if (!ended) {
                    auto checked = check_exit(spawned->pidfd.get());
                    if (!checked) {
                        failure = "could not observe the nrvd process: " + checked.error();
                        break;
                    }
                    if (*checked) {
                        ended = **checked;
                        reaped = true;
                        // An exit seen 0.3 s after the spawn moves the deadline from 2 s to 1.3 s;
                        // one seen at 1.5 s leaves it at 2 s.
                        deadline = std::min(deadline, Clock::now() + DAEMON_AFTER_EXIT_WAIT);
                    }
                }
                if (seen_before && Clock::now() >= deadline) {
                    failure = "nrvd exited (" + *ended + ") before publishing a usable " +
                              path_text(endpoint) + " (" + last_probe + ")";
                    break;
                }
                if (Clock::now() >= deadline) {
                    failure = "nrvd did not publish a usable " + path_text(endpoint) + " within " +
                              std::to_string(DAEMON_PUBLISH_WAIT.count()) + "s (" + last_probe +
                              ")";
                    break;
                }
                std::this_thread::sleep_for(DAEMON_PROBE_PAUSE);
            }
            // The pidfd names this child only: a signal never reaches a process that reused the
            // pid, and a child reaped above is not signalled at all.
            if (!reaped) {
                // The daemon has to be gone before the in-process bridge starts, or both might try
                // to serve the directory. The wait that follows also keeps it from remaining a
                // zombie.
                signal_pidfd(spawned->pidfd.get(), SIGKILL);
                (void)wait_for_exit(spawned->pidfd.get());
            }
        }
    }
    log_host_event(data_dir, failure + "; falling back to the in-process bridge (" + reason + ")");
    // From here on the failed start is the reason shown; the first probe's error stays in the log
    // line above.
    return serve_bridge_in_process(services, data_dir, failure);
}

AgentHostOutcome serve_bridge_in_process(const AgentHostServices& services,
                                         const fs::path& data_dir, const std::string& reason) {
    auto started = start_bridge(services.bridge, data_dir, services.executor);
    if (started) {
        std::shared_ptr<BridgeHost> host(std::move(*started));
        tcp::endpoint a = host->address();
        {
            // The host is stored before the state says in_process, so whoever sees the new kind
            // after a start finds the host already in place.
            std::lock_guard lk(host_slot().mu);
            host_slot().host = host;
        }
        log_host_event(data_dir,
                       "in-process bridge serving at " + address_text(a) + " (" + reason + ")");
        set_agent_host_state(AgentHostKind::in_process, a);
        return {"in-process bridge at " + address_text(a) + " (" + reason + ")", a,
                AgentHostKind::in_process};
    }
    const std::string& e = started.error();
    // A start can also fail because another process began serving the directory since the last
    // probe, so this looks once more before giving up.
    if (auto other = probe_bridge_endpoint(data_dir)) {
        log_host_event(data_dir, "the in-process bridge failed (" + e + "), but " +
                                     address_text(*other) +
                                     " serves this data directory; using it");
        set_agent_host_state(AgentHostKind::external, *other);
        return {"external bridge at " + address_text(*other) + " (in-process failed: " + e + ")",
                *other, AgentHostKind::external};
    }
    log_host_event(data_dir, "no bridge available: " + e + " (" + reason + ")");
    // Neither way worked: the state becomes stopped without an address, and the outcome text
    // carries both causes.
    set_agent_host_state(AgentHostKind::stopped, std::nullopt);
    return {"no bridge: " + e + " (" + reason + ")", std::nullopt, AgentHostKind::stopped};
}

void stop_bridge_host() {
    // An external bridge belongs to another process and keeps running; its recorded state stays as
    // it is too.
    if (agent_host_state().kind != AgentHostKind::in_process) return;
    std::shared_ptr<BridgeHost> host;
    {
        std::lock_guard lk(host_slot().mu);
        // Moved out under the lock and released after it, so a slow release does not hold up
        // in_process_bridge_host. Of two concurrent callers the second finds null and releases
        // nothing.
        host = std::move(host_slot().host);
    }
    if (host) host->release();
    set_agent_host_state(AgentHostKind::stopped, std::nullopt);
}

// Null before an in-process start and after a stop. A returned pointer keeps the object alive, but
// stop_bridge_host may already have released the bridge behind it.
std::shared_ptr<BridgeHost> in_process_bridge_host() {
    std::lock_guard lk(host_slot().mu);
    return host_slot().host;
}

void log_bridge_adoption(const fs::path& data_dir) {
    std::error_code ec;
    fs::path dir = fs::absolute(data_dir, ec);
    if (ec) dir = data_dir;
    // Only looks and never starts a bridge; when none answers, the recorded state is left
    // untouched.
    auto probed = probe_bridge_endpoint(dir);
    if (!probed) {
        log_host_event(
            dir, "auto-start is off and no bridge is serving this directory: " + probed.error());
        return;
    }
    log_host_event(dir, "adopting the bridge already serving at " + address_text(*probed) +
                            " (auto-start is off)");
    // No watcher goes with this: the serving process was not spawned here, so its end is not
    // noticed by this state.
    set_agent_host_state(AgentHostKind::external, *probed);
}

}  // namespace nrv::agent
