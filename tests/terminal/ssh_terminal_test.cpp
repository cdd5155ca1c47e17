// Remote terminals over the session layer itself: connections opened by the registry on a real
// sshd, PTY channels on their transports, and the registry's teardown closing the terminals.
#include <gtest/gtest.h>

#include "recorder.hpp"
#include "ssh/helpers.hpp"
#include "terminal/commands.hpp"
#include "terminal/ssh_connection.hpp"

namespace nrv::terminal {
namespace {

using testing::Recorder;

class SshTerminalTest : public ::testing::Test {
protected:
    // One sshd serves the whole suite. The static pointer takes over its ownership, so
    // TearDownTestSuite has to delete it.
    static void SetUpTestSuite() {
        sshd_ = nrv::testing::SshdFixture::start({.password_user = true}).release();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override {
        // The shells run as the fixture's throw-away user, whose start-up files are fresh.
        auto request = ssh::test::key_request(*sshd_, nrv::testing::KeyKind::ed25519);
        request.username = sshd_->shell_user();
        auto id = env_.open(request);
        // A failed open returns before the hook is set, yet TearDown still runs, then over
        // registries that hold no terminals.
        ASSERT_TRUE(id) << id.error();
        id_ = *id;
        hook_terminal_teardown(*env_.reg, remote_);
    }
    // Blocks until the terminals are closed, while env_ and its runtime still exist: members are
    // destroyed only after TearDown.
    void TearDown() override { env_.run(terminal_close_all(remote_, local_, env_.rt.blocking())); }

    std::expected<OpenedTerminal, std::string> open(Recorder& rec) {
        return env_.run(open_remote_terminal(remote_, ssh_connection_finder(*env_.reg), id_, 80, 24,
                                             rec.data(), rec.control()));
    }
    std::expected<void, std::string> write(const std::string& id, std::string data) {
        return env_.run(write_remote_terminal(*remote_, id, std::move(data)));
    }

    static nrv::testing::SshdFixture* sshd_;
    ssh::test::Env env_;
    std::string id_;
    RemoteTerminalsPtr remote_ = std::make_shared<RemoteTerminals>();
    LocalTerminalsPtr local_ = std::make_shared<LocalTerminals>();
};
nrv::testing::SshdFixture* SshTerminalTest::sshd_ = nullptr;

TEST_F(SshTerminalTest, ExitStatusThenClosedAndTheSizeFollowsResize) {
    Recorder rec;
    auto t = open(rec);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(env_.run(resize_remote_terminal(*remote_, t->terminal_id, 101, 31)));
    // The shell gets the backslash escapes as text and its printf makes the raw bytes; \r acts as
    // the Enter key. The terminal may echo the typed line too, but that holds the escapes and the
    // unexpanded $(...), so the echo can't satisfy the waits below.
    ASSERT_TRUE(write(t->terminal_id, "printf 'A\\x01\\xffB'; echo Z$(stty size | tr ' ' x)Z\r"));
    // The literal is split because \xffB would be read as one hex escape.
    EXPECT_TRUE(rec.wait_output(std::string("A\x01\xff") + "B"));
    // stty size prints rows before columns, so 101 columns by 31 rows come out as 31x101.
    EXPECT_TRUE(rec.wait_output("Z31x101Z"));
    ASSERT_TRUE(write(t->terminal_id, "exit 7\r"));
    ASSERT_TRUE(rec.wait_event("closed"));
    EXPECT_EQ(rec.event_types(), (std::vector<std::string>{"started", "exit", "closed"}));
    EXPECT_EQ(rec.events()[1]["code"], 7);
    EXPECT_EQ(rec.events()[2]["reason"], "remote");
}

TEST_F(SshTerminalTest, ClosingTheConnectionClosesItsTerminals) {
    Recorder rec;
    auto t = open(rec);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(env_.close(id_));
    ASSERT_TRUE(rec.wait_event("closed"));
    // Compared as text, which also pins the key order that parsed JSON would not show.
    EXPECT_EQ(rec.event_texts().back(),
              R"({"type":"closed","terminalId":")" + t->terminal_id +
                  R"(","reason":"local","message":"The SSH session ended"})");
    EXPECT_FALSE(env_.run(remote_terminal_exists(*remote_, t->terminal_id)));
}

}  // namespace
}  // namespace nrv::terminal
