/*
 * Keeps one parsed copy of the configuration in memory and decides when it must be read again.
 * config_store hashes the file, compares the result with the remembered fingerprint and, on a
 * difference, loads the file and replaces first the data, then the fingerprint. Writers copy the
 * data, edit the copy and pass it to write_config_file, which changes memory only after the disk
 * write succeeded. The mutation mutex serialises refreshes and writers, while the data and
 * signature mutexes are held briefly, one after the other.
 */
#include "store/config_store.hpp"

#include <cerrno>
#include <cstdio>

#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/secrets.hpp"

namespace nrv::store {

namespace {

enum class ReadOutcome { missing, parsed };

// Reads and parses the file once more. `missing` when it vanished in between.
std::expected<std::pair<ReadOutcome, StoreData>, std::pair<bool, std::string>> read_config(
    const std::filesystem::path& path) {
    auto bytes = core::read_whole_file(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::pair{ReadOutcome::missing, StoreData{}};
        return std::unexpected(std::pair{
            false, "Could not read configuration: " + core::os_error_text(bytes.error())});
    }
    // The file is read as text: bytes that are not UTF-8 fail the read itself, so the file is
    // left where it is (a parse failure would move it aside and start empty).
    if (!core::is_valid_utf8(*bytes))
        return std::unexpected(
            std::pair{false, std::string("Could not read configuration: stream did not contain "
                                         "valid UTF-8")});
    auto data = parse_store_data(*bytes);
    // True marks a parse failure, false a read failure; open moves the file aside only for true.
    if (!data) return std::unexpected(std::pair{true, data.error()});
    return std::pair{ReadOutcome::parsed, std::move(*data)};
}

}  // namespace

ConfigStore::ConfigStore(std::filesystem::path config_path, std::filesystem::path secrets_dir,
                         StoreData data, std::optional<ConfigFingerprint> fingerprint)
    : config_path_(std::move(config_path)),
      secrets_dir_(std::move(secrets_dir)),
      data_(std::move(data)),
      fingerprint_(std::move(fingerprint)) {}

std::expected<std::shared_ptr<ConfigStore>, std::string> ConfigStore::open(
    const std::filesystem::path& data_dir) {
    std::filesystem::path secrets = data_dir / SECRETS_DIR_NAME;
    set_secret_store_dir(secrets);
    std::filesystem::path path = data_dir / CONFIG_FILE_NAME;
    // Hashed before the contents are read: if another program writes in between, the remembered
    // fingerprint is the older one, differs at the next access and causes a fresh read. Hashing
    // afterwards could pair old data with the new fingerprint and hide the change.
    auto fp = config_fingerprint(path);
    if (!fp) return std::unexpected(fp.error());
    StoreData data;
    std::optional<ConfigFingerprint> remembered;
    if (*fp) {
        auto read = read_config(path);
        if (!read) {
            auto [parse_error, text] = read.error();
            if (!parse_error) return std::unexpected(text);
            // Moved aside once so the next start begins empty instead of failing for ever.
            std::filesystem::path aside =
                data_dir / ("config.corrupt-" + std::to_string(core::now_unix_millis()) + ".json");
            (void)std::rename(path.c_str(), aside.c_str());
            return std::unexpected("Could not parse configuration: " + text +
                                   "; corrupt file preserved at " + aside.string());
        }
        // A file that vanished after hashing leaves data and fingerprint empty, the same state as
        // a file that never existed.
        if (read->first == ReadOutcome::parsed) {
            data = std::move(read->second);
            remembered = *fp;
        }
    }
    return std::make_shared<ConfigStore>(std::move(path), std::move(secrets), std::move(data),
                                         remembered);
}

// The mutex is taken before the pointer is handed out and stays locked as long as this object, or
// the one it is moved into, lives.
ConfigDataLock::ConfigDataLock(ConfigStore& store) : lock_(store.data_mu_), data_(&store.data_) {}

ConfigSignatureLock::ConfigSignatureLock(ConfigStore& store)
    : lock_(store.signature_mu_), fingerprint_(&store.fingerprint_) {}

std::expected<ConfigDataLock, std::string> lock_config_data(ConfigStore& store) {
    return ConfigDataLock(store);
}

// The returned lock is the guard itself: dropping the result releases the mutex at once, so
// callers must keep it in a variable for the whole change.
std::expected<std::unique_lock<std::mutex>, std::string> lock_config_mutation(ConfigStore& store) {
    return std::unique_lock<std::mutex>(store.mutation_mu_);
}

std::expected<ConfigSignatureLock, std::string> lock_config_signature(ConfigStore& store) {
    return ConfigSignatureLock(store);
}

void StoreSlot::set(std::shared_ptr<ConfigStore> store) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
}

// The shared pointer is copied under the slot's mutex, so the store stays alive for the caller
// even if the slot is filled anew.
std::shared_ptr<ConfigStore> StoreSlot::peek() const {
    std::lock_guard lock(mu_);
    return store_;
}

