#pragma once
// The live view of a saved forward and the registries it is read from.
//
// A running local forward or ad-hoc tunnel is a `tunnels` entry of the session registry, a
// running dynamic (SOCKS5) forward is one too (marked dynamic), and a running remote forward is
// an entry of `ForwardMap` whose route the connection's forwarded-tcpip channels are matched
// against. `ForwardRuntime` is never stored: it is built afresh from a saved definition and
// those registries each time the interface asks.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "ssh/session.hpp"
#include "store/records.hpp"

namespace nrv::forward {

// Byte counters of one forward or tunnel. The owner thread's pump counts what it reads from the
// socket side in `to_remote` and what it reads from the channel in `from_remote`; which of the
// two is "up" depends on who opened the connection (see `bytes_up` / `bytes_down`).
using Counters = transport::Transport::PumpCounters;

// A running remote forward as its connection's forwarded-tcpip channels see it: the client
// handler matches channels by bind address and bound port and registers their relays in `tasks`
// (the base), the relays read the destination and count into `counters`.
struct RemoteForwardRoute : ssh::ForwardRuntime {
    std::string connection_id;
    std::string dest_host;  // trimmed, reached from this machine
    std::uint16_t dest_port = 0;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
};

// The running remote forwards by forward id. The lock is held only for a look-up, an insertion or
// a removal, never across a wait, so the teardown may take it under the lifecycle lock.
struct RemoteForwardEntry {
    std::string connection_id;
    std::shared_ptr<RemoteForwardRoute> route;
    std::shared_ptr<ssh::RemoteForwardList> routes;  // the owning connection's list
    ssh::SshHandle handle;
};
struct ForwardMap {
    std::mutex mu;
    std::unordered_map<std::string, RemoteForwardEntry> entries;
};

// The last start failure of each forward id (code, message), process-wide, in memory only. A
// newer failure replaces an older one; a successful start removes it.
class ForwardErrors {
public:
    void record(const std::string& forward_id, std::string code, std::string message);
    void clear(const std::string& forward_id);
    std::optional<std::pair<std::string, std::string>> find(const std::string& forward_id) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<std::string, std::string>> entries_;
};

// What the forward subsystem keeps beside the session registry.
struct Forwards {
    std::shared_ptr<ForwardMap> map = std::make_shared<ForwardMap>();
    std::shared_ptr<ForwardErrors> errors = std::make_shared<ForwardErrors>();
};

inline constexpr std::uint32_t FORWARD_MAX_ATTEMPTS = 5;

struct ForwardRuntime {
    std::string id;
    std::string type;
    std::string bind_host;
    std::uint16_t bind_port = 0;
    std::string dest_host;
    std::uint16_t dest_port = 0;
    std::string group;
    std::uint16_t configured_bind_port = 0;
    std::string label;
    std::string status;  // "active", "stopped" or "unsupported"
    bool exposed = false;
    std::uint64_t connections = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = FORWARD_MAX_ATTEMPTS;
};

nlohmann::ordered_json forward_runtime_json(const ForwardRuntime& record);

// Empty (after trimming), "localhost" in any case, 127.x.y.z and exactly ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);
// The host trimmed, or 127.0.0.1 when nothing is left.
std::string bind_host_or_loopback(std::string_view host);
// "SOCKS5 host:port" for dynamic forwards, "type bind:port → dest:port" for the others.
std::string forward_label(const store::ForwardDefinition& def, std::uint16_t bind_port);

// The three bind hosts a local forward may be started with (compared exactly).
bool is_local_bind_host(std::string_view host);

// Counters as the record shows them: up is what the party that opened the connection sent.
std::uint64_t bytes_up(const Counters& c, bool remote);
std::uint64_t bytes_down(const Counters& c, bool remote);

// The text of a forward whose listener stopped accepting (it is reported stopped, not active).
inline constexpr std::string_view LISTENER_ENDED =
    "The forward's listener stopped accepting connections";

// The record of one saved definition for the given connection. Never fails.
asio::awaitable<ForwardRuntime> build_forward_runtime(ssh::SshRegistry& reg, const Forwards& fwd,
                                                      const store::ForwardDefinition& def,
                                                      const std::string& connection_id);

// Puts the route into its connection's list, replacing a route of the same forward id.
void register_remote_forward_route(ssh::RemoteForwardList& routes,
                                   std::shared_ptr<RemoteForwardRoute> route);
// Takes the first route of that forward id out of the list.
void remove_remote_forward_route(ssh::RemoteForwardList& routes, const std::string& forward_id);

}  // namespace nrv::forward
