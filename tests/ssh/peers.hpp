#pragma once
// Loopback peers and clients for the tunnel and forward suites: a destination that checks what it
// received by hash and answers a seeded stream, a minimal HTTP server, and a SOCKS5 CONNECT client;
// and a relay in front of a server that can hold back the server's answers.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "core/encoding.hpp"

namespace nrv::ssh::test {

using asio::ip::tcp;

// Closing a socket does not wake a thread blocked on it; shutting it down does (a listening one
// then fails its accept).
inline void wake(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

// The bytes of the seeded stream that HashPeer answers with.
inline std::string seeded_bytes(std::uint64_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    std::mt19937_64 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Each connection: an 8-byte length n, then n bytes; the peer answers the SHA-256 of those n bytes,
// then n bytes of the stream seeded 42, then ends its side. Connections are served concurrently.
class HashPeer {
public:
    HashPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~HashPeer() {
        stopping_ = true;
        wake(acceptor_.native_handle());
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lk(mu_);
            for (auto& s : sockets_) wake(s->native_handle());
        }
        for (auto& t : served_)
            if (t.joinable()) t.join();
        std::error_code ec;
        acceptor_.close(ec);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_.load(); }

private:
    void accept_loop() {
        while (!stopping_) {
            std::error_code ec;
            auto s = std::make_shared<tcp::socket>(io_);
            acceptor_.accept(*s, ec);
            if (ec || stopping_) return;
            ++connections_;
            std::lock_guard lk(mu_);
            sockets_.push_back(s);
            served_.emplace_back([s] { serve(*s); });
        }
    }
    static void serve(tcp::socket& s) {
        std::error_code ec;
        std::uint64_t n = 0;
        asio::read(s, asio::buffer(&n, sizeof n), ec);
        core::Sha256 h;
        std::vector<char> buf(65536);
        std::uint64_t got = 0;
        while (!ec && got < n) {
            std::size_t k = s.read_some(
                asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - got)), ec);
            h.update({buf.data(), k});
            got += k;
        }
        if (ec) return;
        auto d = h.finish();
        asio::write(s, asio::buffer(d.data(), d.size()), ec);
        std::mt19937_64 rng(42);
        std::uint64_t sent = 0;
        while (!ec && sent < n) {
            std::size_t k = std::min<std::uint64_t>(buf.size(), n - sent);
            for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>(rng());
            asio::write(s, asio::buffer(buf.data(), k), ec);
            sent += k;
        }
        s.shutdown(tcp::socket::shutdown_send, ec);
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> served_;
    std::mutex mu_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
};

// What an exchange with a HashPeer proved.
struct Exchange {
    bool peer_saw_our_bytes = false;  // its hash of what it received matched ours
    bool we_got_its_bytes = false;    // what came back is its seeded stream
    std::uint64_t up = 0, down = 0;   // bytes we sent and received
};

// Runs the HashPeer protocol on a connected socket with n random bytes.
inline Exchange hash_exchange(tcp::socket& s, std::uint64_t n, std::uint64_t seed = 7) {
    Exchange e;
    std::string payload = seeded_bytes(n, seed);
    std::error_code wec;
    std::thread writer([&] {
        asio::write(s, asio::buffer(&n, sizeof n), wec);
        if (!wec) asio::write(s, asio::buffer(payload), wec);
    });
    std::array<unsigned char, 32> digest{};
    std::error_code ec;
    asio::read(s, asio::buffer(digest), ec);
    writer.join();
    if (ec || wec) return e;
    e.up = sizeof n + n;
    e.peer_saw_our_bytes = digest == core::sha256(payload);
    std::string back(n, '\0');
    std::size_t got = asio::read(s, asio::buffer(back), ec);
    e.down = digest.size() + got;
    e.we_got_its_bytes = !ec && core::sha256(back) == core::sha256(seeded_bytes(n, 42));
    return e;
}

inline Exchange hash_exchange(std::uint16_t port, std::uint64_t n) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return hash_exchange(s, n);
}

