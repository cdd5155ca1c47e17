// Remote terminals on PTY channels of a real OpenSSH sshd on loopback.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/wait.hpp"
#include "libssh_peer.hpp"
#include "recorder.hpp"
#include "terminal/commands.hpp"
#include "terminal/local_terminal.hpp"
#include "terminal/remote_terminal.hpp"

namespace nrv::terminal {
namespace {

using testing::LibsshPeer;
using testing::Recorder;

// Stands in for the sessions registry: connection ids to live connections.
class Sessions {
public:
    void put(const std::string& id, RemoteConnectionPtr c) {
        std::lock_guard lk(mu_);
        map_[id] = std::move(c);
    }
    void drop(const std::string& id) {
        std::lock_guard lk(mu_);
        map_.erase(id);
    }
    FindRemoteConnection finder() {
        return [this](const std::string& id) -> asio::awaitable<RemoteConnectionPtr> {
            std::lock_guard lk(mu_);
            auto it = map_.find(id);
            co_return it == map_.end() ? nullptr : it->second;
        };
    }

private:
    std::mutex mu_;
    std::map<std::string, RemoteConnectionPtr> map_;
};

// Shells run as the fixture's throw-away user: its start-up files are fresh, where this
// machine's own user may have slow ones (an rc file waiting on a stale lock stalls every login).
std::shared_ptr<LibsshPeer> login(const nrv::testing::SshdFixture& sshd) {
    auto peer = LibsshPeer::connect(
        {sshd.host(), sshd.port(), sshd.shell_user(),
         sshd.client_key(nrv::testing::KeyKind::ed25519).private_path.string()});
    EXPECT_TRUE(peer.has_value()) << peer.error();
    return peer.value_or(nullptr);
}

// How long a test waits for an open that it holds to get where it is held.
constexpr auto HELD_OPEN_LIMIT = testing::WAIT_LIMIT;

// The product gives a channel open 12 s and its PTY request 5 s. On a machine shared with other
// work the server's processes may go unscheduled for longer than that, and then the open fails
// with its time-out though nothing is wrong: such an open is tried again, within a generous
// overall limit. Every other outcome is the test's to check.
std::expected<OpenedTerminal, std::string> open_retrying(
    int& retried, const std::function<std::expected<OpenedTerminal, std::string>()>& open_once) {
    const auto give_up = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
    for (;;) {
        auto t = open_once();
        const bool timed_out =
            !t && (t.error() ==
                       "terminal: Timed out opening the terminal channel (the server did "
                       "not answer)" ||
                   t.error() == "terminal: Timed out requesting a PTY/shell from the server");
        if (!timed_out || std::chrono::steady_clock::now() >= give_up) return t;
        ++retried;
    }
}

// Waits until `ready` holds; false after the wait limit.
bool eventually(const std::function<bool()>& ready) {
    return nrv::testing::wait_until(ready, testing::WAIT_LIMIT);
}

class RemoteTerminalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = nrv::testing::SshdFixture::start({.password_user = true}).release();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(sshd_, nullptr);
        remote_ = std::make_shared<RemoteTerminals>();
        local_ = std::make_shared<LocalTerminals>();
        peer_ = login_peer();
        ASSERT_TRUE(peer_);
        sessions_.put("conn-1", peer_);
    }
    void TearDown() override {
        run(terminal_close_all(remote_, local_, runtime_.blocking()));
        for (auto& p : peers_) p->halt();
    }

    // A login whose peer is halted when the test ends, before the runtime goes.
    std::shared_ptr<LibsshPeer> login_peer() {
        auto p = login(*sshd_);
        if (p) peers_.push_back(p);
        return p;
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return core::block_on(runtime_.executor(), std::move(aw));
    }

    // An open that met the product's time-out on a starved server is made again: each try takes
    // a new id, counted in `retried_opens_` for the tests that check the ids.
    std::expected<OpenedTerminal, std::string> open(Recorder& rec,
                                                    const std::string& conn = "conn-1",
                                                    std::uint32_t cols = 80,
                                                    std::uint32_t rows = 24) {
        return open_retrying(retried_opens_, [&] {
            return run(open_remote_terminal(remote_, sessions_.finder(), conn, cols, rows,
                                            rec.data(), rec.control()));
        });
    }

    OpenedTerminal open_ok(Recorder& rec) {
        auto t = open(rec);
        EXPECT_TRUE(t.has_value()) << t.error();
        return t.value_or(OpenedTerminal{});
    }

