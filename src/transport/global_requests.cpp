// Global requests of a session (remote forwards and the keepalive probe), sent one at a time,
// and the limits that end a silent transport: unanswered keepalives and inactivity.
#include "transport/loop.hpp"
#include "transport/owner_call.hpp"

namespace nrv::transport {

void Transport::Loop::check_liveness() {
    auto now = Clock::now();
    if (rx.in_packets != last_rx_packets) {
        last_rx_packets = rx.in_packets;
        last_rx = now;
    }
    if (now >= next_keepalive) {
        next_keepalive = now + std::chrono::milliseconds(KEEPALIVE_INTERVAL_MS);
        if (probe_pending) {
            if (++unanswered >= KEEPALIVE_MAX_UNANSWERED) {
                die("keepalive timeout: the server did not answer " +
                    std::to_string(KEEPALIVE_MAX_UNANSWERED) + " keepalives");
                return;
            }
        } else {
            probe_pending = true;
            globals.push(ReplyQueue::Request{[this] { return probe(); },
                                             [this](int) {
                                                 probe_pending = false;
                                                 unanswered = 0;
                                             }});
        }
    }
    step_globals();
    if (now - last_rx >= std::chrono::milliseconds(INACTIVITY_LIMIT_MS)) {
        die("inactivity limit reached");
        return;
    }
    if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        std::string why = lib_error();
        die(why == "unknown error" ? std::string("the server closed the connection") : why);
    }
}

// The keepalive probe is a global request that always gets an answer (OpenSSH refuses a
// cancel for a forward nobody asked for). libssh's own keepalive call hides the answer and
// leaves its single global-request slot in a state the next request would misread, so the
// probe waits its turn among the global requests and its answer is read before the next.
int Transport::Loop::probe() {
    return ssh_channel_cancel_forward(s, "keepalive.nrv.invalid", 0);
}

void Transport::Loop::step_globals() {
    globals.step([this] { return !dead; });
}

void Transport::Loop::fail_globals() {
    globals.fail_all(SSH_ERROR);
}

asio::awaitable<std::expected<std::uint16_t, std::string>> Transport::listen_forward(
    std::string address, std::uint16_t port, std::chrono::milliseconds timeout) {
    using R = std::expected<std::uint16_t, std::string>;
    auto request_listen = [this, address = std::move(address), port](std::function<void(R)> done) {
        auto* L = loop_.get();
        if (auto why = L->not_serving()) return done(std::unexpected(*why));
        auto bound = std::make_shared<int>(0);
        L->globals.push(ReplyQueue::Request{
            [L, address, port, bound] {
                return ssh_channel_listen_forward(L->s, address.c_str(), port, bound.get());
            },
            [L, port, bound, done](int rc) {
                if (rc != SSH_OK)
                    return done(std::unexpected(L->dead ? L->dead_reason : L->lib_error()));
                done(static_cast<std::uint16_t>(port != 0 ? port : *bound));
            }});
        L->step_globals();
    };
    co_return co_await owner_call<R>(*this, std::move(request_listen), timeout,
                                     R(std::unexpect, FORWARD_REQUEST_UNANSWERED));
}

asio::awaitable<void> Transport::cancel_forward(std::string address, std::uint16_t port,
                                                std::chrono::milliseconds timeout) {
    auto request_cancel = [this, address = std::move(address),
                           port](std::function<void(bool)> done) {
        auto* L = loop_.get();
        if (L->not_serving()) return done(true);
        L->globals.push(ReplyQueue::Request{
            [L, address, port] { return ssh_channel_cancel_forward(L->s, address.c_str(), port); },
            [done](int) { done(true); }});
        L->step_globals();
    };
    co_await owner_call<bool>(*this, std::move(request_cancel), timeout, false);
}

}  // namespace nrv::transport
