/*
 * Starts saved forwards on request and plugs their start, relay, removal and teardown into the
 * session registry. `start_forward` reads the definition from the store, branches on its type,
 * then clears the last error and builds the live record. Dynamic forwards become entries of
 * `reg.tunnels`, remote ones an entry of the forward map plus a route in the connection's list. A
 * forward already running for the same connection counts as started. Where locks nest,
 * `lifecycle_lock` is taken first and the tunnel, session or map lock inside it.
 */
#include "forward/start.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <random>

#include "core/error.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "forward/relay.hpp"
#include "ssh/tunnel.hpp"

namespace nrv::forward {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view ALREADY_ACTIVE = "Forward is already active";

std::string coded(std::string_view code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}
std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

asio::awaitable<std::expected<store::ForwardDefinition, std::string>> saved_definition(
    ssh::SshRegistry& reg, const store::StoreSlot& slot, std::string connection_id,
    std::string forward_id) {
    // The store is read through `reg.blocking()`. `slot` is captured by reference and must stay
    // alive until that call has finished; the connection id is copied.
    auto read = [&slot, connection_id]() -> std::expected<store::ConnectionProfile, std::string> {
        auto st = store::config_store(slot);
        if (!st) return std::unexpected(st.error());
        return store::find_connection_profile(**st, connection_id);
    };
    NRV_CO_TAKE(profile, co_await core::run_blocking(reg.blocking(), std::move(read)));
    for (const auto& def : profile.forwards)
        if (def.id == forward_id) co_return def;
    co_return std::unexpected(std::string("Forward definition not found"));
}

// ---- local ------------------------------------------------------------------------------------

enum class Held { none, running, ended, other };

// What the tunnel map holds under the id for this connection: nothing, a serving entry, one whose
// listener has ended (stale), or an entry of another connection or kind.
asio::awaitable<Held> tunnel_held(ssh::SshRegistry& reg, const std::string& id,
                                  const std::string& connection_id, bool dynamic) {
    auto g = co_await reg.tunnels_lock.lock();
    auto it = reg.tunnels.find(id);
    if (it == reg.tunnels.end()) co_return Held::none;
    const auto& t = it->second;
    // Ownership is tested before the task state, so an ended listener of another connection is
    // reported as `other` and `start_local` never takes it down. The answer is a snapshot: the
    // lock is gone once the caller sees it.
    if (t.connection_id != connection_id || t.dynamic != dynamic) co_return Held::other;
    co_return t.accept_task.is_finished() ? Held::ended : Held::running;
}

asio::awaitable<std::expected<void, std::string>> start_local(ssh::SshRegistry& reg,
                                                              const store::StoreSlot& slot,
                                                              const std::string& connection_id,
                                                              const store::ForwardDefinition& def) {
    // Checked before the registry is touched, so a rejected definition leaves a running entry as
    // it was.
    if (!is_local_bind_host(def.bind_host))
        co_return std::unexpected(coded("EINVAL", "Local forwards must bind a loopback address"));
    auto held = co_await tunnel_held(reg, def.id, connection_id, false);
    if (held == Held::running) co_return std::expected<void, std::string>{};
    // A forward whose listener ended is not running: it is taken down and started afresh.
    if (held == Held::ended) co_await ssh::stop_tunnel(reg, def.id);
    auto opening = ssh::open_loopback_tunnel(reg, slot, connection_id, def.bind_port, def.dest_host,
                                             def.dest_port, def.id);
    NRV_CO_TRY(co_await std::move(opening));
    co_return std::expected<void, std::string>{};
}

// ---- dynamic ----------------------------------------------------------------------------------

// A listener on the first address of `host` that binds.
asio::awaitable<std::expected<std::shared_ptr<tcp::acceptor>, std::string>> bind_listener(
    core::Executor ex, std::string host, std::uint16_t port) {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, tuple);
    if (rec) co_return std::unexpected(rec.message());
    // Reported as it stands when the resolver yields an empty list; otherwise the error of the
    // last address tried replaces it.
    std::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        auto listener = std::make_shared<tcp::acceptor>(ex);
        std::error_code ec;
        listener->open(entry.endpoint().protocol(), ec);
        // Each step runs only while `ec` is clear, so the first failure skips the rest and is the
        // one kept in `last`.
        if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener->bind(entry.endpoint(), ec);
        if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) co_return listener;
        last = ec;
    }
    co_return std::unexpected(last.message());
}