    std::expected<void, std::string> write(const std::string& id, std::string data) {
        return run(write_remote_terminal(*remote_, id, std::move(data)));
    }

    static nrv::testing::SshdFixture* sshd_;
    core::Runtime runtime_{4, 4};
    RemoteTerminalsPtr remote_;
    LocalTerminalsPtr local_;
    Sessions sessions_;
    std::shared_ptr<LibsshPeer> peer_;
    std::vector<std::shared_ptr<LibsshPeer>> peers_;
    int retried_opens_ = 0;
};
nrv::testing::SshdFixture* RemoteTerminalTest::sshd_ = nullptr;

TEST_F(RemoteTerminalTest, TheShellRunsAsTheFixturesThrowAwayUser) {
    Recorder rec;
    auto t = open_ok(rec);
    ASSERT_NE(sshd_->shell_user(), sshd_->login_user());
    ASSERT_TRUE(write(t.terminal_id, "echo user=$(id -un).\r"));
    EXPECT_TRUE(rec.wait_output("user=" + sshd_->shell_user() + "."));
}

TEST_F(RemoteTerminalTest, PrintfOutputArrivesByteExact) {
    Recorder rec;
    auto t = open_ok(rec);
    EXPECT_EQ(terminal_opened_json(t).dump(),
              R"({"terminalId":")" + t.terminal_id + R"(","cols":80,"rows":24})");
    std::string escapes, expected;
    for (int b = 0; b < 256; ++b) {
        if (b == '\n' || b == '\r' || b == '\t')
            continue;  // the pty's output processing owns these
        char e[8];
        std::snprintf(e, sizeof e, "\\x%02x", b);
        escapes += e;
        expected += static_cast<char>(b);
    }
    ASSERT_TRUE(write(t.terminal_id, "printf 'BEGIN" + escapes + "END'\r"));
    EXPECT_TRUE(rec.wait_output("BEGIN" + expected + "END"));
    EXPECT_EQ(rec.event_texts().front(),
              R"({"type":"started","terminalId":")" + t.terminal_id + R"("})");
}

TEST_F(RemoteTerminalTest, APastedMebibyteArrivesIntact) {
    Recorder rec;
    auto t = open_ok(rec);
    std::mt19937 rng(11);
    std::string payload;
    const std::vector<std::string> pieces = {"é",    "€",    "𝄞",    "\r",   "\n",   "\x03",
                                             "\x15", "\x1b", "\x7f", "\x04", "\x11", "\x13"};
    while (payload.size() < (1u << 20)) {
        if (rng() % 4 == 0)
            payload += pieces[rng() % pieces.size()];
        else
            payload += static_cast<char>(1 + rng() % 127);
    }
    payload.resize(1u << 20);
    while (!core::is_valid_utf8(payload)) payload.pop_back();
    while (payload.size() < (1u << 20)) payload += 'x';
    ASSERT_TRUE(
        write(t.terminal_id,
              "d=$(mktemp -d); cd \"$d\"; stty raw -echo; echo R$((1+1))R; head -c 1048576 > f; "
              "stty sane; echo H$(sha256sum < f | cut -c1-64)H; cd /; rm -rf \"$d\"\r"));
    ASSERT_TRUE(rec.wait_output("R2R"));
    ASSERT_TRUE(write(t.terminal_id, payload));
    std::smatch m;
    const std::regex digest("H([0-9a-f]{64})H");
    std::string out;
    ASSERT_TRUE(rec.wait_output_count("H", 4));
    ASSERT_TRUE(eventually([&] {
        out = rec.output();
        return std::regex_search(out, m, digest);
    }));
    EXPECT_EQ(m[1].str(), core::sha256_hex(payload));
}

TEST_F(RemoteTerminalTest, ExitGivesTheStatusThenClosedRemote) {
    Recorder rec;
    auto t = open_ok(rec);
    ASSERT_TRUE(write(t.terminal_id, "exit 7\r"));
    ASSERT_TRUE(rec.wait_event("closed"));
    const std::string id = t.terminal_id;
    EXPECT_EQ(rec.event_texts(),
              (std::vector<std::string>{
                  R"({"type":"started","terminalId":")" + id + R"("})",
                  R"({"type":"exit","terminalId":")" + id + R"(","code":7,"signal":null})",
                  R"({"type":"closed","terminalId":")" + id +
                      R"(","reason":"remote","message":"The remote shell exited"})"}));
    EXPECT_FALSE(run(remote_terminal_exists(*remote_, id)));
    // The page's own terminal_close after closed finds nothing and sends nothing.
    run(terminal_close(remote_, local_, runtime_.blocking(), id));
    EXPECT_EQ(rec.events().size(), 3u);
}

