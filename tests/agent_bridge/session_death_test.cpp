// A saved host whose SSH server dies under a held net.open, as a user sees it: the hold ends
// with its `closed` event at once and its listener closes, and the bridge answers every later
// request: clients accepted meanwhile keep their connections, and the next command reconnects.
// A command or a task that the server's death ends says why.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <thread>

#include "agent_bridge/helpers.hpp"

namespace nrv::agent::test {
namespace {

// A connect to 127.0.0.1:port: 0, or the errno of the refusal.
int connect_error(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

std::uint16_t endpoint_port(const Envelope& opened) {
    std::string endpoint = std::get<ResultEvent>(opened.event).data["endpoint"];
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

class BridgeSessionDeath : public ::testing::Test {
protected:
    void SetUp() override { env.start(); }

    // A net.open on "box" that holds its tunnel (for ten minutes unless something ends it).
    std::unique_ptr<LineClient> hold_tunnel(std::uint16_t& port) {
        auto c = env.connect();
        c->send_line(env.request_line("n", "net.open",
                                      {{"host", "box"}, {"dest", "127.0.0.1:9"}, {"ttlSec", 600}}));
        Envelope opened = c->read_event();
        if (!is<ResultEvent>(opened)) throw std::runtime_error("net.open did not open");
        port = endpoint_port(opened);
        return c;
    }

    BridgeEnv env;
};

TEST_F(BridgeSessionDeath, AHoldWhoseSessionDiesClosesAtOnceAndItsListenerWithIt) {
    std::uint16_t port = 0;
    auto hold = hold_tunnel(port);
    EXPECT_EQ(connect_error(port), 0);
    ASSERT_GT(env.sshd->kill_connections(), 0u);
    // Far sooner than the ten minutes of its time to live.
    Envelope closed = hold->read_event(15s);
    ASSERT_TRUE(is<ClosedEvent>(closed));
    EXPECT_EQ(std::get<ClosedEvent>(closed.event).reason, "tunnel-closed");
    EXPECT_TRUE(hold->closed_within(5s));
    EXPECT_EQ(connect_error(port), ECONNREFUSED) << "the tunnel's listener still listens";
}

// A command and a task whose server dies under them have not ended: the answer is an error that
// carries the transport's own reason, and the task's record says it too, so neither reads like
// a command that exited without a status.
TEST_F(BridgeSessionDeath, ACommandAndATaskWhoseServerDiesEndWithTheTransportsReason) {
    auto exec = env.connect();
    exec->send_line(env.request_line("x", "ssh.exec",
                                     {{"host", "box"}, {"command", "echo started; sleep 3041"}}));
    auto exec_events = read_until(*exec, "x", [](const Envelope& e) { return is<StdoutEvent>(e); });
    auto task = env.connect();
    task->send_line(env.request_line("t", "task.run",
                                     {{"host", "box"}, {"command", "echo started; sleep 3043"}}));
    auto task_events = read_until(*task, "t", [](const Envelope& e) { return is<StdoutEvent>(e); });
    ASSERT_TRUE(is<TaskEvent>(task_events.front()));
    std::string id = task_of(task_events.front()).id;

    ASSERT_GT(env.sshd->kill_connections(), 0u);
    for (auto& e : read_until(*exec, "x", is_final)) exec_events.push_back(e);
    for (auto& e : read_until(*task, "t", is_final)) task_events.push_back(e);

    EXPECT_EQ(decoded_output(exec_events), "started\n");
    ASSERT_TRUE(is<ErrorEvent>(exec_events.back())) << "the lost command ended as an exit";
    const ErrorEvent& lost = error_of(exec_events.back());
    EXPECT_TRUE(lost.message.starts_with("The SSH transport closed: ")) << lost.message;
    EXPECT_GT(lost.message.size(), std::string_view("The SSH transport closed: ").size());
    EXPECT_EQ(lost.code, "internal");

    // The final record, then the same text as the answer's error.
    ASSERT_GE(task_events.size(), 3u);
    const TaskRecord& final = task_of(task_events[task_events.size() - 2]);
    EXPECT_EQ(final.status, "error");
    EXPECT_EQ(final.error, lost.message);
    EXPECT_FALSE(final.exit_code);
    ASSERT_TRUE(is<ErrorEvent>(task_events.back())) << "the lost task ended as an exit";
    EXPECT_EQ(error_of(task_events.back()).message, lost.message);
    EXPECT_EQ(error_of(task_events.back()).code, "internal");
    auto status = env.call("task.status", {{"id", id}});
    auto record = std::get<ResultEvent>(status.back().event).data;
    EXPECT_EQ(record["status"], "error");
    EXPECT_EQ(record["error"], lost.message);

    nlohmann::json done;
    for (const auto& l : env.audit_lines())
        if (l["phase"] == "completion" && l["method"] == "ssh.exec") done = l;
    EXPECT_EQ(done["reason"], "internal");
}

// The old session's end must close its own socket and nothing else: by then its number may be
// a bridge client's (accepted meanwhile) or the new session's socket.
TEST_F(BridgeSessionDeath, EveryRequestAfterTheServerDiedIsAnsweredRoundAfterRound) {
    constexpr int ROUNDS = 20;
    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uint16_t port = 0;
        auto hold = hold_tunnel(port);
        ASSERT_GT(env.sshd->kill_connections(), 0u);
        auto killed = std::chrono::steady_clock::now();
        // Clients that arrive while the old session ends take the lowest free numbers. Each
        // sends its first request at once: a connection that stays silent for the first-line
        // deadline is closed by the bridge, and the command below may take that long when the
        // machine is busy.
        std::vector<std::unique_ptr<LineClient>> waiting;
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(env.connect());
            waiting.back()->send_line(
                env.request_line("a" + std::to_string(i), "ping", nlohmann::json::object()));
        }
        std::this_thread::sleep_until(killed + 2s);

        auto exec = env.call("ssh.exec", {{"host", "box"}, {"command", "echo alive"}}, 30s);
        ASSERT_TRUE(is<ExitEvent>(exec.back())) << "the command after the server died failed";
        EXPECT_EQ(exit_of(exec.back()).code, 0);
        EXPECT_EQ(decoded_output(exec), "alive\n");
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            std::string first = "a" + std::to_string(i);
            std::string id = "p" + std::to_string(i);
            waiting[i]->send_line(env.request_line(id, "ping", nlohmann::json::object()));
            for (const std::string& want : {first, id}) {
                Envelope pong = waiting[i]->read_event(30s);
                EXPECT_EQ(pong.id, want) << "client " << i << ": " << event_debug_text(pong.event);
                EXPECT_TRUE(is<ResultEvent>(pong)) << "client " << i << " got another answer";
            }
        }
        // The hold has ended (by now also because the new command took the old session down).
        Envelope closed = hold->read_event(15s);
        ASSERT_TRUE(is<ClosedEvent>(closed));
        EXPECT_EQ(std::get<ClosedEvent>(closed.event).reason, "tunnel-closed");
        // A new client is still greeted.
        env.connect();
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace nrv::agent::test
