// Remote commands and loopback tunnels on a live session against a real sshd.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "core/encoding.hpp"
#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/loopback_peers.hpp"
#include "ssh/tunnel.hpp"

using namespace nrv;
using namespace nrv::ssh;
using namespace nrv::transport;
using namespace nrv::ssh::test;
namespace fx = nrv::testing;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;

namespace {

class ExecTest : public PasswordUserTest {
protected:
    std::expected<ExecOutput, std::string> exec(const std::string& cmd,
                                                std::optional<std::uint64_t> t = {},
                                                std::optional<std::uint64_t> m = {}) {
        return env.run(exec_remote_command(*env.reg, id, cmd, t, m));
    }
    // The number of the server's processes that `pattern` matches (pgrep -f) once the stopped
    // ones have gone: one that got its signal goes within moments, one that was missed stays.
    std::string left_running(const std::string& pattern) {
        std::string left;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            auto r = exec("pgrep -f '" + pattern + "' | wc -l");
            if (!r) return r.error();
            left = r->stdout_text;
            if (left == "0\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return left;
    }
};

}  // namespace

TEST_F(ExecTest, OutputCapIsSharedAndClamped) {
    struct Case {
        const char* name;
        std::string cmd;
        std::optional<std::uint64_t> max;
        std::size_t out, err;
        bool truncated;
    };
    std::vector<Case> cases = {
        {"10 bytes over 6+6", "printf abcdef; sleep 0.2; printf ghijkl >&2; exit 3", 10, 6, 4,
         true},
        {"0 keeps one byte", "printf abc", 0, 1, 0, true},
        {"above 4 MiB keeps 4 MiB", "head -c 5000000 /dev/zero", 10'000'000, 4'194'304, 0, true},
        {"default 1 MiB", "head -c 1048577 /dev/zero", std::nullopt, 1'048'576, 0, true},
        {"fits", "printf abc", 3, 3, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = exec(c.cmd, std::nullopt, c.max);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->stdout_text.size(), c.out);
        EXPECT_EQ(r->stderr_text.size(), c.err);
        EXPECT_EQ(r->truncated, c.truncated);
    }
    auto r = exec("printf abcdef; sleep 0.2; printf ghijkl >&2; exit 3", std::nullopt, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "abcdef");
    EXPECT_EQ(r->stderr_text, "ghij");
    EXPECT_EQ(r->code, 3u);
    // A cut inside a multi-byte character leaves U+FFFD.
    auto cut = exec("printf 'a\\303\\251'", std::nullopt, 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->stdout_text, "a\xEF\xBF\xBD");
}

TEST_F(ExecTest, TimeLimitsAndTheirTexts) {
    auto busy = exec("while :; do :; done", 2000);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "ETIMEDOUT: command timed out after 2000 ms");
    auto api = exec_error(busy.error());
    EXPECT_EQ(api.code, "ETIMEDOUT");
    EXPECT_EQ(api.message, "command timed out after 2000 ms");
    // A chatty command times out as well.
    auto chatty = exec("yes", 1000);
    ASSERT_FALSE(chatty);
    EXPECT_EQ(chatty.error(), "ETIMEDOUT: command timed out after 1000 ms");
    EXPECT_EQ(exec("sleep 5", 0).error(), "ETIMEDOUT: command timed out after 1 ms");
    // The stopped command got its signal: nothing of it is left running.
    auto left = exec("pgrep -f 'while [:]; do [:]; done' | wc -l");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->stdout_text, "0\n");
    // The session is still usable.
    auto ok = exec("echo still");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->stdout_text, "still\n");
}

TEST_F(ExecTest, EndOfDataWithoutExitStatusReturnsAfterTheGrace) {
    // Both streams closed, the process lives on past the time limit: the call ends after the
    // grace that follows EOF, without a status and without reaching the time-out.
    auto r = exec("printf early; exec >&- 2>&-; sleep 60", 15000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "early");
    EXPECT_FALSE(r->code);
    EXPECT_FALSE(r->signal);
    // An exit status that comes before EOF ends the call at EOF.
    auto quick = exec("exit 4", 15000);
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ(quick->code, 4u);
}