TEST_F(RemoteTerminalTest, ResizeChangesTheSizeTheRemoteSees) {
    Recorder rec;
    auto t = open_ok(rec);
    auto r = run(terminal_resize(remote_, local_, t.terminal_id, 5000, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"cols":1000,"rows":1})");
    ASSERT_TRUE(run(terminal_resize(remote_, local_, t.terminal_id, 100, 30)));
    ASSERT_TRUE(write(t.terminal_id, "echo Z$(stty size | tr ' ' x)Z\r"));
    EXPECT_TRUE(rec.wait_output("Z30x100Z"));
}

// A page that has not taken the output holds the remote shell back: the output task stops at
// the output window (plus one batch), the rest arrives once the page catches up, and closing
// while held still ends the terminal with one closed.
TEST_F(RemoteTerminalTest, APageThatFallsBehindHoldsTheRemoteShellBack) {
    Recorder rec;
    rec.pace();
    auto t = open_ok(rec);
    constexpr std::size_t total = 3 * TERMINAL_OUTPUT_WINDOW_BYTES;
    ASSERT_TRUE(write(t.terminal_id, "head -c " + std::to_string(total) +
                                         " /dev/zero | tr '\\0' y; echo D$((6*7))D\r"));
    ASSERT_TRUE(rec.wait_output_size(TERMINAL_OUTPUT_WINDOW_BYTES));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(rec.output_size(),
              TERMINAL_OUTPUT_WINDOW_BYTES + OUTPUT_BATCH_LIMIT_BYTES + (1u << 16));
    ASSERT_TRUE(rec.acknowledge_until_output("D42D"));
    auto out = rec.output();
    EXPECT_GE(Recorder::count(out, "yyyyyyyy"), total / 8);

    rec.acknowledge_all();
    const auto before = rec.output_size();
    ASSERT_TRUE(
        write(t.terminal_id, "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' y\r"));
    ASSERT_TRUE(rec.wait_output_size(before + TERMINAL_OUTPUT_WINDOW_BYTES));
    run(terminal_close(remote_, local_, runtime_.blocking(), t.terminal_id));
    EXPECT_EQ(rec.event_types(), (std::vector<std::string>{"started", "closed"}));
    EXPECT_FALSE(run(remote_terminal_exists(*remote_, t.terminal_id)));
}

// Output held back over and over by a page that takes it in steps still arrives whole and in
// order: the output queue fills to its bounds, the channel's window closes and opens again, and
// no chunk is lost, doubled or overtaken on the way.
TEST_F(RemoteTerminalTest, HeldBackOutputArrivesWholeAndInOrder) {
    Recorder rec;
    rec.pace();
    auto t = open_ok(rec);
    constexpr int last = 2000000;  // numbered lines, about four output windows' worth
    ASSERT_TRUE(write(t.terminal_id, "stty -echo; echo S$((6*7))S; seq 1 " + std::to_string(last) +
                                         "; echo D$((6*7))D\r"));
    // The page takes nothing until the terminal waits for it, then everything.
    int holds = 0;
    for (;;) {
        ASSERT_TRUE(rec.wait_held_or_output("D42D"));
        if (rec.has_output("D42D")) break;
        ++holds;
        rec.acknowledge_all();
    }
    EXPECT_GE(holds, 2);
    const auto out = rec.output();
    const auto begin = out.find("S42S\r\n");
    const auto end = out.find("D42D");
    ASSERT_NE(begin, std::string::npos);
    std::string expected;
    for (int i = 1; i <= last; ++i) expected += std::to_string(i) + "\r\n";
    const std::string got = out.substr(begin + 6, end - begin - 6);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected)
        << "first difference at byte "
        << std::distance(got.begin(),
                         std::mismatch(got.begin(), got.end(), expected.begin()).first);
}

