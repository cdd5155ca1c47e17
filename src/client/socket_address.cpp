/*
 * Turns literal "address:port" text into a SocketAddress and turns that value back into text or
 * into the sockaddr that socket calls take. Parsing picks the IPv6 or IPv4 route by a leading
 * bracket, and every step reports failure as an empty optional, so a caller gets a complete
 * address or nothing. The v6 flag set there decides which address member the other methods read.
 * The loopback gate at the end hands back the address or a refusal text.
 */
#include "client/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace nrv::client {

namespace {

// Empty input is refused too, so callers can pass a part between separators without checking it
// first.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The digits alone don't bound the value: a very long run overflows and sets ec, and 65536
    // fits in unsigned but not in a port. Port 0 and leading zeros pass, so "0080" gives 80.
    if (ec != std::errc() || p != s.data() + s.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Four decimal octets of at most three digits, no leading zeros (so "01.2.3.4" is refused
// rather than read as octal by some and decimal by others).
std::optional<in_addr> parse_ipv4(std::string_view s) {
    unsigned char octets[4];
    for (int i = 0; i < 4; ++i) {
        auto dot = s.find('.');
        // The first three parts end at a dot and the fourth is all that remains, so in "1.2.3.4.5"
        // the last part is "4.5" and fails the digit test.
        std::string_view part = i < 3 ? s.substr(0, dot) : s;
        if (i < 3 && dot == std::string_view::npos) return std::nullopt;
        if (!all_digits(part) || part.size() > 3) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        unsigned v = 0;
        // The result needs no check: one to three digits give at most 999, which cannot overflow.
        std::from_chars(part.data(), part.data() + part.size(), v);
        if (v > 255) return std::nullopt;
        octets[i] = static_cast<unsigned char>(v);
        if (i < 3) s.remove_prefix(dot + 1);
    }
    in_addr a{};
    // The octets are already in written order, which is network order, so they are copied without
    // a byte swap.
    std::memcpy(&a.s_addr, octets, 4);
    return a;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The bounds test comes before the index, so text ending in the bracket is refused rather
        // than read past its end. For "[::1]:80" close is 4, the inner text is "::1" and the port
        // starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // inet_pton needs a terminated string, which a view into the middle of the text is not.
        std::string inner(text.substr(1, close - 1));
        // inet_pton takes the standard textual forms, the embedded-IPv4 one included, and
        // refuses zones and anything else.
        if (inner.empty() || ::inet_pton(AF_INET6, inner.c_str(), &out.v6_addr) != 1)
            return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        out.v6 = true;
        out.port = *port;
        return out;
    }
    // IPv6 without brackets ends up here as well: "::1:80" leaves "::1" before the last colon,
    // which parse_ipv4 refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv4(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!ip || !port) return std::nullopt;
    out.v4_addr = *ip;
    out.port = *port;
    return out;
}

std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6) {
        ::inet_ntop(AF_INET6, &v6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    ::inet_ntop(AF_INET, &v4_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
    if (v6) return std::memcmp(&v6_addr, &in6addr_loopback, sizeof v6_addr) == 0;
    // s_addr is in network order, so its first byte in memory is the first octet on any host.
    auto first = reinterpret_cast<const unsigned char*>(&v4_addr.s_addr)[0];
    return first == 127;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    // Zeroing also clears the fields not set below, such as the IPv6 flow label and scope.
    std::memset(&out, 0, sizeof out);
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_addr = v6_addr;
        a->sin6_port = htons(port);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr = v4_addr;
    // The port is kept in host order, unlike the addresses, and is swapped only here.
    a->sin_port = htons(port);
    return sizeof *a;
}

std::expected<SocketAddress, std::string> require_loopback_address(const SocketAddress& address) {
    if (address.is_loopback()) return address;
    return std::unexpected("Agent endpoint address " + address.text() +
                           " is not loopback; refusing to send the agent token off this machine");
}

}  // namespace nrv::client