std::expected<std::shared_ptr<ConfigStore>, std::string> config_store(const StoreSlot& slot) {
    std::shared_ptr<ConfigStore> store = slot.peek();
    if (!store) return std::unexpected(std::string("Configuration store is not initialized"));
    // Held to the end of the function, so a write that takes the same lock cannot slip between the
    // hash, the read and the update of memory. It is released on return, and a caller about to
    // change data must take it again.
    auto mutation = lock_config_mutation(*store);
    if (!mutation) return std::unexpected(mutation.error());
    auto current = config_fingerprint(store->config_path());
    if (!current) return std::unexpected(current.error());
    {
        auto sig = lock_config_signature(*store);
        if (!sig) return std::unexpected(sig.error());
        // Two empty optionals are equal, so a file that was missing and still is costs no further
        // read.
        if (**sig == *current) return store;
    }
    // Data and signature are locked in turn, the inner block ending before the second lock is
    // taken, so this never holds both.
    auto clear = [&]() -> std::expected<void, std::string> {
        {
            auto data = lock_config_data(*store);
            if (!data) return std::unexpected(data.error());
            **data = StoreData{};
        }
        auto sig = lock_config_signature(*store);
        if (!sig) return std::unexpected(sig.error());
        **sig = std::nullopt;
        return {};
    };
    if (!*current) {
        NRV_TRY(clear());
        return store;
    }
    auto read = read_config(store->config_path());
    if (!read) {
        auto [parse_error, text] = read.error();
        // Neither memory nor fingerprint has changed here, so the next access finds the difference
        // again and retries. Unlike in open, the file stays in place.
        if (parse_error)
            return std::unexpected("Could not parse configuration " +
                                   store->config_path().string() + ": " + text);
        return std::unexpected(text);
    }
    if (read->first == ReadOutcome::missing) {
        NRV_TRY(clear());
        return store;
    }
    {
        auto data = lock_config_data(*store);
        if (!data) return std::unexpected(data.error());
        **data = std::move(read->second);
    }
    auto sig = lock_config_signature(*store);
    if (!sig) return std::unexpected(sig.error());
    **sig = *current;
    return store;
}

std::expected<void, std::string> write_config_file(const StoreData& data, ConfigStore& store) {
    // A failed write returns here with memory and fingerprint unchanged.
    if (auto w = replace_config_file(store.config_path(), data); !w) return w;
    // Copied before the lock is taken, so that only a move happens under it.
    StoreData copy = data;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        **lock = std::move(copy);
    }
    // A file that cannot be fingerprinted now is simply read again on the next access.
    auto fp = config_fingerprint(store.config_path());
    std::optional<ConfigFingerprint> remembered = fp ? *fp : std::nullopt;
    auto sig = lock_config_signature(store);
    if (!sig) return std::unexpected(sig.error());
    **sig = remembered;
    return {};
}

std::expected<std::vector<ConnectionProfile>, std::string> saved_connections(ConfigStore& store) {
    auto lock = lock_config_data(store);
    if (!lock) return std::unexpected(lock.error());
    return (*lock)->connections;
}

std::expected<ConnectionProfile, std::string> find_connection_profile(ConfigStore& store,
                                                                      std::string_view id) {
    auto lock = lock_config_data(store);
    if (!lock) return std::unexpected(lock.error());
    for (const auto& p : (*lock)->connections)
        if (p.id == id) return p;
    return std::unexpected("Connection not found: " + std::string(id));
}

std::expected<void, std::string> check_setting_key(std::string_view key) {
    for (auto k : SETTING_KEYS)
        if (k == key) return {};
    return std::unexpected("Setting is not allowed: " + std::string(key));
}

std::expected<nlohmann::json, std::string> setting_or_default(ConfigStore& store,
                                                              std::string_view key,
                                                              nlohmann::json fallback) {
    // An unlisted key is an error even though a fallback is given; the fallback is returned for an
    // absent key and is not stored.
    NRV_TRY(check_setting_key(key));
    auto lock = lock_config_data(store);
    if (!lock) return std::unexpected(lock.error());
    auto it = (*lock)->settings.find(std::string(key));
    if (it == (*lock)->settings.end()) return fallback;
    return it->second;
}

std::expected<nlohmann::json, std::string> get_setting(const StoreSlot& slot, std::string_view key,
                                                       nlohmann::json fallback) {
    auto store = config_store(slot);
    if (!store) return std::unexpected(store.error());
    return setting_or_default(**store, key, std::move(fallback));
}

// The whole memory copy is written, not just this key, so a store not refreshed through
// config_store beforehand would overwrite what another program saved. That refresh has to come
// before the call, as this function takes the mutation lock itself.
std::expected<nlohmann::json, std::string> set_setting(ConfigStore& store, std::string_view key,
                                                       nlohmann::json value) {
    NRV_TRY(check_setting_key(key));
    auto mutation = lock_config_mutation(store);
    if (!mutation) return std::unexpected(mutation.error());
    StoreData copy;
    {
        auto lock = lock_config_data(store);
        if (!lock) return std::unexpected(lock.error());
        copy = **lock;
    }
    copy.settings[std::string(key)] = value;
    NRV_TRY(write_config_file(copy, store));
    return value;
}

std::vector<std::string> read_active_sessions(ConfigStore& store) {
    auto lock = lock_config_data(store);
    if (!lock) return {};
    auto it = (*lock)->settings.find("activeSessions");
    if (it == (*lock)->settings.end() || !it->second.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : it->second) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace nrv::store