asio::awaitable<std::expected<void, std::string>> start_dynamic(
    ssh::SshRegistry& reg, const std::string& connection_id, const store::ForwardDefinition& def) {
    std::string host = bind_host_or_loopback(def.bind_host);
    // Held to the end of the function, so look-up, takedown, bind and insertion form one unit. A
    // second start of the same id waits here and then finds the entry instead of binding another
    // listener.
    auto life = co_await reg.lifecycle_lock.lock();
    std::optional<ssh::Tunnel> stale;
    {
        auto g = co_await reg.tunnels_lock.lock();
        auto it = reg.tunnels.find(def.id);
        if (it != reg.tunnels.end()) {
            auto& t = it->second;
            if (t.connection_id != connection_id || !t.dynamic)
                co_return std::unexpected(coded("forward", std::string(ALREADY_ACTIVE)));
            if (!t.accept_task.is_finished()) co_return std::expected<void, std::string>{};
            // Its listener ended: not running. Taken down before the new one starts.
            stale = std::move(t);
            // Only the map entry goes here; the waiting for its tasks follows below, once
            // `tunnels_lock` is released.
            reg.tunnels.erase(it);
        }
    }
    if (stale) co_await ssh::abort_tunnel_tasks(std::move(*stale));
    // Looked up before binding, so a missing connection never opens a local port.
    NRV_CO_TAKE(found, co_await ssh::find_ssh_connection(reg, connection_id));
    auto binding = bind_listener(reg.executor(), host, def.bind_port);
    auto listener = co_await std::move(binding);
    if (!listener)
        co_return std::unexpected(coded("forward", "Could not bind SOCKS5 listener on " + host +
                                                       ":" + std::to_string(def.bind_port) + ": " +
                                                       listener.error()));
    std::error_code ec;
    auto bound = (*listener)->local_endpoint(ec);
    if (ec) {
        (*listener)->close(ec);
        co_return std::unexpected(ec.message());
    }
    ssh::Tunnel tunnel;
    tunnel.connection_id = connection_id;
    tunnel.listener = *listener;
    // The port really bound, not the configured one: with `bind_port` 0 the system picks a free
    // port, and only the socket knows it.
    tunnel.port = bound.port();
    tunnel.stopped = std::make_shared<std::atomic<bool>>(false);
    tunnel.tasks = std::make_shared<core::TaskSet>();
    tunnel.counters = std::make_shared<Counters>();
    tunnel.dynamic = true;
    auto handle = found.first;
    // The loop captures its own shared copies of listener, stop flag, counters and task set, so it
    // does not depend on the map entry staying in place, while the entry can still stop it and
    // read its counts.
    tunnel.accept_task = core::TaskHandle::spawn(
        reg.executor(),
        [l = tunnel.listener, stop = tunnel.stopped, handle, counters = tunnel.counters,
         tasks = tunnel.tasks]() -> asio::awaitable<void> {
            auto accepting = socks5_accept_loop(l, stop, handle, counters, tasks);
            co_await std::move(accepting);
        });
    {
        auto g = co_await reg.tunnels_lock.lock();
        // Replaces no running tunnel of an earlier `start_dynamic`, because the look-up above ran
        // under the same `lifecycle_lock`.
        reg.tunnels.insert_or_assign(def.id, std::move(tunnel));
    }
    co_return std::expected<void, std::string>{};
}

// ---- remote -----------------------------------------------------------------------------------

struct ListenOutcome {
    enum Kind { bound, refused, timed_out } kind = refused;
    std::uint16_t port = 0;  // the port asked for, or the bound one
    std::string text;
};

// The transport reports failures as text, so the match must be exact. A reworded or prefixed
// message would count as a refusal: the late cancel would be skipped, and an automatic port search
// would go on asking.
bool listen_timed_out(const std::string& text) {
    return text == transport::FORWARD_REQUEST_UNANSWERED;
}