TEST_F(RemoteTerminalTest, ClosingWhileStreamingSendsOneClosedAndNoExit) {
    Recorder rec;
    auto t = open_ok(rec);
    ASSERT_TRUE(write(t.terminal_id, "yes\r"));
    ASSERT_TRUE(rec.wait_output("y\r\ny\r\ny\r\n"));
    run(terminal_close(remote_, local_, runtime_.blocking(), t.terminal_id));
    EXPECT_EQ(rec.event_types(), (std::vector<std::string>{"started", "closed"}));
    EXPECT_EQ(rec.events().back()["message"], "Terminal closed");
    EXPECT_EQ(rec.events().back()["reason"], "local");
    // Batches hold at most 32767 bytes plus their last chunk.
    EXPECT_LE(rec.max_message(), OUTPUT_BATCH_LIMIT_BYTES + (1u << 16));
    auto w = run(terminal_write(remote_, local_, runtime_.blocking(), t.terminal_id, "x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Local terminal not found or still opening");
}

TEST_F(RemoteTerminalTest, ADroppedConnectionClosesWithTransport) {
    Recorder rec;
    auto t = open_ok(rec);
    ASSERT_TRUE(write(t.terminal_id, "echo U$((2+3))U\r"));
    ASSERT_TRUE(rec.wait_output("U5U"));
    peer_->cut();
    ASSERT_TRUE(rec.wait_event("closed"));
    EXPECT_EQ(rec.event_texts().back(),
              R"({"type":"closed","terminalId":")" + t.terminal_id +
                  R"(","reason":"transport","message":"The SSH transport closed"})");
}

TEST_F(RemoteTerminalTest, ClosingDuringTheOpenFailsIt) {
    Recorder rec;
    ASSERT_TRUE(peer_->hold_opens());
    std::promise<std::expected<OpenedTerminal, std::string>> result;
    asio::co_spawn(runtime_.executor(),
                   open_remote_terminal(remote_, sessions_.finder(), "conn-1", 80, 24, rec.data(),
                                        rec.control()),
                   [&](std::exception_ptr, std::expected<OpenedTerminal, std::string> r) {
                       result.set_value(r);
                   });
    std::string id;
    ASSERT_TRUE(eventually([&] {
        id = run([&]() -> asio::awaitable<std::string> {
            auto lk = co_await remote_->lock.lock();
            co_return remote_->slots.empty() ? std::string() : remote_->slots.begin()->first;
        }());
        return !id.empty();
    }));
    auto w = write(id, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "not_found: Terminal not found or still opening");
    auto rs = run(terminal_resize(remote_, local_, id, 10, 10));
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().message, "Terminal not found or still opening");
    run(terminal_close(remote_, local_, runtime_.blocking(), id));
    peer_->release_opens();
    auto r = result.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not_found: The terminal was closed while it was opening");
    EXPECT_EQ(terminal_error(r.error()).code, "not_found");
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(RemoteTerminalTest, AReconnectUnderTheSameIdFailsTheOpen) {
    Recorder rec;
    // The new connection logs in before the open is held: the open gives up 12 s after it began,
    // and a login on a busy machine can take that long.
    auto again = login_peer();
    ASSERT_TRUE(again);
    ASSERT_TRUE(peer_->hold_opens());
    std::promise<std::expected<OpenedTerminal, std::string>> result;
    asio::co_spawn(runtime_.executor(),
                   open_remote_terminal(remote_, sessions_.finder(), "conn-1", 80, 24, rec.data(),
                                        rec.control()),
                   [&](std::exception_ptr, std::expected<OpenedTerminal, std::string> r) {
                       result.set_value(r);
                   });
    // Wait until the open is parked at the server, then replace the connection.
    ASSERT_TRUE(eventually([&] { return run(remote_terminal_exists(*remote_, "term-1")); }));
    sessions_.put("conn-1", again);
    peer_->release_opens();
    auto r = result.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not_found: The terminal was closed while it was opening");
    EXPECT_FALSE(run(remote_terminal_exists(*remote_, "term-1")));
}

TEST_F(RemoteTerminalTest, EightPerConnectionAndIdsAreNeverReused) {
    std::vector<std::unique_ptr<Recorder>> recs;
    for (int i = 0; i < 8; ++i) {
        recs.push_back(std::make_unique<Recorder>());
        open_ok(*recs.back());
    }
    Recorder ninth;
    auto refused = open(ninth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "validation: each connection supports at most 8 terminals");
    auto other = login_peer();
    sessions_.put("conn-2", other);
    Recorder on_other;
    auto t = open(on_other, "conn-2");
    ASSERT_TRUE(t) << t.error();
    // Eight opened, the refused ninth took term-9 (and each open tried again took one more).
    EXPECT_EQ(t->terminal_id, "term-" + std::to_string(10 + retried_opens_));

    Recorder none;
    auto missing = open(none, "conn-404");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "SSH connection not found");
    EXPECT_EQ(terminal_error(missing.error()).code, "not_found");

    auto closed = run(terminal_close_all(remote_, local_, runtime_.blocking()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 9);
    for (auto& r : recs) {
        ASSERT_TRUE(r->wait_event("closed"));
        EXPECT_EQ(r->events().back()["message"], "Application is closing terminals");
    }
}

