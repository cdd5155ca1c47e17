/*
 * Starts a program with fork and exec, its output streams on pipes, and gathers what it prints
 * while it runs. The constructor sets up descriptors, forks, then starts a reader thread that
 * appends to result_ under mu_ and signals cv_. The waiting methods sleep on cv_ and search the
 * same buffers, so a caller can act on output before the child ends. finish reaps the child, joins
 * the reader and hands back the result; the destructor kills a child that was not finished.
 * run_nrv is the one-shot form.
 */
#include "nrv_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nrv::testing {

namespace {

// One empty home for every child of this test process.
const fs::path& empty_home() {
    // The static initializer runs once, so later calls return the same directory. mkdtemp
    // overwrites the XXXXXX in place, which is why the pattern is copied into a writable,
    // null-terminated buffer.
    static const fs::path home = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nrv-cli-home.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        fs::path p = buf.data();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(empty_home(), ec);
        });
        return p;
    }();
    return home;
}

}  // namespace

fs::path nrv_program() {
    const char* build = std::getenv("NRV_BUILD_DIR");
    if (!build) throw std::runtime_error("NRV_BUILD_DIR is not set (run the tests through ctest)");
    return fs::path(build) / "bin" / "nrv";
}

fs::path nrv_mcp_program() {
    return nrv_program().parent_path() / "nrv_mcp";
}

NrvProcess::NrvProcess(const std::vector<std::string>& args, const NrvOptions& options) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                              {"LANG", "C.UTF-8"},
                                              {"HOME", empty_home().string()}};
    // A caller's entry replaces a default of the same name, so passing HOME swaps the empty home
    // for another directory.
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_entries;
    for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
    std::string program = (options.program ? *options.program : nrv_program()).string();

    // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes on 0, 1 and 2 do not
    // carry the flag and stay open in the program.
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1}, broken_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.stdout_broken) {
        if (::pipe2(broken_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::close(broken_pipe[0]);
    }
    // Everything the child needs is built before fork.
    std::vector<char*> argv, envp;
    // argv and envp only borrow pointers into program, args_copy and env_entries, so those strings
    // must not change or move before execve.
    argv.push_back(program.data());
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The test ignores SIGPIPE for its own writes; the program starts as a shell would start
        // it, with the default action.
        ::signal(SIGPIPE, SIG_DFL);
        if (options.stdin_pipe)
            ::dup2(in_pipe[0], 0);
        else
            ::dup2(::open("/dev/null", O_RDONLY), 0);
        // stdout_to_full wins when both switches are set. With either one the child's output
        // bypasses out_pipe, so result_.out stays empty.
        if (options.stdout_to_full)
            ::dup2(::open("/dev/full", O_WRONLY), 1);
        else if (options.stdout_broken)
            ::dup2(broken_pipe[1], 1);
        else
            ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // _exit skips the exit handlers and buffered output inherited from the test process.
        // Status 126 means the directory change failed, 127 that execve failed.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has just closed its copies of the write ends; while one stayed open, read could
    // not report end of file and the reader thread would not stop.
    if (options.stdin_pipe) {
        ::close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
    if (options.stdout_broken) ::close(broken_pipe[1]);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    reader_ = std::thread([this, out_fd, err_fd] {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // On a hang-up poll can still have data waiting, so a stream counts as ended only
                // when read returns nothing or fails.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // poll ignores an entry with a negative descriptor, so the other stream can go
                    // on alone.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mu_);
                (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mu_);
        // Set once both streams are done, so waiters give up at once instead of sleeping out their
        // limit.
        closed_ = true;
        cv_.notify_all();
    });
}

NrvProcess::~NrvProcess() {
    close_stdin();
    // finish sets pid_ to -1, so this runs only for a child not yet reaped. The kill comes before
    // the join because the reader ends when the write ends close.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

bool NrvProcess::wait_for(std::string NrvResult::*stream, const std::string& text,
                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The wait also wakes on closed_, so the second search tells a match from an end. The search
    // covers the whole stream, including text that was there before the call.
    return cv_.wait_for(lock, limit, [&] {
        return (result_.*stream).find(text) != std::string::npos || closed_;
    }) && (result_.*stream).find(text) != std::string::npos;
}

bool NrvProcess::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&NrvResult::out, text, limit);
}

bool NrvProcess::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&NrvResult::err, text, limit);
}

std::string NrvProcess::stdout_so_far() {
    std::lock_guard lock(mu_);
    return result_.out;
}

std::string NrvProcess::stderr_so_far() {
    std::lock_guard lock(mu_);
    return result_.err;
}

bool NrvProcess::write_stdin(const std::string& bytes) {
    // A child that stopped reading must fail the write, not kill the test.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    std::size_t off = 0;
    // A pipe may accept only part of the bytes, so the loop continues from off. Empty input
    // returns true without a write.
    while (off < bytes.size()) {
        ssize_t n = ::write(stdin_fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Can be called repeatedly, as finish and the destructor both do.
void NrvProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

std::optional<std::string> NrvProcess::next_stdout_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    auto complete = [&] { return result_.out.find('\n', taken_) != std::string::npos; };
    if (!cv_.wait_for(lock, limit, [&] { return complete() || closed_; }) || !complete())
        return std::nullopt;
    // For output "a\nb" the first call returns "a" and moves taken_ to 2; "b" is not returned
    // until its line feed arrives. The text also stays in result_.out.
    std::size_t nl = result_.out.find('\n', taken_);
    std::string line = result_.out.substr(taken_, nl - taken_);
    taken_ = nl + 1;
    return line;
}

// Call at most once, since the reader can be joined only once. Closing standard input first lets a
// child that reads to the end of its input finish by itself.
NrvResult NrvProcess::finish(std::chrono::milliseconds limit) {
    close_stdin();
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // The reaped id may be reused by the system, so the destructor must not signal it. Joining
    // next makes sure the last output is in result_ before it is copied.
    pid_ = -1;
    reader_.join();
    std::lock_guard lock(mu_);
    // A child killed at the limit by SIGKILL, signal 9, gives 137.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
}

NrvResult run_nrv(const std::vector<std::string>& args, const NrvOptions& options) {
    NrvProcess p(args, options);
    return p.finish();
}

}  // namespace nrv::testing
