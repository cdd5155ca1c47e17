// Opening sessions against real OpenSSH servers: every authentication method, the input checks
// made before any packet goes out, jump chains, host-key pins, teardown and replaced entries.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sftp/client.hpp"
#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/remote_path.hpp"

using namespace nrv;
using namespace nrv::ssh;
using namespace nrv::ssh::test;
namespace fx = nrv::testing;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;

namespace {

// Folds a failure into the returned text, so a caller comparing against "ok\n" gets the error
// printed in the mismatch. The newline is the one that echo itself appends.
std::string run_echo(Env& env, const std::string& id) {
    auto r = env.run(exec_remote_command(*env.reg, id, "echo ok", std::nullopt, std::nullopt));
    return r ? r->stdout_text : "error: " + r.error();
}

}  // namespace

TEST(SshConnect, EveryAuthenticationMethodLogsIn) {
    auto sshd = SshdFixture::start({.password_user = true});
    fx::TempDir dir;
    auto& ed = sshd->client_key(KeyKind::ed25519);
    auto& rsa = sshd->client_key(KeyKind::rsa);
    auto& enc = sshd->client_key(KeyKind::ed25519_encrypted);
    auto agent = fx::AgentFixture::start({&ed});
    auto stranger = fx::make_client_key(KeyKind::ed25519, dir.path(), "stranger");
    // The first identity is refused, the second accepted: the walk goes on after a refusal.
    auto agent2 = fx::AgentFixture::start({&stranger, &rsa});

    struct Case {
        const char* name;
        std::function<void(ConnectRequest&)> set;
    };
    // Each setter edits a request that already holds the padded host, the port and the key login
    // user. The two password cases therefore replace the username as well.
    std::vector<Case> cases = {
        {"password",
         [&](ConnectRequest& q) {
             q.username = sshd->password_user();
             q.auth_type = "password";
             q.password = sshd->password();
         }},
        {"named credential",
         [&](ConnectRequest& q) {
             q.username = sshd->password_user();
             q.auth_type = "password";
             // The store key has no spaces, so this login works only if the name is trimmed before
             // the lookup.
             q.credential_name = "  saved-pw  ";
         }},
        {"ed25519 inline",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = ed.private_text;
         }},
        {"rsa file under ~/",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             // Tests two steps at once: the blanks are trimmed first, then "~/" is expanded from
             // HOME, which the next line points at the directory holding the key. Without
             // trimming, the path would start with a space and the tilde would not be seen.
             q.private_key_path = "  ~/" + rsa.private_path.filename().string() + " ";
             ::setenv("HOME", rsa.private_path.parent_path().c_str(), 1);
         }},
        {"encrypted with passphrase",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key_path = enc.private_path.string();
             q.passphrase = enc.passphrase;
         }},
        {"unencrypted key ignores a passphrase",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = ed.private_text;
             // A passphrase given for a key that needs none must be passed over, not reported as a
             // decryption failure.
             q.passphrase = "not used";
         }},
        {"agent by path",
         [&](ConnectRequest& q) {
             q.auth_type = "agent";
             q.agent = " " + agent->socket_path().string() + " ";
         }},
        {"agent second identity",
         [&](ConnectRequest& q) {
             q.auth_type = "agent";
             q.agent = agent2->socket_path().string();
         }},
    };
    Env env;
    env.credentials["saved-pw"] = sshd->password();
    // HOME is process-wide and some cases overwrite it. The value is copied into a string because
    // the pointer from getenv may go stale once setenv runs. If HOME was unset, the loop leaves it
    // at /root.
    const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "/root";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRequest q;
        // The padding is applied in every case, so each login also checks that the host is trimmed
        // before it is resolved.
        q.host = "  " + sshd->host() + " ";
        q.port = sshd->port();
        q.username = sshd->login_user();
        c.set(q);
        // HOME is put back right after the open and ahead of the ASSERT. A failing ASSERT returns
        // from the test at once and would otherwise leave the changed HOME to later tests in the
        // process.
        auto id = env.open(q);
        ::setenv("HOME", home.c_str(), 1);
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(id->starts_with("conn-"));
        EXPECT_EQ(run_echo(env, *id), "ok\n");
        EXPECT_TRUE(env.close(*id));
    }
}

