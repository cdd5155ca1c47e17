#pragma once
// Secret storage: passwords, key passphrases, private-key texts, named credentials and host-key
// pins, one credential-store entry each. A value longer than 1280 UTF-16 units (or one the
// store refuses as too long) goes instead, encrypted, into an overflow file in the secrets
// directory. After a successful write a secret lives in exactly one of the two places; reads
// look at the store first and fall back to the file only when the store has no entry.
//
// One process-wide secret-store lock serialises every read, store and delete. The host-key
// check takes its own lock first and this one inside it, never the other way round.
//
// Error texts never contain a secret value.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace nrv::store {

class ConfigStore;

enum class SecretKind { password, passphrase, private_key };
inline constexpr SecretKind SECRET_KINDS[] = {SecretKind::password, SecretKind::passphrase,
                                              SecretKind::private_key};
// In secret names: "password", "passphrase", "privateKey".
std::string_view secret_kind_name(SecretKind kind);
// In messages: "password", "passphrase", "private key".
std::string_view secret_kind_label(SecretKind kind);

inline constexpr std::string_view USER_SECRET_SERVICE = "nrv-quorl-user";
inline constexpr std::string_view USER_SECRET_USER = "password";
inline constexpr std::string_view HOST_KEY_SERVICE = "nrv-quorl-internal-hostkey";
inline constexpr std::string_view HOST_KEY_USER = "hostkey";

// Values above this many UTF-16 units go to the overflow file.
inline constexpr std::size_t SECRET_STORE_MAX_UTF16_UNITS = 1280;

// UTF-16 length counted on UTF-8 bytes (ASCII 1, continuation 0, lead below 0xF0 1, else 2).
std::size_t secret_utf16_length(std::string_view utf8);

// "nrv-quorl:connection:{id}:{kind}".
std::string connection_secret_name(std::string_view connection_id, SecretKind kind);
// "nrv-quorl:connection:{id}:jump:{hop_id}:{kind}".
std::string jump_secret_name(std::string_view connection_id, std::string_view hop_id,
                             SecretKind kind);
// 32 lower-case hex digits: the first 16 bytes of SHA-256 of "{user}@{host}:{port}", user
// trimmed and lower-cased, host through canonical_host, port 0 counted as 22.
std::string jump_hop_secret_id(std::string_view host, std::string_view username,
                               std::uint16_t port);

// A connection id may not hold ":" or a control character: it is placed raw into secret
// names, where either could make one connection's names address another's secrets.
// Fails with "Connection id must not contain ':' or control characters".
std::expected<void, std::string> check_connection_id(std::string_view id);

// The handle of one secret.
struct SecretEntry {
    std::string service;
    std::string user;
    std::string target;
    std::shared_ptr<platform::CredentialBackend> backend;
    std::string overflow_name;                          // service, U+001F, target
    std::optional<std::filesystem::path> overflow_dir;  // none: the process-wide directory
};

// Whether secrets can be written at all: the credential store answers. Blocks for one round
// trip to the Secret Service.
bool secret_encryption_available();

// The process-wide secrets directory (set when a ConfigStore opens).
void set_secret_store_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> secret_store_dir();

// "Could not open credential: " + the store's text on failure.
std::expected<SecretEntry, std::string> credential_entry(std::string_view service,
                                                         std::string_view user,
                                                         std::string_view target);
// The user family ("nrv-quorl-user" / "password") with its overflow files in `secrets_dir`.
std::expected<SecretEntry, std::string> user_secret_entry(const std::filesystem::path& secrets_dir,
                                                          std::string_view secret_name);

std::expected<std::optional<std::string>, std::string> read_secret(const SecretEntry& entry);
std::expected<void, std::string> store_secret(const SecretEntry& entry, std::string_view value);
std::expected<void, std::string> delete_secret(const SecretEntry& entry);
// <dir>/<sha256 hex of overflow_name>.secret, or none when no directory is known.
std::optional<std::filesystem::path> overflow_secret_path(const SecretEntry& entry);
std::expected<void, std::string> delete_overflow_secret(const SecretEntry& entry);

// Connection and hop secrets by name.
std::expected<std::optional<std::string>, std::string> read_named_secret(
    const std::filesystem::path& secrets_dir, std::string_view secret_name);
std::expected<std::optional<std::string>, std::string> read_connection_secret(
    const std::filesystem::path& secrets_dir, std::string_view connection_id, SecretKind kind);
std::expected<std::optional<std::string>, std::string> read_connection_secret(
    ConfigStore& store, std::string_view connection_id, SecretKind kind);
// hop_index counts from 0; an error reads
// "Could not read the {label} of Jump host {index+1} ({host}:{port}): {error}".
std::expected<std::optional<std::string>, std::string> read_jump_hop_secret(
    const std::filesystem::path& secrets_dir, std::string_view connection_id,
    std::string_view hop_id, std::string_view hop_host, std::uint16_t hop_port,
    std::size_t hop_index, SecretKind kind);
std::expected<std::optional<std::string>, std::string> read_jump_hop_secret(
    ConfigStore& store, std::string_view connection_id, std::string_view hop_id,
    std::string_view hop_host, std::uint16_t hop_port, std::size_t hop_index, SecretKind kind);

std::expected<void, std::string> delete_connection_secret(const std::filesystem::path& secrets_dir,
                                                          std::string_view secret_name);
// clear: delete; no value: unchanged; empty value: delete; otherwise store.
std::expected<void, std::string> set_connection_secret(const std::filesystem::path& secrets_dir,
                                                       std::string_view secret_name, bool clear,
                                                       const std::optional<std::string>& value);

using SecretSnapshot = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Puts every (name, previous value) back, deleting those that had none; walks the whole list
// and joins the failures as "{name}: {error}" with "; ".
std::expected<void, std::string> restore_connection_secrets(
    const std::filesystem::path& secrets_dir, const SecretSnapshot& snapshot);

}  // namespace nrv::store
