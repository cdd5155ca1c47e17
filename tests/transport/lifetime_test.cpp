// The last reference to a transport may go on any thread: on its own owner thread (a closure
// that ran there held it), or on a thread of the asynchronous runtime while the server has
// stopped answering. Neither may free what the owner thread still uses, and a runtime thread is
// never held up by the transport's end. Whatever way it ends, the transport closes its own
// socket once and nothing else: a number it gave up is soon another descriptor's.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "fixtures/sshd.hpp"
#include "transport/transport.hpp"

namespace nrv::transport {
namespace {

using namespace std::chrono_literals;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;

// Threads of this process with this name (the owner thread carries the transport's name).
int threads_named(const std::string& name) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    ::closedir(d);
    return n;
}

// Generous bounds for events that take milliseconds on a calm machine: on two cores shared with
// busy loops a login to the fixture's server took over 20 s.
constexpr auto CONNECT_LIMIT = 120s;
constexpr auto END_LIMIT = 30s;

bool threads_gone_within(const std::string& name, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (threads_named(name) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return threads_named(name) == 0;
}

// A serving transport, logged in with the fixture's key; over TCP, or over the given stream.
std::shared_ptr<Transport> serving(core::Runtime& rt, const SshdFixture& sshd,
                                   const std::string& name, int stream = -1) {
    auto t = Transport::create(name);
    auto connected = core::block_on(
        rt.executor(),
        t->connect(ConnectTarget{sshd.host(), sshd.port(), sshd.login_user(), stream}, {},
                   CONNECT_LIMIT));
    EXPECT_TRUE(connected) << connected.error().text;
    const std::string key = sshd.client_key(KeyKind::ed25519).private_path.string();
    auto authed = core::block_on(
        rt.executor(),
        t->with_session([key](ssh_session_struct* s) -> std::expected<void, std::string> {
            ssh_key k = nullptr;
            if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK)
                return std::unexpected(std::string("key"));
            int rc = ssh_userauth_publickey(s, nullptr, k);
            ssh_key_free(k);
            if (rc != SSH_AUTH_SUCCESS) return std::unexpected(std::string("auth"));
            return {};
        }));
    EXPECT_TRUE(authed) << authed.error();
    core::block_on(rt.executor(), t->start_serving());
    EXPECT_EQ(threads_named(name), 1);
    return t;
}

TEST(TransportLifetime, TheLastReferenceGoingOnTheOwnerThreadItself) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-own-release");
    Transport* raw = t.get();
    // A closure on the owner thread holds the only reference and lets it go there.
    raw->post([keep = std::move(t)]() mutable { keep.reset(); });
    EXPECT_TRUE(threads_gone_within("nrv-own-release", END_LIMIT))
        << "the owner thread did not end";
}

TEST(TransportLifetime, TheLastReferenceGoingOnARuntimeThreadNeverBlocksIt) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-rt-release");
    sshd->pause();  // the server answers nothing, not even the disconnect
    // The owner thread cannot end while the server is stopped (its disconnect goes unanswered
    // until the socket is cut), so a release that waited for it would find it gone.
    auto release = [t = std::move(t)]() mutable -> asio::awaitable<int> {
        t.reset();
        co_return threads_named("nrv-rt-release");
    };
    EXPECT_EQ(core::block_on(rt.executor(), release()), 1)
        << "the runtime thread waited for the transport to end";
    // The transport still ends, on its own.
    EXPECT_TRUE(threads_gone_within("nrv-rt-release", END_LIMIT));
    sshd->resume();
}

// A chain of closures, each queued by the one before on the owner thread: the owner takes each
// up in its next turn. One that waited for the idle loop's poll to time out instead would take
// about a second a link.
TEST(TransportOwner, WhatTheOwnerQueuesItselfRunsInItsNextTurn) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-self-post");
    constexpr int LINKS = 100;
    std::promise<void> done;
    std::function<void(int)> link = [&](int left) {
        if (left == 0) return done.set_value();
        t->post([&link, left] { link(left - 1); });
    };
    t->post([&link] { link(LINKS); });
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

// CPU time of this process's thread with this name, in clock ticks; -1 when there is none.
long thread_cpu_ticks(const std::string& name) {
    long ticks = -1;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        std::ifstream stat(task + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the name, which ends at the last ')': utime and stime are the 12th
        // and 13th of them.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i == 12) utime = std::stol(field);
            if (i == 13) stime = std::stol(field);
        }
        ticks = utime + stime;
    }
    ::closedir(d);
    return ticks;
}

