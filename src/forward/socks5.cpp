/*
 * Serves the server side of a SOCKS5 greeting and CONNECT request on one accepted client socket,
 * leaving the channel itself to an opener callback. `socks5_handshake` races `run_handshake`
 * against one timer; the handshake reads each field in wire order, turns the address bytes into
 * host text and hands destination, origin and deadline to the callback. Protocol refusals go
 * through `refuse`, which writes the reply and sometimes drains the input. Socket errors come back
 * as values, so a dropped client ends in a `Socks5Outcome` with a failure text.
 */
#include "forward/socks5.hpp"

#include <arpa/inet.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/unicode.hpp"

namespace nrv::forward {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep) {
    return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

// An empty offer finds no method 0 and so gets FF as well; offering 02 00 gives 05 00, offering
// only 02 gives 05 FF.
std::array<std::uint8_t, 2> socks5_method_selection(std::string_view methods) {
    return {0x05,
            static_cast<std::uint8_t>(methods.find('\0') != std::string_view::npos ? 0x00 : 0xFF)};
}

// Needs at least four bytes, since `inet_ntop` gets a bare pointer without a length. C0 A8 01 0A
// becomes 192.168.1.10.
std::string socks5_ipv4_text(std::string_view four) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, four.data(), buf, sizeof buf);
    return buf;
}

// Needs at least sixteen bytes for the same reason; fifteen 00 bytes and a 01 become ::1.
std::string socks5_ipv6_text(std::string_view sixteen) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, sixteen.data(), buf, sizeof buf);
    return buf;
}

DomainProblem socks5_domain_problem(std::string_view name) {
    // The order decides the answer: a name with both broken UTF-8 and a NUL counts as not_utf8,
    // which the handshake treats differently from the other two problems.
    if (!core::is_valid_utf8(name)) return DomainProblem::not_utf8;
    if (name.empty()) return DomainProblem::empty;
    if (name.find('\0') != std::string_view::npos) return DomainProblem::nul;
    return DomainProblem::none;
}

Originator peer_originator(const tcp::socket& client) {
    std::error_code ec;
    auto ep = client.remote_endpoint(ec);
    // A client that is already gone has no peer address; the defaults stand in so the origin
    // fields are still filled.
    if (ec) return {};
    Originator o;
    auto a = ep.address();
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        v6.scope_id(0);  // no zone in the text
        o.address = v6.to_string();
    } else {
        o.address = a.to_string();
    }
    o.port = ep.port();
    return o;
}

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sizes `into` to n before reading, so it holds n bytes even after a failed read. n == 0 succeeds
// without touching the socket, which lets an empty method list or an empty domain name reach its
// proper refusal.
asio::awaitable<bool> read_exact(tcp::socket& s, std::string& into, std::size_t n) {
    into.assign(n, '\0');
    if (n == 0) co_return true;
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(into), tuple);
    co_return !ec && got == n;
}

// `bytes` is held by reference across the wait, so the array must outlive the co_await; a
// temporary in the same full expression does.
template <std::size_t N>
asio::awaitable<bool> write_all(tcp::socket& s, const std::array<std::uint8_t, N>& bytes) {
    auto [ec, put] = co_await asio::async_write(s, asio::buffer(bytes), tuple);
    co_return !ec && put == N;
}

// Reads and discards until the client ends its input or a read fails.
asio::awaitable<void> discard_input(tcp::socket& s) {
    char buf[SOCKS5_DRAIN_BUFFER_BYTES];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (ec || n == 0) co_return;
    }
}

// After a 07 or 08 reply: let the client's rest of the request go for a moment, so that closing
// the socket does not answer it with a reset that could destroy the reply.
asio::awaitable<void> drain(tcp::socket& s) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, SOCKS5_DRAIN_LIMIT);
    auto reading = discard_input(s);
    auto waiting = timer.async_wait(tuple);
    // `||` cancels the loser, so a client that keeps sending holds the socket for at most
    // SOCKS5_DRAIN_LIMIT.
    co_await (std::move(reading) || std::move(waiting));
}

Socks5Outcome failed(std::string why) {
    return Socks5Outcome{false, std::move(why)};
}

asio::awaitable<Socks5Outcome> refuse(tcp::socket& s, std::uint8_t rep) {
    bool written = co_await write_all(s, socks5_reply(rep));
    // With these two codes the address and port are still unread. A SOCKS5_CONNECTION_REFUSED
    // reply is sent only after the whole request was read, so it needs no drain.
    if (written &&
        (rep == SOCKS5_COMMAND_NOT_SUPPORTED || rep == SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED))
        co_await drain(s);
    co_return failed(written ? std::string() : std::string("could not write the reply"));
}

