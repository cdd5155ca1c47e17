// The bridge's view of the saved connections: hosts.list, the host a request names, and the
// live session the bridge uses for it.
#include <map>
#include <mutex>

#include "agent_bridge/bridge_methods.hpp"
#include "core/unicode.hpp"
#include "ssh/session.hpp"
#include "store/config_store.hpp"

namespace nrv::agent {

namespace {

// Folds only A to Z, so bytes of non-ASCII letters must match exactly. This folding never changes
// a length, so unequal sizes settle the answer and keep b[i] in range.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::expected<std::vector<store::ConnectionProfile>, std::string> saved_profiles(
    const BridgeServices& services) {
    // The null test has to precede the dereference below. The phrase "not initialized" is what
    // makes error_code_for answer not_ready when a caller passes this text to scope.fail.
    if (!services.store)
        return std::unexpected(std::string("Configuration store is not initialized"));
    auto st = store::config_store(*services.store);
    if (!st) return std::unexpected(st.error());
    return store::saved_connections(**st);
}

// Password, passphrase and private key appear as presence flags instead of values, and the jump
// chain as its length.
nlohmann::json host_summary(const store::ConnectionProfile& p) {
    return nlohmann::json{
        {"id", p.id},
        {"name", p.name},
        {"host", p.host},
        {"port", p.port},
        {"username", p.username},
        {"authType", p.auth_type},
        {"hostKeyPolicy", p.host_key_policy},
        {"hasPassword", p.has_password},
        {"hasPassphrase", p.has_passphrase},
        {"hasPrivateKey", p.has_private_key},
        {"jumpHops", static_cast<std::uint64_t>(p.jump.size())},
    };
}

// One opening at a time per saved connection, so that clients arriving together for a host
// without a session share one handshake instead of racing several.
std::shared_ptr<core::AsyncMutex> opening_lock(const std::string& id) {
    // This mutex guards the map alone and is released on return, before a caller awaits the
    // returned lock. The map holds weak pointers, so a lock lives only as long as some caller
    // keeps it.
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<core::AsyncMutex>> locks;
    std::lock_guard lk(mu);
    // A new id gets an empty weak pointer here, so it takes the same path as an expired one:
    // lock() gives null and a fresh mutex is made.
    auto& weak = locks[id];
    auto lock = weak.lock();
    if (!lock) {
        lock = std::make_shared<core::AsyncMutex>();
        weak = lock;
    }
    // Drops the entries of ids that nobody is opening any more, so the map does not grow with
    // every host used. It has to follow the assignment above: the current entry survives because
    // `lock` owns its mutex.
    std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
    return lock;
}

asio::awaitable<bool> session_is_open(ssh::SshRegistry& reg, const std::string& id) {
    ssh::SshHandle handle;
    {
        // The registry lock covers only the lookup and the copy of the handle, as the iterator
        // must not be used after it is released. A missing entry, an empty handle or a closed
        // transport counts as not open.
        auto g = co_await reg.sessions_lock.lock();
        auto it = reg.sessions.find(id);
        if (it == reg.sessions.end()) co_return false;
        handle = it->second.handle;
    }
    co_return handle && handle->transport && !handle->transport->is_closed();
}

}  // namespace

asio::awaitable<void> hosts_list(const RequestScope& scope) {
    auto profiles = saved_profiles(scope.context.services);
    if (!profiles) {
        scope.fail(profiles.error());
        co_return;
    }
    // Starting from an explicit array makes the answer an empty list, not null, when no host
    // passes the policy.
    nlohmann::json hosts = nlohmann::json::array();
    // check_host_policy returns a refusal or nothing, so the negation keeps allowed hosts. Others
    // are left out without an error or a denied line.
    for (const auto& p : *profiles)
        if (!check_host_policy(scope.policy, p.id, p.name)) hosts.push_back(host_summary(p));
    scope.audit(mark_audit_allowed(audit_request_entry(scope.method(), scope.id()), "listed"));
    send_result(scope.events(), scope.id(), nlohmann::json{{"hosts", std::move(hosts)}});
}

// Applies no policy: a host found here may still be refused, so callers that run commands need
// check_exec_policy afterwards.
std::optional<store::ConnectionProfile> resolve_host(const RequestScope& scope,
                                                     std::string_view text) {
    if (!scope.context.services.store) {
        scope.fail("Configuration store is not initialized");
        return std::nullopt;
    }
    auto st = store::config_store(*scope.context.services.store);
    if (!st) {
        scope.fail(st.error());
        return std::nullopt;
    }
    auto wanted = core::trim_unicode_white_space(text);
    if (wanted.empty()) {
        scope.fail("Host must not be empty");
        return std::nullopt;
    }
    auto profiles = store::saved_connections(**st);
    if (!profiles) {
        scope.fail(profiles.error());
        return std::nullopt;
    }
    // An exact, case-sensitive id match wins before names are looked at, so a host whose name
    // equals another host's id cannot hide that host.
    for (const auto& p : *profiles)
        if (p.id == wanted) return p;
    // Counts the matches instead of stopping at the first: with "Web" and "WEB" saved, "web" gives
    // 2 and is refused rather than picking one by list order. `found` points into the profiles,
    // which live until the copy is returned.
    const store::ConnectionProfile* found = nullptr;
    std::size_t matches = 0;
    for (const auto& p : *profiles) {
        if (ascii_case_equal(p.name, wanted)) {
            if (!found) found = &p;
            ++matches;
        }
    }
    std::string shown(wanted);
    if (matches == 1) return *found;
    // The wording selects the code in error_code_for: "not found" gives not_found, "is ambiguous"
    // gives validation.
    if (matches == 0)
        scope.fail("Host not found: " + shown +
                   " (use hosts.list to see the hosts this policy allows)");
    else
        scope.fail(
            "Host name is ambiguous: " + shown +
            " matches several saved hosts (use hosts.list to see the hosts this policy allows)");
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> open_host_session(
    const BridgeServices& services, std::string connection_id) {
    if (!services.ssh || !services.store)
        co_return std::unexpected(std::string("SSH sessions are not initialized"));
    ssh::SshRegistry& reg = *services.ssh;
    // A live session is used as it is: no secret lookup and no handshake.
    if (co_await session_is_open(reg, connection_id)) co_return connection_id;
    // `lock` is declared before `guard` so that it is destroyed after it; the map's weak pointer
    // would not keep the mutex alive.
    auto lock = opening_lock(connection_id);
    auto guard = co_await lock->lock();
    // Checked again because another request may have opened the session while this one waited for
    // the lock. If that attempt failed, this request makes its own.
    if (co_await session_is_open(reg, connection_id)) co_return connection_id;
    ssh::ConnectRequest request;
    request.connection_id = connection_id;
    auto opening = ssh::open_ssh_connection(reg, *services.store, std::move(request), false);
    // The guard stays held until the opening has completed, which is what keeps later arrivals
    // waiting.
    co_return co_await std::move(opening);
}

}  // namespace nrv::agent
