#pragma once
// Literal socket addresses as the bridge's endpoint descriptor and NRV_AGENT_ENDPOINT write them:
// a dotted IPv4 address and a port, or an IPv6 address in square brackets and a port. Host names
// are never resolved.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::client {

struct SocketAddress {
    bool v6 = false;
    in_addr v4_addr{};
    in6_addr v6_addr{};
    std::uint16_t port = 0;

    // "a.b.c.d:port" or "[v6]:port" (the IPv6 address in its compressed lower-case form).
    std::string text() const;
    // 127.0.0.0/8, or exactly ::1. An IPv4 address mapped into IPv6 is not loopback.
    bool is_loopback() const;
    // The address for connect(); returns its length.
    socklen_t to_sockaddr(sockaddr_storage& out) const;
};

// Nothing when the text is not exactly such an address (no blanks, no zone, no host names).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address when it is loopback; otherwise the refusal that keeps the token on this machine.
std::expected<SocketAddress, std::string> require_loopback_address(const SocketAddress& address);

}  // namespace nrv::client
