#pragma once
// Live SSH sessions: the connect request, the record of a live connection, the registry the
// application state holds (sessions, tunnels, the lifecycle lock, forward restores), opening a
// connection through up to four jump hops, and the one teardown path.
//
// Lock order (shared with terminals and forwards): lifecycle_lock first, never awaited while
// another of these locks is held; registry locks one at a time and only for map operations; an
// SshHandle's own lock last, after the registry lock that found it was released.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "ssh/auth.hpp"
#include "store/config_store.hpp"
#include "store/host_keys.hpp"
#include "store/jump_endpoint.hpp"
#include "transport/transport.hpp"

namespace nrv::sftp {
class Client;
}

namespace nrv::ssh {

struct JumpConnect : store::JumpEndpoint {
    bool has_password = false;
    bool has_passphrase = false;
    bool has_private_key = false;
    std::string password;
    std::string passphrase;
    std::string private_key;
};

// Holds secrets: lives only for the call that uses it, never logged or stored.
struct ConnectRequest {
    std::string connection_id;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type{store::DEFAULT_AUTH_TYPE};
    std::string password;
    std::optional<std::string> credential_name;
    std::string private_key_path;
    std::string private_key;
    std::string passphrase;
    std::string agent;
    std::vector<JumpConnect> jump;
    std::string host_key_policy{store::DEFAULT_HOST_KEY_POLICY};
};

// The `request` argument of session_connect: unknown keys skipped, a key given twice refused
// with "duplicate field `x`", a hop without host, port, username or authType refused with
// "missing field `x`", null only for credentialName.
std::expected<ConnectRequest, std::string> read_connect_request(const core::json::Value& value);

// A started remote forward as the client handler and the teardown see it (the forward
// subsystem owns the rest of its record).
struct ForwardRuntime {
    std::string id;
    std::string bind_address;
    std::uint16_t bind_port = 0;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<core::TaskSet> tasks = std::make_shared<core::TaskSet>();
    // Held while a relay is registered and while the forward is marked stopped, so that a relay
    // either sees the flag and is aborted or is in `tasks` before they are drained.
    std::shared_ptr<std::mutex> registration = std::make_shared<std::mutex>();
};

// Keeps the relay in the forward's task set, or aborts it when the forward is stopped.
void register_relay_task(ForwardRuntime& forward, core::TaskHandle task);
// Marks the forward stopped (no relay registers after this), then aborts and awaits its relays.
asio::awaitable<void> stop_forward_relays(std::shared_ptr<ForwardRuntime> forward);

struct RemoteForwardList {
    std::mutex mu;
    std::vector<std::shared_ptr<ForwardRuntime>> items;
};

// The record of `list` for a forwarded-tcpip channel the server reported for address:port: the
// first with that port and exactly that address, else the only one with that port (servers
// may name the bound address differently), else none.
std::shared_ptr<ForwardRuntime> find_remote_forward(RemoteForwardList& list,
                                                    const std::string& address, std::uint32_t port);

// The target's transport behind a single-holder async lock. The handle also keeps the jump
// hops that carry the target's stream, so a clone held by a terminal or a tunnel keeps the
// whole chain usable; when the last clone goes, every transport disconnects and its thread ends.
struct SshHandleState {
    std::shared_ptr<transport::Transport> transport;
    std::vector<std::shared_ptr<transport::Transport>> carriers;  // first hop first
    core::AsyncMutex lock;
    // The target goes first, then the hops from the last to the first, so that each one's
    // disconnect still finds the hops that carry it.
    ~SshHandleState();
};
using SshHandle = std::shared_ptr<SshHandleState>;
using SftpHandle = std::shared_ptr<sftp::Client>;

struct SshConnection {
    std::vector<std::shared_ptr<transport::Transport>> jump_hops;
    SshHandle handle;
    SftpHandle sftp;  // replaced by find_sftp_session when its channel ended
    std::shared_ptr<RemoteForwardList> remote_forwards;
    std::shared_ptr<core::AsyncMutex> sftp_gate = std::make_shared<core::AsyncMutex>();
};

struct Tunnel {
    std::string connection_id;
    // Touched only by the accept task (which closes it when it fails for good) and, once that
    // task has ended, by the stop; readers take the bound port below.
    std::shared_ptr<asio::ip::tcp::acceptor> listener;
    std::uint16_t port = 0;  // the port the listener bound
    std::shared_ptr<std::atomic<bool>> stopped;
    core::TaskHandle accept_task;
    std::shared_ptr<core::TaskSet> tasks;
    std::shared_ptr<transport::Transport::PumpCounters> counters;
    bool dynamic = false;
};

// What teardown asks of the other subsystems, in the order it asks (each optional). Every hook
// gets the connection id; the forward and upload hooks withdraw under the lifecycle lock or
// right after it and hand back the waiting part to run later.
struct TeardownHooks {
    // Under lifecycle_lock: remove the id's remote forwards and set their stop flags; answers
    // the abort to run later (it cancels each forward at the server).
    std::function<std::function<asio::awaitable<void>()>(const std::string&)> withdraw_forwards;
    std::function<asio::awaitable<void>(const std::string&)> end_transfer_jobs;
    std::function<asio::awaitable<void>(const std::string&)> close_remote_terminals;
    // Remove the id's uploads and mark them aborted; answers the removal of their remote
    // temporary files, run with the session's SFTP handle when the session was found.
    std::function<std::function<asio::awaitable<void>(SftpHandle)>(const std::string&)>
        withdraw_uploads;
    std::function<asio::awaitable<void>(const std::string&)> remove_partial_downloads;
};

// The forward subsystem's entry points that a connect's restore run calls.
struct ForwardHooks {
    std::function<asio::awaitable<std::expected<void, std::string>>(
        const std::string& connection_id, const std::string& forward_id)>
        start_forward;
    std::function<void(const std::string& forward_id, const std::string& code,
                       const std::string& message)>
        record_forward_error;
    // Starts the relay of one accepted forwarded-tcpip channel as a task and answers its handle
    // at once (it runs on the target's owner thread: it must not wait).
    std::function<core::TaskHandle(std::shared_ptr<transport::Transport> transport,
                                   transport::Channel channel,
                                   std::shared_ptr<ForwardRuntime> forward)>
        spawn_remote_forward_relay;
};

// Decisions the registry delegates, so that a test can stand in for the credential store.
struct SshServices {
    std::function<std::expected<void, std::string>(const transport::ServerHostKey&,
                                                   const std::string& host, std::uint16_t port,
                                                   store::HostKeyPolicy)>
        verify_host_key;
    CredentialLookup lookup_credential;
};
// verify_host_key and the named-credential lookup of the store.
SshServices store_services();

class SshRegistry {
public:
    SshRegistry(core::Executor executor, asio::thread_pool& blocking, SshServices services);
    ~SshRegistry();

