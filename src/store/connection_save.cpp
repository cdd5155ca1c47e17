/*
 * Saves a connection in two stages: the configuration file first, then the credential store.
 * save_connection builds the new profile and a list of planned secret changes, and writes nothing
 * until validation has passed. The two stores cannot be changed in one step, so the old secrets
 * are read before the first change; a failed change puts them back, and the file is then repaired
 * according to whether the connection existed before and can log in without a stored secret.
 * connection_save wraps this for the command layer.
 */
#include "store/connection_save.hpp"

#include <atomic>
#include <optional>
#include <set>

#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/config_file.hpp"
#include "store/secrets.hpp"

namespace nrv::store {

namespace {

constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 1048576;

// Tells apart new connections saved within the same millisecond; it starts again at 1 with the
// process, so an id needs the time as well.
std::atomic<std::uint64_t> g_connection_id_counter{1};

std::string trimmed(std::string_view s) {
    return std::string(core::trim_unicode_white_space(s));
}

// Trims first because the stored value is trimmed too: "box\n" is accepted and stored as "box",
// while "bo\nx" is refused.
bool has_control_character(std::string_view s) {
    return core::contains_control_character(core::trim_unicode_white_space(s));
}

// One planned write to the credential store. label only words the error text; clear and value are
// passed on together to set_connection_secret.
struct CredentialChange {
    std::string secret_name;
    std::string label;
    std::optional<std::string> value;
    bool clear = false;
};

// Applies the secret rule of one kind: adds the change it implies and updates the flag.
void plan_secret(std::vector<CredentialChange>& changes, std::string name, std::string label,
                 bool clear, const std::optional<std::string>& value, bool& flag) {
    if (clear) {
        changes.push_back({std::move(name), std::move(label), value, true});
        flag = false;
    } else if (!value) {
        // No change is planned and flag keeps what the caller put there, so the saved flag must be
        // copied into the profile before this call.
        return;
    } else if (value->empty()) {
        changes.push_back({std::move(name), std::move(label), value, false});
        flag = false;
    } else {
        changes.push_back({std::move(name), std::move(label), value, false});
        flag = true;
    }
}

// Finds a saved hop by the id made from host, username and port, not by its place in the chain. A
// hop that moves from second to first therefore keeps its secrets. The pointer leads into profile
// and lasts as long as that object stays unchanged.
const JumpHost* find_hop(const ConnectionProfile* profile, const std::string& hop_id) {
    if (!profile) return nullptr;
    for (const auto& h : profile->jump)
        if (jump_hop_secret_id(h.host, h.username, h.port) == hop_id) return &h;
    return nullptr;
}

std::expected<void, std::string> validate(const ConnectionInput& in,
                                          const ConnectionProfile* existing) {
    if (core::is_blank(in.host) || core::is_blank(in.username))
        return std::unexpected(std::string("Host and username must not be empty"));
    if (has_control_character(in.host) || has_control_character(in.username))
        return std::unexpected(
            std::string("Host and username must not contain control characters"));
    if (in.port == 0) return std::unexpected(std::string("Port must be between 1 and 65535"));
    if (in.auth_type != "password" && in.auth_type != "key" && in.auth_type != "agent")
        return std::unexpected(std::string("Authentication type must be password, key, or agent"));
    if (in.host_key_policy != "tofu" && in.host_key_policy != "strict" &&
        in.host_key_policy != "accept")
        return std::unexpected(std::string("Host key policy must be tofu, strict, or accept"));
    if (in.private_key && in.private_key->size() > MAX_PRIVATE_KEY_BYTES)
        return std::unexpected(std::string("Private key content exceeds the 1 MiB limit"));
    std::vector<JumpHopCheck> checks;
    checks.reserve(in.jump.size());
    for (const auto& hop : in.jump) {
        JumpHopCheck c;
        c.host = hop.host;
        c.username = hop.username;
        c.auth_type = hop.auth_type;
        c.port = hop.port;
        c.private_key_bytes = hop.private_key ? hop.private_key->size() : 0;
        c.key_given =
            (hop.private_key && !hop.private_key->empty()) || !core::is_blank(hop.private_key_path);
        const JumpHost* saved =
            find_hop(existing, jump_hop_secret_id(hop.host, hop.username, hop.port));
        // A key already stored for this hop counts, unless this same input clears it.
        c.key_stored = !hop.clear_private_key && saved && saved->has_private_key;
        checks.push_back(std::move(c));
    }
    if (auto j = validate_jump_hosts(in.host, in.port, checks); !j) return j;
    if (in.forwards)
        if (auto f = validate_forward_definition(*in.forwards); !f) return f;
    // One source is enough: a path, key content in the input, or a stored key that is not being
    // cleared. With a stored key, no path, no new content and clear_private_key true, the save is
    // refused.
    if (in.auth_type == "key") {
        bool have_key = !core::is_blank(in.private_key_path) ||
                        (in.private_key && !in.private_key->empty()) ||
                        (existing && existing->has_private_key && !in.clear_private_key);
        if (!have_key)
            return std::unexpected(std::string("Private key path or key content is required"));
    }
    return {};
}

// Puts `profile` into the store's current data in place of the one with its id (or at the end)
// and writes it.
std::expected<void, std::string> resave_profile(ConfigStore& store,
                                                const ConnectionProfile& profile) {
    // The caller must hold the mutation lock, so that no other save comes between this copy and
    // the write. The data lock covers the copy alone and is released before the file is written.
    StoreData copy;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        copy = **lock;
    }
    bool placed = false;
    for (auto& p : copy.connections) {
        if (p.id == profile.id) {
            p = profile;
            placed = true;
            break;
        }
    }
    if (!placed) copy.connections.push_back(profile);
    return write_config_file(copy, store);
}

}  // namespace

