/*
 * Starts and stops the live processes and sockets that the end-to-end tests talk to. BridgeGround
 * brings up its sshd first, writes that server's address and key into config.json, and only then
 * launches nrvd on the same directory, because the daemon needs the file in place. EchoServer runs
 * an accept loop on its own thread, and round_trip is the plain TCP client that checks bytes come
 * back, directly or through a forward. Failures during construction are thrown as runtime_error.
 */
#include "cli/helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nrv::testing {

fs::path nrvd_program() {
    return nrv_program().parent_path() / "nrvd";
}

EchoServer::EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, so bind picks a free one and getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("echo server: " + std::string(std::strerror(errno)));
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // shut down
            }
            // One detached thread serves each connection, so a slow client does not hold up the
            // next accept; fd is captured by value because the loop variable is gone by then.
            std::thread([fd] {
                char buf[65536];
                for (;;) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(fd);
            }).detach();
        }
    });
}

EchoServer::~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends the loop; the descriptor is
    // closed only after the join, so its number cannot be reused while the thread still reads it.
    thread_.join();
    ::close(listener_);
}

std::string round_trip(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        // TCP may deliver the echo in pieces, so reading goes on until as many bytes are back as
        // were sent; the ten seconds below limit each wait, not the whole exchange.
        while (got.size() < bytes.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

BridgeGround::BridgeGround() {
    SshdOptions o;
    o.password_user = true;  // remote shells of the tests run as the throw-away user
    sshd_ = SshdFixture::start(o);
    nlohmann::json box = {
        {"id", "box"},
        {"name", "Box"},
        {"host", sshd_->host()},
        {"port", sshd_->port()},
        {"username", sshd_->password_user()},
        {"authType", "key"},
        {"privateKeyPath", sshd_->client_key(KeyKind::ed25519).private_path.string()},
        {"hostKeyPolicy", "accept"}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(data_dir() / "config.json")
        << nlohmann::json{{"connections", {box}}, {"settings", nlohmann::json::object()}}.dump(2);
    NrvOptions daemon;
    daemon.program = nrvd_program();
    // The daemon reads saved secrets and host-key pins from the session's Secret Service.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"})
        if (const char* value = std::getenv(name)) daemon.env[name] = value;
    nrvd_ = std::make_unique<NrvProcess>(
        std::vector<std::string>{"--data-dir", data_dir().string()}, daemon);
    if (!nrvd_->wait_stderr("nrvd 0.5.2 serving the local agent bridge on "))
        throw std::runtime_error("nrvd did not start: " + nrvd_->stderr_so_far());
}

BridgeGround::~BridgeGround() {
    // The daemon's own stop, so its endpoint files go the way they do for a user.
    NrvOptions stop;
    stop.program = nrvd_program();
    // This runs before the members are destroyed, while the data directory still exists for the
    // stop command to use.
    run_nrv({"--stop", "--data-dir", data_dir().string()}, stop);
    nrvd_->finish(std::chrono::seconds(20));
}

void BridgeGround::write_policy(const nlohmann::json& policy) {
    std::ofstream(data_dir() / "agent-policy.json", std::ios::trunc) << policy.dump();
}

void BridgeGround::remove_policy() {
    // Removing a file that is not there is no error, so this may be called when no policy was
    // written.
    fs::remove(data_dir() / "agent-policy.json");
}

std::string BridgeGround::sshd_endpoint() const {
    return sshd_->host() + ":" + std::to_string(sshd_->port());
}

}  // namespace nrv::testing
