#pragma once
// Which user owns a TCP socket of this machine, as the kernel's socket diagnostics tell it
// (NETLINK_SOCK_DIAG with inet_diag, the source `ss -e` reads). Any user may ask this of any
// socket; a loopback port is free to every local user, so a loopback peer is only known to be
// one's own through it. A lookup the kernel does not answer is an error: callers refuse then.
#include <sys/types.h>

#include <expected>
#include <string>

#include <asio/ip/tcp.hpp>

namespace nrv::core {

// The uid of the listening socket that a connection to `address` reaches.
std::expected<uid_t, std::string> tcp_listener_owner(const asio::ip::tcp::endpoint& address);

// The uid of the connected socket whose own address is `local` and whose peer is `remote`: for
// an accepted connection, its remote endpoint as `local` and its local endpoint as `remote`
// give the peer's socket.
std::expected<uid_t, std::string> tcp_socket_owner(const asio::ip::tcp::endpoint& local,
                                                   const asio::ip::tcp::endpoint& remote);

}  // namespace nrv::core
