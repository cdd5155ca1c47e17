#pragma once
// A small libssh client that gives the terminal code real PTY channels on a real sshd: one
// session on an owner thread of its own (every libssh call is made there), channel messages
// delivered through libssh's channel callbacks in arrival order.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "terminal/remote_io.hpp"

namespace nrv::terminal::testing {

struct PeerLogin {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string private_key_path;
};

class LibsshPeer : public RemoteConnection, public std::enable_shared_from_this<LibsshPeer> {
public:
    static std::expected<std::shared_ptr<LibsshPeer>, std::string> connect(const PeerLogin& login);
    ~LibsshPeer() override;

    const void* identity() const override { return this; }
    asio::awaitable<std::expected<RemoteChannelPtr, std::string>> open_session_channel(
        RemoteClock::time_point deadline) override;

    // Holds every channel open (the server's confirmation never reaches the caller) until
    // release(); for the races of an open in progress. The server confirms the first held open's
    // channel before this returns, so that a release hands it over at once: how long a server
    // that is not scheduled takes to answer never reaches the product's limit on the open.
    std::expected<void, std::string> hold_opens();
    void release_opens();
    // Drops the TCP connection under the session.
    void cut();
    // Ends the owner thread now, though a share of the peer lives on (a job or a channel of an
    // open that failed): a test calls it before the runtime its completions go to is destroyed.
    void halt();

    struct Impl;

private:
    LibsshPeer() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nrv::terminal::testing
