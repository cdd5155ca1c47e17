/*
 * Runs local port forwards over SSH: a loopback listener accepts TCP connections, and each one
 * gets its own channel to the remote host and a task that relays its bytes. Opening a tunnel binds
 * the port, looks up the SSH connection, spawns the accept loop and stores the tunnel in the
 * registry; stopping takes it out and ends its tasks. Open and stop are serialised by the
 * registry's lifecycle lock, while the handle's lock covers work on a transport only until a
 * channel is open. The accept loop and the stored tunnel share a stop flag, a task set and byte
 * pump counters through shared pointers.
 */
#include "ssh/tunnel.hpp"

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/take.hpp"
#include "core/unicode.hpp"

namespace nrv::ssh {

using transport::Channel;
using transport::Clock;
using transport::CONNECT_LEG_TIMEOUT_MS;
using transport::Transport;

using asio::ip::tcp;

namespace {

// Numbers tunnels that have no saved forward id. The pre-increment makes the first one "tunnel-1",
// and nothing here takes a number back, so an id is not reused after its tunnel stops.
std::atomic<std::uint64_t> g_tunnel_counter{0};

// How long a listener waits before it tries again after a failure that passes by itself.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);

// True for a shortage of descriptors, buffers or memory, which can clear once other connections
// close. accept_next closes the listener on other errors, so adding a lasting error here would
// make it retry for ever.
bool accept_failure_passes(const std::error_code& ec) {
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        if (ec == std::error_code(e, asio::error::get_system_category())) return true;
    return false;
}

std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

// Accept loop of one tunnel. It ends when the stop flag is set or accept_next gives up, and a
// connection that fails to relay does not end it, because each runs in its own task. The tasks go
// into the shared set so that abort_tunnel_tasks can end them.
asio::awaitable<void> run_tunnel_listener(std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<std::atomic<bool>> stopped,
                                          std::string host, std::uint16_t port, SshHandle handle,
                                          std::shared_ptr<core::TaskSet> tasks,
                                          std::shared_ptr<Transport::PumpCounters> counters) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (stopped->load()) co_return;
        auto accepted = co_await accept_next(*listener);
        if (!accepted) co_return;
        tcp::socket socket = std::move(*accepted);
        // The stop flag may have been set while the accept was waiting. A connection that arrived
        // in that gap is closed here instead of being given a relay task.
        if (stopped->load()) {
            std::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        // The socket can only be moved, so the shared pointer keeps the lambda copyable. The relay
        // then moves the socket out into its own parameter.
        auto task = core::TaskHandle::spawn(
            ex,
            [s = std::make_shared<tcp::socket>(std::move(socket)), host, port, handle,
             counters]() mutable -> asio::awaitable<void> {
                co_await relay_local_forward(std::move(*s), host, port, handle, counters);
            });
        tasks->register_task(std::move(task));
        if (stopped->load()) co_return;
    }
}

}  // namespace

// Splits "host:port" or "[host]:port" and returns the error text for the user on failure. For
// "[::1]:8080" the closing bracket is at index 4, so the host is "::1", the rest is ":8080" and
// the port is 8080.
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_destination(
    std::string_view destination) {
    std::string text = trimmed(destination);
    if (text.empty())
        return std::unexpected(std::string("Destination must not be empty (expected host:port)"));
    std::string host, port_text;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos)
            return std::unexpected("Destination is missing the closing ']': " + text);
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':')
            return std::unexpected("Destination is missing :port: " + text);
        port_text = rest.substr(1);
    } else {
        // Splitting at the last colon lets an IPv6 address without brackets through: "::1:80"
        // gives host "::1" and port 80.
        auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::unexpected("Destination must be host:port: " + text);
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Trimmed a second time because blanks may sit between the host and the colon or inside the
    // brackets; a host of blanks alone then counts as empty.
    host = trimmed(host);
    if (host.empty()) return std::unexpected(std::string("Destination host must not be empty"));
    std::string_view digits = port_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // At most five digits keeps an accepted value at 99999 or less, so the 32-bit sum cannot wrap
    // before the range check. Leading zeros count too: "00080" is port 80, but "000080" is
    // refused.
    bool ok = !digits.empty() && digits.size() <= 5;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || value > 65535) return std::unexpected("Destination port must be 1-65535: " + text);
    if (value == 0) return std::unexpected(std::string("Destination port must be 1-65535"));
    return std::make_pair(host, static_cast<std::uint16_t>(value));
}

// Waits for the next connection and rides out passing shortages. An empty result means the caller
// must stop: the accept or the retry wait was cancelled, or a lasting error closed the listener.
asio::awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& listener) {
    using asio::experimental::as_tuple;
    asio::steady_timer retry(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(socket);
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        if (!accept_failure_passes(ec)) {
            std::error_code ignored;
            listener.close(ignored);
            co_return std::nullopt;
        }
        // Without the pause a shortage would turn this into a busy loop, since the next accept
        // could fail again at once.
        retry.expires_after(ACCEPT_RETRY_DELAY);
        auto [waited] = co_await retry.async_wait(as_tuple(asio::use_awaitable));
        if (waited) co_return std::nullopt;
    }
}