TEST(SshConnect, BadInputsFailBeforeAnyPacketIsSent) {
    fx::TempDir dir;
    // A listener that only counts: none of these requests may reach it.
    Env env;
    // Port 0 lets the system choose a free port. Nothing accepts during the loop, so a connection
    // made by mistake would wait in the backlog until the accept at the end finds it.
    asio::ip::tcp::acceptor listener(env.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t port = listener.local_endpoint().port();
    auto big = dir.path() / "big";
    {
        // The inner scope closes the stream, which flushes the file to its full size before a case
        // reads it.
        std::ofstream f(big);
        // 1024 * 1024 + 1 = 1,048,577 bytes, one more than the limit, so the case fails if the
        // comparison is off by one.
        f << std::string(1'048'577, 'a');
    }
    // With -m PEM, ssh-keygen writes RSA keys in the traditional PEM container instead of
    // OpenSSH's own format. The "PEM key" case expects that container to be turned down as an
    // invalid key.
    auto pem = fx::run_command({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N",
                                "", "-f", (dir.path() / "pem").string()});
    ASSERT_EQ(pem.status, 0);
    std::string pem_text;
    {
        std::ifstream f(dir.path() / "pem");
        pem_text.assign(std::istreambuf_iterator<char>(f), {});
    }
    auto enc = fx::make_client_key(KeyKind::ed25519_encrypted, dir.path(), "enc");
    auto empty_agent = fx::AgentFixture::start({});
    // Sits exactly on the limit. One case sends it as it is and another adds a single byte, so the
    // two together fix the boundary.
    std::string key_exact(PRIVATE_KEY_LIMIT_BYTES, 'x');

    struct Case {
        const char* name;
        std::function<void(ConnectRequest&)> set;
        std::string text;  // exact, or a prefix when it ends in ": "
    };
    // The explicit string lengths keep what follows the NUL: 9 + 1 + 4 = 14 bytes for the host and
    // 4 + 1 + 1 = 6 for the user. Without them the literal would end at the NUL and the request
    // would carry an ordinary name.
    std::vector<Case> cases = {
        {"empty host", [](ConnectRequest& q) { q.host = "  "; },
         "Host and username must not be empty"},
        {"blank user", [](ConnectRequest& q) { q.username = " "; },
         "Host and username must not be empty"},
        // The SSH library takes both as C strings, which a NUL would cut short.
        {"NUL in host", [](ConnectRequest& q) { q.host = std::string("127.0.0.1\0evil", 14); },
         "Host and username must not contain control characters"},
        {"NUL in user", [](ConnectRequest& q) { q.username = std::string("root\0x", 6); },
         "Host and username must not contain control characters"},
        {"escape in hop host",
         [](ConnectRequest& q) {
             JumpConnect j;
             // The hex escape ends at the dot, which is not a hex digit, so the host holds the
             // single byte 0x1b between "hop" and ".invalid". Hops are numbered from 1 in
             // messages, hence "Jump host 1" for the first element.
             j.host = "hop\x1b.invalid";
             j.username = "u";
             j.auth_type = "agent";
             q.jump.push_back(j);
         },
         "Jump host 1: host and username must not contain control characters"},
        {"port 0", [](ConnectRequest& q) { q.port = 0; }, "Port must be between 1 and 65535"},
        {"policy case", [](ConnectRequest& q) { q.host_key_policy = "TOFU"; },
         "Host key policy must be tofu, strict, or accept"},
        {"policy blank", [](ConnectRequest& q) { q.host_key_policy = "tofu "; },
         "Host key policy must be tofu, strict, or accept"},
        {"five hops",
         [](ConnectRequest& q) {
             // Each hop is well formed by itself, so only the length of the chain can be at fault:
             // 5 against a limit of 4. Names under .invalid never resolve, so a chain that got
             // past this check would fail with a different text.
             for (int i = 0; i < 5; ++i) {
                 JumpConnect j;
                 j.host = "hop" + std::to_string(i) + ".invalid";
                 j.port = 22;
                 j.username = "u";
                 j.auth_type = "agent";
                 q.jump.push_back(j);
             }
         },
         "ProxyJump chain must not exceed 4 hops"},
        {"auth type case", [](ConnectRequest& q) { q.auth_type = "Password"; },
         "Authentication type must be password, key, or agent"},
        {"auth type blank", [](ConnectRequest& q) { q.auth_type = " key"; },
         "Authentication type must be password, key, or agent"},
        {"no password", [](ConnectRequest& q) { q.auth_type = "password"; },
         "Password or credential name is required"},
        {"blank credential", [](ConnectRequest& q) { q.credential_name = "  "; },
         "Password or credential name is required"},
        {"unknown credential", [](ConnectRequest& q) { q.credential_name = "nothing"; },
         "No matching credential found"},
        {"inline key over 1 MiB",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = key_exact + "x";
         },
         "Private key content exceeds the 1 MiB limit"},
        {"inline key of exactly 1 MiB is parsed",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             // The limit is inclusive: 1,048,576 bytes pass the size check and reach the parser,
             // which refuses them as a key. The expected text is therefore the parser's and not
             // the one about size.
             q.private_key = key_exact;
             q.private_key_path = "/does/not/exist";  // never opened when text is given
         },
         "Invalid private key: "},
        {"no key source",
         [](ConnectRequest& q) {
             q.auth_type = "key";
             // Blanks alone count as no path, so the error is the one for a missing source and not
             // a failed read.
             q.private_key_path = "   ";
         },
         "Private key path or key content is required"},
        {"missing key file",
         [](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key_path = "/does/not/exist";
         },
         "Could not read private key: "},
        {"home directory itself",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             // A bare tilde expands to HOME itself. The next line makes that a directory that
             // exists, so the failure comes from reading a directory as a key file and not from a
             // missing path.
             q.private_key_path = "~";
             ::setenv("HOME", dir.path().c_str(), 1);
         },
         "Could not read private key: "},
        {"key file over 1 MiB",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key_path = big.string();
         },
         "Private key file exceeds the 1 MiB limit"},
        {"PEM key",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = pem_text;
         },
         "Invalid private key: "},
        {"encrypted key without passphrase",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = enc.private_text;
         },
         "Private key passphrase is required"},
        {"encrypted key, wrong passphrase",
         [&](ConnectRequest& q) {
             q.auth_type = "key";
             q.private_key = enc.private_text;
             q.passphrase = "wrong";
         },
         "Could not decrypt private key: "},
        {"agent path missing",
         [&](ConnectRequest& q) {
             q.auth_type = "agent";
             // The directory exists but the socket does not, so the connect to the agent fails.
             // The next case reaches a running agent and fails later, on its empty identity list.
             q.agent = (dir.path() / "no-agent.sock").string();
         },
         "Could not connect to SSH agent pipe: "},
        {"empty agent",
         [&](ConnectRequest& q) {
             q.auth_type = "agent";
             q.agent = empty_agent->socket_path().string();
         },
         "SSH agent has no usable public-key identities"},
        {"jump hop without password",
         [&](ConnectRequest& q) {
             // The hop points at the counting listener and lacks a password, so the error must
             // come before the first hop is dialled. The target names a credential that this test
             // never stores; the expected text shows that the hop's problem is reported first,
             // under the hop's label.
             JumpConnect j;
             j.host = "127.0.0.1";
             j.port = port;
             j.username = "u";
             j.auth_type = "password";
             q.jump.push_back(j);
             q.host = "10.255.255.1";  // never contacted either
             q.credential_name = "saved";
         },
         "Jump host 1 (127.0.0.1:" + std::to_string(port) +
             "): SSH authentication failed: Password or credential name is required"},
    };
    const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "/root";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base request has no password or credential. The cases for host, port, policy and
        // chain length thus also fix the order of the checks: those must answer before the missing
        // password does. Cases that set only credential_name rely on the default authentication
        // type leading to the password check.
        ConnectRequest q;
        q.host = "127.0.0.1";
        q.port = port;
        q.username = "someone";
        c.set(q);
        auto r = env.open(q);
        ::setenv("HOME", home.c_str(), 1);
        ASSERT_FALSE(r);
        if (c.text.ends_with(": "))
            EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
        else
            EXPECT_EQ(r.error(), c.text);
    }
    // Nothing connected to the listener.
    listener.non_blocking(true);
    // With the listener non-blocking, accept reports would_block when the backlog is empty. Had
    // any case connected, accept would succeed and leave ec clear.
    std::error_code ec;
    asio::ip::tcp::socket s(env.rt.executor());
    listener.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

