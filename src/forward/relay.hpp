#pragma once
// The tasks that carry a forward's connections: the accept task of a dynamic forward, the
// SOCKS5 client task, and the relay of a server-opened remote-forward channel. Once both ends
// are connected the bytes move on the connection's owner thread (the transport's pump), which
// counts them and holds back only its own channel when its socket is slow.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "core/async.hpp"
#include "forward/runtime.hpp"
#include "ssh/session.hpp"

namespace nrv::forward {

// Accepts SOCKS5 clients until the shutdown flag is set or the listener ends (ssh::accept_next;
// the forward then reports that its listener ended), one socks5_handle_connection task each in
// `tasks`.
asio::awaitable<void> socks5_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                         std::shared_ptr<std::atomic<bool>> shutdown,
                                         ssh::SshHandle handle, std::shared_ptr<Counters> counters,
                                         std::shared_ptr<core::TaskSet> tasks);

// One SOCKS5 client: the handshake, a direct-tcpip channel opened under the handle's lock (one
// open at a time per connection), then the counted relay.
asio::awaitable<void> socks5_handle_connection(asio::ip::tcp::socket client, ssh::SshHandle handle,
                                               std::shared_ptr<Counters> counters);

// Starts relay_remote_forward for a channel the server opened on the route and answers its
// handle at once (the caller is the owner thread, which must not wait).
core::TaskHandle spawn_remote_forward_relay(const core::Executor& ex,
                                            std::shared_ptr<transport::Transport> transport,
                                            transport::Channel channel,
                                            std::shared_ptr<RemoteForwardRoute> route);

// Connects to the route's destination (each resolved address in turn) and relays; a destination
// that cannot be reached closes the channel.
asio::awaitable<void> relay_remote_forward(std::shared_ptr<transport::Transport> transport,
                                           transport::Channel channel,
                                           std::shared_ptr<RemoteForwardRoute> route);

// Asks the server, in the background, to withdraw a forward that may have been bound after its
// start gave up waiting.
void spawn_late_cancel(const core::Executor& ex, ssh::SshHandle handle, std::string bind_host,
                       std::uint16_t port);

}  // namespace nrv::forward
