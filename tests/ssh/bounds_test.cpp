// Every bounded wait of a session holds its bound, whatever the peer does: a command that
// floods its channel with small packets, a server that accepts and never answers, one that
// stops answering after authentication, one that never answers the disconnect.
#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "harness.hpp"
#include "ssh/exec.hpp"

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
    auto race = [](asio::awaitable<T> op, std::chrono::milliseconds guard) -> asio::awaitable<std::optional<T>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, guard);
        auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
    };
    return env.run(race(std::move(op), guard));
}

class FloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = SshdFixture::start({.password_user = true});
        ConnectRequest q;
        q.host = sshd->host();
        q.port = sshd->port();
        q.username = sshd->password_user();
        q.password = sshd->password();
        auto r = env.open(q);
        ASSERT_TRUE(r) << r.error();
        id = *r;
    }
    std::unique_ptr<SshdFixture> sshd;
    Env env;
    std::string id;
};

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
        auto r = within(env,
                        stream_remote_command(*env.reg, id, flood, 1500ms, count, std::nullopt, nullptr),
                        20s);
        ASSERT_TRUE(r) << "the streamed command was still running after 20 s";
        ASSERT_TRUE(*r) << r->error();
        EXPECT_TRUE((*r)->timed_out);
        EXPECT_GT(bytes, 0u);
        EXPECT_LT(seconds_since(start), 6.0);
    }
}