TEST(SshConnect, FourJumpHopsOverOneTcpConnection) {
    std::vector<std::unique_ptr<SshdFixture>> servers;
    for (int i = 0; i < 5; ++i) servers.push_back(SshdFixture::start());
    Env env;
    // Servers 0 to 3 are the hops in order and server 4 is the target, which makes the longest
    // chain allowed. The key kind alternates along the chain, so each hop has to log in with its
    // own key and not with one shared by all.
    ConnectRequest q = key_request(*servers[4], KeyKind::ed25519);
    for (int i = 0; i < 4; ++i)
        q.jump.push_back(key_hop(*servers[i], i % 2 ? KeyKind::rsa : KeyKind::ed25519));
    // Taken before the open so that the difference counts only this chain. Only the first hop is
    // dialled over TCP; the other sessions run inside channels of the session before them, so the
    // difference is 1 for five logins.
    int before = own_tcp_connections();
    auto id = env.open(q);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(own_tcp_connections() - before, 1);
    auto r = env.run(
        exec_remote_command(*env.reg, *id, "echo $SSH_CONNECTION", std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    // The target saw the connection come from the last hop's direct-tcpip channel.
    EXPECT_TRUE(r->stdout_text.starts_with("127.0.0.1 ")) << r->stdout_text;
    // Every hop was pinned under its own host and port.
    for (auto& s : servers)
        EXPECT_EQ(env.pins->pins["127.0.0.1:" + std::to_string(s->port())],
                  s->host_key_fingerprint());
    EXPECT_TRUE(env.close(*id));
    // Every server was told goodbye in order: the target first, then each hop, whose message
    // travelled through the hops before it; no session ended in a reset.
    EXPECT_TRUE(servers[4]->wait_for_log("Application disconnect")) << servers[4]->log();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        // The wait is needed because the server writes its log on its own time. The reason can
        // then be looked up without another wait, since sshd puts it on the same line as "Received
        // disconnect".
        EXPECT_TRUE(servers[i]->wait_for_log("Received disconnect")) << servers[i]->log();
        EXPECT_NE(servers[i]->log().find("ProxyJump teardown"), std::string::npos)
            << servers[i]->log();
    }
    // Comes after the waits above, when each log already holds the end of its session. Searched
    // earlier, a log could lack a reset that was still to be written.
    for (auto& s : servers) EXPECT_EQ(s->log().find("reset"), std::string::npos) << s->log();
    EXPECT_EQ(own_tcp_connections(), 0);
}

TEST(SshConnect, FailingHopNamesItselfAndTearsDownTheHopsBeforeIt) {
    auto hop1 = SshdFixture::start();
    auto hop2 = SshdFixture::start();
    auto target = SshdFixture::start();
    fx::TempDir dir;
    auto stranger = fx::make_client_key(KeyKind::ed25519, dir.path(), "stranger");
    Env env;
    ConnectRequest q = key_request(*target, KeyKind::ed25519);
    q.jump.push_back(key_hop(*hop1, KeyKind::ed25519));
    JumpConnect bad = key_hop(*hop2, KeyKind::ed25519);
    // Only the key is swapped. Host, port and user still match the second server, so the hop is
    // reached and the refusal comes from its authentication.
    bad.private_key = stranger.private_text;
    q.jump.push_back(bad);
    auto r = env.open(q);
    ASSERT_FALSE(r);
    // This is the text for a refusal by the server. A login that fails on its own inputs, such as
    // a missing password, reads "SSH authentication failed: " with the reason.
    EXPECT_EQ(r.error(), "Jump host 2 (127.0.0.1:" + std::to_string(hop2->port()) +
                             "): SSH authentication was rejected");
    // Both hops, the one that refused included, got the disconnect.
    EXPECT_TRUE(hop1->wait_for_log("ProxyJump teardown")) << hop1->log();
    EXPECT_TRUE(hop2->wait_for_log("ProxyJump teardown")) << hop2->log();

    // A hop whose next hop cannot be reached: the channel text, with the label of that hop.
    ConnectRequest q2 = key_request(*target, KeyKind::ed25519);
    q2.jump.push_back(key_hop(*hop1, KeyKind::ed25519));
    JumpConnect unreachable = key_hop(*hop2, KeyKind::ed25519);
    // The name goes to the first hop in the channel request and is resolved there, so the failure
    // arrives as a channel error after that hop has logged in. The port is left alone, which is
    // why the label still shows the second server's port.
    unreachable.host = "nohost.invalid";
    q2.jump.push_back(unreachable);
    auto r2 = env.open(q2);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(
        r2.error().starts_with("Jump host 2 (nohost.invalid:" + std::to_string(hop2->port()) +
                               "): could not open the next hop channel: "))
        << r2.error();
    // Neither failed chain may leave a socket open, including the second, where the first hop was
    // fully logged in.
    EXPECT_EQ(own_tcp_connections(), 0);
}

TEST(SshConnect, HostKeysArePinnedOnEveryHopAndAChangedKeyIsRefusedBeforeAuthentication) {
    auto hop = SshdFixture::start();
    auto target = SshdFixture::start();
    Env env;
    // Builds a new request on every call, so setting the policy in one block does not carry over
    // to the next. Left unchanged, the request uses the default policy, which the second block
    // relies on being tofu.
    auto chained = [&] {
        ConnectRequest q = key_request(*target, KeyKind::ed25519);
        q.jump.push_back(key_hop(*hop, KeyKind::ed25519));
        return q;
    };
    // strict refuses first contact, and pins nothing
    {
        auto q = chained();
        q.host_key_policy = "strict";
        auto r = env.open(q);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Jump host 1 (127.0.0.1:" + std::to_string(hop->port()) +
                                 "): SSH connection failed: SSH host key is not pinned; strict "
                                 "policy rejected first contact");
        EXPECT_TRUE(env.pins->pins.empty());
    }
    // tofu pins both; strict then accepts them
    {
        auto id = env.open(chained());
        ASSERT_TRUE(id) << id.error();
        // Both servers share one address, so it is the port in the pin's key that keeps their
        // entries apart.
        EXPECT_EQ(env.pins->pins.size(), 2u);
        ASSERT_TRUE(env.close(*id));
        auto q = chained();
        q.host_key_policy = "strict";
        auto again = env.open(q);
        ASSERT_TRUE(again) << again.error();
        ASSERT_TRUE(env.close(*again));
    }
    struct Case {
        const char* name;
        SshdFixture* rotated;
        std::string prefix;
    };
    std::vector<Case> cases = {
        {"hop", hop.get(),
         "Jump host 1 (127.0.0.1:" + std::to_string(hop->port()) + "): SSH connection failed: "},
        {"target", target.get(), "SSH connection failed: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy to compare with after the refusal: the attempt must neither replace the old pin
        // nor add one.
        auto pinned = env.pins->pins;
        c.rotated->rotate_host_key();
        // Marked after the rotation, so the text cut out below covers only the refused attempt.
        // The earlier successful logins left "Accepted" lines that would otherwise trip the
        // checks.
        std::size_t log_mark = c.rotated->log().size();
        auto r = env.open(chained());
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            c.prefix +
                "SSH host key changed; connection rejected (stored credential was not replaced)");
        EXPECT_EQ(env.pins->pins, pinned);
        // The server saw the key exchange but never an authentication request.
        std::string after = c.rotated->log().substr(log_mark);
        EXPECT_EQ(after.find("Accepted"), std::string::npos) << after;
        EXPECT_EQ(after.find("Failed"), std::string::npos) << after;
        EXPECT_EQ(after.find("userauth"), std::string::npos) << after;
        // Pin the new key, as a user who trusts it would, so the next case starts from
        // matching pins on every other hop.
        std::lock_guard lk(env.pins->mu);
        // The lock lasts to the end of the loop body and is released before the next iteration
        // opens a chain.
        env.pins->pins["127.0.0.1:" + std::to_string(c.rotated->port())] =
            c.rotated->host_key_fingerprint();
    }
}

namespace {
// Counts overlapping matches too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa". An empty pattern gives the text's length plus one.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

TEST(SshConnect, ReplacedConnectionIsDisconnectedWhenItsLastUserLetsGo) {
    auto sshd = SshdFixture::start();
    Env env;
    // The request below carries nothing but the id, so host, user and key have to come from this
    // saved profile. The id is padded, yet the opens must answer with the trimmed form.
    env.use_store({key_profile("conn-fixed", *sshd, KeyKind::ed25519)});
    ConnectRequest q;
    q.connection_id = " conn-fixed ";
    // Two opens of one saved id at once: both connect, the later registration replaces the
    // earlier one.
    std::vector<std::expected<std::string, std::string>> results(2);
    // The results were sized up front because each task writes through a reference to its element;
    // growing the vector while they run would leave those references dangling.
    std::vector<core::TaskHandle> opens;
    for (auto& r : results)
        opens.push_back(
            core::TaskHandle::spawn(env.rt.executor(), [&env, &r, q]() -> asio::awaitable<void> {
                r = co_await open_ssh_connection(*env.reg, env.slot, q, true);
            }));
    // Both tasks are joined before any result is read, so their writes are complete by then.
    env.run([&]() -> asio::awaitable<void> {
        for (auto& o : opens) co_await o.join();
    }());
    for (auto& r : results) EXPECT_EQ(r.value_or(r.error()), "conn-fixed");
    // One entry must remain however the two opens interleave, as both register under the same id.
    ASSERT_EQ(env.reg->sessions.size(), 1u);
    EXPECT_EQ(env.active_sessions(), std::vector<std::string>{"conn-fixed"});
    // Whichever connections were made, all but the registered one said goodbye.
    std::size_t logins = count_of(sshd->log(), "Accepted publickey");
    // The number of logins depends on timing: two if both opens connect, one if the second finds
    // the first already live. Either way one connection stays up, so 2 logins need 1 disconnect
    // and 1 login needs 0. The loop allows about 5 seconds for the log to catch up, and the check
    // after it decides.
    for (int i = 0; i < 500 && count_of(sshd->log(), "Received disconnect") + 1 < logins; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_of(sshd->log(), "Received disconnect") + 1, logins) << sshd->log();
    EXPECT_EQ(own_tcp_connections(), 1);

    // A live id answers at once without a new connection.
    auto again = env.open(q);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "conn-fixed");
    // An unchanged login count shows that the answer came from the registry and not from a quick
    // reconnect.
    EXPECT_EQ(count_of(sshd->log(), "Accepted publickey"), logins);

    EXPECT_TRUE(env.close("conn-fixed"));
    EXPECT_EQ(own_tcp_connections(), 0);
    EXPECT_TRUE(env.active_sessions().empty());
    EXPECT_TRUE(sshd->wait_for_log("Application disconnect"));
}

TEST(SshConnect, RemotePathOperationsOverTheSessionsSftp) {
    auto sshd = SshdFixture::start();
    fx::TempDir dir;
    Env env;
    auto id = env.open(key_request(*sshd, KeyKind::ed25519));
    ASSERT_TRUE(id) << id.error();
    auto found = env.run(find_ssh_connection(*env.reg, *id));
    ASSERT_TRUE(found);
    // The reference goes through the second member of found, so found has to stay in scope for as
    // long as sftp is used.
    auto& sftp = *found->second;
    EXPECT_EQ(sftp.server_version(), 3u);
    EXPECT_TRUE(sftp.has_extension("limits@openssh.com"));
    // An upper bound and not an exact value, because the limit is announced by the server: at most
    // 256 * 1024 = 262,144 bytes.
    EXPECT_LE(sftp.limits().max_packet, 256u * 1024);
    std::string base = dir.path().string();
    // The doubled and trailing slashes must not produce empty components. The directory is created
    // as a/b/c, while the call returns the path exactly as it was given. The server shares this
    // machine's file system, so the result can be checked directly.
    std::string deep = base + "/a//b/c/";
    auto made = env.run(create_remote_dir(*env.reg, *id, deep, true));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, deep);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
    { std::ofstream f(base + "/file"); }
    // The recursive walk stops at the ancestor that is a file, and the error names that ancestor
    // and not the full path asked for.
    EXPECT_EQ(env.run(create_remote_dir(*env.reg, *id, base + "/file/x", true)).error(),
              "EEXIST: " + base + "/file already exists and is not a directory");
    // An existing directory counts as success even without the recursive flag. The next call shows
    // what the flag changes: with it off, a missing parent is not created and the server's mkdir
    // fails.
    EXPECT_TRUE(env.run(create_remote_dir(*env.reg, *id, base + "/a", false)));
    auto missing_parent = env.run(create_remote_dir(*env.reg, *id, base + "/none/x", false));
    ASSERT_FALSE(missing_parent);
    EXPECT_TRUE(missing_parent.error().starts_with("SFTP mkdir failed for " + base + "/none/x: "));
    // Both the path and the connection are bad here. The answer about the path shows that it is
    // checked before the connection is looked up.
    EXPECT_EQ(env.run(create_remote_dir(*env.reg, "conn-none", "   ", false)).error(),
              "Path must not be empty");
    EXPECT_EQ(env.run(create_remote_dir(*env.reg, "conn-none", "/x", false)).error(),
              "SSH connection not found");
    // Absence is a normal answer: the outer result holds a value and the optional inside it is
    // empty. The error side stays free for real failures.
    auto missing = env.run(lstat_remote_if_exists(sftp, base + "/nothing"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto home = env.run(canonicalize_remote_path(sftp, "~"));
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, std::string(::getenv("HOME") ? ::getenv("HOME") : "/root"));
    // OpenSSH resolves a path whose last component is missing; a missing directory above it
    // is the server's "no such file".
    EXPECT_EQ(env.run(canonicalize_remote_path(sftp, base + "/nothing/below")).error(),
              "ENOENT: " + base + "/nothing/below: no such file or directory");
}

TEST(SshConnect, StatusPollClosesADroppedSessionAndDisconnectThenFindsNone) {
    auto sshd = SshdFixture::start();
    auto other = SshdFixture::start();
    Env env;
    env.use_store({key_profile("conn-a", *sshd, KeyKind::ed25519),
                   key_profile("conn-b", *other, KeyKind::ed25519)});
    // The poll does more than report: it also closes entries whose transport has ended. Where this
    // is called therefore matters in the steps below.
    auto status = [&] { return env.run(session_status(*env.reg, env.slot)).value().dump(); };
    EXPECT_EQ(status(),
              R"([{"id":"conn-a","state":"disconnected"},{"id":"conn-b","state":"disconnected"}])");
    ConnectRequest saved;
    saved.connection_id = "conn-a";
    ASSERT_TRUE(env.run(connect_session(*env.reg, env.slot, saved)));
    // An inline session is live but has no saved profile to report.
    auto inline_id = env.open(key_request(*other, KeyKind::ed25519));
    // This session runs on the same server as conn-b, yet conn-b must stay "disconnected": states
    // are matched by connection id and not by host.
    ASSERT_TRUE(inline_id) << inline_id.error();
    EXPECT_EQ(status(),
              R"([{"id":"conn-a","state":"connected"},{"id":"conn-b","state":"disconnected"}])");
    EXPECT_EQ(env.active_sessions(), std::vector<std::string>{"conn-a"});
    // Ids are compared byte for byte.
    for (const char* id : {"conn-unknown", "conn-a ", "CONN-A"})
        EXPECT_EQ(env.run(find_ssh_connection(*env.reg, id)).error(), "SSH connection not found")
            << id;

    // The server goes away; the entry stays until a poll finds its transport ended.
    auto handle = env.reg->sessions.at("conn-a").handle;
    // The handle was taken from the entry first, so the end of the transport can be watched
    // without calling status, which would drop the entry too early.
    sshd->stop();
    // Waits up to about 10 seconds for the client side to notice the loss; stopping the server
    // does not mark the transport closed at that same instant.
    for (int i = 0; i < 1000 && !handle->transport->is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(handle->transport->is_closed());
    // The lookup does not test whether the session is alive, so it still finds the dead entry.
    // Only the status call that follows removes it.
    EXPECT_TRUE(env.run(find_ssh_connection(*env.reg, "conn-a")));
    EXPECT_EQ(status(),
              R"([{"id":"conn-a","state":"disconnected"},{"id":"conn-b","state":"disconnected"}])");
    EXPECT_TRUE(env.active_sessions().empty());
    // The poll has already removed the entry, so an explicit disconnect reports not_found and does
    // not close the session a second time.
    auto gone = env.run(ssh_disconnect(*env.reg, env.slot, "conn-a"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_found");
    EXPECT_EQ(gone.error().message, "SSH connection not found");
}

TEST(SshConnect, SavedForwardsAreRestoredOneAtATimeByOneRunPerConnection) {
    auto sshd = SshdFixture::start();
    Env env;
    auto profile = key_profile("conn-f", *sshd, KeyKind::ed25519);
    profile.restore_forwards = true;
    for (const char* id : {"f1", "f2", "f3"})
        profile.forwards.push_back({id, "local", "127.0.0.1", 18080, "127.0.0.1", 80, ""});
    env.use_store({profile});
    // The forward subsystem's part, as a recorder: f1 waits for the gate, f2 fails with a coded
    // text, f3 with a plain one.
    std::mutex mu;
    // The hooks run on the runtime while the test thread reads what they record, so mu guards both
    // vectors.
    std::vector<std::string> started;
    std::vector<std::vector<std::string>> errors;
    auto gate = std::make_shared<core::OneShot>();
    // The hooks have to be in place before connect_session, since connecting is what starts the
    // restore run. They stand in for real forwards, so the ports in the profile are never bound.
    env.reg->forward_hooks.start_forward =
        [&, gate](
            const std::string&,
            const std::string& forward_id) -> asio::awaitable<std::expected<void, std::string>> {
        {
            // The lock is released before the wait below. Held across it, it would block
            // progress() on the test thread, which is the thread that opens the gate, and neither
            // side could go on.
            std::lock_guard lk(mu);
            started.push_back(forward_id);
        }
        if (forward_id == "f1") co_await gate->wait();
        if (forward_id == "f2")
            co_return std::unexpected(std::string("EINVAL: Bind port must be between 1 and 65535"));
        if (forward_id == "f3")
            co_return std::unexpected(std::string("Forward definition not found"));
        co_return std::expected<void, std::string>{};
    };
    env.reg->forward_hooks.record_forward_error =
        [&](const std::string& id, const std::string& code, const std::string& message) {
            std::lock_guard lk(mu);
            errors.push_back({id, code, message});
        };
    ConnectRequest q;
    q.connection_id = "conn-f";
    ASSERT_TRUE(env.run(connect_session(*env.reg, env.slot, q)));
    auto progress = [&] {
        std::lock_guard lk(mu);
        return started;
    };
    for (int i = 0; i < 500 && progress().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second connect while the run is under way answers the live id and starts no second run.
    ASSERT_TRUE(env.run(connect_session(*env.reg, env.slot, q)));
    // Shows two things while f1 is held at the gate: f2 has not begun, so forwards start one after
    // another, and the second connect has not added another f1.
    EXPECT_EQ(progress(), std::vector<std::string>{"f1"});
    gate->set();
    auto pending = [&] {
        // The registry keeps an entry for the connection while its run is under way, under a mutex
        // of its own. Its removal is the sign that the run has finished.
        std::lock_guard lk(env.reg->forward_restores_mu);
        return env.reg->forward_restores.count("conn-f") != 0;
    };
    for (int i = 0; i < 500 && pending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pending());
    // The failure of f2 does not end the run, as f3 is still tried after it.
    EXPECT_EQ(progress(), (std::vector<std::string>{"f1", "f2", "f3"}));
    std::lock_guard lk(mu);
    // The coded text is split at its first colon: "EINVAL: Bind port ..." gives the code EINVAL
    // and the rest as message. A text without a code is kept whole under the code "forward". f1
    // succeeded and leaves no record. The lock is held to the end of the test, so progress() must
    // not be called from here on.
    EXPECT_EQ(errors, (std::vector<std::vector<std::string>>{
                          {"f2", "EINVAL", "Bind port must be between 1 and 65535"},
                          {"f3", "forward", "Forward definition not found"}}));
}