std::expected<ConnectionProfile, std::string> save_connection(ConfigStore& store,
                                                              ConnectionInput input) {
    // Held until return, because the file may be written twice with secret work in between, and a
    // save slipping in would be lost when previous is written back.
    auto mutation = lock_config_mutation(store);
    if (!mutation) return std::unexpected(mutation.error());

    // A blank id means a new connection and gets a text such as conn-1700000000000-3. A given id
    // that is not in the store is also treated as new, under that id.
    std::string id = trimmed(input.id);
    if (id.empty())
        id = "conn-" + std::to_string(core::now_unix_millis()) + "-" +
             std::to_string(g_connection_id_counter.fetch_add(1));
    NRV_TRY(check_connection_id(id));

    // previous serves twice: existing points into it, and it is written back to undo a new
    // connection. It must therefore stay unmodified until the end.
    StoreData previous;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        previous = **lock;
    }
    const ConnectionProfile* existing = nullptr;
    for (const auto& p : previous.connections) {
        if (p.id == id) {
            existing = &p;
            break;
        }
    }

    NRV_TRY(validate(input, existing));

    // The profile to store and the secret changes it implies.
    ConnectionProfile profile;
    profile.id = id;
    profile.host = trimmed(input.host);
    profile.username = trimmed(input.username);
    profile.port = input.port;
    profile.name = trimmed(input.name);
    if (profile.name.empty())
        profile.name = profile.username + "@" + profile.host + ":" + std::to_string(profile.port);
    profile.auth_type = input.auth_type;
    profile.private_key_path = trimmed(input.private_key_path);
    profile.agent = trimmed(input.agent);
    profile.host_key_policy = input.host_key_policy;
    profile.home_dir = trimmed(input.home_dir);
    profile.restore_forwards = input.restore_forwards ? *input.restore_forwards
                               : existing             ? existing->restore_forwards
                                                      : true;
    if (input.forwards)
        profile.forwards = std::move(*input.forwards);
    else if (existing)
        profile.forwards = existing->forwards;
    // Start from the saved flags, so that plan_secret can leave a flag alone when the input does
    // not mention its secret.
    if (existing) {
        profile.has_password = existing->has_password;
        profile.has_passphrase = existing->has_passphrase;
        profile.has_private_key = existing->has_private_key;
    }

    std::vector<CredentialChange> changes;
    plan_secret(changes, connection_secret_name(id, SecretKind::password), "password",
                input.clear_password, input.password, profile.has_password);
    plan_secret(changes, connection_secret_name(id, SecretKind::passphrase), "passphrase",
                input.clear_passphrase, input.passphrase, profile.has_passphrase);
    plan_secret(changes, connection_secret_name(id, SecretKind::private_key), "privateKey",
                input.clear_private_key, input.private_key, profile.has_private_key);

    // Runs parallel to profile.jump; the flag correction after a failure looks up hops by the same
    // index.
    std::vector<std::string> new_hop_ids;
    for (std::size_t i = 0; i < input.jump.size(); ++i) {
        const auto& in = input.jump[i];
        const std::string hop_id = jump_hop_secret_id(in.host, in.username, in.port);
        new_hop_ids.push_back(hop_id);
        JumpHost hop;
        hop.host = trimmed(in.host);
        hop.port = in.port;
        hop.username = trimmed(in.username);
        hop.auth_type = in.auth_type;
        hop.private_key_path = trimmed(in.private_key_path);
        hop.agent = trimmed(in.agent);
        if (const JumpHost* saved = find_hop(existing, hop_id)) {
            hop.has_password = saved->has_password;
            hop.has_passphrase = saved->has_passphrase;
            hop.has_private_key = saved->has_private_key;
        }
        const std::string n = std::to_string(i + 1);
        plan_secret(changes, jump_secret_name(id, hop_id, SecretKind::password),
                    "Jump host " + n + " password", in.clear_password, in.password,
                    hop.has_password);
        plan_secret(changes, jump_secret_name(id, hop_id, SecretKind::passphrase),
                    "Jump host " + n + " passphrase", in.clear_passphrase, in.passphrase,
                    hop.has_passphrase);
        plan_secret(changes, jump_secret_name(id, hop_id, SecretKind::private_key),
                    "Jump host " + n + " privateKey", in.clear_private_key, in.private_key,
                    hop.has_private_key);
        profile.jump.push_back(std::move(hop));
    }

    // Commit the configuration first: a failure here has touched no secret.
    StoreData next = previous;
    bool replaced = false;
    for (auto& p : next.connections) {
        if (p.id == id) {
            p = profile;
            replaced = true;
            break;
        }
    }
    if (!replaced) next.connections.push_back(profile);
    NRV_TRY(write_config_file(next, store));

    const std::filesystem::path& dir = store.secrets_dir();
    std::optional<std::string> failure;  // F
    std::string restore_report;          // R

    // The old values are read in full before the first change. If the third of five reads fails,
    // nothing has been altered and no restore is needed.
    SecretSnapshot snapshot;
    for (const auto& c : changes) {
        auto value = read_named_secret(dir, c.secret_name);
        if (!value) {
            failure =
                "credential snapshot failed (" + value.error() + "); no credential was changed";
            break;
        }
        snapshot.emplace_back(c.secret_name, std::move(*value));
    }
    if (!failure) {
        for (const auto& c : changes) {
            // The first failure ends the loop and the whole snapshot goes back, so the code need
            // not track how far it came. With three changes and a failure at the second, the first
            // is undone this way.
            auto r = set_connection_secret(dir, c.secret_name, c.clear, c.value);
            if (!r) {
                failure = "credential update failed (" + c.label + ": " + r.error() + ")";
                if (auto back = restore_connection_secrets(dir, snapshot); !back)
                    restore_report = ", and restoring the previous credentials also failed (" +
                                     back.error() + ")";
                break;
            }
        }
    }

    if (!failure) {
        if (existing) {
            // Hops that left the chain take their secrets with them; a failure here leaves only
            // an orphan behind and does not undo the save.
            std::set<std::string> gone;
            for (const auto& h : existing->jump) {
                std::string hop_id = jump_hop_secret_id(h.host, h.username, h.port);
                bool kept = false;
                for (const auto& n : new_hop_ids)
                    if (n == hop_id) kept = true;
                // gone keeps two saved hops with the same id from being deleted twice. If the
                // saved chain was A, B and the new one is B, the secrets of A go and those of B
                // stay.
                if (!kept && gone.insert(hop_id).second)
                    for (auto kind : SECRET_KINDS)
                        (void)delete_connection_secret(dir, jump_secret_name(id, hop_id, kind));
            }
        }
        return profile;
    }

    const std::string& F = *failure;
    const std::string& R = restore_report;
    // The connection existed: its new settings stay saved and only the flags return to their
    // earlier values, to match the old secrets the restore puts back.
    if (existing) {
        ConnectionProfile corrected = profile;
        corrected.has_password = existing->has_password;
        corrected.has_passphrase = existing->has_passphrase;
        corrected.has_private_key = existing->has_private_key;
        for (std::size_t i = 0; i < corrected.jump.size(); ++i) {
            auto& hop = corrected.jump[i];
            // A hop that is new in this save has no saved match and gets three false flags,
            // because no earlier secrets belong to it.
            const JumpHost* saved = find_hop(existing, new_hop_ids[i]);
            hop.has_password = saved && saved->has_password;
            hop.has_passphrase = saved && saved->has_passphrase;
            hop.has_private_key = saved && saved->has_private_key;
        }
        if (auto w = resave_profile(store, corrected); !w)
            return std::unexpected("Configuration was saved, but the " + F + R +
                                   ", and re-saving the previous credential flags failed (" +
                                   w.error() +
                                   "); the profile may report credentials that no longer exist — "
                                   "repair credentials before reconnecting");
        return std::unexpected("Configuration was saved, but the " + F + R +
                               "; the profile keeps its previous credential flags — re-enter its "
                               "credentials if they no longer work");
    }
    // From here the connection is new. An agent or a key file lets it log in without the
    // credential store, so the profile is kept. Pasted key content does not count, because it
    // lives in that store.
    const bool works_without_secret =
        profile.auth_type == "agent" ||
        (profile.auth_type == "key" && !core::is_blank(profile.private_key_path));
    if (works_without_secret) {
        ConnectionProfile corrected = profile;
        // An empty R means that no credential was changed or the old state was put back, so the
        // flags go false. After a failed restore some new secrets may still be stored, and the
        // flags stay as planned.
        if (R.empty()) {
            corrected.has_password = corrected.has_passphrase = corrected.has_private_key = false;
            for (auto& hop : corrected.jump)
                hop.has_password = hop.has_passphrase = hop.has_private_key = false;
        }
        if (auto w = resave_profile(store, corrected); !w)
            return std::unexpected("Configuration was saved, but the " + F + R +
                                   ", and re-saving the corrected credential flags failed (" +
                                   w.error() + "); verify the connection before using it");
        return std::unexpected("Configuration was saved, but the " + F + R +
                               "; this profile authenticates without the stored secret, so it "
                               "remains available");
    }
    // A new connection that depends on the failed secrets is taken out again by writing the data
    // from before the save. If that write fails too, the profile stays in the file and the text
    // asks the user to delete it.
    if (auto w = write_config_file(previous, store); !w)
        return std::unexpected("Could not store the credentials of the new connection (" + F + ")" +
                               R + ", and removing the partially saved configuration failed (" +
                               w.error() + "); delete the connection before relying on it");
    return std::unexpected("Could not store the credentials of the new connection: " + F + R +
                           "; the connection was not saved");
}

// An error from opening the store or from saving becomes an ApiError by its text, so rewording a
// message above can change the error kind the caller sees. The answer is built from the returned
// profile, with its updated flags.
std::expected<nlohmann::ordered_json, core::ApiError> connection_save(const StoreSlot& slot,
                                                                      ConnectionInput input) {
    auto store = config_store(slot);
    if (!store) return std::unexpected(core::classify_error_message(store.error()));
    auto saved = save_connection(**store, std::move(input));
    if (!saved) return std::unexpected(core::classify_error_message(saved.error()));
    return connection_summary_json(*saved);
}

}  // namespace nrv::store
