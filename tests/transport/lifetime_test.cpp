// The last reference to a transport may go on any thread: on its own owner thread (a closure
// that ran there held it), or on a thread of the asynchronous runtime while the server has
// stopped answering. Neither may free what the owner thread still uses, and a runtime thread is
// never held up by the transport's end.
#include <dirent.h>
#include <libssh/libssh.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "fixtures/sshd.hpp"
#include "transport/transport.hpp"

namespace nrv::transport {
namespace {

using namespace std::chrono_literals;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;

// Threads of this process with this name (the owner thread carries the transport's name).
int threads_named(const std::string& name) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    ::closedir(d);
    return n;
}

bool threads_gone_within(const std::string& name, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (threads_named(name) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return threads_named(name) == 0;
}

// A serving transport, logged in with the fixture's key.
std::shared_ptr<Transport> serving(core::Runtime& rt, const SshdFixture& sshd,
                                   const std::string& name) {
    auto t = Transport::create(name);
    auto connected = core::block_on(
        rt.executor(),
        t->connect(ConnectTarget{sshd.host(), sshd.port(), sshd.login_user()}, {}, 20s));
    EXPECT_TRUE(connected) << connected.error().text;
    const std::string key = sshd.client_key(KeyKind::ed25519).private_path.string();
    auto authed = core::block_on(
        rt.executor(),
        t->with_session([key](ssh_session_struct* s) -> std::expected<void, std::string> {
            ssh_key k = nullptr;
            if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK)
                return std::unexpected(std::string("key"));
            int rc = ssh_userauth_publickey(s, nullptr, k);
            ssh_key_free(k);
            if (rc != SSH_AUTH_SUCCESS) return std::unexpected(std::string("auth"));
            return {};
        }));
    EXPECT_TRUE(authed) << authed.error();
    core::block_on(rt.executor(), t->start_serving());
    EXPECT_EQ(threads_named(name), 1);
    return t;
}

TEST(TransportLifetime, TheLastReferenceGoingOnTheOwnerThreadItself) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-own-release");
    Transport* raw = t.get();
    // A closure on the owner thread holds the only reference and lets it go there.
    raw->post([keep = std::move(t)]() mutable { keep.reset(); });
    EXPECT_TRUE(threads_gone_within("nrv-own-release", 1500ms)) << "the owner thread did not end";
}

TEST(TransportLifetime, TheLastReferenceGoingOnARuntimeThreadNeverBlocksIt) {
    auto sshd = SshdFixture::start();
    core::Runtime rt{2, 2};
    auto t = serving(rt, *sshd, "nrv-rt-release");
    sshd->pause();  // the server answers nothing, not even the disconnect
    // The owner thread cannot end while the server is stopped (its disconnect goes unanswered
    // until the socket is cut), so a release that waited for it would find it gone.
    auto release = [t = std::move(t)]() mutable -> asio::awaitable<int> {
        t.reset();
        co_return threads_named("nrv-rt-release");
    };
    EXPECT_EQ(core::block_on(rt.executor(), release()), 1)
        << "the runtime thread waited for the transport to end";
    // The transport still ends, on its own.
    EXPECT_TRUE(threads_gone_within("nrv-rt-release", 5s));
    sshd->resume();
}

}  // namespace
}  // namespace nrv::transport
