// Every bounded wait of a session holds its bound, whatever the peer does: a command that
// floods its channel with small packets, a server that accepts and never answers, one that
// stops answering after authentication, one that never answers the disconnect.
#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/tunnel.hpp"
#include "terminal/commands.hpp"
#include "terminal/recorder.hpp"
#include "terminal/ssh_connection.hpp"

using namespace nrv;
using namespace nrv::ssh;
using namespace nrv::ssh::test;
using nrv::testing::SshdFixture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `op` on the environment's runtime, giving up (and cancelling it) after `guard`: a wait
// that does not hold its bound fails the test instead of hanging it.
template <class T>
std::optional<T> within(Env& env, asio::awaitable<T> op, std::chrono::milliseconds guard) {
    using namespace asio::experimental::awaitable_operators;
    auto race = [](asio::awaitable<T> op,
                   std::chrono::milliseconds guard) -> asio::awaitable<std::optional<T>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, guard);
        auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
    };
    return env.run(race(std::move(op), guard));
}

using FloodTest = PasswordUserTest;

}  // namespace

// A shell loop writes one tiny packet after another, so the channel always has a message ready:
// the deadline must still be seen.
TEST_F(FloodTest, AFloodOfSmallPacketsStillEndsAtTheDeadline) {
    const std::string flood = "while :; do echo x; done";
    {
        auto start = Clock::now();
        auto r = within(env, exec_remote_command(*env.reg, id, flood, 1500, std::nullopt), 20s);
        ASSERT_TRUE(r) << "exec was still running after 20 s";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), "ETIMEDOUT: command timed out after 1500 ms");
        EXPECT_LT(seconds_since(start), 6.0);
    }
    {
        auto start = Clock::now();
        std::uint64_t bytes = 0;
        // A reader that takes a moment per chunk (the bridge's sink sends each one on), so
        // the channel always has the next one queued.
        OutputSink count = [&bytes](std::string_view chunk, bool) {
            bytes += chunk.size();
            std::this_thread::sleep_for(1ms);
        };
        auto r = within(
            env, stream_remote_command(*env.reg, id, flood, 1500ms, count, std::nullopt, nullptr),
            20s);
        ASSERT_TRUE(r) << "the streamed command was still running after 20 s";
        ASSERT_TRUE(*r) << r->error();
        EXPECT_TRUE((*r)->timed_out);
        EXPECT_GT(bytes, 0u);
        EXPECT_LT(seconds_since(start), 6.0);
    }
}

namespace {

// A plain client of a loopback port; -1 when it cannot connect.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed the connection within `limit` (end of stream or a reset).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// The relay of an accepted connection is still waiting for the server to open its channel when
// the tunnel is stopped: the stop answers at once, and the connection is closed by then.
TEST_F(FloodTest, StoppingATunnelWhileARelayOpensItsChannelClosesTheConnection) {
    auto t = env.run(
        open_loopback_tunnel(*env.reg, env.slot, id, 0, "127.0.0.1", sshd->port(), std::nullopt));
    ASSERT_TRUE(t) << t.error();
    sshd->pause();  // the channel open is never answered from here on
    int client = connect_loopback(t->second);
    ASSERT_GE(client, 0);
    // Let the relay reach its channel open.
    std::this_thread::sleep_for(300ms);
    auto start = Clock::now();
    auto stopped = within(env, stop_tunnel(*env.reg, t->first), 30s);
    const double took = seconds_since(start);
    ASSERT_TRUE(stopped) << "the stop did not answer within 30 s";
    EXPECT_TRUE(*stopped);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(closed_within(client, 1s)) << "the accepted connection stayed open after the stop";
    ::close(client);
    sshd->resume();
}

namespace {

// Accepts every connection and never sends a byte (no SSH banner).
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                held_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> held_;
};

}  // namespace

// Connect, direct and as the first hop of a chain: 20 s, then the time-out text.
TEST(ConnectBound, AServerThatAcceptsAndNeverAnswersFailsAfter20Seconds) {
    SilentServer silent;
    auto target = SshdFixture::start();
    Env env;
    struct Case {
        const char* what;
        ConnectRequest request;
        std::string error;
    };
    ConnectRequest direct;
    direct.host = "127.0.0.1";
    direct.port = silent.port();
    direct.username = "nobody";
    direct.password = "never-asked";
    ConnectRequest chained = key_request(*target, nrv::testing::KeyKind::ed25519);
    JumpConnect hop;
    hop.host = "127.0.0.1";
    hop.port = silent.port();
    hop.username = "nobody";
    hop.auth_type = "password";
    hop.password = "never-asked";
    chained.jump = {hop};
    std::vector<Case> cases = {
        {"direct", direct, "SSH connection timed out after 20 seconds"},
        {"first hop", chained,
         "Jump host 1 (127.0.0.1:" + std::to_string(silent.port()) +
             "): SSH connection timed out after 20 seconds"},
    };
    // Both at once: each waits its own 20 s.
    std::vector<std::thread> runs;
    std::vector<std::expected<std::string, std::string>> results(cases.size());
    std::vector<double> took(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&, i] {
            auto start = Clock::now();
            auto r =
                within(env, open_ssh_connection(*env.reg, env.slot, cases[i].request, false), 40s);
            took[i] = seconds_since(start);
            results[i] = r ? *r : std::unexpected(std::string("still connecting after 40 s"));
        });
    }
    for (auto& t : runs) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error(), cases[i].error);
        EXPECT_GE(took[i], 19.5);
        EXPECT_LT(took[i], 23.0);
    }
}

// A server that stops answering once the session is up: a terminal's channel open gives up
// after 12 s, and the disconnect returns within its bounds instead of hanging.
TEST_F(FloodTest, AServerThatStopsAnsweringAfterAuthentication) {
    auto terminals = std::make_shared<terminal::RemoteTerminals>();
    terminal::testing::Recorder rec;
    sshd->pause();
    auto start = Clock::now();
    auto opened =
        within(env,
               terminal::open_remote_terminal(terminals, terminal::ssh_connection_finder(*env.reg),
                                              id, 80, 24, rec.data(), rec.control()),
               30s);
    double took = seconds_since(start);
    ASSERT_TRUE(opened) << "the terminal open did not end within 30 s";
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error(),
              "terminal: Timed out opening the terminal channel (the server did not answer)");
    EXPECT_GE(took, 11.5);
    EXPECT_LT(took, 14.0);
    EXPECT_FALSE(env.run(terminal::remote_terminal_exists(*terminals, "term-1")));

    start = Clock::now();
    auto closed = within(env, close_ssh_connection(*env.reg, env.slot, id), 30s);
    took = seconds_since(start);
    ASSERT_TRUE(closed) << "the disconnect did not end within 30 s";
    EXPECT_TRUE(*closed) << closed->error();
    // The SFTP close and the SSH disconnect have 5 s each.
    EXPECT_LT(took, 11.0);
    sshd->resume();
}
