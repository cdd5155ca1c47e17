/*
 * Works out what a saved forward is doing right now and writes it as JSON. build_forward_runtime
 * starts from the saved definition, overlays the live port and counts from the tunnel table or the
 * remote-forward map, and then checks that the connection itself still runs. If it is not serving,
 * the live values are dropped and an error is filled in where one is known. The error store, the
 * map and the route list each have their own mutex, while the registry's tables use locks that are
 * awaited.
 */
#include "forward/runtime.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/unicode.hpp"

namespace nrv::forward {

void ForwardErrors::record(const std::string& forward_id, std::string code, std::string message) {
    std::lock_guard lk(mu_);
    // A later failure replaces the earlier one, so at most one error is kept per forward.
    entries_[forward_id] = {std::move(code), std::move(message)};
}

void ForwardErrors::clear(const std::string& forward_id) {
    std::lock_guard lk(mu_);
    entries_.erase(forward_id);
}

std::optional<std::pair<std::string, std::string>> ForwardErrors::find(
    const std::string& forward_id) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(forward_id);
    if (it == entries_.end()) return std::nullopt;
    // Returned as a copy, so the caller can use it after the mutex is released, whatever record or
    // clear do next.
    return it->second;
}

nlohmann::ordered_json forward_runtime_json(const ForwardRuntime& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["type"] = r.type;
    j["bindHost"] = r.bind_host;
    j["bindPort"] = r.bind_port;
    j["destHost"] = r.dest_host;
    j["destPort"] = r.dest_port;
    j["group"] = r.group;
    j["configuredBindPort"] = r.configured_bind_port;
    j["label"] = r.label;
    j["status"] = r.status;
    j["exposed"] = r.exposed;
    j["connections"] = r.connections;
    j["bytesUp"] = r.bytes_up;
    j["bytesDown"] = r.bytes_down;
    // An absent error is written as null, so the key is there in every record.
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    j["errorCode"] =
        r.error_code ? nlohmann::ordered_json(*r.error_code) : nlohmann::ordered_json(nullptr);
    j["attempts"] = r.attempts;
    j["maxAttempts"] = r.max_attempts;
    return j;
}

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view h = core::trim_unicode_white_space(host);
    // A blank host counts as loopback because bind_host_or_loopback turns it into 127.0.0.1.
    if (h.empty()) return true;
    // Strips the brackets of an IPv6 literal, as inet_pton does not take them: [::1] becomes ::1.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (ascii_iequals(h, "localhost")) return true;
    std::string text(h);
    std::array<unsigned char, 16> addr{};
    if (::inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
    if (::inet_pton(AF_INET6, text.c_str(), addr.data()) == 1) {
        static const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
        return addr == loopback;
    }
    // Other names are not looked up, so a host name that happens to resolve to loopback still
    // counts as exposed.
    return false;
}

std::string bind_host_or_loopback(std::string_view host) {
    std::string_view h = core::trim_unicode_white_space(host);
    return h.empty() ? std::string("127.0.0.1") : std::string(h);
}

bool is_local_bind_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string forward_label(const store::ForwardDefinition& def, std::uint16_t bind_port) {
    // Only this form fills in a blank host; the other types show the bind host as it was saved.
    if (def.type == "dynamic")
        return "SOCKS5 " + bind_host_or_loopback(def.bind_host) + ":" + std::to_string(bind_port);
    return def.type + " " + def.bind_host + ":" + std::to_string(bind_port) + " \u2192 " +
           def.dest_host + ":" + std::to_string(def.dest_port);
}

// The counters are named from the SSH server's side, and for a remote forward the directions swap.
// With 100 bytes to_remote and 900 from_remote, a local forward shows 100 up and 900 down, a
// remote one 900 up and 100 down.
std::uint64_t bytes_up(const Counters& c, bool remote) {
    return remote ? c.from_remote.load() : c.to_remote.load();
}
std::uint64_t bytes_down(const Counters& c, bool remote) {
    return remote ? c.to_remote.load() : c.from_remote.load();
}

namespace {

// Whether the connection of that id is registered and its transport still runs. The transport's
// flag is read without the handle's lock, which a relay holds while a channel opens.
asio::awaitable<bool> connection_serving(ssh::SshRegistry& reg, const std::string& id) {
    auto g = co_await reg.sessions_lock.lock();
    auto it = reg.sessions.find(id);
    // An entry without a handle counts as not serving; the test must come before the transport is
    // read through it.
    co_return it != reg.sessions.end() && it->second.handle &&
        !it->second.handle->transport->is_closed();
}

}  // namespace

