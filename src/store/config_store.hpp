#pragma once
// The configuration store: the one handle to config.json and the secrets directory, shared by
// every command, session and bridge task of a program.
//
// It keeps the parsed file in memory with the fingerprint (SHA-256 and length) of the file it
// last read or wrote. An access through the store slot compares that fingerprint with the
// file's and reads the file again when they differ, so a program sees what another program or
// the user wrote.
//
// Every change follows one read-modify-write protocol:
//   auto store = config_store(slot);            // re-read check
//   auto mutation = lock_config_mutation(*store); // held to the end
//   StoreData copy = *lock_config_data(*store);   // copy, release at once
//   ... change copy ...
//   write_config_file(copy, *store);              // atomic replace, then memory + fingerprint
//
// Lock order: the store slot is released before any other lock; the mutation lock comes before
// the data and signature locks (never both of those at once) and before the secret-store lock.
// None is re-entrant: never call config_store while holding the mutation lock.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config_file.hpp"
#include "store/records.hpp"

namespace nrv::store {

class ConfigStore {
public:
    // Opens <data_dir>/config.json (the caller made the directory) and points the process-wide
    // secrets directory at <data_dir>/secrets (not created here). A missing file is an empty
    // configuration; an unreadable one fails; one that cannot be parsed is moved aside to
    // "config.corrupt-<ms>.json" and fails with
    // "Could not parse configuration: {}; corrupt file preserved at {}".
    static std::expected<std::shared_ptr<ConfigStore>, std::string> open(
        const std::filesystem::path& data_dir);

    const std::filesystem::path& config_path() const { return config_path_; }
    const std::filesystem::path& secrets_dir() const { return secrets_dir_; }

    ConfigStore(std::filesystem::path config_path, std::filesystem::path secrets_dir,
                StoreData data, std::optional<ConfigFingerprint> fingerprint);
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

private:
    friend class ConfigDataLock;
    friend std::expected<std::unique_lock<std::mutex>, std::string> lock_config_mutation(
        ConfigStore&);
    friend class ConfigSignatureLock;

    std::filesystem::path config_path_;
    std::filesystem::path secrets_dir_;
    std::mutex data_mu_;
    StoreData data_;
    std::mutex signature_mu_;
    std::optional<ConfigFingerprint> fingerprint_;
    std::mutex mutation_mu_;
};

// Exclusive access to the memory copy. Hold it only to copy or replace, never across I/O.
class ConfigDataLock {
public:
    explicit ConfigDataLock(ConfigStore& store);
    StoreData& operator*() { return *data_; }
    StoreData* operator->() { return data_; }

private:
    std::unique_lock<std::mutex> lock_;
    StoreData* data_;
};

// Exclusive access to the remembered fingerprint.
class ConfigSignatureLock {
public:
    explicit ConfigSignatureLock(ConfigStore& store);
    std::optional<ConfigFingerprint>& operator*() { return *fingerprint_; }

private:
    std::unique_lock<std::mutex> lock_;
    std::optional<ConfigFingerprint>* fingerprint_;
};

// A lock whose holder failed cannot be detected with these mutexes, so these always succeed;
// the error side keeps the callers' shape ("Configuration lock poisoned" and the like).
std::expected<ConfigDataLock, std::string> lock_config_data(ConfigStore& store);
std::expected<std::unique_lock<std::mutex>, std::string> lock_config_mutation(ConfigStore& store);
std::expected<ConfigSignatureLock, std::string> lock_config_signature(ConfigStore& store);

// The application state's store slot: filled once at set-up, shared by every command.
class StoreSlot {
public:
    void set(std::shared_ptr<ConfigStore> store);
    // The store without the re-read check, or null before set-up.
    std::shared_ptr<ConfigStore> peek() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<ConfigStore> store_;
};

// The store after the re-read check: "Configuration store is not initialized" when the slot is
// empty; the read and parse texts of config.json when the file changed and cannot be used (the
// memory copy then stays as it was). A file that vanished makes the memory copy empty.
std::expected<std::shared_ptr<ConfigStore>, std::string> config_store(const StoreSlot& slot);

// Writes the file, then makes `data` the memory copy and remembers the new file's fingerprint.
// Call with the mutation lock held and no other store lock.
std::expected<void, std::string> write_config_file(const StoreData& data, ConfigStore& store);

// Copies under the data lock; they do not look at the file.
std::expected<std::vector<ConnectionProfile>, std::string> saved_connections(ConfigStore& store);
// First profile whose id equals `id` byte for byte, else "Connection not found: " + id.
std::expected<ConnectionProfile, std::string> find_connection_profile(ConfigStore& store,
                                                                      std::string_view id);

// The eleven keys of the settings map that the store reads and writes.
inline constexpr std::string_view SETTING_KEYS[] = {
    "theme",          "language",        "layout",      "recentFiles",
    "activeSessions", "restoreForwards", "autoStart",   "agentAutoStart",
    "miniPinned",     "followTerminal",  "mdModeByPath"};

// "Setting is not allowed: " + key for any other key.
std::expected<void, std::string> check_setting_key(std::string_view key);
std::expected<nlohmann::json, std::string> setting_or_default(ConfigStore& store,
                                                              std::string_view key,
                                                              nlohmann::json fallback);
std::expected<nlohmann::json, std::string> get_setting(const StoreSlot& slot, std::string_view key,
                                                       nlohmann::json fallback);
// Read-modify-write of one key; answers the value stored.
std::expected<nlohmann::json, std::string> set_setting(ConfigStore& store, std::string_view key,
                                                       nlohmann::json value);
// The texts of `activeSessions`; empty when absent, not an array, or holding a non-text.
std::vector<std::string> read_active_sessions(ConfigStore& store);

}  // namespace nrv::store
