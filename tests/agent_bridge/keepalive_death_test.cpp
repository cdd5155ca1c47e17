// A saved host whose server stops answering under a running command and a running task: the
// keepalive count declares the connection dead, and both end with that reason, the task's record
// as well. Slow (three keepalive intervals): runs only with NRV_SLOW_TESTS=1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge_harness.hpp"

namespace nrv::agent::test {
namespace {

constexpr std::string_view KEEPALIVE_LOST =
    "The SSH transport closed: keepalive timeout: the server did not answer 3 keepalives";

TEST(BridgeKeepaliveDeath, ACommandAndATaskOnAStoppedServerEndWithTheKeepaliveReason) {
    if (!std::getenv("NRV_SLOW_TESTS")) GTEST_SKIP() << "slow suite (NRV_SLOW_TESTS=1)";
    BridgeEnv env;
    env.start();
    auto exec = env.connect();
    exec->send_line(env.request_line("x", "ssh.exec",
                                     {{"host", "box"}, {"command", "echo started; sleep 3047"}}));
    read_until(*exec, "x", [](const Envelope& e) { return is<StdoutEvent>(e); });
    auto task = env.connect();
    task->send_line(env.request_line("t", "task.run",
                                     {{"host", "box"}, {"command", "echo started; sleep 3053"}}));
    auto started = read_until(*task, "t", [](const Envelope& e) { return is<StdoutEvent>(e); });
    std::string id = task_of(started.front()).id;

    env.sshd->pause();
    // Three keepalive intervals of 15 s, and room for a loaded machine.
    auto exec_end = read_until(*exec, "x", is_final, 180s);
    auto task_end = read_until(*task, "t", is_final, 180s);
    env.sshd->resume();

    ASSERT_TRUE(is<ErrorEvent>(exec_end.back())) << "the lost command ended as an exit";
    EXPECT_EQ(error_of(exec_end.back()).message, KEEPALIVE_LOST);
    EXPECT_EQ(error_of(exec_end.back()).code, "ETIMEDOUT");
    ASSERT_GE(task_end.size(), 2u);
    const TaskRecord& final = task_of(task_end[task_end.size() - 2]);
    EXPECT_EQ(final.status, "error");
    EXPECT_EQ(final.error, KEEPALIVE_LOST);
    ASSERT_TRUE(is<ErrorEvent>(task_end.back())) << "the lost task ended as an exit";
    EXPECT_EQ(error_of(task_end.back()).message, KEEPALIVE_LOST);
    EXPECT_EQ(error_of(task_end.back()).code, "ETIMEDOUT");
    auto status = env.call("task.status", {{"id", id}});
    EXPECT_EQ(std::get<ResultEvent>(status.back().event).data["error"], KEEPALIVE_LOST);
}

}  // namespace
}  // namespace nrv::agent::test