asio::awaitable<ForwardRuntime> build_forward_runtime(ssh::SshRegistry& reg, const Forwards& fwd,
                                                      const store::ForwardDefinition& def,
                                                      const std::string& connection_id) {
    ForwardRuntime r;
    r.id = def.id;
    r.type = def.type;
    r.bind_host = def.bind_host;
    // The configured port stands until a live entry supplies the one really bound.
    r.bind_port = def.bind_port;
    r.dest_host = def.dest_host;
    r.dest_port = def.dest_port;
    r.group = def.group;
    r.configured_bind_port = def.bind_port;
    r.exposed = !is_loopback_host(def.bind_host);
    r.status = "stopped";

    const bool local = def.type == "local";
    const bool dynamic = def.type == "dynamic";
    const bool remote = def.type == "remote";
    bool registered = false;  // an entry of this connection runs under the id
    bool listener_ended = false;
    // A local forward on an exposed address is not looked up at all; it falls to the last branch
    // and ends as unsupported.
    if ((local && is_loopback_host(def.bind_host)) || dynamic) {
        // Released at the end of this block, before connection_serving waits for the sessions
        // lock, so the two are not held together.
        auto g = co_await reg.tunnels_lock.lock();
        auto it = reg.tunnels.find(def.id);
        // An entry of another connection under the same id is not this connection's forward.
        if (it != reg.tunnels.end() && (!dynamic || it->second.dynamic) &&
            it->second.connection_id == connection_id) {
            const auto& t = it->second;
            registered = true;
            listener_ended = t.accept_task.is_finished();
            // Zero means the entry has no port to report, and the configured one is kept.
            if (t.port != 0) r.bind_port = t.port;
            r.connections = t.tasks ? t.tasks->unfinished() : 0;
            if (t.counters) {
                r.bytes_up = bytes_up(*t.counters, false);
                r.bytes_down = bytes_down(*t.counters, false);
            }
        }
    } else if (remote) {
        // An ordinary mutex, so nothing may be awaited while it is held; this block only reads.
        std::lock_guard lk(fwd.map->mu);
        auto it = fwd.map->entries.find(def.id);
        if (it != fwd.map->entries.end() && it->second.connection_id == connection_id &&
            it->second.route) {
            const auto& route = *it->second.route;
            registered = true;
            r.bind_port = route.bind_port;
            // Tasks and counters are used without a null check here, unlike in the tunnel branch,
            // so a route in the map must carry both.
            r.connections = route.tasks->unfinished();
            r.bytes_up = bytes_up(*route.counters, true);
            r.bytes_down = bytes_down(*route.counters, true);
        }
    } else {
        r.status = "unsupported";
    }
    if (local && !is_loopback_host(def.bind_host)) r.status = "unsupported";

    if (r.status != "unsupported") {
        // Registered is not enough: the listener must still accept and the connection still run.
        bool serving = registered && !listener_ended;
        // The connection is asked only when the forward itself looks alive, which spares the wait
        // for the sessions lock otherwise.
        if (serving) serving = co_await connection_serving(reg, connection_id);
        if (serving) {
            r.status = "active";
        } else {
            r.status = "stopped";
            // Undoes what was overlaid above: an entry can outlive its connection, and its port
            // and counts would then describe something that no longer runs.
            r.bind_port = def.bind_port;
            r.connections = 0;
            r.bytes_up = 0;
            r.bytes_down = 0;
            // An ended listener takes precedence over a recorded error. A remote forward never
            // sets this flag, so it reports what the error store holds, if anything.
            if (listener_ended) {
                r.error_code = "forward";
                r.error = std::string(LISTENER_ENDED);
            } else if (auto e = fwd.errors->find(def.id)) {
                r.error_code = e->first;
                r.error = e->second;
            }
        }
    }
    // Built last, once the port is settled: with port 0 configured and 40001 bound, the label
    // shows 40001 while active and 0 when stopped.
    r.label = forward_label(def, r.bind_port);
    co_return r;
}

void register_remote_forward_route(ssh::RemoteForwardList& routes,
                                   std::shared_ptr<RemoteForwardRoute> route) {
    std::lock_guard lk(routes.mu);
    // Dropping the old route and adding the new one happen under one lock, so a reader that takes
    // it sees neither a gap nor two routes of one id. The id is read before the route is moved
    // away.
    std::erase_if(routes.items, [&](const auto& f) { return f->id == route->id; });
    routes.items.push_back(std::move(route));
}

void remove_remote_forward_route(ssh::RemoteForwardList& routes, const std::string& forward_id) {
    std::lock_guard lk(routes.mu);
    auto it = std::find_if(routes.items.begin(), routes.items.end(),
                           [&](const auto& f) { return f->id == forward_id; });
    // One erase is enough because registering leaves at most one route per id; an unknown id
    // changes nothing.
    if (it != routes.items.end()) routes.items.erase(it);
}

}  // namespace nrv::forward
