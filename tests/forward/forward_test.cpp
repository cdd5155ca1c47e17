// Saved forwards against a real sshd: local, remote and SOCKS5 forwards carry bytes both ways
// (checked by hash) with exact counters, curl works through the SOCKS5 proxy, failures are clean
// and listed, a slow client holds back only its own relay, and forwards stop with their
// connection and come back after a reconnect.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "forward/commands.hpp"
#include "forward/socks5.hpp"
#include "forward/start.hpp"
#include "ssh/commands.hpp"
#include "ssh/exec.hpp"
#include "ssh/helpers.hpp"
#include "ssh/loopback_peers.hpp"
#include "ssh/tunnel.hpp"
#include "store/connection_commands.hpp"
#include "terminal/commands.hpp"
#include "terminal/recorder.hpp"
#include "terminal/ssh_connection.hpp"

using namespace nrv;
using namespace nrv::forward;
using namespace nrv::ssh::test;
using nrv::testing::KeyKind;
using nrv::testing::SshdFixture;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fx = nrv::testing;

namespace {

// Bind port 0 asks the system for a free port, which a test then reads from the record's bindPort.
// A dynamic forward leaves the destination empty, since its SOCKS5 client names one per
// connection.
store::ForwardDefinition def(std::string id, std::string type, std::string bind_host,
                             std::uint16_t bind_port, std::string dest_host = "",
                             std::uint16_t dest_port = 0, std::string group = "") {
    return store::ForwardDefinition{std::move(id),   std::move(type),      std::move(bind_host),
                                    bind_port,       std::move(dest_host), dest_port,
                                    std::move(group)};
}

// A saved connection with its forwards on a private sshd, the forward subsystem attached.
class ForwardTest : public ::testing::Test {
protected:
    void start(std::vector<store::ForwardDefinition> forwards, bool restore = false,
               fx::SshdOptions options = {}) {
        // The server comes first because the profile is made from it, and the forwards go into the
        // profile before it is stored. Nothing is connected here: a test calls connect() when it
        // wants the session, so it can also look at forwards while offline.
        sshd = SshdFixture::start(options);
        auto profile = ssh::test::key_profile(conn, *sshd, KeyKind::ed25519);
        profile.forwards = std::move(forwards);
        profile.restore_forwards = restore;
        env.use_store({profile});
        attach_forwards(*env.reg, env.slot, fwd);
    }
    // The connection logged in as the fixture's password user (whose shell start-up is the
    // system default), live before the saved connection of its id exists.
    void start_live(std::vector<store::ForwardDefinition> forwards) {
        sshd = SshdFixture::start({.password_user = true});
        ssh::ConnectRequest q;
        q.host = sshd->host();
        q.port = sshd->port();
        q.username = sshd->password_user();
        q.password = sshd->password();
        // The session gets its id from the open, so conn is replaced by it and the profile is then
        // stored under that same id. That is how the forwards saved here belong to a session that
        // is already up.
        auto id = env.open(q);
        ASSERT_TRUE(id) << id.error();
        conn = *id;
        auto profile = ssh::test::key_profile(conn, *sshd, KeyKind::ed25519);
        profile.forwards = std::move(forwards);
        env.use_store({profile});
        attach_forwards(*env.reg, env.slot, fwd);
    }
    std::expected<std::string, std::string> connect() {
        ssh::ConnectRequest q;
        q.connection_id = conn;
        return env.run(ssh::connect_session(*env.reg, env.slot, q));
    }
    CommandResult start_fwd(const std::string& id) {
        return env.run(forward_start(*env.reg, env.slot, fwd, conn, id));
    }
    json list() {
        auto r = env.run(forwards_list(*env.reg, env.slot, fwd, conn));
        // The message is built only when the check fails, so error() isn't touched on a good
        // result. A failed listing is reported here and gives an empty array, which lets rec()
        // answer null.
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json::array();
    }
    json rec(const std::string& id) {
        // The first match wins, so with a repeated id this is the definition saved first; an id
        // that isn't listed gives null.
        for (auto& r : list())
            if (r["id"] == id) return r;
        return json();
    }
    // Waits (bounded) until the record satisfies `ok`.
    template <class F>
    json wait_rec(const std::string& id, F ok) {
        json r;
        // 1000 tries with 10 ms between them wait at least 10 seconds. On a timeout the last
        // record is returned as it is, so the caller still has to check it.
        for (int i = 0; i < 1000; ++i) {
            r = rec(id);
            if (ok(r)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return r;
    }
    std::expected<void, core::ApiError> stop(const std::string& id) {
        auto r = env.run(ssh::tunnel_stop(*env.reg, id));
        if (!r) return std::unexpected(r.error());
        return {};
    }

    std::string conn = "conn-fwd";
    // Members are destroyed in reverse order: fwd first, then env, and the server after both, so
    // it outlives the objects whose connections run to it.
    std::unique_ptr<SshdFixture> sshd;
    Env env;
    Forwards fwd;
};

bool active(const json& r) {
    // A forward that isn't listed comes as null, and looking up a key in a const null value
    // throws, so the type is tested first.
    return r.is_object() && r["status"] == "active";
}

// The numbers this process has open, from /proc/self/fd, with what each names.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char buf[128];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            // readlink doesn't end the text with a zero byte, so its length is taken from the
            // return value. The directory handle used for the scan is itself open and appears in
            // the result, although it is closed before the return.
            ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
            if (n > 0) out[std::atoi(e->d_name)] = std::string(buf, static_cast<std::size_t>(n));
        }
        ::closedir(d);
    }
    return out;
}

