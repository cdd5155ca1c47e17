#pragma once
// Shared ground of the SSH suites: a runtime, a registry whose host-key pins live in memory
// (the same three policies as the credential-store pins), and helpers to run awaitables and to
// count the process's own TCP connections.
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "fixtures/sshd.hpp"
#include "platform/credential_store.hpp"
#include "ssh/session.hpp"

namespace nrv::ssh::test {

struct MemoryPins {
    std::mutex mu;
    std::map<std::string, std::string> pins;  // "host:port" -> fingerprint
    std::expected<void, std::string> verify(const transport::ServerHostKey& key,
                                            const std::string& host, std::uint16_t port,
                                            store::HostKeyPolicy policy);
};

class Env {
public:
    explicit Env(unsigned workers = 4);
    ~Env();
    template <class T>
    T run(asio::awaitable<T> aw) {
        return core::block_on(rt.executor(), std::move(aw));
    }
    void run(asio::awaitable<void> aw) { core::block_on(rt.executor(), std::move(aw)); }

    std::expected<std::string, std::string> open(ConnectRequest q);
    std::expected<void, std::string> close(const std::string& id);

    // A configuration store in a private data directory holding these saved connections, with
    // secrets in memory (the credential store is not what these suites test).
    void use_store(std::vector<store::ConnectionProfile> profiles);
    std::vector<std::string> active_sessions();

    core::Runtime rt;
    store::StoreSlot slot;  // empty until use_store: nothing is recorded in activeSessions
    std::unique_ptr<testing::TempDir> data_dir;
    std::shared_ptr<platform::MemoryCredentialBackend> secrets;
    std::shared_ptr<MemoryPins> pins = std::make_shared<MemoryPins>();
    std::unique_ptr<SshRegistry> reg;
    std::map<std::string, std::string> credentials;  // named credentials for the lookup
};

// A request for the fixture's login user with the given key (inline text).
ConnectRequest key_request(const testing::SshdFixture& sshd, testing::KeyKind kind);
// A request for the fixture's password user (started with password_user).
ConnectRequest password_request(const testing::SshdFixture& sshd);
JumpConnect key_hop(const testing::SshdFixture& sshd, testing::KeyKind kind);
// A saved connection that logs in with the fixture's key file (no stored secret needed).
store::ConnectionProfile key_profile(const std::string& id, const testing::SshdFixture& sshd,
                                     testing::KeyKind kind);

// A test with a live session of the fixture's password user: its sessions can be signalled (the
// server refuses signals to root sessions) and its shell start-up is the system default.
class PasswordUserTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<testing::SshdFixture> sshd;
    Env env;
    std::string id;
};

// Established TCP connections held by this process (sockets of /proc/self/fd in /proc/net/tcp).
int own_tcp_connections();

}  // namespace nrv::ssh::test
