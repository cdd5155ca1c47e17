// Control events built from what a server sent: any bytes become valid text (U+FFFD for what
// is not UTF-8), the pane always gets its closed event, and the keys reach the window in the
// event's own order (type, terminalId, then the kind's fields).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "core/async.hpp"
#include "recorder.hpp"
#include "terminal/events.hpp"
#include "terminal/remote_terminal.hpp"

namespace nrv::terminal {
namespace {

using testing::Recorder;

// A channel that hands out a fixed list of messages, then reports the connection gone.
class ScriptedChannel final : public RemoteChannel {
public:
    explicit ScriptedChannel(std::deque<RemoteMessage> script, bool pty_stuck = false)
        : script_(std::move(script)), pty_stuck_(pty_stuck) {}
    // Once the script is used up, each further call returns a default message at once instead of
    // waiting. Nothing is awaited while the lock is held, so it is released on the thread that
    // took it.
    asio::awaitable<RemoteMessage> next() override {
        std::lock_guard lk(mu_);
        if (script_.empty()) co_return RemoteMessage{};
        RemoteMessage m = std::move(script_.front());
        script_.pop_front();
        co_return m;
    }
    // A stuck one never gets its requests through (a server that does not answer the first).
    asio::awaitable<std::expected<void, std::string>> request_pty_shell(std::string, std::uint32_t,
                                                                        std::uint32_t) override {
        // Nothing in this class sets never_, so the wait ends only when the caller gives up on it.
        if (pty_stuck_) co_await never_.wait();
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> write(std::string) override {
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> window_change(std::uint32_t,
                                                                    std::uint32_t) override {
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<void> send_eof() override { co_return; }
    asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
    // Atomic because the test thread reads what close() may set on a runtime thread.
    std::atomic<bool> closed{false};

private:
    std::mutex mu_;
    std::deque<RemoteMessage> script_;
    bool pty_stuck_;
    core::OneShot never_;
};

// Confirms every open at once and ignores the deadline, so a timing test measures only what
// follows the open. Each channel gets its own copy of the script, and last keeps the newest one
// alive for inspection after a failed open.
class ScriptedConnection final : public RemoteConnection {
public:
    explicit ScriptedConnection(std::deque<RemoteMessage> script, bool pty_stuck = false)
        : script_(std::move(script)), pty_stuck_(pty_stuck) {}
    const void* identity() const override { return this; }
    asio::awaitable<std::expected<RemoteChannelPtr, std::string>> open_session_channel(
        RemoteClock::time_point) override {
        last = std::make_shared<ScriptedChannel>(script_, pty_stuck_);
        co_return last;
    }
    std::shared_ptr<ScriptedChannel> last;

private:
    std::deque<RemoteMessage> script_;
    bool pty_stuck_;
};

RemoteMessage message(RemoteMessage::Kind kind) {
    RemoteMessage m;
    m.kind = kind;
    return m;
}

// Each case opens a terminal on a scripted server and compares the full JSON of the events after
// the first. The open succeeds even when the server refuses the channel; the refusal is reported
// through the error and closed events.
TEST(TerminalEvents, ServerBytesThatAreNotUtf8StillEndInTheClosedEvent) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::deque<RemoteMessage> script;
        std::vector<std::string> texts;  // after "started"
    };
    RemoteMessage signal = message(RemoteMessage::exit_signal);
    signal.signal = "K\xFF\xFEILL";
    RemoteMessage refused = message(RemoteMessage::open_failed);
    // 0xC3 starts a two-byte sequence whose second byte never comes, so it becomes one U+FFFD.
    refused.text = "Other (7): \xC3";
    // The expected ids follow the order of the cases, the second open being term-2; a case put in
    // between shifts them.
    std::vector<Case> cases = {
        {"exit signal",
         {signal, message(RemoteMessage::eof)},
         {R"({"type":"exit","terminalId":"term-1","code":null,"signal":"K)" + replacement +
              replacement + R"(ILL"})",
          R"({"type":"closed","terminalId":"term-1","reason":"remote","message":"The remote shell exited"})"}},
        {"channel-open failure",
         {refused},
         {R"({"type":"error","terminalId":"term-2","code":"terminal","message":"SSH channel open failed: Other (7): )" +
              replacement + R"("})",
          R"({"type":"closed","terminalId":"term-2","reason":"rejected","message":"SSH channel open failed: Other (7): )" +
              replacement + R"("})"}},
    };
    core::Runtime runtime{2, 2};
    auto registry = std::make_shared<RemoteTerminals>();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = std::make_shared<ScriptedConnection>(c.script);
        FindRemoteConnection find =
            [conn](const std::string&) -> asio::awaitable<RemoteConnectionPtr> { co_return conn; };
        Recorder rec;
        auto t = core::block_on(
            runtime.executor(),
            open_remote_terminal(registry, find, "conn-1", 80, 24, rec.data(), rec.control()));
        ASSERT_TRUE(t) << t.error();
        // Events can still arrive after the open has returned, so the texts are read only once
        // closed is there.
        ASSERT_TRUE(rec.wait_event("closed"));
        auto texts = rec.event_texts();
        // The extra one is the started event. A mismatch has to stop the test here, since begin()
        // + 1 below needs at least one element.
        ASSERT_EQ(texts.size(), c.texts.size() + 1);
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), c.texts);
    }
}