// Network byte order: 01 BB gives 0x01 << 8 | 0xBB = 443. The casts come first because a signed
// char 0xBB would be negative and set the high bits too.
std::uint16_t port_of(std::string_view two) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(two[0]) << 8) |
                                      static_cast<std::uint8_t>(two[1]));
}

asio::awaitable<Socks5Outcome> run_handshake(tcp::socket& s, Socks5Open open,
                                             Clock::time_point deadline) {
    std::string b;
    if (!co_await read_exact(s, b, 2)) co_return failed("the client closed during the greeting");
    if (b[0] != 0x05) co_return failed("unsupported SOCKS version");
    std::size_t nmethods = static_cast<std::uint8_t>(b[1]);
    std::string methods;
    if (!co_await read_exact(s, methods, nmethods))
        co_return failed("the client closed during the greeting");
    auto selection = socks5_method_selection(methods);
    bool selected = co_await write_all(s, selection);
    if (!selected) co_return failed("could not write the method selection");
    // The FF answer has already gone out, so the client learns why before the socket closes.
    if (selection[1] != 0x00) co_return failed("no acceptable authentication method");

    if (!co_await read_exact(s, b, 4)) co_return failed("the client closed during the request");
    if (b[0] != 0x05) co_return failed("unsupported SOCKS version");
    if (b[1] != 0x01) co_return co_await refuse(s, SOCKS5_COMMAND_NOT_SUPPORTED);
    Socks5Destination dest;
    std::string addr, port;
    // One read at a time: g++ 12 mis-evaluates co_await inside && and || operands.
    bool complete = true;
    switch (b[3]) {
        case 0x01:
            complete = co_await read_exact(s, addr, 4);
            if (complete) complete = co_await read_exact(s, port, 2);
            // Runs even when the read fell short; `read_exact` has sized `addr` by then, and the
            // `complete` check below drops the result.
            dest.host = socks5_ipv4_text(addr);
            break;
        case 0x04:
            complete = co_await read_exact(s, addr, 16);
            if (complete) complete = co_await read_exact(s, port, 2);
            dest.host = socks5_ipv6_text(addr);
            break;
        case 0x03: {
            std::string len;
            complete = co_await read_exact(s, len, 1);
            if (complete)
                complete = co_await read_exact(s, addr, static_cast<std::uint8_t>(len[0]));
            if (complete) complete = co_await read_exact(s, port, 2);
            // Must come before the domain check: a name cut short leaves zero bytes in `addr`,
            // which would pass for a NUL problem and draw a reply.
            if (!complete) break;
            switch (socks5_domain_problem(addr)) {
                case DomainProblem::not_utf8:
                    co_return failed("invalid domain name");
                case DomainProblem::empty:
                case DomainProblem::nul:
                    co_return co_await refuse(s, SOCKS5_CONNECTION_REFUSED);
                case DomainProblem::none:
                    break;
            }
            dest.host = addr;
            break;
        }
        default:
            co_return co_await refuse(s, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
    }
    if (!complete) co_return failed("the client closed during the request");
    dest.port = port_of(port);
    if (dest.port == 0) co_return co_await refuse(s, SOCKS5_CONNECTION_REFUSED);

    auto origin = peer_originator(s);
    auto opening = open(std::move(dest), std::move(origin), deadline);
    bool opened = co_await std::move(opening);
    if (!opened) co_return co_await refuse(s, SOCKS5_CONNECTION_REFUSED);
    if (!co_await write_all(s, socks5_reply(SOCKS5_SUCCEEDED)))
        co_return failed("could not write the reply");
    co_return Socks5Outcome{true, {}};
}

}  // namespace

asio::awaitable<Socks5Outcome> socks5_handshake(tcp::socket& client, Socks5Open open,
                                                std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // One absolute deadline covers all steps, the drain included. With a limit of 10 s, a client
    // that takes 9 s to send its request leaves 1 s for the channel open.
    auto deadline = Clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto handshake = run_handshake(client, std::move(open), deadline);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(handshake) || std::move(expiry));
    if (first.index() == 1) co_return failed("the handshake did not finish in time");
    co_return std::get<0>(std::move(first));
}

}  // namespace nrv::forward
