// nrvd with a real sshd and the session's Secret Service: hosts saved as the window saves them
// (their passwords in the Secret Service) are served, also when saved while nrvd runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "agent_bridge/helpers.hpp"
#include "agent_records/endpoint.hpp"
#include "core/encoding.hpp"
#include "fixtures/sshd.hpp"
#include "nrvd_process.hpp"
#include "store/config_store.hpp"
#include "store/connection_save.hpp"

namespace nrv::daemon::test {
namespace {

namespace fs = std::filesystem;
using agent::test::LineClient;

// Keeps one data directory, a real sshd and an open store in the test process, while nrvd runs as
// a separate process on the same directory. What the test saves therefore reaches nrvd only
// through the files and the Secret Service.
class NrvdKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in `SetUp` keeps the test body from running, so without a Secret Service
        // the test fails with this hint.
        ASSERT_TRUE(testing::secret_service_available())
            << "run inside tests/fixtures/with-keyring";
        // The server must accept a password login, because the saved hosts use that kind of
        // authentication.
        sshd = testing::SshdFixture::start({.password_user = true});
        // The directory is made first, since the store is opened in it.
        fs::create_directories(data());
        auto st = store::ConfigStore::open(data());
        ASSERT_TRUE(st) << st.error();
        slot.set(*st);
    }
    fs::path data() const { return root.path() / "data"; }
    // Saved the way the window saves a connection: config.json and the password in the keyring.
    std::string save(const std::string& name) {
        store::ConnectionInput in;
        in.name = name;
        in.host = sshd->host();
        in.port = sshd->port();
        in.username = sshd->password_user();
        in.auth_type = "password";
        in.password = sshd->password();
        auto st = store::config_store(slot);
        auto saved = store::save_connection(**st, in);
        // A non-fatal check, because the fatal kind cannot be used in a function that returns a
        // value. On failure the caller gets an empty id.
        EXPECT_TRUE(saved) << saved.error();
        return saved ? saved->id : "";
    }
    // Sends one request on a new connection and returns the events up to the one that ends it.
    // Endpoint and token are read from the published files on each call, so nrvd must have
    // published them before.
    std::vector<agent::Envelope> call(const std::string& method, const nlohmann::json& params) {
        auto ep = agent::parse_endpoint_file(read_text(data() / "agent" / "endpoint.json"));
        LineClient c(
            static_cast<std::uint16_t>(std::stoi(ep->address.substr(ep->address.rfind(':') + 1))));
        // The server speaks first. Its opening event is taken off the connection before the
        // request, so that it is not among the collected answers.
        c.read_event();
        c.send_line(
            agent::request_json("k", method, params, read_text(data() / "agent" / "token")));
        // Stops at a final event or at a result. Both are needed, because commands end with an
        // exit event and `hosts.list` answers with a result.
        return agent::test::read_until(c, "k", [](const agent::Envelope& e) {
            return agent::test::is_final(e) || agent::test::is<agent::ResultEvent>(e);
        });
    }

    // Declared first and so destroyed last: the directory outlives the store that was opened in
    // it.
    testing::TempDir root{"nrvd-keyring"};
    std::unique_ptr<testing::SshdFixture> sshd;
    store::StoreSlot slot;
};

TEST_F(NrvdKeyring, ServesSavedHostsWithTheirSecretsAndHostsSavedLater) {
    save("First");
    NrvdProcess nrvd({"--data-dir", data().string()});
    ASSERT_TRUE(wait_for_file(data() / "agent" / "endpoint.json")) << nrvd.err();
    // Saved as `First` and asked for as `first`, so the host must be found in spite of the
    // different case.
    auto who = call("ssh.exec", {{"host", "first"}, {"command", "whoami"}});
    ASSERT_TRUE(agent::test::is<agent::ExitEvent>(who.back()))
        << agent::event_debug_text(who.back().event);
    // The name printed by the remote `whoami` shows that the login really used the saved user and
    // password.
    EXPECT_EQ(agent::test::decoded_output(who), sshd->password_user() + "\n");

    // Saved by the test process while nrvd is already running, and used below without a restart.
    save("Second");
    auto later = call("task.run", {{"host", "Second"}, {"command", "echo later"}});
    ASSERT_TRUE(agent::test::is<agent::ExitEvent>(later.back()))
        << agent::event_debug_text(later.back().event);
    EXPECT_EQ(agent::test::decoded_output(later), "later\n");

    auto hosts = call("hosts.list", nullptr);
    auto list = std::get<agent::ResultEvent>(hosts.back().event).data["hosts"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["hasPassword"], true);
    // Read before the stop, because a clean stop removes the token file.
    std::string token = read_text(data() / "agent" / "token");
    nrvd.signal(SIGTERM);
    // Waiting for the end first makes sure the error output searched below is complete.
    ASSERT_EQ(nrvd.wait(), 0);
    // Neither the access token nor the host's password may turn up in what nrvd logs.
    EXPECT_EQ(nrvd.err().find(token), std::string::npos);
    EXPECT_EQ(nrvd.err().find(sshd->password()), std::string::npos);
}

}  // namespace
}  // namespace nrv::daemon::test