// The handle is taken by value, which keeps the connection object alive across the wait. On
// failure `port` is the one asked for, because the late cancel has to name it.
asio::awaitable<ListenOutcome> ask_listen(ssh::SshHandle handle, std::string host,
                                          std::uint16_t port) {
    auto asking = handle->transport->listen_forward(host, port, REMOTE_FORWARD_ANSWER_LIMIT);
    auto answer = co_await std::move(asking);
    if (answer) co_return ListenOutcome{ListenOutcome::bound, *answer, {}};
    if (listen_timed_out(answer.error()))
        co_return ListenOutcome{ListenOutcome::timed_out, port, answer.error()};
    co_return ListenOutcome{ListenOutcome::refused, port, answer.error()};
}

// Both range ends can be drawn. The generator is per thread, so it needs no lock. Draws are
// independent, so a port may come up twice in one search.
std::uint16_t pick_remote_port() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> d(AUTO_REMOTE_PORT_FIRST, AUTO_REMOTE_PORT_LAST);
    return static_cast<std::uint16_t>(d(rng));
}

asio::awaitable<ListenOutcome> listen_remote(ssh::SshHandle handle, const std::string& host,
                                             std::uint16_t port) {
    // A configured port is asked for once, since the user chose it and no other would do.
    if (port != 0) co_return co_await ask_listen(handle, host, port);
    ListenOutcome out;
    for (int i = 0; i < AUTO_REMOTE_PORT_TRIES; ++i) {
        out = co_await ask_listen(handle, host, pick_remote_port());
        // Only a refusal leads to another port. After a timeout the request is still pending, and
        // asking again would queue more behind it. Two refusals followed by a grant return the
        // third port.
        if (out.kind != ListenOutcome::refused) break;
    }
    co_return out;
}

// How a remote forward's start ended once its listener was granted.
enum StartResult { registered, lost, gone };

asio::awaitable<std::expected<void, std::string>> start_remote(
    ssh::SshRegistry& reg, const Forwards& fwd, const std::string& connection_id,
    const store::ForwardDefinition& def) {
    // An empty bind host is an error here, unlike in `start_dynamic`, which falls back to
    // loopback.
    std::string bind_host = trimmed(def.bind_host);
    std::string dest_host = trimmed(def.dest_host);
    if (bind_host.empty())
        co_return std::unexpected(coded("EINVAL", "Remote forward bind host must not be empty"));
    if (dest_host.empty())
        co_return std::unexpected(
            coded("EINVAL", "Remote forward destination host must not be empty"));
    if (def.dest_port == 0)
        co_return std::unexpected(
            coded("EINVAL", "Remote forward destination port must be between 1 and 65535"));

    ssh::SshHandle handle;
    std::shared_ptr<ssh::RemoteForwardList> routes;
    {
        // Copies the handle and the route list, then lets the lock go, because the server's answer
        // may take seconds. The session can vanish meanwhile, so it is looked up again before the
        // forward is registered.
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(connection_id);
        if (it == reg.sessions.end())
            co_return std::unexpected(std::string(ssh::SSH_CONNECTION_NOT_FOUND));
        handle = it->second.handle;
        routes = it->second.remote_forwards;
    }
    {
        // Spares the server a request when the forward already runs. It does not settle the
        // matter, since another start may get in during the wait; the second look-up under
        // `lifecycle_lock` does.
        std::lock_guard lk(fwd.map->mu);
        auto it = fwd.map->entries.find(def.id);
        if (it != fwd.map->entries.end()) {
            if (it->second.connection_id != connection_id)
                co_return std::unexpected(coded("forward", std::string(ALREADY_ACTIVE)));
            co_return std::expected<void, std::string>{};
        }
    }

    auto listening = listen_remote(handle, bind_host, def.bind_port);
    auto out = co_await std::move(listening);
    // Records the failure for the interface and returns the same message with its code. The record
    // must come first, because the message is moved from afterwards.
    auto fail = [&](std::string_view code, std::string message) {
        fwd.errors->record(def.id, std::string(code), message);
        return std::unexpected(coded(code, std::move(message)));
    };
    if (out.kind == ListenOutcome::refused)
        co_return fail(
            "forward",
            "Remote forward was refused (" + out.text +
                "); the port may already be in use or the server may have disabled remote "
                "forwarding");
    if (out.kind == ListenOutcome::timed_out) {
        // The request stays queued in the transport; the cancel follows it and withdraws the
        // forward should the server bind it late.
        spawn_late_cancel(reg.executor(), handle, bind_host, out.port);
        co_return fail(
            "ETIMEDOUT",
            "\u8FDC\u7AEF\u8F6C\u53D1\u8BF7\u6C42\u8D85\u65F6\uFF1Athe server did not answer "
            "the remote forward request within 5 seconds; the session stays connected");
    }
    // Incoming channels are matched by bind address and port, so a route without a real port could
    // not receive one.
    if (out.port == 0)
        co_return fail("forward",
                       "The server accepted the remote forward but reported no bound port");

    auto route = std::make_shared<RemoteForwardRoute>();
    route->id = def.id;
    route->bind_address = bind_host;
    // Takes the answered port rather than `def.bind_port`, which is 0 for an automatic port and
    // would match no channel.
    route->bind_port = out.port;
    route->connection_id = connection_id;
    route->dest_host = dest_host;
    route->dest_port = def.dest_port;

    StartResult result;
    {
        // Session check and insertion share this lock with the teardown. Either the entry is in
        // the map when the teardown collects them, or the session is seen to be gone and nothing
        // is inserted.
        auto life = co_await reg.lifecycle_lock.lock();
        bool live;
        {
            auto g = co_await reg.sessions_lock.lock();
            auto it = reg.sessions.find(connection_id);
            // Comparing the handle as well catches a reconnect under the same id: the listener was
            // granted on the old connection, and the new one knows nothing of it.
            live = it != reg.sessions.end() && it->second.handle == handle;
        }
        // The flag is atomic: no need to wait for the handle's lock, which a channel open holds.
        live = live && !handle->transport->is_closed();
        {
            std::lock_guard lk(fwd.map->mu);
            auto it = fwd.map->entries.find(def.id);
            if (it != fwd.map->entries.end()) {
                result = lost;
            } else if (live) {
                fwd.map->entries.emplace(def.id,
                                         RemoteForwardEntry{connection_id, route, routes, handle});
                result = registered;
            } else {
                result = gone;
            }
        }
        // Done after the map's mutex is released but still under `lifecycle_lock`, so a teardown
        // cannot fall between the map entry and the route.
        if (result == registered) register_remote_forward_route(*routes, route);
    }
    if (result == registered) co_return std::expected<void, std::string>{};
    // In both remaining cases the server has granted a listener that no entry refers to, so it is
    // given back. `lost` then counts as success because the other start's entry holds the forward.
    auto cancelling = ssh::cancel_remote_forward(handle, bind_host, out.port);
    co_await std::move(cancelling);
    if (result == lost) co_return std::expected<void, std::string>{};
    co_return fail("forward", "The SSH connection closed while the remote forward was starting");
}

}  // namespace