// SOCKS5 no-auth CONNECT to a domain name or an IPv4 literal; answers the REP byte (0xFF when
// the proxy closed or answered no method).
inline int socks5_connect(tcp::socket& s, std::uint16_t proxy_port, const std::string& host,
                          std::uint16_t port) {
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), proxy_port}, ec);
    if (ec) return 0xFF;
    std::string req = std::string("\x05\x01\x00", 3);  // greeting: no authentication
    asio::error_code v4;
    auto a = asio::ip::make_address_v4(host, v4);
    std::string head = std::string("\x05\x01\x00", 3);
    if (!v4) {
        auto b = a.to_bytes();
        head += '\x01';
        head.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
        head += '\x03';
        head += static_cast<char>(host.size());
        head += host;
    }
    head += static_cast<char>(port >> 8);
    head += static_cast<char>(port & 0xFF);
    asio::write(s, asio::buffer(req + head), ec);
    unsigned char sel[2] = {};
    asio::read(s, asio::buffer(sel), ec);
    if (ec || sel[1] != 0) return 0xFF;
    unsigned char reply[10] = {};
    asio::read(s, asio::buffer(reply), ec);
    if (ec) return 0xFF;
    return reply[1];
}

// Serves GET requests with one fixed body until it is destroyed.
class HttpPeer {
public:
    explicit HttpPeer(std::string body)
        : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                std::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec) return;
                asio::streambuf req;
                asio::read_until(s, req, "\r\n\r\n", ec);
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: "
                    "application/octet-stream\r\nContent-Length: " +
                    std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
                asio::write(s, asio::buffer(head), ec);
                asio::write(s, asio::buffer(body_), ec);
                s.shutdown(tcp::socket::shutdown_send, ec);
                char drain[256];
                while (!ec) s.read_some(asio::buffer(drain), ec);
            }
        });
    }
    ~HttpPeer() {
        wake(acceptor_.native_handle());
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        acceptor_.close(ec);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    std::string body_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Relays one connection to a server on a loopback port, and can hold back what the server sends,
// as a slow or far server answers late while it goes on with what it was asked.
// hold_after_next_answer() lets the server's next write through (the answer the client awaits
// before its next request) and holds every later one until release().
class HoldingRelay {
public:
    explicit HoldingRelay(std::uint16_t server_port)
        : server_port_(server_port), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { relay(); });
    }
    ~HoldingRelay() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            wake(acceptor_.native_handle());
            if (client_.is_open()) wake(client_.native_handle());
            if (server_.is_open()) wake(server_.native_handle());
        }
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void hold_after_next_answer() {
        std::lock_guard lk(mu_);
        hold_ = Hold::after_next;
    }
    void release() {
        std::lock_guard lk(mu_);
        hold_ = Hold::none;
        std::error_code ec;
        asio::write(client_, asio::buffer(held_), ec);
        held_.clear();
    }

private:
    enum class Hold { none, after_next, holding };
    void relay() {
        std::error_code ec;
        acceptor_.accept(client_, ec);
        if (!ec) server_.connect({asio::ip::make_address("127.0.0.1"), server_port_}, ec);
        {
            std::lock_guard lk(mu_);
            if (ec || stopping_) return;
        }
        std::thread up([this] {
            std::error_code uec;
            std::array<char, 65536> buf;
            while (!uec) {
                std::size_t n = client_.read_some(asio::buffer(buf), uec);
                if (n) asio::write(server_, asio::buffer(buf.data(), n), uec);
            }
            server_.shutdown(tcp::socket::shutdown_send, uec);
        });
        std::array<char, 65536> buf;
        while (!ec) {
            std::size_t n = server_.read_some(asio::buffer(buf), ec);
            std::lock_guard lk(mu_);
            if (hold_ == Hold::holding) {
                held_.append(buf.data(), n);
                continue;
            }
            std::error_code wec;
            if (n) asio::write(client_, asio::buffer(buf.data(), n), wec);
            if (n && hold_ == Hold::after_next) hold_ = Hold::holding;
        }
        client_.shutdown(tcp::socket::shutdown_send, ec);
        up.join();
    }
    std::uint16_t server_port_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket client_{io_};
    tcp::socket server_{io_};
    std::thread thread_;
    std::mutex mu_;
    bool stopping_ = false;
    Hold hold_ = Hold::none;
    std::string held_;
};

// A loopback port that was free a moment ago, for a listener that needs a fixed port.
inline std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

inline bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor a(io);
    std::error_code ec;
    a.open(tcp::v4(), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

inline bool accepts(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

}  // namespace nrv::ssh::test