// After its work the owner thread may poll on for a moment, but then it sleeps: a transport
// with nothing to do takes next to no processor time.
TEST(TransportOwner, AnIdleTransportSleeps) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-idle-owner");
    std::promise<void> ran;
    t->post([&ran] { ran.set_value(); });
    ran.get_future().wait();
    long before = thread_cpu_ticks("nrv-idle-owner");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(2s);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    // A loop that never slept would have taken about two seconds.
    EXPECT_LT(thread_cpu_ticks("nrv-idle-owner") - before, per_second / 5);
}

// Descriptors of this process that are TCP sockets whose peer is the given loopback port, in
// any state (a socket whose peer died is still ours until it is closed).
int sockets_to_port(std::uint16_t port) {
    std::set<std::string> inodes;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            char buf[128];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            std::string link(buf, static_cast<std::size_t>(n));
            if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(d);
    }
    char peer[32];
    std::snprintf(peer, sizeof peer, "0100007F:%04X", port);
    int count = 0;
    std::ifstream f("/proc/self/net/tcp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, q, tm, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> inode;
        if (remote == peer && inodes.count(inode)) ++count;
    }
    return count;
}

// Connected loopback TCP pairs opened while a transport ends. They take the lowest free
// numbers, so a number the transport (or its library) gave up is among them.
class FreshSockets {
public:
    explicit FreshSockets(int pairs) {
        for (int i = 0; i < pairs; ++i) {
            Pair p;
            p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            EXPECT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            EXPECT_EQ(::listen(p.listener, 1), 0);
            ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &len);
            p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            p.server = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
            for (int fd : {p.listener, p.client, p.server}) p.names.push_back(local_name(fd));
            pairs_.push_back(std::move(p));
        }
    }
    ~FreshSockets() {
        for (auto& p : pairs_)
            for (int fd : {p.listener, p.client, p.server}) ::close(fd);
    }
    std::set<int> numbers() const {
        std::set<int> out;
        for (auto& p : pairs_) out.insert({p.listener, p.client, p.server});
        return out;
    }
    // Empty when every descriptor is open, still names its own socket and carries bytes both
    // ways; else what is wrong.
    std::string faults() const {
        std::string out;
        for (auto& p : pairs_) {
            int fds[] = {p.listener, p.client, p.server};
            for (int i = 0; i < 3; ++i) {
                if (::fcntl(fds[i], F_GETFD) == -1)
                    out += "descriptor " + std::to_string(fds[i]) + " was closed; ";
                else if (local_name(fds[i]) != p.names[static_cast<std::size_t>(i)])
                    out += "descriptor " + std::to_string(fds[i]) + " names another socket; ";
            }
            if (!passes(p.client, p.server) || !passes(p.server, p.client))
                out += "no bytes pass between " + std::to_string(p.client) + " and " +
                       std::to_string(p.server) + "; ";
        }
        return out;
    }

private:
    struct Pair {
        int listener = -1, client = -1, server = -1;
        std::vector<std::string> names;
    };
    static std::string local_name(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "none";
        return std::to_string(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
    }
    static bool passes(int from, int to) {
        if (::send(from, "ping", 4, MSG_NOSIGNAL | MSG_DONTWAIT) != 4) return false;
        char buf[4];
        std::size_t got = 0;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (got < 4 && std::chrono::steady_clock::now() < until) {
            ssize_t n = ::recv(to, buf + got, 4 - got, MSG_DONTWAIT);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (n == 0)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        }
        return got == 4 && std::memcmp(buf, "ping", 4) == 0;
    }
    std::vector<Pair> pairs_;
};

bool closed_within(const Transport& t, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!t.is_closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return t.is_closed();
}

// How a transport ends before its last reference goes, and on which thread that reference
// goes. Descriptors opened after the end must be left alone, and the transport's socket closed.
struct EndCase {
    const char* name;
    std::function<void(core::Runtime&, SshdFixture&, Transport&)> end;
    bool release_on_runtime;
};