asio::awaitable<std::expected<ForwardRuntime, std::string>> start_forward(
    ssh::SshRegistry& reg, const store::StoreSlot& slot, const Forwards& fwd,
    const std::string& connection_id, const std::string& forward_id) {
    auto reading = saved_definition(reg, slot, connection_id, forward_id);
    // The definition is read anew on each start, so edits saved since the last one take effect.
    NRV_CO_TAKE(def, co_await std::move(reading));
    std::expected<void, std::string> started;
    if (def.type == "local") {
        started = co_await start_local(reg, slot, connection_id, def);
    } else if (def.type == "dynamic") {
        started = co_await start_dynamic(reg, connection_id, def);
    } else if (def.type == "remote") {
        started = co_await start_remote(reg, fwd, connection_id, def);
    } else {
        // Returns before the errors are cleared, so an earlier recorded failure stays.
        co_return std::unexpected(coded("EINVAL", "Unsupported forward type: " + def.type));
    }
    if (!started) co_return std::unexpected(started.error());
    // Running now: an earlier failure no longer describes it.
    fwd.errors->clear(def.id);
    auto building = build_forward_runtime(reg, fwd, def, connection_id);
    co_return co_await std::move(building);
}

// Expects an entry already taken out of the map. The order matters: the route leaves the list
// first so that new channels no longer match it, then the running relays are stopped, and last the
// server is told to drop its listener.
asio::awaitable<void> abort_forward_tasks(RemoteForwardEntry entry) {
    if (!entry.route) co_return;
    if (entry.routes) {
        std::lock_guard lk(entry.routes->mu);
        // Compares pointers, not ids, so a newer route of the same forward id stays in the list.
        std::erase_if(entry.routes->items, [&](const auto& r) { return r == entry.route; });
    }
    co_await ssh::stop_forward_relays(entry.route);
    auto cancelling =
        ssh::cancel_remote_forward(entry.handle, entry.route->bind_address, entry.route->bind_port);
    co_await std::move(cancelling);
}