// A server that confirms the channel but never lets the PTY and shell requests through: the
// open gives up after 5 s more, closes the channel and leaves no terminal behind.
TEST(TerminalOpen, PtyRequestsThatNeverGetThroughFailAfterFiveSeconds) {
    core::Runtime runtime{2, 2};
    auto registry = std::make_shared<RemoteTerminals>();
    auto conn = std::make_shared<ScriptedConnection>(std::deque<RemoteMessage>{}, true);
    FindRemoteConnection find = [conn](const std::string&) -> asio::awaitable<RemoteConnectionPtr> {
        co_return conn;
    };
    Recorder rec;
    auto start = std::chrono::steady_clock::now();
    auto t = core::block_on(
        runtime.executor(),
        open_remote_terminal(registry, find, "conn-1", 80, 24, rec.data(), rec.control()));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "terminal: Timed out requesting a PTY/shell from the server");
    // The lower bound sits 100 ms under the 5 s limit and the upper one 2 s above it, which leaves
    // room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(7));
    // The channel had been confirmed, so it must exist and be closed. The failure goes only to the
    // caller: no event is sent and no slot stays in the registry.
    ASSERT_TRUE(conn->last);
    EXPECT_TRUE(conn->last->closed);
    EXPECT_TRUE(rec.event_texts().empty());
    EXPECT_TRUE(registry->slots.empty());
}

// What the window shell receives: the event in its own key order, as one JSON value.
class CapturingShellChannel final : public shell::Channel {
public:
    std::uint64_t id() const override { return 1; }
    // ordered_json keeps insertion order, and dump() throws on invalid UTF-8 by default, so a raw
    // byte that got this far would fail the test.
    void send(nlohmann::ordered_json message) override { sent.push_back(message.dump()); }
    void send_bytes(std::string) override {}
    void end() override {}
    std::vector<std::string> sent;
};

TEST(TerminalEvents, TheWindowGetsTheKeysInTheEventsOrder) {
    auto shell = std::make_shared<CapturingShellChannel>();
    auto channel = channel_from_shell(shell);
    // An absent signal is sent as null, with its key kept.
    ASSERT_TRUE(terminal_event_json(*channel, exit_event("term-9", 3u, std::nullopt)));
    ASSERT_TRUE(
        terminal_event_json(*channel, closed_event("term-9", "remote", "The remote shell exited")));
    ASSERT_TRUE(terminal_event_json(*channel, error_event("term-9", "terminal", "bad \xFF byte")));
    // The replacement bytes sit in an ordinary literal between raw ones, because raw strings do
    // not process escapes.
    EXPECT_EQ(
        shell->sent,
        (std::vector<std::string>{
            R"({"type":"exit","terminalId":"term-9","code":3,"signal":null})",
            R"({"type":"closed","terminalId":"term-9","reason":"remote","message":"The remote shell exited"})",
            R"({"type":"error","terminalId":"term-9","code":"terminal","message":"bad )"
            "\xEF\xBF\xBD"
            R"( byte"})"}));
}

}  // namespace
}  // namespace nrv::terminal