std::string socket_name_of(int fd) {
    // A socket reads as socket:[inode]. That name identifies the socket itself, while its number
    // can be given to another file after a close. A number that isn't open gives an empty string.
    return open_descriptors()[fd];
}

bool holds(const std::string& name) {
    for (const auto& [fd, what] : open_descriptors())
        if (what == name) return true;
    return false;
}

// Every free descriptor number is taken while it lives: the soft limit is lowered to just above
// the numbers in use and the holes below are filled, so that an accept fails with EMFILE. All
// is given back at its end.
class DescriptorTableFull {
public:
    DescriptorTableFull() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // The limit is one above the highest number in use: with 12 as the highest it becomes 13,
        // so 0 to 12 remain allowed. The scan's own handle counted towards that highest number and
        // is free again by now; the loop below takes it along with the other holes.
        low.rlim_cur = static_cast<rlim_t>(open_descriptors().rbegin()->first + 1);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
        // The last call was the failed open, so errno tells whether the loop ended on a full table
        // or on another error.
        EXPECT_EQ(errno, EMFILE);
    }
    ~DescriptorTableFull() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// The socket is made by the caller beforehand, so this needs no new descriptor and works while the
// table is full. The result is 0 or the errno of the failed connect.
int connect_to(int fd, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

// Up to n bytes: fewer when the stream ended or the limit passed first.
std::string read_within(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupting signal both go back to the loop head, where the deadline
        // decides; the wait is recomputed from the time left, so the total stays within the limit.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// One HashPeer exchange of a few bytes on a raw socket, bounded in time.
bool hash_served(int fd) {
    const std::string payload = "ping";
    std::uint64_t n = payload.size();
    // The length goes first as 8 bytes in this machine's byte order, then the payload: 12 bytes
    // for "ping". The answer is a 32-byte SHA-256 of the payload followed by as many bytes as were
    // sent, 36 here; the digest is compared, the rest only counted.
    std::string request(reinterpret_cast<const char*>(&n), sizeof n);
    request += payload;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    std::string answer = read_within(fd, 32 + payload.size(), 20s);
    if (answer.size() != 32 + payload.size()) return false;
    auto digest = core::sha256(payload);
    // char may be signed, so without the cast a digest byte such as 0xF0 would be compared as 240
    // against -16.
    return std::equal(digest.begin(), digest.end(), answer.begin(),
                      [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

}  // namespace

TEST_F(ForwardTest, EachKindCarriesBytesBothWaysWithExactCounters) {
    HashPeer peer;
    start({def("L", "local", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("R", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("D", "dynamic", "", 0)});
    ASSERT_TRUE(connect());
    for (const char* id : {"L", "R", "D"}) {
        auto r = start_fwd(id);
        ASSERT_TRUE(r) << id << ": " << r.error().message;
        EXPECT_EQ((*r)["status"], "active") << id;
        // The saved port stays 0 in the record while bindPort shows the one the system chose, so a
        // client must read the latter.
        EXPECT_EQ((*r)["configuredBindPort"], 0) << id;
        EXPECT_NE((*r)["bindPort"], 0) << id;
        EXPECT_EQ((*r)["connections"], 0) << id;
        // Starting a running forward answers it and starts nothing new.
        auto again = start_fwd(id);
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["bindPort"], (*r)["bindPort"]) << id;
    }
    const std::uint64_t n = 3 * 1024 * 1024 + 17;
    auto port_of = [&](const char* id) { return rec(id)["bindPort"].get<std::uint16_t>(); };
    // D was saved with an empty bind host; the label shows the loopback address and the port
    // really bound.
    EXPECT_EQ(rec("D")["label"], "SOCKS5 127.0.0.1:" + std::to_string(port_of("D")));

    // Local: a client here, the destination reached from the server.
    auto l = hash_exchange(port_of("L"), n);
    EXPECT_TRUE(l.peer_saw_our_bytes);
    EXPECT_TRUE(l.we_got_its_bytes);
    // Remote: the server listens (on this machine, as it runs here) and the destination is ours.
    auto r = hash_exchange(port_of("R"), n);
    EXPECT_TRUE(r.peer_saw_our_bytes);
    EXPECT_TRUE(r.we_got_its_bytes);
    // Dynamic: the SOCKS5 handshake is not counted, the relay after it is.
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_EQ(socks5_connect(s, port_of("D"), "127.0.0.1", peer.port()), 0);
    auto d = hash_exchange(s, n);
    // s lives until the end of the test, so without this close D would keep one connection and the
    // wait for 0 below would run out.
    s.close();
    EXPECT_TRUE(d.peer_saw_our_bytes);
    EXPECT_TRUE(d.we_got_its_bytes);

    for (auto [id, e] : {std::pair{"L", l}, std::pair{"R", r}, std::pair{"D", d}}) {
        // The counters are compared once the relays have ended, when no bytes are still on their
        // way to them.
        auto got = wait_rec(id, [](const json& x) { return x["connections"] == 0; });
        EXPECT_EQ(got["bytesUp"], e.up) << id;
        EXPECT_EQ(got["bytesDown"], e.down) << id;
        EXPECT_EQ(got["status"], "active") << id;
    }
}

TEST_F(ForwardTest, CurlThroughTheSocks5ProxyResolvesTheNameAtTheServer) {
    std::string body = seeded_bytes(2 * 1024 * 1024, 3);
    HttpPeer http(body);
    start({def("D", "dynamic", "127.0.0.1", 0)});
    ASSERT_TRUE(connect());
    ASSERT_TRUE(start_fwd("D"));
    auto port = rec("D")["bindPort"].get<std::uint16_t>();
    fx::TempDir dir("nrv-curl");
    auto out = dir.path() / "body";
    // --socks5-hostname hands the name to the proxy unresolved, so localhost is looked up on the
    // server's side.
    auto r = fx::run_command({"curl", "-sS", "--max-time", "30", "--socks5-hostname",
                              "127.0.0.1:" + std::to_string(port), "-o", out.string(),
                              "http://localhost:" + std::to_string(http.port()) + "/file"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(core::sha256(got), core::sha256(body));
    auto after = wait_rec("D", [](const json& x) { return x["connections"] == 0; });
    EXPECT_GT(after["bytesDown"].get<std::uint64_t>(), body.size());
    // curl resolving the name itself (an IPv4 request) works the same.
    auto plain = fx::run_command({"curl", "-sS", "--max-time", "30", "--socks5",
                                  "127.0.0.1:" + std::to_string(port), "-o", out.string(),
                                  "http://127.0.0.1:" + std::to_string(http.port()) + "/"});
    ASSERT_EQ(plain.status, 0) << plain.err;
}

TEST_F(ForwardTest, ABusyPortFailsCleanlyAndIsListedWithItsReason) {
    HashPeer peer;
    asio::io_context io;
    // The acceptor binds and listens on construction and stays open to the end of the test, so L
    // and D both meet a port in use.
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t busy = taken.local_endpoint().port();
    start({def("L", "local", "127.0.0.1", busy, "127.0.0.1", peer.port()),
           def("D", "dynamic", "127.0.0.1", busy),
           def("R1", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("R2", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port())});
    ASSERT_TRUE(connect());
    auto l = start_fwd("L");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, "forward");
    EXPECT_TRUE(l.error().message.starts_with("Could not bind loopback tunnel: "))
        << l.error().message;
    auto d = start_fwd("D");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, "forward");
    EXPECT_EQ(d.error().message, "Could not bind SOCKS5 listener on 127.0.0.1:" +
                                     std::to_string(busy) + ": Address already in use");
    EXPECT_TRUE(env.reg->tunnels.empty());

    // A remote forward on a port the server already listens on for another forward.
    auto r1 = start_fwd("R1");
    ASSERT_TRUE(r1) << r1.error().message;
    auto bound = (*r1)["bindPort"].get<std::uint16_t>();
    auto saved = store::find_connection_profile(**store::config_store(env.slot), conn)->forwards;
    // R1's port is known only after it has started, so R2 (index 3 in saved order) is pointed at
    // it now, in a copy of the forwards that is then saved again.
    saved[3].bind_port = bound;
    ASSERT_TRUE(store::forwards_save(env.slot, conn, saved));
    auto r2 = start_fwd("R2");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().code, "forward");
    EXPECT_TRUE(r2.error().message.starts_with("Remote forward was refused ("))
        << r2.error().message;
    // The failure is kept with the forward and not just returned to the caller, so a later listing
    // can still show why it isn't running.
    auto listed = rec("R2");
    EXPECT_EQ(listed["status"], "stopped");
    EXPECT_EQ(listed["errorCode"], "forward");
    EXPECT_EQ(listed["error"], r2.error().message);
    // Once the port is free the start succeeds and the reason is gone.
    ASSERT_TRUE(stop("R1"));
    auto again = start_fwd("R2");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(rec("R2")["error"].is_null());
    // The port is R1's old one: an exchange through R2 on it shows that stopping R1 freed it at
    // the server.
    EXPECT_EQ(hash_exchange(bound, 1000).we_got_its_bytes, true);
}

TEST_F(ForwardTest, ListingRulesForEveryKindAndState) {
    start({def("plain", "local", "localhost", 0, "127.0.0.1", 22, "web"),
           def("open", "local", "0.0.0.0", 0, "127.0.0.1", 22),
           def("caps", "LOCAL", "127.0.0.1", 0, "127.0.0.1", 22),
           def("wide", "dynamic", "0.0.0.0", 0), def("v6", "local", "[::1]", 0, "127.0.0.1", 22),
           def("plain", "remote", "127.0.0.1", 0, "127.0.0.1", 22)});
    auto before = list();
    ASSERT_EQ(before.size(), 6u);  // saved order, duplicate ids kept
    std::vector<std::string> status;
    for (auto& r : before) status.push_back(r["status"]);
    // "open" is unsupported because a local forward must bind a loopback address, "caps" because
    // the type is matched with its case. "wide" binds the same open address but is dynamic, so it
    // may run.
    EXPECT_EQ(status, (std::vector<std::string>{"stopped", "unsupported", "unsupported", "stopped",
                                                "stopped", "stopped"}));
    EXPECT_EQ(before[1]["exposed"], true);
    EXPECT_EQ(before[3]["exposed"], true);
    EXPECT_EQ(before[0]["exposed"], false);
    EXPECT_EQ(before[0]["group"], "web");
    EXPECT_EQ(before[2]["label"], "LOCAL 127.0.0.1:0 \u2192 127.0.0.1:22");

    // Not connected: every kind fails with not_found.
    auto off = start_fwd("wide");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code, "not_found");
    EXPECT_EQ(off.error().message, "SSH connection not found");

    ASSERT_TRUE(connect());
    auto caps = start_fwd("caps");
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().code, "EINVAL");
    EXPECT_EQ(caps.error().message, "Unsupported forward type: LOCAL");
    auto v6 = start_fwd("v6");
    ASSERT_FALSE(v6);
    EXPECT_EQ(v6.error().code, "EINVAL");
    EXPECT_EQ(v6.error().message, "Local forwards must bind a loopback address");
    auto missing = start_fwd("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "not_found");
    EXPECT_EQ(missing.error().message, "Forward definition not found");

    // The first definition of a repeated id is the one started; a "localhost" local forward
    // listens on 127.0.0.1; a dynamic one may listen on every address and says so.
    ASSERT_TRUE(start_fwd("plain"));
    auto wide = start_fwd("wide");
    ASSERT_TRUE(wide) << wide.error().message;
    EXPECT_EQ((*wide)["exposed"], true);
    auto now = list();
    EXPECT_EQ(now[0]["status"], "active");
    EXPECT_EQ(now[5]["status"], "stopped");  // the remote twin of "plain" does not run
    EXPECT_EQ(now[3]["status"], "active");
    EXPECT_TRUE(accepts(now[0]["bindPort"]));

    // list() would record the error as a test failure, so the command is called directly for a
    // connection that isn't saved.
    auto unknown = env.run(forwards_list(*env.reg, env.slot, fwd, "conn-x"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "internal");
    EXPECT_EQ(unknown.error().message, "Connection not found: conn-x");
}

TEST_F(ForwardTest, AForwardWhoseListenerEndedIsNotReportedActiveAndStartsAgain) {
    start(
        {def("L", "local", "127.0.0.1", 0, "127.0.0.1", 22), def("D", "dynamic", "127.0.0.1", 0)});
    ASSERT_TRUE(connect());
    for (const char* id : {"L", "D"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(start_fwd(id));
        int fd;
        {
            // The registry is read under its lock, and the inner block lets the guard go before
            // the forward is polled and restarted.
            auto g = env.run(env.reg->tunnels_lock.lock());
            fd = env.reg->tunnels.at(id).listener->native_handle();
        }
        // Taken while the socket is open; after the shutdown the forward may close it and its
        // number may be reused, so the later check looks for this name and not the number.
        const std::string socket = socket_name_of(fd);
        ASSERT_TRUE(socket.starts_with("socket:"));
        // A listening socket shut down fails its pending accept for good.
        ::shutdown(fd, SHUT_RDWR);
        auto r = wait_rec(id, [](const json& x) { return x["status"] != "active"; });
        EXPECT_EQ(r["status"], "stopped");
        EXPECT_EQ(r["errorCode"], "forward");
        EXPECT_EQ(r["error"], std::string(LISTENER_ENDED));
        EXPECT_FALSE(holds(socket)) << "the ended listener's socket is still open";
        auto again = start_fwd(id);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ((*again)["status"], "active");
        EXPECT_TRUE(accepts((*again)["bindPort"]));
    }
}

// A full descriptor table passes: the clients that came meanwhile wait in the backlog and are
// served once descriptors are free again, and the forward is active all along.
TEST_F(ForwardTest, AListenerOutOfDescriptorsWaitsAndThenServesTheClientsThatCame) {
    HashPeer peer;
    start({def("L", "local", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("D", "dynamic", "127.0.0.1", 0)});
    ASSERT_TRUE(connect());
    std::map<std::string, std::uint16_t> ports;
    std::map<std::string, int> clients;
    for (const char* id : {"L", "D"}) {
        auto r = start_fwd(id);
        ASSERT_TRUE(r) << r.error().message;
        ports[id] = (*r)["bindPort"];
        // Made before the table fills; connected while it is full.
        clients[id] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    {
        DescriptorTableFull full;
        // The kernel completes the handshake for a listening socket without an accept, so these
        // connects succeed while the forward can't take the clients yet.
        for (auto& [id, fd] : clients) EXPECT_EQ(connect_to(fd, ports[id]), 0) << id;
        // Every accept meanwhile fails for want of a descriptor.
        std::this_thread::sleep_for(1s);
    }
    // The SOCKS5 client names the destination first: no authentication, CONNECT to an IPv4.
    std::string socks("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    // The port goes in network order, high byte first: 8080 (0x1F90) is sent as 0x1F, 0x90. With
    // the 11 bytes before it the message has 13.
    socks += static_cast<char>(peer.port() >> 8);
    socks += static_cast<char>(peer.port() & 0xFF);
    ASSERT_EQ(::send(clients["D"], socks.data(), socks.size(), MSG_NOSIGNAL), 13);
    // The 12 bytes are a 2-byte method choice and a 10-byte connect reply. Byte 1 is the chosen
    // method, 0 for no authentication, and byte 3 the reply code, 0 for success.
    std::string reply = read_within(clients["D"], 12, 20s);
    ASSERT_EQ(reply.size(), 12u) << "the SOCKS5 client was not served";
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(reply[3], 0);
    for (auto& [id, fd] : clients) {
        EXPECT_TRUE(hash_served(fd)) << id << ": the client that came meanwhile was not served";
        EXPECT_EQ(rec(id)["status"], "active") << id;
        ::close(fd);
    }
}

TEST_F(ForwardTest, ASlowClientHoldsBackOnlyItsOwnRelay) {
    HashPeer peer;
    start_live({def("L", "local", "127.0.0.1", 0, "127.0.0.1", peer.port()),
                def("D", "dynamic", "127.0.0.1", 0)});
    ASSERT_TRUE(start_fwd("L"));
    ASSERT_TRUE(start_fwd("D"));
    auto lport = rec("L")["bindPort"].get<std::uint16_t>();
    // The slow client sends its bytes, then reads nothing while 32 MiB come back.
    const std::uint64_t big = 32 * 1024 * 1024;
    asio::io_context io;
    tcp::socket slow(io);
    slow.connect({asio::ip::make_address("127.0.0.1"), lport});
    std::string payload = seeded_bytes(big, 7);
    asio::write(slow, asio::buffer(&big, sizeof big));
    asio::write(slow, asio::buffer(payload));
    // Meanwhile, on the same connection: another client of the same forward, a SOCKS5 client of
    // another forward, a remote command and a terminal all complete.
    auto other = hash_exchange(lport, 4 * 1024 * 1024);
    // other.down is needed again for the counter check further down: L's bytesDown sums both of
    // its clients, so full delivery would be 32 + 33554432 for the slow one plus other.down.
    EXPECT_TRUE(other.peer_saw_our_bytes && other.we_got_its_bytes);
    tcp::socket s(io);
    ASSERT_EQ(socks5_connect(s, rec("D")["bindPort"], "127.0.0.1", peer.port()), 0);
    auto via = hash_exchange(s, 1024 * 1024);
    EXPECT_TRUE(via.peer_saw_our_bytes && via.we_got_its_bytes);
    auto cmd = env.run(
        ssh::exec_remote_command(*env.reg, conn, "echo still-here", std::nullopt, std::nullopt));
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(cmd->stdout_text, "still-here\n");
    auto terminals = std::make_shared<terminal::RemoteTerminals>();
    terminal::hook_terminal_teardown(*env.reg, terminals);
    terminal::testing::Recorder shell;
    auto term =
        env.run(terminal::open_remote_terminal(terminals, terminal::ssh_connection_finder(*env.reg),
                                               conn, 80, 24, shell.data(), shell.control()));
    ASSERT_TRUE(term) << term.error();
    // The typed line is echoed with $((6*7)) in it, so term-42 can come only from a shell that ran
    // the command.
    ASSERT_TRUE(env.run(
        terminal::write_remote_terminal(*terminals, term->terminal_id, "echo term-$((6*7))\r")));
    EXPECT_TRUE(shell.wait_output("term-42"));
    env.run(terminal::terminal_close_all(terminals, std::make_shared<terminal::LocalTerminals>(),
                                         env.rt.blocking()));
    // The held relay has not delivered everything (it is held, not dropped), and then does.
    EXPECT_LT(rec("L")["bytesDown"].get<std::uint64_t>(), 32 + big + other.down);
    // Reading now drains the held relay in the order the peer wrote: 32 digest bytes, then the 32
    // MiB made from its own seed, 42. A byte dropped while the client was idle would shift the
    // rest and change the second hash.
    std::array<unsigned char, 32> digest{};
    asio::read(slow, asio::buffer(digest));
    EXPECT_EQ(digest, core::sha256(payload));
    std::string back(big, '\0');
    asio::read(slow, asio::buffer(back));
    EXPECT_EQ(core::sha256(back), core::sha256(seeded_bytes(big, 42)));
}

TEST_F(ForwardTest, StopAndDisconnectTearDownEveryForwardOfTheConnection) {
    HashPeer peer;
    start({def("L", "local", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("R", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("D", "dynamic", "127.0.0.1", 0)});
    ASSERT_TRUE(connect());
    std::map<std::string, std::uint16_t> ports;
    for (const char* id : {"L", "R", "D"}) {
        auto r = start_fwd(id);
        ASSERT_TRUE(r) << r.error().message;
        ports[id] = (*r)["bindPort"];
    }
    // A stopped forward frees its port (at the server for a remote one); a second stop finds none.
    ASSERT_TRUE(stop("R"));
    EXPECT_FALSE(accepts(ports["R"]));
    auto twice = stop("R");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, "not_found");
    EXPECT_EQ(twice.error().message, "Tunnel not found");
    EXPECT_EQ(rec("R")["status"], "stopped");
    ASSERT_TRUE(start_fwd("R"));
    // With a saved port of 0 the restarted forward may get a different port, so the map is updated
    // before it is used again.
    ports["R"] = rec("R")["bindPort"];
    EXPECT_TRUE(accepts(ports["R"]));

    // A SOCKS5 client in the middle of its handshake is closed by the stop, not by its deadline.
    {
        asio::io_context io;
        tcp::socket mid(io);
        mid.connect({asio::ip::make_address("127.0.0.1"), ports["D"]});
        // The client offers one method, reads the 2-byte choice and then sends no request, so the
        // forward is left waiting for it.
        asio::write(mid, asio::buffer(std::string("\x05\x01\x00", 3)));
        char sel[2];
        asio::read(mid, asio::buffer(sel));
        wait_rec("D", [](const json& x) { return x["connections"] == 1; });
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(stop("D"));
        char c;
        std::error_code ec;
        mid.read_some(asio::buffer(&c, 1), ec);
        // The end of the stream and a reset both set ec; the time check after it tells a close by
        // the stop from one by the handshake limit.
        EXPECT_TRUE(ec);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, SOCKS5_HANDSHAKE_LIMIT);
        ASSERT_TRUE(start_fwd("D"));
        ports["D"] = rec("D")["bindPort"];
    }

    // A relay in progress when the connection closes ends with it.
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), ports["L"]});
    // L's relay is left idle but open, so its end after the disconnect is the session's doing and
    // not the client's.
    wait_rec("L", [](const json& x) { return x["connections"] == 1; });
    ASSERT_TRUE(env.run(ssh::ssh_disconnect(*env.reg, env.slot, conn)));
    EXPECT_TRUE(env.reg->tunnels.empty());
    EXPECT_TRUE(fwd.map->entries.empty());
    EXPECT_TRUE(port_is_free(ports["L"]));
    EXPECT_TRUE(port_is_free(ports["D"]));
    EXPECT_FALSE(accepts(ports["R"]));
    char c;
    std::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
    for (auto& r : list()) EXPECT_EQ(r["status"], "stopped") << r["id"];
}

TEST_F(ForwardTest, SavedForwardsComeBackAfterAReconnect) {
    HashPeer peer;
    // L needs one port that holds across both rounds, so a free one is picked up front; R and D
    // keep 0 and may get new ports.
    const std::uint16_t fixed = free_port();
    start({def("L", "local", "127.0.0.1", fixed, "127.0.0.1", peer.port()),
           def("R", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("D", "dynamic", "127.0.0.1", 0)},
          true);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(connect());
        // No start_fwd here: restore is set in the profile, so the connect itself has to bring the
        // forwards up, and they are polled because they may still be starting when connect()
        // returns.
        for (const char* id : {"L", "R", "D"}) EXPECT_TRUE(active(wait_rec(id, active))) << id;
        EXPECT_EQ(rec("L")["bindPort"], fixed);
        EXPECT_TRUE(hash_exchange(fixed, 64 * 1024).we_got_its_bytes);
        EXPECT_TRUE(hash_exchange(rec("R")["bindPort"], 64 * 1024).we_got_its_bytes);
        ASSERT_TRUE(env.run(ssh::ssh_disconnect(*env.reg, env.slot, conn)));
        for (const char* id : {"L", "R", "D"}) EXPECT_EQ(rec(id)["status"], "stopped") << id;
    }
}

TEST_F(ForwardTest, ARemoteRequestWithoutAnswerTimesOutAndTheSessionStays) {
    HashPeer peer;
    const std::uint16_t fixed = free_port();
    start({def("R", "remote", "127.0.0.1", fixed, "127.0.0.1", peer.port())});
    ASSERT_TRUE(connect());
    // A paused sshd keeps the TCP connection open but answers nothing, so the request runs into
    // its time limit. It is resumed before the checks, as a failed assertion would leave the test
    // with the server still paused.
    sshd->pause();
    auto r = start_fwd("R");
    sshd->resume();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ETIMEDOUT");
    EXPECT_EQ(r.error().message,
              "\u8FDC\u7AEF\u8F6C\u53D1\u8BF7\u6C42\u8D85\u65F6\uFF1Athe server did not answer the "
              "remote forward "
              "request within 5 seconds; the session stays connected");
    auto listed = rec("R");
    EXPECT_EQ(listed["status"], "stopped");
    EXPECT_EQ(listed["errorCode"], "ETIMEDOUT");
    // The late answer is withdrawn by the cancel that follows it, and the session still works.
    auto cmd =
        env.run(ssh::exec_remote_command(*env.reg, conn, "echo ok", std::nullopt, std::nullopt));
    ASSERT_TRUE(cmd) << cmd.error();
    // The late listener may exist for a moment before the cancel reaches it, so the port is polled
    // for about 5 seconds (500 times 10 ms).
    for (int i = 0; i < 500 && accepts(fixed); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(accepts(fixed));
    // The same fixed port is bound again, which would be refused if the withdrawn listener were
    // still there.
    auto again = start_fwd("R");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(rec("R")["error"].is_null());
}

TEST_F(ForwardTest, ChannelOpensNameTheSocksClientOrTheLoopbackAsOriginator) {
    HashPeer peer;
    // sshd logs the originator of a channel at debug level, so the log level is raised; at the
    // default these lines wouldn't appear.
    start({def("L", "local", "127.0.0.1", 0, "127.0.0.1", peer.port()),
           def("D", "dynamic", "127.0.0.1", 0)},
          false, {.extra_config = {"LogLevel DEBUG1"}});
    ASSERT_TRUE(connect());
    ASSERT_TRUE(start_fwd("L"));
    ASSERT_TRUE(start_fwd("D"));
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_EQ(socks5_connect(s, rec("D")["bindPort"], "127.0.0.1", peer.port()), 0);
    std::string target = ", target 127.0.0.1 port " + std::to_string(peer.port());
    // The originator port is the SOCKS5 client's own local port, which tells which client asked; s
    // is still open, so it can be read here.
    EXPECT_TRUE(sshd->wait_for_log("originator 127.0.0.1 port " +
                                   std::to_string(s.local_endpoint().port()) + target));
    EXPECT_TRUE(hash_exchange(rec("L")["bindPort"], 10).we_got_its_bytes);
    EXPECT_TRUE(sshd->wait_for_log("originator 127.0.0.1 port 0" + target));
}

TEST_F(ForwardTest, ATunnelStartedUnderASavedLocalForwardIsThatForwardRunning) {
    HashPeer peer;
    const std::uint16_t fixed = free_port();
    start({def("T", "local", "127.0.0.1", fixed, "127.0.0.1", peer.port()),
           def("R", "remote", "127.0.0.1", 0, "127.0.0.1", peer.port())});
    ASSERT_TRUE(connect());
    auto wrong = env.run(
        ssh::tunnel_start(*env.reg, env.slot, conn, 0, "127.0.0.1", peer.port(), std::string("R")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "forward");
    EXPECT_EQ(wrong.error().message, "This forward definition is not a loopback local tunnel");
    // The leading space in the host doesn't keep the tunnel from matching the saved T.
    auto t = env.run(ssh::tunnel_start(*env.reg, env.slot, conn, fixed, " 127.0.0.1", peer.port(),
                                       std::string("T")));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->at("id"), "T");
    EXPECT_EQ(t->at("local_port"), fixed);
    EXPECT_EQ(rec("T")["status"], "active");
    // The start finds T already running and answers with it; a second bind of the fixed port would
    // fail.
    auto same = start_fwd("T");
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["bindPort"], fixed);
    EXPECT_TRUE(hash_exchange(fixed, 1000).we_got_its_bytes);
    ASSERT_TRUE(stop("T"));
    EXPECT_EQ(rec("T")["status"], "stopped");
}
