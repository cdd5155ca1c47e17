/*
 * Carries out the commands that list, change and delete saved connections, turning store texts
 * into API errors. Commands get a refreshed store from config_store, which releases the mutation
 * lock again; a change then takes that lock itself and runs on a copy that is written as a whole.
 * Deletion spans three places: the live connection is closed, the profile leaves the
 * configuration, and the stored credentials go last, with a snapshot taken beforehand to put them
 * back.
 */
#include "store/connection_commands.hpp"

#include "core/take.hpp"
#include "store/connection_input.hpp"
#include "store/secrets.hpp"

namespace nrv::store {

namespace {

core::ApiError classified(const std::string& text) {
    return core::classify_error_message(text);
}

// The test is on the wording: "Connection not found: x" yields the code "not_found", and other
// texts go through the general classifier.
core::ApiError delete_error(const std::string& text) {
    if (text.find("not found") != std::string::npos) return core::make_api_error("not_found", text);
    return core::classify_error_message(text);
}

// Read-modify-write of the one profile with `id`; `change` edits it in the copy.
template <class Change>
std::expected<void, std::string> change_profile(ConfigStore& store, const std::string& id,
                                                Change change) {
    // Held through the write, so no other change made under this lock is lost between copy and
    // replacement. `change` runs inside it and must therefore not call config_store or take the
    // lock again.
    auto mutation = lock_config_mutation(store);
    if (!mutation) return std::unexpected(mutation.error());
    StoreData copy;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        copy = **lock;
    }
    ConnectionProfile* target = nullptr;
    for (auto& p : copy.connections) {
        if (p.id == id) {
            target = &p;
            break;
        }
    }
    if (!target) return std::unexpected("Connection not found: " + id);
    change(*target);
    return write_config_file(copy, store);
}

bool profile_holds_secrets(const ConnectionProfile& p) {
    if (p.has_password || p.has_passphrase || p.has_private_key) return true;
    for (const auto& hop : p.jump)
        if (hop.has_password || hop.has_passphrase || hop.has_private_key) return true;
    return false;
}

}  // namespace

