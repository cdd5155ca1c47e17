#pragma once
// Starting a saved forward on its live connection, stopping a remote one, and the hooks by which
// the session layer starts, stops and tears down forwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <asio.hpp>

#include "forward/runtime.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"

namespace nrv::forward {

inline constexpr std::chrono::milliseconds REMOTE_FORWARD_ANSWER_LIMIT{5000};
// A remote forward saved with port 0 asks for ports it picks itself from this range, one after
// another while the server refuses them: the port a server chooses is carried in a reply that the
// SSH library reads from whatever packet it received last, so under traffic it can be lost or
// wrong, while an explicit port is never ambiguous.
inline constexpr std::uint16_t AUTO_REMOTE_PORT_FIRST = 49152;
inline constexpr std::uint16_t AUTO_REMOTE_PORT_LAST = 65535;
inline constexpr int AUTO_REMOTE_PORT_TRIES = 8;

// Starts the saved forward `forward_id` of the saved connection `connection_id` on its live
// connection, or answers the record of the one already running. Failures are coded texts
// ("EINVAL", "ETIMEDOUT", "forward") or a callee's plain text.
asio::awaitable<std::expected<ForwardRuntime, std::string>> start_forward(
    ssh::SshRegistry& reg, const store::StoreSlot& slot, const Forwards& fwd,
    const std::string& connection_id, const std::string& forward_id);

// Stops a removed remote-forward entry: no new relay starts on it, its relays end, its route
// leaves the connection's list, and the server is asked to withdraw it.
asio::awaitable<void> abort_forward_tasks(RemoteForwardEntry entry);

// Wires the session registry's forward hooks (start and error record for the restore after a
// connect, the relay of server-opened channels, stop by id, teardown with the connection) to
// this subsystem. The registry, the slot and `fwd` must outlive the registry's use of them.
void attach_forwards(ssh::SshRegistry& reg, const store::StoreSlot& slot, Forwards fwd);

}  // namespace nrv::forward