// The hooks keep plain pointers to `reg` and `slot`, so both must outlive every use of them. `fwd`
// is copied, but its shared pointers lead to the same map and errors.
void attach_forwards(ssh::SshRegistry& reg, const store::StoreSlot& slot, Forwards fwd) {
    ssh::SshRegistry* r = &reg;
    const store::StoreSlot* s = &slot;
    reg.forward_hooks.start_forward =
        [r, s, fwd](
            const std::string& connection_id,
            const std::string& forward_id) -> asio::awaitable<std::expected<void, std::string>> {
        // `start_forward` takes references and suspends, so the ids are copied into this
        // coroutine's frame, where they last until it finishes.
        std::string conn = connection_id, id = forward_id;
        auto starting = start_forward(*r, *s, fwd, conn, id);
        NRV_CO_TRY(co_await std::move(starting));
        co_return std::expected<void, std::string>{};
    };
    reg.forward_hooks.record_forward_error = [fwd](const std::string& id, const std::string& code,
                                                   const std::string& message) {
        fwd.errors->record(id, code, message);
    };
    // Every route of a connection's list is a RemoteForwardRoute made by start_remote.
    reg.forward_hooks.spawn_remote_forward_relay =
        [r](std::shared_ptr<transport::Transport> transport, transport::Channel channel,
            std::shared_ptr<ssh::ForwardRuntime> route) {
            return spawn_remote_forward_relay(r->executor(), std::move(transport),
                                              std::move(channel),
                                              std::static_pointer_cast<RemoteForwardRoute>(route));
        };
    reg.forward_exists = [fwd](const std::string& id) -> asio::awaitable<bool> {
        std::lock_guard lk(fwd.map->mu);
        co_return fwd.map->entries.count(id) != 0;
    };
    // Removal has two steps: the entry leaves the map at once, and the returned function does the
    // slow part when the caller awaits it. No value means no such forward. A second removal of the
    // id finds nothing, so the cleanup is handed out once.
    reg.remove_forward = [fwd](const std::string& id)
        -> asio::awaitable<std::optional<std::function<asio::awaitable<void>()>>> {
        std::optional<RemoteForwardEntry> taken;
        {
            std::lock_guard lk(fwd.map->mu);
            auto it = fwd.map->entries.find(id);
            if (it != fwd.map->entries.end()) {
                taken = std::move(it->second);
                fwd.map->entries.erase(it);
            }
        }
        if (!taken) co_return std::nullopt;
        // The entry lives in the function object, not in the coroutine's frame, so the caller must
        // keep that object until the awaitable has finished.
        co_return std::function<asio::awaitable<void>()>(
            [entry = std::move(*taken)]() -> asio::awaitable<void> {
                co_await abort_forward_tasks(entry);
            });
    };
    // Takes all entries of one connection without waiting, so it can run under the lifecycle lock.
    // The result is an empty function when there were none, so it has to be tested before it is
    // called.
    reg.teardown.withdraw_forwards =
        [fwd](const std::string& connection_id) -> std::function<asio::awaitable<void>()> {
        std::vector<RemoteForwardEntry> taken;
        {
            std::lock_guard lk(fwd.map->mu);
            for (auto it = fwd.map->entries.begin(); it != fwd.map->entries.end();) {
                if (it->second.connection_id == connection_id) {
                    taken.push_back(std::move(it->second));
                    // `erase` returns the next entry, so the loop advances by hand only when it
                    // keeps one.
                    it = fwd.map->entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (taken.empty()) return {};
        for (auto& e : taken) {
            // The stop flag is set right away, ahead of the slow cleanup, and under the
            // registration lock, so it cannot change in the middle of a section that holds that
            // lock.
            std::lock_guard lk(*e.route->registration);
            e.route->stopped->store(true);
        }
        // The entries are cleaned up one after another. They are captured here, so this function
        // object too must outlive its awaitable.
        return [taken = std::move(taken)]() -> asio::awaitable<void> {
            for (const auto& e : taken) co_await abort_forward_tasks(e);
        };
    };
}

}  // namespace nrv::forward