    core::Executor executor() const { return executor_; }
    asio::thread_pool& blocking() const { return blocking_; }
    const SshServices& services() const { return services_; }

    core::AsyncMutex lifecycle_lock;
    core::AsyncMutex sessions_lock;
    std::unordered_map<std::string, SshConnection> sessions;
    core::AsyncMutex tunnels_lock;
    std::unordered_map<std::string, Tunnel> tunnels;
    std::mutex forward_restores_mu;
    std::unordered_map<std::string, std::uint64_t> forward_restores;
    std::atomic<std::uint64_t> forward_restore_counter{0};

    TeardownHooks teardown;
    ForwardHooks forward_hooks;
    // Asks the forward registry whether it holds / removes an id (tunnel_exists, stop_tunnel).
    std::function<asio::awaitable<bool>(const std::string&)> forward_exists;
    std::function<asio::awaitable<std::optional<std::function<asio::awaitable<void>()>>>(
        const std::string&)>
        remove_forward;

    // Every detached task of the registry (forward restores) is spawned here.
    void spawn_detached(std::function<asio::awaitable<void>()> body);

private:
    core::Executor executor_;
    asio::thread_pool& blocking_;
    SshServices services_;
};

inline constexpr std::string_view SSH_CONNECTION_NOT_FOUND = "SSH connection not found";

// The process-wide counter (from 1) that numbers generated connection ids and the remote file
// commands' upload ids and temporary names.
std::uint64_t next_id();
std::string next_connection_id();
std::string strip_host_brackets(std::string_view host);
std::expected<void, std::string> validate_port(std::uint16_t port);
std::expected<store::HostKeyPolicy, std::string> parse_host_key_policy(std::string_view text);
std::expected<void, std::string> check_jump_chain(std::string_view target_host, std::uint16_t port,
                                                  const std::vector<JumpConnect>& hops);
std::string jump_hop_label(std::size_t n, const JumpConnect& hop);

asio::awaitable<std::expected<std::pair<SshHandle, SftpHandle>, std::string>> find_ssh_connection(
    SshRegistry& reg, const std::string& id);
asio::awaitable<bool> session_transport_closed(SshRegistry& reg, const std::string& id);

// A new SFTP session on a channel of its own on the transport.
asio::awaitable<std::expected<SftpHandle, std::string>> open_sftp_session(
    std::shared_ptr<transport::Transport> t);
// The live connection's SFTP session for a file command. When its channel has ended while the
// connection lives, a new one is opened in its place (one at a time per connection), so an
// ended channel never fails the later file commands for good.
asio::awaitable<std::expected<SftpHandle, std::string>> find_sftp_session(SshRegistry& reg,
                                                                          const std::string& id);

// Blocking (credential store): run on the blocking pool.
std::expected<ConnectRequest, std::string> load_profile_secrets(store::ConfigStore& store,
                                                                const std::string& id);
std::expected<void, std::string> record_active_session(const store::StoreSlot& slot,
                                                       const std::string& id, bool add);

asio::awaitable<std::expected<std::string, std::string>> open_ssh_connection(
    SshRegistry& reg, const store::StoreSlot& slot, ConnectRequest request, bool record_active);

// The connect commands' operation: open, then (once per id at a time) restore the saved
// profile's forwards in a detached run.
asio::awaitable<std::expected<std::string, std::string>> connect_session(
    SshRegistry& reg, const store::StoreSlot& slot, ConnectRequest request);

asio::awaitable<std::expected<void, std::string>> close_ssh_connection(SshRegistry& reg,
                                                                       const store::StoreSlot& slot,
                                                                       const std::string& id);

// Disconnects every hop at once, within one 5-second bound for them all.
asio::awaitable<void> teardown_jump_chain(std::vector<std::shared_ptr<transport::Transport>> hops);

// The start-up restore of the setting activeSessions: one connect at a time, results ignored.
asio::awaitable<void> restore_active_sessions(SshRegistry& reg, const store::StoreSlot& slot);
// One id of it: the saved profile with its secrets, connected through connect_session; an id
// whose request cannot be built is skipped.
asio::awaitable<void> restore_one_session(SshRegistry& reg, const store::StoreSlot& slot,
                                          std::string id);

}  // namespace nrv::ssh