TEST_F(ExecTest, StatusSignalAndTextsOfTheCommand) {
    auto killed = exec("kill -KILL $$");
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, "KILL");
    EXPECT_FALSE(killed->code);
    EXPECT_EQ(exec(" \t\n ").error(), "Command must not be empty");
    EXPECT_EQ(exec_error("Command must not be empty").code, "validation");
    EXPECT_EQ(env.run(exec_remote_command(*env.reg, id + " ", "true", {}, {})).error(),
              "SSH connection not found");
    auto spaced = exec("  echo 'x'  ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->stdout_text, "x\n");
    auto json = env.run(nrv::ssh::exec(*env.reg, id, "printf hi", std::nullopt, std::nullopt));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->at("stdout"), "hi");
    EXPECT_EQ(json->at("code"), 0);
    EXPECT_TRUE(json->at("signal").is_null());
}

TEST_F(ExecTest, StreamedCommandHonoursBudgetAndCancel) {
    std::string seen;
    OutputSink sink = [&](std::string_view c, bool) { seen.append(c); };
    auto r = env.run(stream_remote_command(*env.reg, id, "head -c 300000 /dev/zero", std::nullopt,
                                           sink, std::uint64_t{100000}, nullptr));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->limit_hit);
    EXPECT_EQ(seen.size(), 100000u);
    auto cancel = std::make_shared<core::OneShot>();
    std::thread t([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->set();
    });
    auto c = env.run(
        stream_remote_command(*env.reg, id, "sleep 30", std::nullopt, sink, std::nullopt, cancel));
    t.join();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->cancelled);
    auto pre = std::make_shared<core::OneShot>();
    pre->set();  // a cancel that came before the command started still counts
    auto p = env.run(
        stream_remote_command(*env.reg, id, "sleep 30", std::nullopt, sink, std::nullopt, pre));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->cancelled);
}

TEST_F(ExecTest, CommandsStoppedTheMomentTheyStartDoNotSurvive) {
    // The stop comes right behind the exec request, often before the server has made the
    // command's process group: a single signal would then be lost, and closing a channel without
    // a terminal does not end a command. Every round must leave nothing running (a command
    // left running also keeps one of the server's ten sessions, so a run of missed stops shows
    // as a channel that cannot be opened as well).
    const std::string marker = "sleep 86399";  // searched for as 'sleep 8639[9]'
    OutputSink drop = [](std::string_view, bool) {};
    constexpr int rounds = 100;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            auto cancel = std::make_shared<core::OneShot>();
            cancel->set();
            auto r = env.run(stream_remote_command(*env.reg, id, marker, std::nullopt, drop,
                                                   std::nullopt, cancel));
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->cancelled);
        } else {
            auto r = exec(marker, 1);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "ETIMEDOUT: command timed out after 1 ms");
        }
    }
    EXPECT_EQ(left_running("sleep 8639[9]"), "0\n")
        << "commands still running after " << rounds << " stops";
}

