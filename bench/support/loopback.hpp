#pragma once
// Loopback pieces shared by the benchmarks that compare against OpenSSH's client: background
// OpenSSH processes, a sink that counts what it receives, a source that sends a given amount,
// and timed pushes and pulls through a listening port.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nrv::bench {

using Clock = std::chrono::steady_clock;

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// A background OpenSSH client (a control master, a forward), ended with SIGTERM.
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
        if (posix_spawnp(&pid_, args[0], &fa, &at, args.data(), envp.data()) != 0)
            die("could not start " + argv[0]);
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
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

inline int connect_loopback(std::uint16_t port) {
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

// A loopback listener whose every connection is handed to `serve` on the listener's thread.
class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            die("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    virtual ~Server() { stop(); }
    std::uint16_t port() const { return port_; }

protected:
    void start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                serve(c);
                ::close(c);
            }
        });
    }
    // Derived classes stop in their own destructor, before their members go.
    void stop() {
        if (stop_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    virtual void serve(int fd) = 0;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts what each connection sends and answers the count once the sender has finished.
class Sink : public Server {
public:
    Sink() { start(); }
    ~Sink() override { stop(); }

private:
    void serve(int c) override {
        std::vector<char> buf(1 << 20);
        std::uint64_t n = 0;
        for (;;) {
            ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
            if (k <= 0) break;
            n += static_cast<std::uint64_t>(k);
        }
        [[maybe_unused]] auto w = ::send(c, &n, sizeof n, MSG_NOSIGNAL);
    }
};

// Sends `bytes` to each connection, then closes it.
class Source : public Server {
public:
    explicit Source(std::uint64_t bytes) : bytes_(bytes) { start(); }
    ~Source() override { stop(); }

private:
    void serve(int c) override {
        std::vector<char> chunk(256 * 1024, 'y');
        std::uint64_t sent = 0;
        while (sent < bytes_) {
            std::size_t k = std::min<std::uint64_t>(chunk.size(), bytes_ - sent);
            ssize_t w = ::send(c, chunk.data(), k, MSG_NOSIGNAL);
            if (w <= 0) return;
            sent += static_cast<std::uint64_t>(w);
        }
    }
    std::uint64_t bytes_;
};

inline double mib_per_second(std::uint64_t bytes, Clock::time_point t0) {
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
}

// Pushes `bytes` over a connected socket to a Sink; answers MiB/s once the sink counted them.
inline double push_over(int fd, std::uint64_t bytes, Clock::time_point t0) {
    std::vector<char> chunk(256 * 1024, 'x');
    std::uint64_t sent = 0;
    while (sent < bytes) {
        std::size_t k = std::min<std::uint64_t>(chunk.size(), bytes - sent);
        ssize_t w = ::send(fd, chunk.data(), k, MSG_NOSIGNAL);
        if (w <= 0) die("send failed");
        sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    std::uint64_t counted = 0;
    std::size_t got = 0;
    while (got < sizeof counted) {
        ssize_t r = ::recv(fd, reinterpret_cast<char*>(&counted) + got, sizeof counted - got, 0);
        if (r <= 0) die("the sink's answer is missing");
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (counted != bytes) die("the sink counted " + std::to_string(counted) + " bytes");
    return mib_per_second(bytes, t0);
}

// Reads a Source's `bytes` from a connected socket until it closes; answers MiB/s.
inline double pull_over(int fd, std::uint64_t bytes, Clock::time_point t0) {
    std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got += static_cast<std::uint64_t>(r);
    }
    ::close(fd);
    if (got != bytes)
        die("received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
    return mib_per_second(bytes, t0);
}

inline double push_through(std::uint16_t port, std::uint64_t bytes) {
    auto t0 = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) die("connect failed");
    return push_over(fd, bytes, t0);
}

// Waits until something accepts on the port (ssh -L listens once it has logged in).
inline void wait_for_listener(std::uint16_t port) {
    for (int i = 0; i < 3000; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("nothing ever listened on port " + std::to_string(port));
}

inline std::uint16_t free_port() {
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

inline void row(const char* what, double ours, double theirs, const char* unit,
                bool higher_is_better) {
    double ratio = higher_is_better ? ours / theirs : theirs / ours;
    std::printf("%-34s %12.2f %12.2f  %-6s %8.2fx\n", what, ours, theirs, unit, ratio);
}

}  // namespace nrv::bench