// Asks the server to drop a remote forward, as best effort: it returns nothing, so a caller cannot
// tell a timeout from success.
asio::awaitable<void> cancel_remote_forward(SshHandle handle, std::string bind_address,
                                            std::uint16_t bind_port) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto limit = std::chrono::seconds(5);
    bool ended;
    {
        auto g = co_await handle->lock.lock();
        ended = handle->transport->is_closed();
    }
    if (ended) co_return;
    auto start = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto locking = handle->lock.lock();
    // Whichever finishes first cancels the other. Index 0 means the lock was won; otherwise the
    // time ran out and the forward is left alone.
    auto first = co_await (std::move(locking) || timer.async_wait(asio::use_awaitable));
    if (first.index() != 0) co_return;
    auto guard = std::move(std::get<0>(first));
    // The request gets only what the wait for the lock left over: after 1200 ms of waiting, 3800
    // ms remain. The cast rounds down, so less than a millisecond counts as none.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
    if (left.count() <= 0) co_return;
    auto cancelling = handle->transport->cancel_forward(std::move(bind_address), bind_port, left);
    co_await std::move(cancelling);
}

// Opens a channel for one accepted connection and relays over it. The handle's lock is held only
// while the channel opens; holding it during the relay would block other users of the connection
// for as long as this one lives.
asio::awaitable<void> relay_local_forward(tcp::socket socket, std::string remote_host,
                                          std::uint16_t remote_port, SshHandle handle,
                                          std::shared_ptr<Transport::PumpCounters> counters) {
    std::expected<Channel, Transport::ConnectError> ch;
    {
        auto g = co_await handle->lock.lock();
        ch = co_await handle->transport->open_direct_tcpip(
            remote_host, remote_port,
            Clock::now() + std::chrono::milliseconds(CONNECT_LEG_TIMEOUT_MS));
    }
    if (!ch) co_return;  // this connection alone fails; the socket closes with it
    auto relaying =
        relay_socket(handle->transport, std::move(*ch), std::move(socket), std::move(counters));
    co_await std::move(relaying);
}

asio::awaitable<void> relay_socket(std::shared_ptr<Transport> transport, Channel channel,
                                   tcp::socket socket,
                                   std::shared_ptr<Transport::PumpCounters> counters) {
    // A stop that came while the channel was opening found no wait to cancel; it is seen here,
    // before the pump takes the socket (which would otherwise never close).
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    std::error_code ec;
    socket.non_blocking(true, ec);
    // From here the socket object no longer owns the descriptor and will not close it; it goes to
    // the pump as a plain number.
    int fd = socket.release(ec);
    if (ec || fd < 0) co_return;
    // The owner thread moves the bytes itself: no hop through the runtime per chunk.
    co_await transport->pump(std::move(channel), fd, std::move(counters));
}

