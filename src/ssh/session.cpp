/*
 * Opens SSH connections, directly or through a chain of jump hosts, keeps them in a registry and
 * closes them again. An open runs from a checked request through each hop, the target's
 * authentication and its SFTP session to an entry in the session map, and a failed attempt
 * disconnects the hops it had reached. A close first takes the session's state out of the shared
 * maps, then ends what ran on top of it, and only then disconnects the target and the hops. Code
 * that holds both lifecycle_lock and sessions_lock takes lifecycle_lock first. Config store access
 * in the coroutines runs on the blocking pool.
 */
#include "ssh/session.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "sftp/client.hpp"
#include "ssh/tunnel.hpp"
#include "store/config_file.hpp"
#include "store/credential_commands.hpp"
#include "store/secrets.hpp"

namespace nrv::ssh {

using transport::Channel;
using transport::Clock;
using transport::CONNECT_LEG_TIMEOUT_MS;
using transport::ConnectTarget;
using transport::ForwardedTcpipHandler;
using transport::HostKeyCheck;
using transport::ServerHostKey;
using transport::Transport;

using namespace std::chrono_literals;
using asio::use_awaitable;

namespace {

// The failure texts further down name 20 seconds literally and do not follow a change of this
// constant.
constexpr auto LEG_TIMEOUT = std::chrono::milliseconds(CONNECT_LEG_TIMEOUT_MS);
// Applied separately to closing SFTP, to disconnecting the target and to the hops, so a slow close
// can take several times this long.
constexpr auto TEARDOWN_TIMEOUT = 5s;
// Once this has passed, close_ssh_connection goes on with the teardown and aborts the cleanup task
// near its end.
constexpr auto UPLOAD_CLEANUP_TIMEOUT = 2s;

std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

std::atomic<std::uint64_t> g_connection_counter{0};

// The keys read_connect_request asks the reader for; the two are kept in step by hand.
constexpr std::string_view CONNECT_FIELDS[] = {
    "connectionId", "host",           "port",           "username",   "authType",
    "password",     "credentialName", "privateKeyPath", "privateKey", "passphrase",
    "agent",        "jump",           "hostKeyPolicy"};
// The has-flags and the secrets are read in read_jump itself, while the endpoint keys serve
// store::read_jump_endpoint, which gets the same reader.
constexpr std::string_view JUMP_FIELDS[] = {
    "host",        "port",          "username",      "authType", "privateKeyPath", "agent",
    "hasPassword", "hasPassphrase", "hasPrivateKey", "password", "passphrase",     "privateKey"};

// Parses one element of the "jump" array and ends at the first field that fails. Absent flags
// become false and absent secrets empty strings, so a caller cannot tell a missing secret from an
// empty one.
std::expected<JumpConnect, std::string> read_jump(const core::json::Value& v) {
    using namespace core::json;
    RecordReader r(v, "struct JumpConnect", JUMP_FIELDS, false);
    NRV_TRY(r.check());
    JumpConnect j;
    // Fills the endpoint part that JumpConnect shares with the stored profiles; the fields read
    // below belong to the connect request alone.
    NRV_TRY(store::read_jump_endpoint(r, j, store::EndpointFields::required));
    NRV_TAKE_INTO(j.has_password, r.optional("hasPassword", to_bool, false));
    NRV_TAKE_INTO(j.has_passphrase, r.optional("hasPassphrase", to_bool, false));
    NRV_TAKE_INTO(j.has_private_key, r.optional("hasPrivateKey", to_bool, false));
    NRV_TAKE_INTO(j.password, r.optional("password", to_string, std::string()));
    NRV_TAKE_INTO(j.passphrase, r.optional("passphrase", to_string, std::string()));
    NRV_TAKE_INTO(j.private_key, r.optional("privateKey", to_string, std::string()));
    return j;
}

// Races `op` against a timer; answers nothing when the timer came first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The operator cancels the loser and waits for it to wind up, so the limit holds only as far
    // as `op` reacts to cancellation. Index 0 is `op`, index 1 the timer.
    auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The same race for an operation without a result: true when it ended within the limit, false when
// the timer came first.
asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
    co_return r.index() == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<ConnectRequest, std::string> read_connect_request(const core::json::Value& v) {
    using namespace core::json;
    RecordReader r(v, "struct ConnectRequest", CONNECT_FIELDS, false);
    NRV_TRY(r.check());
    ConnectRequest q;
    // Absent fields take defaults here, and empty ones are not refused. open_ssh_connection makes
    // those checks, because a request naming a saved connection may leave out the host and
    // username.
    NRV_TAKE_INTO(q.connection_id, r.optional("connectionId", to_string, std::string()));
    NRV_TAKE_INTO(q.host, r.optional("host", to_string, std::string()));
    // Only the type is converted here; validate_port refuses 0 later.
    NRV_TAKE_INTO(q.port, r.optional("port", to_u16, std::uint16_t{22}));
    NRV_TAKE_INTO(q.username, r.optional("username", to_string, std::string()));
    NRV_TAKE_INTO(q.auth_type,
                  r.optional("authType", to_string, std::string(store::DEFAULT_AUTH_TYPE)));
    NRV_TAKE_INTO(q.password, r.optional("password", to_string, std::string()));
    // Absent and null both leave the optional unset, whereas an empty string counts as a name that
    // was given.
    if (const Value* cv = r.get("credentialName"); cv && cv->kind != Kind::null)
        NRV_TAKE_INTO(q.credential_name, to_string(*cv));
    NRV_TAKE_INTO(q.private_key_path, r.optional("privateKeyPath", to_string, std::string()));
    NRV_TAKE_INTO(q.private_key, r.optional("privateKey", to_string, std::string()));
    NRV_TAKE_INTO(q.passphrase, r.optional("passphrase", to_string, std::string()));
    NRV_TAKE_INTO(q.agent, r.optional("agent", to_string, std::string()));
    NRV_TAKE_INTO(q.host_key_policy, r.optional("hostKeyPolicy", to_string,
                                                std::string(store::DEFAULT_HOST_KEY_POLICY)));
    // An absent "jump" leaves the vector empty, which means a direct connection. A null is not an
    // array and is refused, unlike the null credentialName above.
    if (const Value* jv = r.get("jump")) {
        if (jv->kind != Kind::array) return std::unexpected(invalid_type(*jv, "a sequence"));
        // Array order is travel order: the first hop is reached over TCP and each later one
        // through the hop before it.
        for (const auto& item : jv->items) {
            NRV_TAKE(j, read_jump(item));
            q.jump.push_back(std::move(j));
        }
    }
    return q;
}

// The atomic increment gives concurrent callers different numbers, starting at 1. They are unique
// within one process run only.
std::uint64_t next_id() {
    return ++g_connection_counter;
}
// Gives "conn-1", "conn-2" and so on; numbers may be skipped, since other users of next_id draw
// from the same counter.
std::string next_connection_id() {
    return "conn-" + std::to_string(next_id());
}

// Turns " [::1] " into "::1" and leaves "example" or a half-bracketed "[::1" as it is apart from
// the trimming. "[]" becomes an empty string.
std::string strip_host_brackets(std::string_view host) {
    std::string t = trimmed(host);
    // The size test must come first, because front() and back() are undefined on an empty string.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
    return t;
}

// The 16-bit type already rules out values above 65535, so 0 is the one number left to refuse.
std::expected<void, std::string> validate_port(std::uint16_t port) {
    if (port == 0) return std::unexpected(std::string("Port must be between 1 and 65535"));
    return {};
}

std::expected<store::HostKeyPolicy, std::string> parse_host_key_policy(std::string_view text) {
    auto p = store::host_key_policy_from_text(text);
    if (!p) return std::unexpected(std::string("Host key policy must be tofu, strict, or accept"));
    return *p;
}

// Hands the store's validator a view of each hop that carries the size of an inline key but not
// its text, so no secret is copied for the check.
std::expected<void, std::string> check_jump_chain(std::string_view target_host, std::uint16_t port,
                                                  const std::vector<JumpConnect>& hops) {
    std::vector<store::JumpHopCheck> views;
    for (const auto& h : hops) {
        store::JumpHopCheck v;
        v.host = h.host;
        v.username = h.username;
        v.auth_type = h.auth_type;
        v.port = h.port;
        v.private_key_bytes = h.private_key.size();
        // An inline key or a path that is not blank counts as a key; a path of spaces does not.
        v.key_given = !h.private_key.empty() || !core::is_blank(h.private_key_path);
        // By the time this runs, keys of a saved profile have been loaded into the hops
        // themselves, so nothing is left to report as merely stored.
        v.key_stored = false;
        views.push_back(std::move(v));
    }
    return store::validate_jump_hosts(target_host, port, views);
}

// `n` counts from 1, giving for example "Jump host 1 (bastion:22)". The label starts the error
// texts of connect_chain, which tells the user which hop failed.
std::string jump_hop_label(std::size_t n, const JumpConnect& hop) {
    return "Jump host " + std::to_string(n) + " (" + trimmed(hop.host) + ":" +
           std::to_string(hop.port) + ")";
}

// Wires the registry's two service functions to the host-key and credential stores. Both lambdas
// capture nothing, so the result can be copied and kept freely.
SshServices store_services() {
    SshServices s;
    s.verify_host_key = [](const ServerHostKey& key, const std::string& host, std::uint16_t port,
                           store::HostKeyPolicy policy) {
        return store::verify_host_key(key.type, key.blob, host, port, policy);
    };
    s.lookup_credential = [](const std::string& name) -> std::expected<std::string, std::string> {
        // The entry is looked up under the name the check returns, not under the raw argument.
        auto checked = store::check_credential_name(name);
        if (!checked) return std::unexpected(checked.error());
        auto entry = store::credential_entry("nrv-quorl-user", "password", *checked);
        if (!entry) return std::unexpected(entry.error());
        auto value = store::read_secret(*entry);
        if (!value) return std::unexpected(value.error());
        // A successful read can still hold no value. That case becomes an error here, so the
        // caller sees either a secret or a reason.
        if (!*value) return std::unexpected(std::string("No matching credential found"));
        return std::move(**value);
    };
    return s;
}

std::shared_ptr<ForwardRuntime> find_remote_forward(RemoteForwardList& forwards,
                                                    const std::string& address,
                                                    std::uint32_t port) {
    // Held for both passes so that they see the same list; the returned shared_ptr keeps the
    // forward alive after the unlock.
    std::lock_guard lk(forwards.mu);
    const auto& list = forwards.items;
    for (const auto& f : list)
        if (f->bind_port == port && f->bind_address == address) return f;
    std::shared_ptr<ForwardRuntime> only;
    for (const auto& f : list) {
        if (f->bind_port != port) continue;
        // With a second forward on the same port the address would have to decide, and it matched
        // neither, so guessing is avoided and nothing is returned.
        if (only) return nullptr;
        only = f;
    }
    return only;
}

// Adds a relay task unless the forward has been stopped. Flag test and registration share one lock
// with stop_forward_relays, so a task is either registered before the drain starts or aborted
// here; without the lock it could slip in after the drain and keep running.
void register_relay_task(ForwardRuntime& forward, core::TaskHandle task) {
    std::lock_guard lk(*forward.registration);
    if (forward.stopped->load()) {
        task.abort();
        return;
    }
    forward.tasks->register_task(std::move(task));
}

asio::awaitable<void> stop_forward_relays(std::shared_ptr<ForwardRuntime> forward) {
    {
        // The flag is set under the lock that register_relay_task takes. The scope ends before the
        // co_await, because a std::mutex must not stay locked while the coroutine is suspended.
        std::lock_guard lk(*forward->registration);
        forward->stopped->store(true);
    }
    co_await forward->tasks->drain_and_abort();
}

namespace {

// The target's decision on server-opened forwarded-tcpip channels. Hops get none: every such
// channel of theirs is refused.
ForwardedTcpipHandler target_forwarded_tcpip(SshRegistry& reg, std::weak_ptr<Transport> target,
                                             std::shared_ptr<RemoteForwardList> forwards) {
    // The handler keeps a plain pointer, so the registry has to outlive the transport that stores
    // it.
    SshRegistry* r = &reg;
    return [r, target, forwards](const std::string& address,
                                 std::uint32_t port) -> std::function<void(Channel)> {
        // An empty function means refusal. No TCP port lies above 65535, so such a number is
        // turned away before the look-up.
        if (port > 65535) return {};
        auto forward = find_remote_forward(*forwards, address, port);
        if (!forward || forward->stopped->load()) return {};
        return [r, target, forward](Channel channel) {
            // Stopped between the look-up and the accept: the channel is dropped unrelayed.
            if (forward->stopped->load()) return;
            // The transport owns this handler, so it is captured weakly: a shared_ptr would make
            // the transport keep itself alive. If it is already gone, the channel is dropped.
            auto transport = target.lock();
            if (!transport || !r->forward_hooks.spawn_remote_forward_relay) return;
            register_relay_task(
                *forward, r->forward_hooks.spawn_remote_forward_relay(transport, channel, forward));
        };
    };
}

}  // namespace

// Releases the references from the far end inwards: the target's bytes travel through the last hop
// and that hop's through the one before. The order is spelled out because a vector gives no
// guarantee about the order in which it destroys its elements.
SshHandleState::~SshHandleState() {
    transport.reset();
    while (!carriers.empty()) carriers.pop_back();
}

// The pool is kept by reference and must outlive the registry.
SshRegistry::SshRegistry(core::Executor executor, asio::thread_pool& blocking, SshServices services)
    : executor_(std::move(executor)), blocking_(blocking), services_(std::move(services)) {}

SshRegistry::~SshRegistry() = default;

// Passing the function object itself to co_spawn keeps it, and with it the captures of a lambda,
// alive for as long as its coroutine runs. Nobody waits for the result.
void SshRegistry::spawn_detached(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(executor_, std::move(body), asio::detached);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::pair<SshHandle, SftpHandle>, std::string>> find_ssh_connection(
    SshRegistry& reg, const std::string& id) {
    // The handles are copied out under the lock, so they stay usable after it is released, even if
    // the session is closed and its entry erased meanwhile.
    auto g = co_await reg.sessions_lock.lock();
    auto it = reg.sessions.find(id);
    if (it == reg.sessions.end()) co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));
    co_return std::make_pair(it->second.handle, it->second.sftp);
}

// An id without an entry also answers false, so false does not prove that the session exists.
asio::awaitable<bool> session_transport_closed(SshRegistry& reg, const std::string& id) {
    SshHandle handle;
    {
        // Only the handle is fetched under sessions_lock. Waiting for the handle's own lock while
        // holding it would let one busy connection block look-ups of the others.
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(id);
        if (it == reg.sessions.end()) co_return false;
        handle = it->second.handle;
    }
    auto hg = co_await handle->lock.lock();
    co_return handle->transport->is_closed();
}

// Builds a complete request from a saved profile, with the secrets of the target and of each hop
// filled in. The first secret that cannot be read ends the load, and credential_name stays unset.
std::expected<ConnectRequest, std::string> load_profile_secrets(store::ConfigStore& st,
                                                                const std::string& id) {
    auto profile = store::find_connection_profile(st, id);
    if (!profile) return std::unexpected(profile.error());
    // A secret the profile's flags do not mark as stored is empty without asking the credential
    // store, so a profile holding no secret loads where no Secret Service runs.
    auto read = [&](bool flagged,
                    store::SecretKind kind) -> std::expected<std::string, std::string> {
        if (!flagged) return std::string();
        NRV_TAKE(v, store::read_connection_secret(st, id, kind));
        // A secret that is flagged but not found becomes an empty string; only a failed read is an
        // error.
        return v.value_or(std::string());
    };
    ConnectRequest q;
    NRV_TAKE_INTO(q.password, read(profile->has_password, store::SecretKind::password));
    NRV_TAKE_INTO(q.private_key, read(profile->has_private_key, store::SecretKind::private_key));
    NRV_TAKE_INTO(q.passphrase, read(profile->has_passphrase, store::SecretKind::passphrase));
    for (std::size_t i = 0; i < profile->jump.size(); ++i) {
        const auto& h = profile->jump[i];
        // The hop's secrets are looked up under an id made from host, username and port, with the
        // hop's position `i` passed along as well.
        std::string hop_id = store::jump_hop_secret_id(h.host, h.username, h.port);
        auto hop_read = [&](bool flagged,
                            store::SecretKind kind) -> std::expected<std::string, std::string> {
            if (!flagged) return std::string();
            NRV_TAKE(v, store::read_jump_hop_secret(st, id, hop_id, h.host, h.port, i, kind));
            return v.value_or(std::string());
        };
        JumpConnect j;
        // Assigns only the endpoint base of the hop; flags and secrets lie outside it and are set
        // one by one below.
        static_cast<store::JumpEndpoint&>(j) = h;
        j.has_password = h.has_password;
        j.has_passphrase = h.has_passphrase;
        j.has_private_key = h.has_private_key;
        NRV_TAKE_INTO(j.password, hop_read(h.has_password, store::SecretKind::password));
        NRV_TAKE_INTO(j.passphrase, hop_read(h.has_passphrase, store::SecretKind::passphrase));
        NRV_TAKE_INTO(j.private_key, hop_read(h.has_private_key, store::SecretKind::private_key));
        q.jump.push_back(std::move(j));
    }
    q.connection_id = profile->id;
    q.host = profile->host;
    q.port = profile->port;
    q.username = profile->username;
    q.auth_type = profile->auth_type;
    q.private_key_path = profile->private_key_path;
    q.agent = profile->agent;
    q.host_key_policy = profile->host_key_policy;
    return q;
}

// Adds an id to the saved "activeSessions" list or removes it. With [a, b], adding b changes
// nothing, adding c gives [a, b, c], and removing a then leaves [b, c].
std::expected<void, std::string> record_active_session(const store::StoreSlot& slot,
                                                       const std::string& id, bool add) {
    auto st = store::config_store(slot);
    // No usable store counts as success, since there is no list to keep.
    if (!st) return {};
    // Only ids with a saved profile are listed, because a restore has to load the profile again.
    // Connections made without one pass through here without effect.
    if (!store::find_connection_profile(**st, id)) return {};
    auto list = store::read_active_sessions(**st);
    if (add) {
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    } else {
        std::erase(list, id);
    }
    // The whole list is written back as one setting, in the order it was read.
    nlohmann::json arr = nlohmann::json::array();
    for (auto& s : list) arr.push_back(s);
    auto w = store::set_setting(**st, "activeSessions", std::move(arr));
    if (!w) return std::unexpected(w.error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Connecting one leg (a hop or the target).

namespace {

// Tells the callers how far a leg got, so that each can word its own message. Without a jump host
// each failure is `connect`, even one during the handshake; `channel` and `handshake` arise only
// when going through a hop.
struct LegError {
    enum Stage { connect, channel, handshake } stage = connect;
    // When set, the messages name the time limit and leave `text` out.
    bool timed_out = false;
    std::string text;
};

// Copies the verifier into the returned check, which therefore does not depend on the registry
// staying alive.
HostKeyCheck host_key_check(const SshRegistry& reg, store::HostKeyPolicy policy) {
    auto verify = reg.services().verify_host_key;
    return [verify, policy](const std::string& host, std::uint16_t port,
                            const ServerHostKey& key) -> std::expected<void, std::string> {
        // Without a verifier each key is refused, so a missing service cannot lead to an unchecked
        // connection.
        if (!verify) return std::unexpected(std::string("SSH host key check is not available"));
        return verify(key, host, port, policy);
    };
}

// Over TCP when `via` is null, else through a direct-tcpip channel of `via` whose bytes the
// via transport's owner pumps into a socketpair the new transport runs on.
asio::awaitable<std::expected<std::shared_ptr<Transport>, LegError>> connect_leg(
    SshRegistry& reg, std::shared_ptr<Transport> via, const std::string& host, std::uint16_t port,
    const std::string& username, store::HostKeyPolicy policy, std::string name) {
    // The -1 stands for no ready socket, in which case the transport dials the host itself; the
    // hop path below replaces it.
    ConnectTarget target{host, port, username, -1};
    auto t = Transport::create(std::move(name));
    if (!via) {
        auto r = co_await t->connect(target, host_key_check(reg, policy), LEG_TIMEOUT);
        if (!r)
            co_return std::unexpected(
                LegError{LegError::connect, r.error().timed_out, r.error().text});
        co_return t;
    }
    // Opening the channel and connecting over it each get the full limit, so a leg through a hop
    // may take up to twice as long as a direct one.
    auto ch = co_await via->open_direct_tcpip(host, port, Clock::now() + LEG_TIMEOUT);
    if (!ch)
        co_return std::unexpected(
            LegError{LegError::channel, ch.error().timed_out, ch.error().text});
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        co_return std::unexpected(LegError{LegError::channel, false, core::os_error_text(errno)});
    // The pump serves one end and the new transport the other. It has to start before the connect
    // below, whose handshake bytes could not leave the socketpair otherwise.
    via->start_pump(*ch, sv[0]);
    target.fd = sv[1];
    // The target keeps its real host and port although the bytes flow through a local socket, so
    // the host key is checked against the right name.
    auto r = co_await t->connect(target, host_key_check(reg, policy), LEG_TIMEOUT);
    if (!r)
        co_return std::unexpected(
            LegError{LegError::handshake, r.error().timed_out, r.error().text});
    co_return t;
}

// Turns the raw auth inputs into a PreparedAuth on the blocking pool, since a credential look-up
// may wait for the secret store. Both inputs are copied into shared state that the job owns,
// independent of this coroutine's arguments.
asio::awaitable<std::expected<PreparedAuth, std::string>> prepare(SshRegistry& reg, HopAuth auth) {
    // Named, not a temporary of the co_await expression (g++ 12 mishandles those).
    auto shared = std::make_shared<HopAuth>(std::move(auth));
    auto lookup = std::make_shared<CredentialLookup>(reg.services().lookup_credential);
    auto fn = [shared, lookup]() { return prepare_auth(*shared, *lookup); };
    auto r = co_await core::run_blocking(reg.blocking(), std::move(fn));
    co_return r;
}

asio::awaitable<std::expected<void, std::string>> authenticate(Transport& t,
                                                               PreparedAuth prepared) {
    // std::function needs a copyable callable, and the shared_ptr makes the closure one whatever
    // PreparedAuth allows.
    auto p = std::make_shared<PreparedAuth>(std::move(prepared));
    std::function<std::expected<void, std::string>(ssh_session_struct*)> fn =
        [p](ssh_session_struct* s) { return run_auth(s, *p); };
    auto r = co_await t.with_session(std::move(fn));
    if (!r) co_return r;
    // Serving starts only after successful authentication; connect_chain relies on this before it
    // opens the next hop's channel.
    co_await t.start_serving();
    co_return std::expected<void, std::string>{};
}

// Keeps auth_failure from doubling the phrase in texts that already speak of authentication. Only
// these two spellings count.
bool mentions_authentication(const std::string& t) {
    return t.find("authentication") != std::string::npos ||
           t.find("Authentication") != std::string::npos;
}

// Connects and authenticates every hop in order; `hops` holds those connected so far.
asio::awaitable<std::expected<void, std::string>> connect_chain(
    SshRegistry& reg, const std::vector<JumpConnect>& jump, store::HostKeyPolicy policy,
    std::vector<std::shared_ptr<Transport>>& hops) {
    for (std::size_t i = 0; i < jump.size(); ++i) {
        const auto& hop = jump[i];
        std::size_t n = i + 1;
        std::string label = jump_hop_label(n, hop);
        // The last field is the named credential, which a hop cannot have.
        HopAuth auth{hop.auth_type,        hop.username,   hop.password, hop.private_key,
                     hop.private_key_path, hop.passphrase, hop.agent,    std::nullopt};
        // "denied" becomes "Jump host 1 (bastion:22): SSH authentication failed: denied", while a
        // text that already mentions authentication gets only the label.
        auto auth_failure = [&](const std::string& text) {
            if (mentions_authentication(text)) return label + ": " + text;
            return label + ": SSH authentication failed: " + text;
        };
        // Every input the method needs is checked before the hop is contacted.
        auto prepared = co_await prepare(reg, auth);
        if (!prepared) co_return std::unexpected(auth_failure(prepared.error()));
        // Null for the first hop, which is dialled over TCP; afterwards the hop connected last
        // carries the next leg.
        std::shared_ptr<Transport> via = hops.empty() ? nullptr : hops.back();
        auto t = co_await connect_leg(reg, via, strip_host_brackets(hop.host), hop.port,
                                      hop.username, policy, "ssh-hop-" + std::to_string(n));
        if (!t) {
            const auto& e = t.error();
            if (e.stage == LegError::connect)
                co_return std::unexpected(
                    e.timed_out ? label + ": SSH connection timed out after 20 seconds"
                                : label + ": SSH connection failed: " + e.text);
            if (e.stage == LegError::channel)
                co_return std::unexpected(
                    e.timed_out ? label + ": channel timed out after 20 seconds"
                                : label + ": could not open the next hop channel: " + e.text);
            co_return std::unexpected(e.timed_out
                                          ? label + ": SSH handshake timed out after 20 seconds"
                                          : label + ": SSH connection failed: " + e.text);
        }
        // Stored before authentication, so that a hop whose login fails is still among those the
        // caller disconnects.
        hops.push_back(*t);
        // The login must be complete before the next round, which opens its channel through this
        // hop.
        auto a = co_await authenticate(**t, std::move(*prepared));
        if (!a) co_return std::unexpected(auth_failure(a.error()));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

namespace {

// What a successful connect_target hands over; the hops travel separately through its `hops`
// argument, because the caller needs them after a failure too.
struct OpenedTarget {
    std::shared_ptr<Transport> transport;
    SftpHandle sftp;
};

// Words a failed target leg. `host` comes with its brackets, so an IPv6 target reads as
// "[::1]:22".
std::string target_leg_failure(const LegError& e, const std::string& host, std::uint16_t port) {
    std::string hp = host + ":" + std::to_string(port);
    switch (e.stage) {
        case LegError::connect:
            if (e.timed_out) return "SSH connection timed out after 20 seconds";
            return "SSH connection failed: " + e.text;
        case LegError::channel:
            if (e.timed_out) return "ProxyJump channel to " + hp + " timed out after 20 seconds";
            return "ProxyJump channel to " + hp + " failed: " + e.text;
        case LegError::handshake:
            break;
    }
    if (e.timed_out) return "SSH connection to " + hp + " timed out after 20 seconds";
    return "SSH connection failed: " + e.text;
}

// The jump chain (when there is one), the target, its authentication and SFTP. Whatever the
// outcome, `hops` holds the hops connected so far; on failure the target's objects are gone
// when this returns.
asio::awaitable<std::expected<OpenedTarget, std::string>> connect_target(
    SshRegistry& reg, const ConnectRequest& request, const std::string& host, const std::string& id,
    store::HostKeyPolicy policy, std::shared_ptr<RemoteForwardList> remote_forwards,
    std::vector<std::shared_ptr<Transport>>& hops) {
    if (!request.jump.empty()) {
        auto chaining = connect_chain(reg, request.jump, policy, hops);
        auto chain = co_await std::move(chaining);
        if (!chain) co_return std::unexpected(std::move(chain.error()));
    }

    HopAuth auth{request.auth_type,   request.username,         request.password,
                 request.private_key, request.private_key_path, request.passphrase,
                 request.agent,       request.credential_name};
    // Done before the target is contacted, so an unusable key or missing credential fails without
    // a connection to it. The jump chain is already up by then and is left for the caller to tear
    // down.
    auto preparing = prepare(reg, std::move(auth));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    std::shared_ptr<Transport> via = hops.empty() ? nullptr : hops.back();
    // Named: the leg keeps references to its arguments until it is awaited.
    std::string bare = strip_host_brackets(host);
    auto leg = connect_leg(reg, via, bare, request.port, request.username, policy, "ssh-" + id);
    auto target = co_await std::move(leg);
    if (!target) co_return std::unexpected(target_leg_failure(target.error(), host, request.port));
    std::shared_ptr<Transport> t = std::move(*target);
    // Installed before authenticate starts serving, so the handler is in place when the server can
    // first open forwarded channels.
    t->set_forwarded_tcpip_handler(target_forwarded_tcpip(reg, t, std::move(remote_forwards)));
    auto authenticating = authenticate(*t, std::move(*prepared));
    auto a = co_await std::move(authenticating);
    if (!a) co_return std::unexpected(std::move(a.error()));

    // SFTP runs over the authenticated transport, and a connection whose SFTP cannot be opened
    // counts as failed as a whole.
    auto starting = open_sftp_session(t);
    auto sftp = co_await std::move(starting);
    if (!sftp) co_return std::unexpected(std::move(sftp.error()));
    co_return OpenedTarget{std::move(t), std::move(*sftp)};
}

}  // namespace

asio::awaitable<void> teardown_jump_chain(std::vector<std::shared_ptr<Transport>> hops) {
    if (hops.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::vector<core::TaskHandle> tasks;
    for (auto& hop : hops) {
        // The hops are disconnected side by side rather than in turn, and each task holds its own
        // reference to its hop.
        tasks.push_back(core::TaskHandle::spawn(ex, [hop]() -> asio::awaitable<void> {
            // Each disconnect is bounded by the same 5 seconds from now, so all of them together
            // end within 5 seconds of the last start.
            co_await hop->disconnect("ProxyJump teardown", TEARDOWN_TIMEOUT);
        }));
    }
    // Waiting for each task means that the disconnect attempts are over when this returns.
    for (auto& t : tasks) co_await t.join();
}

// Returns the id of a registered connection, reusing a live one with the same id. A non-blank id
// must name a saved profile; a blank one gets a fresh id, and the request's own fields are used.
asio::awaitable<std::expected<std::string, std::string>> open_ssh_connection(
    SshRegistry& reg, const store::StoreSlot& slot, ConnectRequest request, bool record_active) {
    std::string given_id = trimmed(request.connection_id);
    if (!given_id.empty()) {
        auto load_saved = [&slot, given_id]() -> std::expected<ConnectRequest, std::string> {
            auto st = store::config_store(slot);
            if (!st) return std::unexpected(st.error());
            return load_profile_secrets(**st, given_id);
        };
        // The loaded profile replaces the entire request, so a host or password sent along with a
        // saved id has no effect.
        NRV_CO_TAKE_INTO(request,
                         co_await core::run_blocking(reg.blocking(), std::move(load_saved)));
        // A saved connection authenticates with the profile's own secrets, not with a named
        // credential.
        request.credential_name.reset();
    }
    std::string host = trimmed(request.host);
    if (host.empty() || core::is_blank(request.username))
        co_return std::unexpected(std::string("Host and username must not be empty"));
    // Both reach the SSH library (and the host-key pins) as C strings, which a NUL cuts short.
    if (core::contains_control_character(host) ||
        core::contains_control_character(core::trim_unicode_white_space(request.username)))
        co_return std::unexpected(
            std::string("Host and username must not contain control characters"));
    // The remaining checks also run before the network is touched, so a bad request leaves nothing
    // to undo.
    NRV_CO_TRY(validate_port(request.port));
    auto policy = parse_host_key_policy(request.host_key_policy);
    if (!policy) co_return std::unexpected(policy.error());
    NRV_CO_TRY(check_jump_chain(host, request.port, request.jump));

    std::string id = given_id.empty() ? next_connection_id() : given_id;

    bool exists;
    {
        // The lock is dropped at once, because session_transport_closed takes the same lock again.
        auto g = co_await reg.sessions_lock.lock();
        exists = reg.sessions.count(id) != 0;
    }
    if (exists) {
        if (!co_await session_transport_closed(reg, id)) {
            // A session opened earlier without being recorded is put on the active list now.
            if (record_active) {
                auto record_active_id = [&slot, id] {
                    return record_active_session(slot, id, true);
                };
                NRV_CO_TRY(
                    co_await core::run_blocking(reg.blocking(), std::move(record_active_id)));
            }
            co_return id;
        }
        // A dead entry is closed in full, so its tunnels and forwards do not linger under the id.
        // This also takes the id off the active list; a successful reconnect below puts it back if
        // `record_active` is set.
        co_await close_ssh_connection(reg, slot, id);
    }

    // Shared between the target's channel handler and the session entry, so forwards added to the
    // session later are visible to the handler.
    auto remote_forwards = std::make_shared<RemoteForwardList>();
    std::vector<std::shared_ptr<Transport>> hops;
    // No registry lock is held while connecting, which can take long. Another open of the same id
    // may therefore finish first, a case handled at the insertion below.
    auto connecting = connect_target(reg, request, host, id, *policy, remote_forwards, hops);
    auto opened = co_await std::move(connecting);
    if (!opened) {
        // What exists of the target went with `opened`; the hops connected so far follow.
        std::string failure = std::move(opened.error());
        auto teardown = teardown_jump_chain(std::move(hops));
        co_await std::move(teardown);
        co_return std::unexpected(std::move(failure));
    }
    std::shared_ptr<Transport> t = std::move(opened->transport);
    SftpHandle sftp = std::move(opened->sftp);

    auto handle = std::make_shared<SshHandleState>();
    handle->transport = t;
    // The handle holds the hops too, so whoever keeps a copy of it also keeps the path alive that
    // the target's bytes travel.
    handle->carriers = hops;
    SshConnection conn{hops, handle, sftp, remote_forwards};
    // Declared before `life`, so the old session is destroyed after that lock is released, not
    // while others wait for it.
    SshConnection replaced;
    // Held across the insertion and the active record. A close takes the same lock to remove the
    // entry and writes its own record afterwards, so its removal cannot be overtaken by this
    // addition and leave a closed session listed.
    auto life = co_await reg.lifecycle_lock.lock();
    {
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(id);
        if (it != reg.sessions.end()) {
            // A concurrent open of the same id registered first; the earlier entry is released
            // here and its transports disconnect when the last clone of its handles is gone.
            replaced = std::move(it->second);
            it->second = std::move(conn);
        } else {
            reg.sessions.emplace(id, std::move(conn));
        }
    }
    if (record_active) {
        auto record_active_id = [&slot, id] { return record_active_session(slot, id, true); };
        NRV_CO_TRY(co_await core::run_blocking(reg.blocking(), std::move(record_active_id)));
    }
    life.release();
    co_return id;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Removes the restore mark only if it still belongs to this run. If run 3 was cancelled by a close
// and run 4 has begun since, the late end of run 3 leaves the mark of 4 alone.
void finish_forward_restore(SshRegistry& reg, const std::string& id, std::uint64_t generation) {
    std::lock_guard lk(reg.forward_restores_mu);
    auto it = reg.forward_restores.find(id);
    if (it != reg.forward_restores.end() && it->second == generation)
        reg.forward_restores.erase(it);
}

// Starts the saved forwards one after another. A failed one is recorded under its id and the rest
// still get their turn.
asio::awaitable<void> restore_saved_forwards(SshRegistry& reg, std::string id,
                                             std::uint64_t generation,
                                             std::vector<store::ForwardDefinition> forwards) {
    for (const auto& def : forwards) {
        {
            // Checked before each forward: a close erases the mark, and a reconnect sets another
            // number, so an outdated run stops here. The scope frees the mutex before the co_await
            // below.
            std::lock_guard lk(reg.forward_restores_mu);
            auto it = reg.forward_restores.find(id);
            if (it == reg.forward_restores.end() || it->second != generation) co_return;
        }
        if (!reg.forward_hooks.start_forward) continue;
        auto r = co_await reg.forward_hooks.start_forward(id, def.id);
        if (r) continue;
        // Kept for a plain error text; a coded one is split into its own code and message instead.
        std::string code = "forward";
        std::string message = r.error();
        if (auto split = core::split_coded_message(r.error())) {
            code = std::string(split->first);
            message = std::string(split->second);
        }
        if (reg.forward_hooks.record_forward_error)
            reg.forward_hooks.record_forward_error(def.id, code, message);
    }
    finish_forward_restore(reg, id, generation);
}

}  // namespace

// Opens the connection, records it as active and starts its saved forwards in the background. The
// id is returned without waiting for them, so their failures do not show in the result.
asio::awaitable<std::expected<std::string, std::string>> connect_session(
    SshRegistry& reg, const store::StoreSlot& slot, ConnectRequest request) {
    auto opened = co_await open_ssh_connection(reg, slot, std::move(request), true);
    if (!opened) co_return opened;
    std::string id = *opened;
    std::uint64_t generation = ++reg.forward_restore_counter;
    {
        std::lock_guard lk(reg.forward_restores_mu);
        // A restore for this id is already under way, for instance when a live session was reused,
        // and a second would start the same forwards twice.
        if (reg.forward_restores.count(id)) co_return id;
        reg.forward_restores.emplace(id, generation);
    }
    auto find_profile = [&slot, id]() -> std::expected<store::ConnectionProfile, std::string> {
        auto st = store::config_store(slot);
        if (!st) return std::unexpected(st.error());
        return store::find_connection_profile(**st, id);
    };
    auto profile = co_await core::run_blocking(reg.blocking(), std::move(find_profile));
    // An id without a saved profile ends here as well and is not an error. The mark must be
    // cleared, or later connects with this id would skip their restore.
    if (!profile || !profile->restore_forwards || profile->forwards.empty()) {
        finish_forward_restore(reg, id, generation);
        co_return id;
    }
    auto forwards = profile->forwards;
    // The detached task outlives this call and uses the registry through a plain pointer, so the
    // registry must live longer than the task.
    SshRegistry* r = &reg;
    reg.spawn_detached([r, id, generation, forwards]() -> asio::awaitable<void> {
        co_await restore_saved_forwards(*r, id, generation, forwards);
    });
    co_return id;
}

asio::awaitable<std::expected<void, std::string>> close_ssh_connection(SshRegistry& reg,
                                                                       const store::StoreSlot& slot,
                                                                       const std::string& id) {
    // Collected under the locks and ended after their release, because ending them involves
    // waiting.
    std::vector<Tunnel> tunnels;
    std::function<asio::awaitable<void>()> forwards_abort;
    std::optional<SshConnection> conn;
    {
        // One hold of this lock covers tunnels, forwards, session and restore mark, so an open of
        // the same id cannot register in between.
        auto life = co_await reg.lifecycle_lock.lock();
        {
            auto g = co_await reg.tunnels_lock.lock();
            for (auto it = reg.tunnels.begin(); it != reg.tunnels.end();) {
                if (it->second.connection_id == id) {
                    tunnels.push_back(std::move(it->second));
                    it = reg.tunnels.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Withdrawing happens now, under the lock; the returned function does the slower aborting
        // later.
        if (reg.teardown.withdraw_forwards) forwards_abort = reg.teardown.withdraw_forwards(id);
        {
            auto g = co_await reg.sessions_lock.lock();
            auto it = reg.sessions.find(id);
            if (it != reg.sessions.end()) {
                conn = std::move(it->second);
                reg.sessions.erase(it);
            }
        }
        {
            std::lock_guard lk(reg.forward_restores_mu);
            // A restore still running sees the missing mark before its next forward and stops.
            reg.forward_restores.erase(id);
        }
    }
    // This and the following steps run even when no session was found, so leftovers under the id
    // are cleared before the not-found error is returned. They precede the disconnect because they
    // work on top of the connection.
    if (reg.teardown.end_transfer_jobs) co_await reg.teardown.end_transfer_jobs(id);
    if (reg.teardown.close_remote_terminals) co_await reg.teardown.close_remote_terminals(id);
    for (auto& t : tunnels) co_await abort_tunnel_tasks(std::move(t));
    if (forwards_abort) co_await forwards_abort();
    std::function<asio::awaitable<void>(SftpHandle)> upload_cleanup;
    // Only fetched here; running it needs the session's SFTP handle, hence the test of `conn`
    // comes first.
    if (reg.teardown.withdraw_uploads) upload_cleanup = reg.teardown.withdraw_uploads(id);
    if (reg.teardown.remove_partial_downloads) co_await reg.teardown.remove_partial_downloads(id);
    if (!conn) co_return std::unexpected(std::string(SSH_CONNECTION_NOT_FOUND));

    auto ex = co_await asio::this_coro::executor;
    core::TaskHandle cleanup;
    if (upload_cleanup) {
        auto sftp = conn->sftp;
        // A task of its own, so that the wait can be cut short while the handle remains for the
        // abort at the end.
        cleanup = core::TaskHandle::spawn(ex, [upload_cleanup, sftp]() -> asio::awaitable<void> {
            co_await upload_cleanup(sftp);
        });
        co_await within(cleanup.join(), UPLOAD_CLEANUP_TIMEOUT);
    }
    // Closed before the transport it runs over.
    if (conn->sftp) co_await within(conn->sftp->close(TEARDOWN_TIMEOUT), TEARDOWN_TIMEOUT);
    {
        // Waiting for the handle's lock and disconnecting share one budget: if the lock takes 3.2
        // of the 5 seconds, `left` is 1800 ms.
        auto start = Clock::now();
        auto handle = conn->handle;
        auto guard = co_await within(handle->lock.lock(), TEARDOWN_TIMEOUT);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(TEARDOWN_TIMEOUT -
                                                                          (Clock::now() - start));
        // If the lock was not obtained or the budget is used up, the disconnect still takes place,
        // with a token limit of 1 ms, so a stuck user of the handle cannot keep the connection
        // open.
        if (guard && left.count() > 0)
            co_await handle->transport->disconnect("Application disconnect", left);
        else
            co_await handle->transport->disconnect("Application disconnect", 1ms);
    }
    // The hops go last, since the target's disconnect message had to travel through them.
    co_await teardown_jump_chain(std::move(conn->jump_hops));
    auto forget_active_id = [&slot, id] { return record_active_session(slot, id, false); };
    auto r = co_await core::run_blocking(reg.blocking(), std::move(forget_active_id));
    // The cleanup may have outlasted its wait, and with the transport gone it has nothing left to
    // work on.
    if (cleanup) cleanup.abort();
    conn.reset();
    // A failed write of the active list is reported only now, when the teardown is already done.
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, std::string>{};
}

// Reconnects one saved session. Failures are dropped, so a profile that no longer loads or a host
// that is down does not stop the others.
asio::awaitable<void> restore_one_session(SshRegistry& reg, const store::StoreSlot& slot,
                                          std::string id) {
    auto load = [&slot, id]() -> std::expected<ConnectRequest, std::string> {
        auto st = store::config_store(slot);
        if (!st) return std::unexpected(st.error());
        return load_profile_secrets(**st, id);
    };
    auto request = co_await core::run_blocking(reg.blocking(), std::move(load));
    if (!request) co_return;
    // The loaded request carries the profile's id, so open_ssh_connection loads the profile once
    // more by itself.
    auto connecting = connect_session(reg, slot, std::move(*request));
    co_await std::move(connecting);
}

asio::awaitable<void> restore_active_sessions(SshRegistry& reg, const store::StoreSlot& slot) {
    auto read = [&slot]() -> std::vector<std::string> {
        auto st = store::config_store(slot);
        if (!st) return {};
        return store::read_active_sessions(**st);
    };
    // A copy of the list, so changes the reconnects make to the stored one do not disturb the
    // loop.
    auto ids = co_await core::run_blocking(reg.blocking(), std::move(read));
    // One session at a time, so an unreachable host delays those after it by its time limits.
    for (auto& id : ids) {
        auto restoring = restore_one_session(reg, slot, std::move(id));
        co_await std::move(restoring);
    }
}

}  // namespace nrv::ssh