std::expected<nlohmann::ordered_json, core::ApiError> connections_list(const StoreSlot& slot) {
    auto store = config_store(slot);
    if (!store) return std::unexpected(classified(store.error()));
    auto list = saved_connections(**store);
    if (!list) return std::unexpected(classified(list.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : *list) out.push_back(connection_summary_json(p));
    return out;
}

std::expected<nlohmann::ordered_json, core::ApiError> forwards_save(
    const StoreSlot& slot, const std::string& id, std::vector<ForwardDefinition> forwards) {
    auto store = config_store(slot);
    if (!store) return std::unexpected(classified(store.error()));
    // Checked before the lookup, so an invalid forward is reported even for an unknown id.
    if (auto v = validate_forward_definition(forwards); !v)
        return std::unexpected(classified(v.error()));
    auto written =
        change_profile(**store, id, [&](ConnectionProfile& p) { p.forwards = forwards; });
    if (!written) return std::unexpected(classified(written.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : forwards) out.push_back(forward_definition_json(f));
    return out;
}

std::expected<nlohmann::ordered_json, core::ApiError> connection_set_restore_forwards(
    const StoreSlot& slot, const std::string& id, bool enabled) {
    auto store = config_store(slot);
    if (!store) return std::unexpected(classified(store.error()));
    auto written =
        change_profile(**store, id, [&](ConnectionProfile& p) { p.restore_forwards = enabled; });
    if (!written) return std::unexpected(classified(written.error()));
    return true;
}

// Answers whether a profile was removed. An unknown id gives false, yet the file is still written,
// and secrets left directly under a valid id are still deleted.
std::expected<bool, std::string> delete_connection(ConfigStore& store, const std::string& id) {
    auto mutation = lock_config_mutation(store);
    if (!mutation) return std::unexpected(mutation.error());
    StoreData copy;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        copy = **lock;
    }

    // An id that could alias another connection's secret names (":" or a control character)
    // has no secrets of its own: only its profile goes.
    std::vector<std::string> names;
    // Only a saved profile can say that nothing is held: an unknown id may have left secrets.
    bool holds_secrets = true;
    if (check_connection_id(id)) {
        for (auto kind : SECRET_KINDS) names.push_back(connection_secret_name(id, kind));
        for (const auto& p : copy.connections) {
            if (p.id != id) continue;
            holds_secrets = profile_holds_secrets(p);
            // Hop secrets can be named only from the saved hops, so with an unknown id just the
            // connection's own names are gathered.
            for (const auto& hop : p.jump) {
                const std::string hop_id = jump_hop_secret_id(hop.host, hop.username, hop.port);
                for (auto kind : SECRET_KINDS) {
                    std::string name = jump_secret_name(id, hop_id, kind);
                    // Two hops with the same host, user and port give the same names; each is kept
                    // once, so it is read and deleted once.
                    bool seen = false;
                    for (const auto& n : names)
                        if (n == name) seen = true;
                    if (!seen) names.push_back(std::move(name));
                }
            }
            break;
        }
    }

    const std::filesystem::path& dir = store.secrets_dir();
    // Secrets are read before anything changes, so a failed read can still stop the deletion with
    // profile and credentials intact.
    SecretSnapshot snapshot;
    for (const auto& name : names) {
        auto value = read_named_secret(dir, name);
        if (!value) {
            if (holds_secrets) return std::unexpected(value.error());
            // The credential store cannot be reached (no Secret Service, say), and the profile
            // holds nothing there: deleting it needs no credential at all.
            names.clear();
            snapshot.clear();
            break;
        }
        snapshot.emplace_back(name, std::move(*value));
    }

    const std::size_t before = copy.connections.size();
    std::erase_if(copy.connections, [&](const ConnectionProfile& p) { return p.id == id; });
    const bool removed = copy.connections.size() != before;
    // The id also leaves the list of active sessions: with id "a", ["a", "b", 7] becomes ["b", 7].
    // Items are moved out of `copy`, so the store's memory is not affected.
    if (auto it = copy.settings.find("activeSessions");
        it != copy.settings.end() && it->second.is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (auto& item : it->second)
            if (!(item.is_string() && item.get_ref<const std::string&>() == id))
                kept.push_back(std::move(item));
        it->second = std::move(kept);
    }
    // The profile goes before its secrets: if the file cannot be replaced, the credentials are
    // still there for the profile that remains.
    NRV_TRY(write_config_file(copy, store));

    for (const auto& name : names) {
        auto d = delete_connection_secret(dir, name);
        if (d) continue;
        // Restores the whole snapshot, including names deleted in earlier rounds. The profile is
        // not brought back, so both texts say that the configuration was deleted.
        auto back = restore_connection_secrets(dir, snapshot);
        if (back)
            return std::unexpected(
                "Connection configuration was deleted, but credential deletion failed and was "
                "rolled back: " +
                d.error());
        return std::unexpected(
            "Connection configuration was deleted, but credential deletion "
            "failed (" +
            d.error() + ") and credential rollback failed (" + back.error() +
            "); orphaned credentials may remain");
    }
    return removed;
}

asio::awaitable<std::expected<nlohmann::ordered_json, core::ApiError>> connection_delete(
    core::Runtime& runtime, const StoreSlot& slot, CloseConnection close, std::string id) {
    // An empty callback skips closing. A connection that is not live counts as closed, while any
    // other failure stops here, before the saved profile is touched.
    if (close) {
        // Named before the co_await (g++ 12 destroys a temporary operand twice).
        auto closing = close(id);
        auto closed = co_await std::move(closing);
        if (!closed && closed.error() != SSH_CONNECTION_NOT_FOUND)
            co_return std::unexpected(delete_error(closed.error()));
    }
    // The references stay valid because the coroutine waits for the result: `id` lives in its
    // frame, and `slot` must outlive the whole command. File and credential access runs on the
    // blocking pool.
    auto work = [&slot, &id]() -> std::expected<bool, std::string> {
        auto store = config_store(slot);
        if (!store) return std::unexpected(store.error());
        return delete_connection(**store, id);
    };
    auto result = co_await core::run_blocking(runtime.blocking(), std::move(work));
    if (!result) co_return std::unexpected(delete_error(result.error()));
    co_return nlohmann::ordered_json(*result);
}

}  // namespace nrv::store
