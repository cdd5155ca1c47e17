// The session layer against OpenSSH's client on one private loopback sshd, side by side in one
// run: connecting and running `true`, the round trip of a command on a live session, and the
// throughput of a loopback tunnel. Both clients log in as the fixture's password user, so the
// server does the same work for each.
//
// Environment: NRV_BENCH_CONNECTS (default 10), NRV_BENCH_EXECS (default 50),
// NRV_BENCH_TUNNEL_MIB (default 1024).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/tunnel.hpp"

extern char** environ;

namespace {

using namespace nrv;
using Clock = std::chrono::steady_clock;
namespace fx = nrv::testing;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ssh_bench: %s\n", what.c_str());
    std::exit(1);
}

// A background OpenSSH client (a control master, a -L forward), ended with SIGTERM.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (const auto& e : extra_env) env_text.push_back(e);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // setsid: no controlling terminal, so askpass is used for the password.
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
        if (posix_spawnp(&pid_, args[0], &fa, &at, args.data(), envp.data()) != 0) die("could not start " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
    }
    // A client still logging in can sit on a TERM for good (seen on a loaded machine): after
    // five seconds it is killed.
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
    }

private:
    pid_t pid_ = -1;
};

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The tunnels' destination: counts what each connection sends and answers the count once the
// sender has finished.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) die("sink");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Sink() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<char> buf(1 << 20);
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::uint64_t n = 0;
            for (;;) {
                ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
                if (k <= 0) break;
                n += static_cast<std::uint64_t>(k);
            }
            [[maybe_unused]] auto w = ::send(c, &n, sizeof n, MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pushes `bytes` through the listener on `port` and answers MiB/s once the far end counted them.
double push_through(std::uint16_t port, std::uint64_t bytes) {
    std::vector<char> chunk(256 * 1024, 'x');
    auto t0 = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) die("tunnel connect failed");
    std::uint64_t sent = 0;
    while (sent < bytes) {
        std::size_t k = std::min<std::uint64_t>(chunk.size(), bytes - sent);
        ssize_t w = ::send(fd, chunk.data(), k, MSG_NOSIGNAL);
        if (w <= 0) die("tunnel send failed");
        sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    std::uint64_t counted = 0;
    std::size_t got = 0;
    while (got < sizeof counted) {
        ssize_t r = ::recv(fd, reinterpret_cast<char*>(&counted) + got, sizeof counted - got, 0);
        if (r <= 0) die("tunnel answer missing");
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (counted != bytes) die("the far end counted " + std::to_string(counted) + " bytes");
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
}

// Waits until something accepts on the port (ssh -L listens once it has logged in).
void wait_for_listener(std::uint16_t port) {
    for (int i = 0; i < 3000; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("ssh -L never listened");
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void row(const char* what, double ours, double theirs, const char* unit, bool higher_is_better) {
    double ratio = higher_is_better ? ours / theirs : theirs / ours;
    std::printf("%-34s %12.2f %12.2f  %-6s %8.2fx\n", what, ours, theirs, unit, ratio);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto connects = env_number("NRV_BENCH_CONNECTS", 10);
    const auto execs = env_number("NRV_BENCH_EXECS", 50);
    const auto tunnel_bytes = env_number("NRV_BENCH_TUNNEL_MIB", 1024) * 1024 * 1024;

    auto sshd = fx::SshdFixture::start({.password_user = true});
    fx::TempDir dir("nrv-ssh-bench");
    auto client = fx::openssh_password_client(*sshd, dir.path());
    const std::string alias = client.aliases.front();
    auto openssh = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"ssh", "-F", client.config.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = fx::run_command(argv, "", client.env);
        if (r.status != 0) die("ssh " + args.back() + " failed: " + r.err);
    };

    ssh::test::Env env;
    ssh::ConnectRequest request;
    request.host = sshd->host();
    request.port = sshd->port();
    request.username = sshd->password_user();
    request.password = sshd->password();

    // Connect, run `true`, disconnect. Ours also starts SFTP, as every session does.
    std::vector<double> ours_connect, theirs_connect;
    for (std::uint64_t i = 0; i < connects; ++i) {
        auto t0 = Clock::now();
        auto id = env.open(request);
        if (!id) die(id.error());
        auto r = env.run(ssh::exec_remote_command(*env.reg, *id, "true", std::nullopt, std::nullopt));
        if (!r) die(r.error());
        if (auto c = env.close(*id); !c) die(c.error());
        ours_connect.push_back(ms_since(t0));
        auto t1 = Clock::now();
        openssh({alias, "true"});
        theirs_connect.push_back(ms_since(t1));
    }

    // One command after another on a live session; OpenSSH through a control master.
    std::vector<double> ours_exec, theirs_exec;
    {
        auto id = env.open(request);
        if (!id) die(id.error());
        for (std::uint64_t i = 0; i < execs; ++i) {
            auto t0 = Clock::now();
            auto r = env.run(ssh::exec_remote_command(*env.reg, *id, "true", std::nullopt, std::nullopt));
            if (!r) die(r.error());
            ours_exec.push_back(ms_since(t0));
        }
        std::string control = (dir.path() / "master.sock").string();
        {
            Background master({"ssh", "-F", client.config.string(), "-M", "-N", "-o", "ControlMaster=yes",
                               "-o", "ControlPath=" + control, alias},
                              client.env);
            for (int i = 0; i < 3000 && ::access(control.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (std::uint64_t i = 0; i < execs; ++i) {
                auto t0 = Clock::now();
                openssh({"-o", "ControlPath=" + control, alias, "true"});
                theirs_exec.push_back(ms_since(t0));
            }
        }

        // Tunnels to the same sink: ours, then ssh -L.
        Sink sink;
        auto started = env.run(ssh::tunnel_start(*env.reg, env.slot, *id, 0, "127.0.0.1", sink.port(), std::nullopt));
        if (!started) die(started.error().message);
        std::uint16_t ours_port = started->at("local_port").get<std::uint16_t>();
        double ours_mib = push_through(ours_port, tunnel_bytes);
        std::uint16_t lport = free_port();
        double theirs_mib = 0;
        {
            Background forward({"ssh", "-F", client.config.string(), "-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                "127.0.0.1:" + std::to_string(lport) + ":127.0.0.1:" + std::to_string(sink.port()),
                                alias},
                               client.env);
            wait_for_listener(lport);
            theirs_mib = push_through(lport, tunnel_bytes);
        }
        std::printf("\n%-34s %12s %12s  %-6s %9s\n", "", "norvane", "OpenSSH", "", "ratio");
        row("connect + true (median)", median(ours_connect), median(theirs_connect), "ms", false);
        row("exec round trip, live (median)", median(ours_exec), median(theirs_exec), "ms", false);
        char label[64];
        std::snprintf(label, sizeof label, "tunnel, %llu MiB", static_cast<unsigned long long>(tunnel_bytes >> 20));
        row(label, ours_mib, theirs_mib, "MiB/s", true);
        std::printf("\nratios: above 1 means norvane is faster (tunnel goal: at least 0.90x ssh -L)\n");
        env.close(*id);
    }
    return 0;
}