// A server slow to answer the exec request: a relay holds back what it sends once it has
// confirmed the command's channel, so the command is stopped before its answer arrives. The
// server starts the command all the same, and the stop must reach it.
TEST_F(ExecTest, ACommandStoppedBeforeTheServerAnsweredItsRequestDoesNotSurvive) {
    HoldingRelay relay(sshd->port());
    auto q = password_request(*sshd);
    q.port = relay.port();
    auto late = env.open(q);
    ASSERT_TRUE(late) << late.error();
    OutputSink drop = [](std::string_view, bool) {};
    struct Case {
        const char* name;
        std::string command;               // searched for with its last digit in brackets
        std::function<std::string()> run;  // what went wrong, empty when the call answered right
    };
    std::vector<Case> cases = {
        {"time limit", "sleep 86398",
         [&]() -> std::string {
             auto r = env.run(exec_remote_command(*env.reg, *late, "sleep 86398", 1, {}));
             if (r) return "the command ended";
             return r.error() == "ETIMEDOUT: command timed out after 1 ms" ? "" : r.error();
         }},
        {"cancelled", "sleep 86397",
         [&]() -> std::string {
             auto cancel = std::make_shared<core::OneShot>();
             cancel->set();
             auto r = env.run(stream_remote_command(*env.reg, *late, "sleep 86397", std::nullopt,
                                                    drop, std::nullopt, cancel));
             if (!r) return r.error();
             return r->cancelled ? "" : "not cancelled";
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.hold_after_next_answer();
        auto call = std::async(std::launch::async, c.run);
        // The answers stay held until the call has given up on them, or for longer than a stop
        // goes on signalling by itself.
        call.wait_for(std::chrono::milliseconds(2 * EXEC_STOP_BOUND_MS));
        relay.release();
        EXPECT_EQ(call.get(), "");
        std::string pattern = c.command;
        pattern.insert(pattern.size() - 1, "[").push_back(']');
        EXPECT_EQ(left_running(pattern), "0\n") << "the command outlived its stop";
    }
}

// A command whose server dies under it has not ended: both forms fail with the transport's own
// reason instead of answering an end without a status, which would read like the command's.
TEST_F(ExecTest, ACommandWhoseServerDiesFailsWithTheTransportsReason) {
    using Run = std::function<std::optional<std::string>(const std::string& session)>;
    OutputSink drop = [](std::string_view, bool) {};
    struct Case {
        const char* name;
        std::string command;
        Run run;  // the failure text, or nothing when the call answered an end
    };
    std::vector<Case> cases = {
        {"collected", "sleep 3031",
         [&](const std::string& session) -> std::optional<std::string> {
             auto r = env.run(exec_remote_command(*env.reg, session, "sleep 3031", 120'000, {}));
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"streamed", "sleep 3037",
         [&](const std::string& session) -> std::optional<std::string> {
             auto r =
                 env.run(stream_remote_command(*env.reg, session, "sleep 3037", std::nullopt, drop,
                                               std::nullopt, std::make_shared<core::OneShot>()));
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = env.open(password_request(*sshd));
        ASSERT_TRUE(session) << session.error();
        auto transport = env.reg->sessions.at(*session).handle->transport;
        std::optional<std::string> failure;
        std::thread call([&] { failure = c.run(*session); });
        // The remote side runs on this machine: the command's own process tells that it started.
        bool started = false;
        for (int i = 0; i < 1000 && !started; ++i) {
            started = fx::run_command({"pgrep", "-f", "^" + c.command + "$"}).status == 0;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(started);
        sshd->kill_connections();
        call.join();
        ASSERT_TRUE(failure) << "the command's end was answered as an exit";
        ASSERT_TRUE(transport->is_closed());
        EXPECT_FALSE(transport->close_reason().empty());
        EXPECT_EQ(*failure, "The SSH transport closed: " + transport->close_reason());
    }
}

TEST_F(ExecTest, TunnelCarriesBytesBothWaysAndStopFreesThePort) {
    HashPeer peer;
    auto started =
        env.run(tunnel_start(*env.reg, env.slot, id, 0, " 127.0.0.1 ", peer.port(), std::nullopt));
    ASSERT_TRUE(started) << started.error().message;
    std::string tid = started->at("id");
    std::uint16_t lport = started->at("local_port");
    EXPECT_TRUE(tid.starts_with("tunnel-"));
    EXPECT_NE(lport, 0);

    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), lport});
    const std::uint64_t n = 8 * 1024 * 1024;
    std::string payload(n, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    std::thread writer([&] {
        asio::write(s, asio::buffer(&n, sizeof n));
        asio::write(s, asio::buffer(payload));
    });
    std::array<unsigned char, 32> digest{};
    asio::read(s, asio::buffer(digest));
    writer.join();
    EXPECT_EQ(digest, core::sha256(payload));
    std::string back(n, '\0');
    asio::read(s, asio::buffer(back));
    std::string expected(n, '\0');
    std::mt19937_64 rng2(42);
    for (auto& c : expected) c = static_cast<char>(rng2());
    EXPECT_EQ(core::sha256(back), core::sha256(expected));
    s.close();

    EXPECT_TRUE(env.run(tunnel_exists(*env.reg, tid)));
    EXPECT_FALSE(port_is_free(lport));
    ASSERT_TRUE(env.run(tunnel_stop(*env.reg, tid)));
    EXPECT_TRUE(port_is_free(lport));
    EXPECT_FALSE(env.run(tunnel_exists(*env.reg, tid)));
    auto again = env.run(tunnel_stop(*env.reg, tid));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "not_found");
    EXPECT_EQ(again.error().message, "Tunnel not found");
}

TEST_F(ExecTest, TunnelFailuresAndDisconnectTearsEverythingDown) {
    struct Case {
        const char* name;
        std::string conn, host;
        std::uint16_t remote_port;
        std::string code, message;
    };
    std::vector<Case> cases = {
        {"blank host", id, "  ", 22, "validation", "Remote host must not be empty"},
        {"port 0", id, "127.0.0.1", 0, "validation", "Port must be between 1 and 65535"},
        {"no session", "conn-none", "127.0.0.1", 22, "not_found", "SSH connection not found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = env.run(
            tunnel_start(*env.reg, env.slot, c.conn, 0, c.host, c.remote_port, std::nullopt));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    auto t = env.run(
        open_loopback_tunnel(*env.reg, env.slot, id, 0, "127.0.0.1", sshd->port(), std::nullopt));
    ASSERT_TRUE(t) << t.error();
    auto taken = env.run(
        open_loopback_tunnel(*env.reg, env.slot, id, t->second, "127.0.0.1", 22, std::nullopt));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("Could not bind loopback tunnel: ")) << taken.error();
    auto d = env.run(ssh_disconnect(*env.reg, env.slot, id));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_null());
    EXPECT_TRUE(env.reg->tunnels.empty());
    EXPECT_TRUE(port_is_free(t->second));
    EXPECT_EQ(own_tcp_connections(), 0);
    auto gone = env.run(ssh_disconnect(*env.reg, env.slot, id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_found");
    EXPECT_EQ(gone.error().message, "SSH connection not found");
}

namespace {

// Connects to a port the server listens on for us and answers what came back for `line`; an
// empty text when the server hung up without an answer.
std::string ask(std::uint16_t port, const std::string& line) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(line));
    std::string back(line.size(), '\0');
    std::error_code ec;
    std::size_t n = asio::read(s, asio::buffer(back), ec);
    back.resize(n);
    return back;
}

bool server_listens(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

}  // namespace

TEST(RemoteForwardChannels, ReachTheirForwardOnTheTargetOnlyAndEndWithIt) {
    auto hop = SshdFixture::start();
    auto target = SshdFixture::start();
    Env env;
    auto q = key_request(*target, KeyKind::ed25519);
    q.jump.push_back(key_hop(*hop, KeyKind::ed25519));
    auto id = env.open(q);
    ASSERT_TRUE(id) << id.error();
    auto conn = env.reg->sessions.at(*id);
    // The relay of this test: every chunk goes back where it came from.
    env.reg->forward_hooks.spawn_remote_forward_relay =
        [&env](std::shared_ptr<Transport> t, Channel ch, std::shared_ptr<ForwardRuntime>) {
            return core::TaskHandle::spawn(env.rt.executor(), [t, ch]() -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await t->next(ch, Clock::time_point::max());
                    if (r.kind != NextResult::message) co_return;
                    if (r.msg.kind == ChannelMsg::data) {
                        auto w = co_await t->write(ch, std::move(r.msg.bytes));
                        if (!w) co_return;
                    } else if (r.msg.kind == ChannelMsg::eof || r.msg.kind == ChannelMsg::close) {
                        co_await t->close(ch);
                        co_return;
                    }
                }
            });
        };
    auto forward = std::make_shared<ForwardRuntime>();
    forward->id = "fwd-test";
    forward->bind_address = "127.0.0.1";
    forward->bind_port = free_port();
    auto on_hop = std::make_shared<ForwardRuntime>();
    on_hop->id = "fwd-hop";
    on_hop->bind_address = "127.0.0.1";
    on_hop->bind_port = free_port();
    {
        std::lock_guard lk(conn.remote_forwards->mu);
        conn.remote_forwards->items = {forward, on_hop};
    }
    auto& t = *conn.handle->transport;
    auto bound =
        env.run(t.listen_forward("127.0.0.1", forward->bind_port, std::chrono::seconds(20)));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, forward->bind_port);
    EXPECT_EQ(ask(forward->bind_port, "ping\n"), "ping\n");
    EXPECT_EQ(forward->tasks->size(), 1u);

    // A hop's forwarded channels are refused, even for a port a target forward has.
    auto& h = *conn.jump_hops.front();
    ASSERT_TRUE(
        env.run(h.listen_forward("127.0.0.1", on_hop->bind_port, std::chrono::seconds(20))));
    EXPECT_EQ(ask(on_hop->bind_port, "hop\n"), "");
    EXPECT_EQ(on_hop->tasks->size(), 0u);

    // A stopped forward refuses new channels and its relays have ended.
    env.run(stop_forward_relays(forward));
    EXPECT_EQ(ask(forward->bind_port, "late\n"), "");
    EXPECT_EQ(forward->tasks->size(), 0u);

    // The server withdraws the listener; once the transport has ended nothing is sent.
    EXPECT_TRUE(server_listens(forward->bind_port));
    env.run(cancel_remote_forward(conn.handle, "127.0.0.1", forward->bind_port));
    EXPECT_FALSE(server_listens(forward->bind_port));
    EXPECT_TRUE(env.close(*id));
    env.run(cancel_remote_forward(conn.handle, "127.0.0.1", on_hop->bind_port));
}
