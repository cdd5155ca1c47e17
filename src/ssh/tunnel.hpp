#pragma once
// Loopback tunnels: a listener on 127.0.0.1 whose connections are each carried over a
// direct-tcpip channel of one live connection to one fixed remote host and port; and the stop
// side shared by tunnels and forwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "ssh/session.hpp"

namespace nrv::ssh {

// "host:port", "[v6]:port", "v6:port" (split at the last colon).
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_destination(
    std::string_view destination);

asio::awaitable<std::expected<std::pair<std::string, std::uint16_t>, std::string>>
open_loopback_tunnel(SshRegistry& reg, const store::StoreSlot& slot,
                     const std::string& connection_id, std::uint16_t local_port,
                     std::string remote_host, std::uint16_t remote_port,
                     std::optional<std::string> forward_id);

asio::awaitable<bool> tunnel_exists(SshRegistry& reg, const std::string& id);
asio::awaitable<std::expected<void, std::string>> stop_tunnel(SshRegistry& reg,
                                                              const std::string& id);
asio::awaitable<void> abort_tunnel_tasks(Tunnel tunnel);

// Withdraws a remote forward at the server: nothing when the transport has ended, else the
// cancel-tcpip-forward request under the handle's lock, within 5 seconds from the second lock;
// every outcome ends it the same way.
asio::awaitable<void> cancel_remote_forward(SshHandle handle, std::string bind_address,
                                            std::uint16_t bind_port);

// The next connection of a tunnel's or forward's listener, or nothing once the listener has
// ended. A failure that passes by itself (the descriptor table or the kernel's memory is full
// for now: EMFILE, ENFILE, ENOBUFS, ENOMEM) is waited out and the accept tried again, since the
// clients that came meanwhile wait in the backlog; any other failure ends the listener and
// closes its socket, so that clients are refused instead of left waiting there. A stop
// (cancellation) ends it without closing: the stop closes the socket after the task ended.
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_next(
    asio::ip::tcp::acceptor& listener);

// Carries one accepted connection over a new direct-tcpip channel until either side ends.
asio::awaitable<void> relay_local_forward(
    asio::ip::tcp::socket socket, std::string remote_host, std::uint16_t remote_port,
    SshHandle handle, std::shared_ptr<transport::Transport::PumpCounters> counters);

// Hands a connected socket and an open channel to the owner thread's pump until either ends.
asio::awaitable<void> relay_socket(std::shared_ptr<transport::Transport> transport,
                                   transport::Channel channel, asio::ip::tcp::socket socket,
                                   std::shared_ptr<transport::Transport::PumpCounters> counters);

}  // namespace nrv::ssh
