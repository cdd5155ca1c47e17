// Dead-peer detection: a stopped server is declared dead by the keepalive count (and a command
// running on it fails with that reason), while an idle healthy session lives past the inactivity
// limit. Slow: runs only with NRV_SLOW_TESTS=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"

using namespace nrv;
using namespace nrv::ssh;
using namespace nrv::ssh::test;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;

TEST(SshKeepalive, StoppedServerIsDeclaredDeadWhileAnIdleHealthyOneSurvives) {
    if (!std::getenv("NRV_SLOW_TESTS")) GTEST_SKIP() << "slow suite (NRV_SLOW_TESTS=1)";
    auto frozen = SshdFixture::start();
    auto healthy = SshdFixture::start();
    Env env;
    auto a = env.open(key_request(*frozen, KeyKind::ed25519));
    auto b = env.open(key_request(*healthy, KeyKind::ed25519));
    ASSERT_TRUE(a && b);
    auto handle_of = [&](const std::string& id) { return env.reg->sessions.at(id).handle; };
    auto fa = handle_of(*a);
    auto fb = handle_of(*b);
    OutputSink drop = [](std::string_view, bool) {};
    std::optional<std::string> lost;
    std::thread command([&] {
        // A time limit past the wait below, so that a transport never declared dead ends it too.
        auto r = env.run(stream_remote_command(*env.reg, *a, "sleep 3049",
                                               std::chrono::milliseconds(200'000), drop,
                                               std::nullopt, std::make_shared<core::OneShot>()));
        lost = r ? std::string("an end: code ") + (r->code ? std::to_string(*r->code) : "none")
                 : r.error();
    });
    // The remote side runs on this machine: the command's own process tells that it started.
    for (int i = 0;
         i < 1000 && nrv::testing::run_command({"pgrep", "-f", "^sleep 3049$"}).status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frozen->pause();
    auto start = std::chrono::steady_clock::now();
    // Poll the state, not the clock: the frozen one must end, the healthy one must not.
    while (!fa->transport->is_closed() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(150))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fa->transport->is_closed());
    command.join();
    EXPECT_EQ(
        lost,
        "The SSH transport closed: keepalive timeout: the server did not answer 3 keepalives");
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(130))
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fb->transport->is_closed()) << fb->transport->close_reason();
    auto r = env.run(exec_remote_command(*env.reg, *b, "echo alive", std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "alive\n");
    frozen->resume();
    // The poll that the interface makes closes the dead one.
    EXPECT_TRUE(env.run(session_transport_closed(*env.reg, *a)));
}
