/*
 * Starts the nrvd binary as a child process and lets tests watch it from outside. The constructor
 * forks and executes it with a merged environment and with output going to files in a temporary
 * directory. `wait` polls for the exit status and remembers it, and the destructor kills and reaps
 * a child that has not been waited for, then deletes the directory. `run_nrvd` joins these steps
 * for runs that end by themselves.
 */
#include "nrvd_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nrv::daemon::test {

namespace fs = std::filesystem;

fs::path nrvd_path() {
    const char* build = std::getenv("NRV_BUILD_DIR");
    if (!build) throw std::runtime_error("NRV_BUILD_DIR is not set");
    return fs::path(build) / "bin" / "nrvd";
}

// A file that cannot be opened reads as an empty string, so callers that need it to exist must
// check that first.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a file that appeared during the final sleep still
    // counts, and a limit of zero still checks once.
    return fs::exists(path);
}

NrvdProcess::NrvdProcess(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    char tmpl[] = "/tmp/nrvd-proc-XXXXXX";
    // A fresh directory per process keeps the output of several daemons apart.
    dir_ = ::mkdtemp(tmpl);
    std::string exe = nrvd_path().string();
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    // Copies the test's own environment except for names that `env` sets again. The comparison
    // includes the equals sign, so `HOME=/x` replaces `HOME` but leaves `HOMEPAGE` alone.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& add : env)
            if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
        if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays point into the strings of `argv` and `envs`, so neither vector may change after
    // this. A null pointer ends each array, as `execve` requires. They are built before the fork,
    // so that the child need not allocate memory, which could hang if another thread held the
    // allocator's lock.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    // Noted before the fork for the comparison in the child.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died before the death signal was set up, that signal would not come.
        // The child then has a different parent and ends itself here.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(r, 2);
        // The signal mask survives `execve`. It is emptied so that nrvd does not start with a stop
        // signal blocked by the test process.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
}

NrvdProcess::~NrvdProcess() {
    // A known status means the child is already reaped and its pid may have been given to another
    // process, so it must not be signalled again.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // The form with an error code does not throw on file errors, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void NrvdProcess::signal(int sig) const {
    ::kill(pid_, sig);
}

std::optional<int> NrvdProcess::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls return the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child ended by a signal is told apart by 128 plus its number: SIGKILL, 9, gives
            // 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Tested after the poll, so a limit of zero asks once and returns at once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string NrvdProcess::out() const {
    return read_text(dir_ / "out");
}
std::string NrvdProcess::err() const {
    return read_text(dir_ / "err");
}

Finished run_nrvd(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::chrono::milliseconds limit) {
    NrvdProcess p(args, env);
    auto status = p.wait(limit);
    // The exception destroys `p`, which kills the process that is still running.
    if (!status) throw std::runtime_error("nrvd did not end in time");
    return Finished{*status, p.out(), p.err()};
}

}  // namespace nrv::daemon::test