TEST_F(RemoteTerminalTest, CloseAllCountsEverySlotOfBothKinds) {
    char home[] = "/tmp/nrv-closeall-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home, 1);
    Recorder r1, r2, l1, l2;
    open_ok(r1);
    open_ok(r2);
    auto local = open_local_terminal(local_, 80, 24, l1.data(), l1.control());
    ASSERT_TRUE(local) << local.error();
    // A second local open held inside its shell start. Both waits are bounded, so that an open
    // that never gets there fails the test instead of hanging it.
    std::promise<void> in_spawn, go;
    auto go_future = go.get_future().share();
    local_->spawn = [&](std::uint32_t c, std::uint32_t r) {
        auto sh = spawn_local_shell(c, r);
        in_spawn.set_value();
        go_future.wait_for(HELD_OPEN_LIMIT);
        return sh;
    };
    std::expected<OpenedTerminal, std::string> held;
    std::thread opener(
        [&] { held = open_local_terminal(local_, 80, 24, l2.data(), l2.control()); });
    const bool reached =
        in_spawn.get_future().wait_for(HELD_OPEN_LIMIT) == std::future_status::ready;
    CommandAnswer count = std::unexpected(core::ApiError{});
    if (reached) count = run(terminal_close_all(remote_, local_, runtime_.blocking()));
    go.set_value();
    opener.join();
    ASSERT_TRUE(reached) << "the second local open never reached its shell start";
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 4);
    for (auto* r : {&r1, &r2}) {
        ASSERT_TRUE(r->wait_event("closed"));
        EXPECT_EQ(r->events().back()["message"], "Application is closing terminals");
    }
    ASSERT_TRUE(l1.wait_event("closed"));
    EXPECT_EQ(l1.events().back()["message"], "Application is closing local terminals");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "not_found: The local terminal was closed while it was opening");
    EXPECT_TRUE(l2.events().empty());
    // Nothing is left, and new terminals go on with the counters.
    auto again = run(terminal_close_all(remote_, local_, runtime_.blocking()));
    EXPECT_EQ(*again, 0);
    Recorder next;
    const auto next_id = open_ok(next).terminal_id;
    EXPECT_EQ(next_id, "term-" + std::to_string(3 + retried_opens_));
    ::setenv("HOME", old_home.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

TEST_F(RemoteTerminalTest, TeardownOfTheConnectionClosesItsTerminals) {
    Recorder a, b;
    auto ta = open_ok(a);
    auto tb = open_ok(b);
    run(close_connection_terminals(remote_, "conn-1"));
    for (auto* r : {&a, &b}) {
        ASSERT_TRUE(r->wait_event("closed"));
        EXPECT_EQ(r->event_texts().size(), 2u);
        EXPECT_EQ(r->events().back()["message"], "The SSH session ended");
    }
    EXPECT_FALSE(run(remote_terminal_exists(*remote_, ta.terminal_id)));
}

TEST(RemoteTerminalRefusal, APtyRefusalGivesErrorThenClosedRejected) {
    nrv::testing::SshdOptions options;
    options.extra_config = {"PermitTTY no"};
    options.password_user = true;
    auto sshd = nrv::testing::SshdFixture::start(options);
    core::Runtime runtime{2, 2};
    auto remote = std::make_shared<RemoteTerminals>();
    Sessions sessions;
    auto peer = login(*sshd);
    ASSERT_TRUE(peer);
    sessions.put("conn-1", peer);
    Recorder rec;
    int retried = 0;
    auto t = open_retrying(retried, [&] {
        return core::block_on(runtime.executor(),
                              open_remote_terminal(remote, sessions.finder(), "conn-1", 80, 24,
                                                   rec.data(), rec.control()));
    });
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(rec.wait_event("closed"));
    const std::string id = t->terminal_id;
    EXPECT_EQ(
        rec.event_texts(),
        (std::vector<std::string>{
            R"({"type":"started","terminalId":")" + id + R"("})",
            R"({"type":"error","terminalId":")" + id +
                R"(","code":"terminal","message":"The server rejected the PTY or shell request"})",
            R"({"type":"closed","terminalId":")" + id +
                R"(","reason":"rejected","message":"The server rejected the PTY or shell request"})"}));
    EXPECT_FALSE(core::block_on(runtime.executor(), remote_terminal_exists(*remote, id)));
}

}  // namespace
}  // namespace nrv::terminal
