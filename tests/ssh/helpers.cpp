/*
 * Runs a real registry against test servers, with host-key checks and named credentials answered
 * from memory. The Env constructor hands the registry both lookups as callbacks, and open and
 * close then block the calling test thread until the runtime has finished the work. A test that
 * needs saved connections calls use_store before opening anything; until then the slot is empty.
 * The request builders turn a running server fixture into login data, and the connection counter
 * lets a test check that a disconnect left no socket behind.
 */
#include "ssh/helpers.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/unicode.hpp"
#include "store/config_file.hpp"
#include "store/secrets.hpp"

namespace nrv::ssh::test {

// The policy matters only at first contact. A known host and port passes with the same fingerprint
// and fails with another one under every policy, and the old pin stays. With no pin, strict
// refuses and stores nothing, while the other policies pin the key.
std::expected<void, std::string> MemoryPins::verify(const transport::ServerHostKey& key,
                                                    const std::string& host, std::uint16_t port,
                                                    store::HostKeyPolicy policy) {
    std::lock_guard lk(mu);
    std::string name = host + ":" + std::to_string(port);
    auto it = pins.find(name);
    if (it != pins.end()) {
        if (it->second == key.fingerprint) return {};
        return std::unexpected(std::string(
            "SSH host key changed; connection rejected (stored credential was not replaced)"));
    }
    if (policy == store::HostKeyPolicy::strict)
        return std::unexpected(
            std::string("SSH host key is not pinned; strict policy rejected first contact"));
    pins[name] = key.fingerprint;
    return {};
}

Env::Env(unsigned workers) : rt(workers, 4) {
    SshServices s;
    auto p = pins;
    // The callback holds its own reference to the pins, while the credential lookup below captures
    // this and so must not run after Env is gone.
    s.verify_host_key = [p](const transport::ServerHostKey& k, const std::string& h,
                            std::uint16_t port,
                            store::HostKeyPolicy pol) { return p->verify(k, h, port, pol); };
    s.lookup_credential =
        [this](const std::string& name) -> std::expected<std::string, std::string> {
        // Only the requested name is trimmed: " db " finds the entry "db", but an entry stored
        // with outer blanks is never found.
        auto it = credentials.find(std::string(core::trim_unicode_white_space(name)));
        if (it == credentials.end())
            return std::unexpected(std::string("No matching credential found"));
        return it->second;
    };
    reg = std::make_unique<SshRegistry>(rt.executor(), rt.blocking(), std::move(s));
}

Env::~Env() {
    // Close what the test left open, then drop the registry before the runtime stops.
    std::vector<std::string> ids;
    // The ids are copied first, so a close that erases its session cannot break the iteration.
    for (auto& [id, c] : reg->sessions) ids.push_back(id);
    for (auto& id : ids) close(id);
    reg.reset();
    rt.stop();
    // Set only by use_store. The backend is process-wide, so it must be cleared before the next
    // test.
    if (secrets) {
        platform::set_credential_backend(nullptr);
        store::set_secret_store_dir(std::nullopt);
    }
}

void Env::use_store(std::vector<store::ConnectionProfile> profiles) {
    data_dir = std::make_unique<testing::TempDir>("nrv-ssh-data");
    secrets = std::make_shared<platform::MemoryCredentialBackend>();
    platform::set_credential_backend(secrets);
    store::StoreData data;
    data.connections = std::move(profiles);
    auto text = store::serialize_store_data(data);
    if (!text) throw std::runtime_error(text.error());
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before the store opens the directory.
    std::ofstream(data_dir->path() / "config.json", std::ios::binary) << *text;
    auto st = store::ConfigStore::open(data_dir->path());
    if (!st) throw std::runtime_error(st.error());
    slot.set(*st);
}

std::vector<std::string> Env::active_sessions() {
    // An empty list can also mean that there is no store.
    auto st = store::config_store(slot);
    if (!st) return {};
    return store::read_active_sessions(**st);
}

std::expected<std::string, std::string> Env::open(ConnectRequest q) {
    return run(open_ssh_connection(*reg, slot, std::move(q), false));
}

std::expected<void, std::string> Env::close(const std::string& id) {
    return run(close_ssh_connection(*reg, slot, id));
}

namespace {

// A target or a hop: both carry the same login fields.
template <class Login>
Login key_login(const testing::SshdFixture& sshd, testing::KeyKind kind) {
    const auto& key = sshd.client_key(kind);
    Login l;
    l.host = sshd.host();
    l.port = sshd.port();
    l.username = sshd.login_user();
    l.auth_type = "key";
    l.private_key = key.private_text;
    l.passphrase = key.passphrase;
    return l;
}

}  // namespace

ConnectRequest key_request(const testing::SshdFixture& sshd, testing::KeyKind kind) {
    return key_login<ConnectRequest>(sshd, kind);
}

ConnectRequest password_request(const testing::SshdFixture& sshd) {
    ConnectRequest q;
    q.host = sshd.host();
    q.port = sshd.port();
    q.username = sshd.password_user();
    q.password = sshd.password();
    return q;
}

JumpConnect key_hop(const testing::SshdFixture& sshd, testing::KeyKind kind) {
    return key_login<JumpConnect>(sshd, kind);
}

store::ConnectionProfile key_profile(const std::string& id, const testing::SshdFixture& sshd,
                                     testing::KeyKind kind) {
    store::ConnectionProfile p;
    p.id = id;
    p.name = id;
    p.host = sshd.host();
    p.port = sshd.port();
    p.username = sshd.login_user();
    p.auth_type = "key";
    p.private_key_path = sshd.client_key(kind).private_path.string();
    return p;
}

// The kernel's tables list the sockets of the whole network namespace, so rows are matched by
// inode against this process's descriptors. The set counts a duplicated descriptor once.
int own_tcp_connections() {
    std::set<std::string> inodes;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            char buf[128];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
            // Entries that are not links, such as "." and "..", fail here. The text readlink
            // returns has no terminator, so n gives its length.
            if (n <= 0) continue;
            std::string link(buf, static_cast<std::size_t>(n));
            // For "socket:[12345]", 14 characters, this takes 14 - 9 = 5 from position 8: "12345".
            if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(d);
    }
    int count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        // Skips the column titles.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, st, q, tm, retr, uid, timeout, inode;
            in >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> inode;
            // State 01 is ESTABLISHED, so listeners do not count. A loopback connection with both
            // ends in this process counts twice.
            if (st == "01" && inodes.count(inode)) ++count;
        }
    }
    return count;
}

void PasswordUserTest::SetUp() {
    sshd = testing::SshdFixture::start({.password_user = true});
    auto r = env.open(password_request(*sshd));
    // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on id.
    ASSERT_TRUE(r) << r.error();
    id = *r;
}

}  // namespace nrv::ssh::test
