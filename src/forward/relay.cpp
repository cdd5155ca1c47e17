/*
 * Carries the connections of dynamic and remote forwards between TCP sockets and SSH channels. For
 * a dynamic forward the accept loop starts a task per client, which runs the SOCKS5 handshake,
 * opens a channel during it and then relays. For a remote forward the channel already exists, so
 * the task resolves and connects the destination before relaying. Both paths end in
 * ssh::relay_socket, which takes over socket, channel and counters.
 */
#include "forward/relay.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "forward/socks5.hpp"
#include "ssh/tunnel.hpp"

namespace nrv::forward {

using asio::ip::tcp;

namespace {
// Hands a failure back as the first element of the result instead of throwing it, so the code
// below can branch on it.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> socks5_handle_connection(tcp::socket client, ssh::SshHandle handle,
                                               std::shared_ptr<Counters> counters) {
    // Shared because the handshake takes the open callback by move: the callback fills this
    // object, and the relay further down takes the channel out of it.
    auto channel = std::make_shared<transport::Channel>();
    Socks5Open open = [handle, channel](
                          Socks5Destination dest, Originator origin,
                          std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
        // Held until the callback returns, so across the whole wait for the open and not just its
        // start.
        auto guard = co_await handle->lock.lock();
        auto opening = handle->transport->open_direct_tcpip(dest.host, dest.port, deadline,
                                                            origin.address, origin.port);
        auto opened = co_await std::move(opening);
        // On failure the shared channel stays unfilled and the handshake is told so by the false.
        if (!opened) co_return false;
        *channel = std::move(*opened);
        co_return true;
    };
    auto handshake = socks5_handshake(client, std::move(open));
    auto outcome = co_await std::move(handshake);
    if (!outcome.relay) {
        // The error code overload keeps a failing close from throwing out of the task.
        std::error_code ec;
        client.close(ec);
        co_return;
    }
    auto relaying = ssh::relay_socket(handle->transport, std::move(*channel), std::move(client),
                                      std::move(counters));
    co_await std::move(relaying);
}

asio::awaitable<void> socks5_accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                         std::shared_ptr<std::atomic<bool>> shutdown,
                                         ssh::SshHandle handle, std::shared_ptr<Counters> counters,
                                         std::shared_ptr<core::TaskSet> tasks) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (shutdown->load()) co_return;
        auto accepted = co_await ssh::accept_next(*listener);
        if (!accepted) co_return;
        tcp::socket socket = std::move(*accepted);
        // Checked again because the flag may have been set while the accept was waiting; a client
        // that got in meanwhile is closed instead of served.
        if (shutdown->load()) {
            std::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        // A socket can only be moved, so it is put behind a shared pointer to keep the task's
        // lambda copyable. The lambda moves the socket out, so it can serve just once.
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        tasks->register_task(
            core::TaskHandle::spawn(ex, [client, handle, counters]() -> asio::awaitable<void> {
                auto serving = socks5_handle_connection(std::move(*client), handle, counters);
                co_await std::move(serving);
            }));
    }
}

asio::awaitable<void> relay_remote_forward(std::shared_ptr<transport::Transport> transport,
                                           transport::Channel channel,
                                           std::shared_ptr<RemoteForwardRoute> route) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(route->dest_host, std::to_string(route->dest_port), tuple);
    tcp::socket socket(ex);
    // Stays false when either the lookup or the connect fails, so both failures share the one exit
    // below.
    bool connected = false;
    if (!rec) {
        auto [cec, ep] = co_await asio::async_connect(socket, endpoints, tuple);
        connected = !cec;
    }
    if (!connected) {
        // No relay has taken the channel over on this path, so it has to be closed here.
        co_await transport->close(channel);
        co_return;
    }
    auto relaying =
        ssh::relay_socket(transport, std::move(channel), std::move(socket), route->counters);
    co_await std::move(relaying);
}

core::TaskHandle spawn_remote_forward_relay(const core::Executor& ex,
                                            std::shared_ptr<transport::Transport> transport,
                                            transport::Channel channel,
                                            std::shared_ptr<RemoteForwardRoute> route) {
    // Captured by copy, since the task may run on after this function has returned and its
    // arguments are gone.
    return core::TaskHandle::spawn(ex, [transport, channel, route]() -> asio::awaitable<void> {
        auto relaying = relay_remote_forward(transport, channel, route);
        co_await std::move(relaying);
    });
}

void spawn_late_cancel(const core::Executor& ex, ssh::SshHandle handle, std::string bind_host,
                       std::uint16_t port) {
    // Neither the task's handle nor the result of the cancel is kept, so the caller does not learn
    // how it went.
    core::TaskHandle::spawn(ex, [handle, bind_host, port]() -> asio::awaitable<void> {
        auto cancelling = ssh::cancel_remote_forward(handle, bind_host, port);
        co_await std::move(cancelling);
    });
}

}  // namespace nrv::forward