// Returns the tunnel id and the port really bound, which differs from the requested one when
// local_port is 0 and the system picks it. The registry, slot and connection id are held by
// reference, so the caller must keep them alive until this finishes.
asio::awaitable<std::expected<std::pair<std::string, std::uint16_t>, std::string>>
open_loopback_tunnel(SshRegistry& reg, const store::StoreSlot& slot,
                     const std::string& connection_id, std::uint16_t local_port,
                     std::string remote_host_in, std::uint16_t remote_port,
                     std::optional<std::string> forward_id) {
    std::string remote_host = trimmed(remote_host_in);
    if (remote_host.empty())
        co_return std::unexpected(std::string("Remote host must not be empty"));
    NRV_CO_TRY(validate_port(remote_port));
    // Held to the end of the function, so stop_tunnel cannot run between the check for an active
    // id, the start of the accept task and the insert.
    auto life = co_await reg.lifecycle_lock.lock();
    std::string id;
    // With a forward id, the request must agree with the saved definition in type, ports and
    // trimmed host, and that id becomes the tunnel id. A blank id counts as none.
    if (forward_id && !core::is_blank(*forward_id)) {
        auto find_profile =
            [&slot, connection_id]() -> std::expected<store::ConnectionProfile, std::string> {
            auto st = store::config_store(slot);
            if (!st) return std::unexpected(st.error());
            return store::find_connection_profile(**st, connection_id);
        };
        // The store is read through the blocking pool so that the lookup does not hold up the
        // coroutines on this executor.
        NRV_CO_TAKE(profile, co_await core::run_blocking(reg.blocking(), std::move(find_profile)));
        const store::ForwardDefinition* def = nullptr;
        for (const auto& f : profile.forwards)
            if (f.id == *forward_id) {
                def = &f;
                break;
            }
        if (!def) co_return std::unexpected(std::string("Forward definition not found"));
        if (def->type != "local" || !(def->bind_host == "::1" || def->bind_host == "127.0.0.1" ||
                                      def->bind_host == "localhost"))
            co_return std::unexpected(
                std::string("This forward definition is not a loopback local tunnel"));
        if (def->bind_port != local_port || trimmed(def->dest_host) != remote_host ||
            def->dest_port != remote_port)
            co_return std::unexpected(
                std::string("Forward runtime parameters do not match its saved definition"));
        {
            auto g = co_await reg.tunnels_lock.lock();
            if (reg.tunnels.count(*forward_id))
                co_return std::unexpected(std::string("Forward is already active"));
        }
        id = *forward_id;
    } else {
        id = "tunnel-" + std::to_string(++g_tunnel_counter);
    }

    auto listener = std::make_shared<tcp::acceptor>(reg.executor());
    std::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), local_port);
    listener->open(ep.protocol(), ec);
    // Lets the port be bound again while old connections on it are still in TIME_WAIT. Each step
    // runs only if the one before succeeded, so the message below reports the first error.
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(ep, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected("Could not bind loopback tunnel: " + ec.message());
    auto bound = listener->local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());

    // The port is bound before the lookup, so a port already in use is reported first; a failed
    // lookup must give the port back.
    auto found = co_await find_ssh_connection(reg, connection_id);
    if (!found) {
        listener->close(ec);
        co_return std::unexpected(found.error());
    }
    Tunnel tunnel;
    tunnel.connection_id = connection_id;
    tunnel.listener = listener;
    tunnel.port = bound.port();
    tunnel.stopped = std::make_shared<std::atomic<bool>>(false);
    tunnel.tasks = std::make_shared<core::TaskSet>();
    tunnel.counters = std::make_shared<Transport::PumpCounters>();
    auto handle = found->first;
    tunnel.accept_task = core::TaskHandle::spawn(
        reg.executor(),
        [listener, stopped = tunnel.stopped, remote_host, remote_port, handle, tasks = tunnel.tasks,
         counters = tunnel.counters]() -> asio::awaitable<void> {
            co_await run_tunnel_listener(listener, stopped, remote_host, remote_port, handle, tasks,
                                         counters);
        });
    {
        auto g = co_await reg.tunnels_lock.lock();
        reg.tunnels.emplace(id, std::move(tunnel));
    }
    co_return std::make_pair(id, bound.port());
}

// Looks among the tunnels first and releases that lock before asking the optional forward
// callback, so the callback does not run under it.
asio::awaitable<bool> tunnel_exists(SshRegistry& reg, const std::string& id) {
    {
        auto g = co_await reg.tunnels_lock.lock();
        if (reg.tunnels.count(id)) co_return true;
    }
    if (reg.forward_exists) co_return co_await reg.forward_exists(id);
    co_return false;
}

// Takes the tunnel by value, so the caller must already have removed it from the registry. The
// accept task is ended and joined before the relay tasks are drained; the other way round, it
// could still register a new relay after the drain.
asio::awaitable<void> abort_tunnel_tasks(Tunnel tunnel) {
    tunnel.stopped->store(true);
    tunnel.accept_task.abort();
    co_await tunnel.accept_task.join();
    // The accept task has ended, so nobody else touches the listener: close it now so that the
    // port is free the moment the stop answers.
    if (tunnel.listener) {
        std::error_code ec;
        tunnel.listener->close(ec);
        tunnel.listener.reset();
    }
    co_await tunnel.tasks->drain_and_abort();
}

// Stops a tunnel or, if the id is not one, a forward known to the registry's callback. The entry
// is removed under the lifecycle lock, so of two stops for one tunnel only one gets it. The slower
// teardown runs after the lock is released and does not hold up other opens and stops.
asio::awaitable<std::expected<void, std::string>> stop_tunnel(SshRegistry& reg,
                                                              const std::string& id) {
    std::optional<Tunnel> tunnel;
    std::optional<std::function<asio::awaitable<void>()>> forward_abort;
    {
        auto life = co_await reg.lifecycle_lock.lock();
        {
            auto g = co_await reg.tunnels_lock.lock();
            auto it = reg.tunnels.find(id);
            if (it != reg.tunnels.end()) {
                tunnel = std::move(it->second);
                reg.tunnels.erase(it);
            }
        }
        if (!tunnel && reg.remove_forward) forward_abort = co_await reg.remove_forward(id);
    }
    if (tunnel) {
        co_await abort_tunnel_tasks(std::move(*tunnel));
        co_return std::expected<void, std::string>{};
    }
    // Two checks: the optional may be empty because no forward was found, and the function inside
    // it may be empty as well, which calling would turn into an exception.
    if (forward_abort && *forward_abort) {
        co_await (*forward_abort)();
        co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(std::string("Tunnel not found"));
}

}  // namespace nrv::ssh
