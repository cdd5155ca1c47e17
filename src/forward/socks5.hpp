#pragma once
// The SOCKS version 5 subset a dynamic forward serves: no authentication, CONNECT only, IPv4,
// domain-name and IPv6 destinations; every reply is 10 bytes with a zero bound address.
//
// The handshake is written against an opener callback so that its byte-level behaviour can be
// checked without an SSH server; the forward's own opener asks for a direct-tcpip channel.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace nrv::forward {

inline constexpr std::chrono::milliseconds SOCKS5_HANDSHAKE_LIMIT{10'000};
inline constexpr std::chrono::milliseconds SOCKS5_DRAIN_LIMIT{250};
inline constexpr std::size_t SOCKS5_DRAIN_BUFFER_BYTES = 64;

inline constexpr std::uint8_t SOCKS5_SUCCEEDED = 0x00;
inline constexpr std::uint8_t SOCKS5_CONNECTION_REFUSED = 0x05;
inline constexpr std::uint8_t SOCKS5_COMMAND_NOT_SUPPORTED = 0x07;
inline constexpr std::uint8_t SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 0x08;

// 05 REP 00 01 00 00 00 00 00 00.
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep);
// 05 00 when method 0 is among the offered ones, else 05 FF.
std::array<std::uint8_t, 2> socks5_method_selection(std::string_view methods);
// Address fields as the channel's host text: dotted IPv4, RFC 5952 IPv6 without brackets.
std::string socks5_ipv4_text(std::string_view four_bytes);
std::string socks5_ipv6_text(std::string_view sixteen_bytes);

// What stands in the way of giving a requested domain name to the SSH library.
enum class DomainProblem { none, empty, not_utf8, nul };
// A NUL byte is valid UTF-8 but would cut the C string the library sends short, so the open
// would go to another host than the client named.
DomainProblem socks5_domain_problem(std::string_view name);

struct Socks5Destination {
    std::string host;
    std::uint16_t port = 0;
};

// The address the channel-open names as the connection's origin.
struct Originator {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};
// The client's peer address (IPv6 without brackets or zone), or 127.0.0.1 port 0.
Originator peer_originator(const asio::ip::tcp::socket& client);

// Opens the channel to the destination by `deadline`; answers whether it is open.
using Socks5Open = std::function<asio::awaitable<bool>(Socks5Destination, Originator,
                                                       std::chrono::steady_clock::time_point)>;

struct Socks5Outcome {
    bool relay = false;   // the channel is open and the success reply went out
    std::string failure;  // why not, when it is not an ordinary refusal reply
};

// The whole handshake within `limit` (tests shorten it): greeting, method selection, request,
// channel open and reply (or a refusal reply and, after 07 and 08, a short drain). The caller
// closes the socket unless `relay` is set. Never throws.
asio::awaitable<Socks5Outcome> socks5_handshake(
    asio::ip::tcp::socket& client, Socks5Open open,
    std::chrono::milliseconds limit = SOCKS5_HANDSHAKE_LIMIT);

}  // namespace nrv::forward