TEST(TransportLifetime, DescriptorsOpenedAfterTheEndAreLeftAlone) {
    const EndCase cases[] = {
        {"the server dies under a serving transport",
         [](core::Runtime&, SshdFixture& sshd, Transport& t) {
             ASSERT_GT(sshd.kill_connections(), 0u);
             ASSERT_TRUE(closed_within(t, 10s)) << "the transport did not see the server go";
         },
         false},
        {"the server dies and the last reference goes on a runtime thread",
         [](core::Runtime&, SshdFixture& sshd, Transport& t) {
             ASSERT_GT(sshd.kill_connections(), 0u);
             ASSERT_TRUE(closed_within(t, 10s)) << "the transport did not see the server go";
         },
         true},
        {"the server dies and the last reference goes before the transport noticed",
         [](core::Runtime&, SshdFixture& sshd, Transport&) {
             ASSERT_GT(sshd.kill_connections(), 0u);
         },
         false},
        {"an orderly disconnect",
         [](core::Runtime& rt, SshdFixture&, Transport& t) {
             core::block_on(rt.executor(), t.disconnect("bye", 5s));
             ASSERT_TRUE(t.is_closed());
         },
         false},
        {"the last reference goes while the server still answers",
         [](core::Runtime&, SshdFixture&, Transport&) {}, true},
    };
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "nrv-fd-owner";
        auto t = serving(rt, *sshd, name);
        ASSERT_EQ(sockets_to_port(sshd->port()), 1);
        c.end(rt, *sshd, *t);
        if (::testing::Test::HasFatalFailure()) return;
        FreshSockets fresh(8);
        if (c.release_on_runtime) {
            auto release = [t = std::move(t)]() mutable -> asio::awaitable<void> {
                t.reset();
                co_return;
            };
            core::block_on(rt.executor(), release());
        } else {
            t.reset();
        }
        // Every close of the transport happens on its owner thread, before it ends.
        ASSERT_TRUE(threads_gone_within(name, 10s)) << "the owner thread did not end";
        EXPECT_EQ(fresh.faults(), "");
        EXPECT_EQ(sockets_to_port(sshd->port()), 0) << "the transport's socket was left open";
    }
}

// A stream to the server that a thread of its own carries, as a jump hop carries the next
// hop's: the transport is given one end of a socketpair, the thread relays the other end to the
// server over TCP and closes both of its descriptors once either side ends.
class StreamRelay {
public:
    explicit StreamRelay(const SshdFixture& sshd) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(sshd.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { relay(); });
    }
    ~StreamRelay() {
        // A test that failed early stops the relay itself.
        ::close(stop_[1]);
        ended();
        ::close(stop_[0]);
    }
    // The end the transport is given (and owns from then on).
    int given() const { return pair_[1]; }
    // Returns once the relay has closed its descriptors.
    void ended() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void relay() {
        pollfd p[3] = {{pair_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        char buf[16384];
        for (bool open = true; open;) {
            if (::poll(p, 3, -1) < 0 || p[2].revents != 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (p[i].revents == 0) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                open = n > 0 &&
                       ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(pair_[0]);
        ::close(tcp_);
    }
    int pair_[2] = {-1, -1};
    int tcp_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Whether any descriptor of this process names the socket with this inode.
bool socket_open(ino_t inode) {
    const std::string name = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            char buf[128];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
            if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == name) found = true;
        }
        ::closedir(d);
    }
    return found;
}

// A jump hop's next transport runs on a stream it was given; when the hop under it goes, that
// stream ends, and the transport closes it once and nothing else.
TEST(TransportLifetime, AGivenStreamThatEndsIsClosedOnceAndNothingElse) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    StreamRelay relay(*sshd);
    struct stat given {};
    ASSERT_EQ(::fstat(relay.given(), &given), 0);
    const std::string name = "nrv-fd-stream";
    auto t = serving(rt, *sshd, name, relay.given());
    ASSERT_GT(sshd->kill_connections(), 0u);
    relay.ended();
    ASSERT_TRUE(closed_within(*t, 10s)) << "the transport did not see its stream end";
    FreshSockets fresh(8);
    t.reset();
    ASSERT_TRUE(threads_gone_within(name, 10s)) << "the owner thread did not end";
    EXPECT_EQ(fresh.faults(), "");
    EXPECT_FALSE(socket_open(given.st_ino)) << "the given stream was left open";
}

// A stream given to connect is the transport's from the call on, also when the transport refuses
// it because it is connected already: it is closed, and its peer sees the end.
TEST(TransportLifetime, AGivenStreamThatAUsedTransportRefusesIsClosed) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-fd-refused");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    struct stat given {};
    ASSERT_EQ(::fstat(pair[1], &given), 0);
    auto again = core::block_on(
        rt.executor(),
        t->connect(ConnectTarget{sshd->host(), sshd->port(), sshd->login_user(), pair[1]}, {},
                   CONNECT_LIMIT));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "transport already used");
    EXPECT_FALSE(socket_open(given.st_ino)) << "the given stream was left open";
    char byte;
    EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 0) << "its peer saw no end";
    ::close(pair[0]);
}

}  // namespace
}  // namespace nrv::transport
