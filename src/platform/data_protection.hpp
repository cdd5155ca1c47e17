#pragma once
// Encryption of the overflow secret files: AES-256-GCM under a random 32-byte key that is made
// on first use and kept in the credential store, so the files are only as readable as the
// user's keyring. The caller's fixed context text is bound as authenticated data; it is never
// key material.
//
// Layout of the protected bytes: 12-byte nonce, ciphertext, 16-byte tag.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace nrv::platform {

// Where the key lives: its own service, so no credential command can name it.
inline constexpr std::string_view DATA_KEY_SERVICE = "nrv-quorl-internal-overflow";
inline constexpr std::string_view DATA_KEY_USER = "key";
inline constexpr std::string_view DATA_KEY_TARGET = "nrv-quorl-internal:overflow-key:v1";

// Creates the key when the store has none yet. Errors are texts without any key or plaintext.
// With `key_lock_dir` (the overflow files' directory, which must exist) the key is created under
// an exclusive flock on that directory, so programs that share it (the window and nrvd) end with
// one key even when they create it at the same moment.
std::expected<std::string, std::string> protect_data(
    CredentialBackend& store, std::string_view plaintext, std::string_view context,
    const std::optional<std::filesystem::path>& key_lock_dir = std::nullopt);
// Fails when the key is missing, the bytes were altered, or another key made them.
std::expected<std::string, std::string> unprotect_data(CredentialBackend& store,
                                                       std::string_view protected_bytes,
                                                       std::string_view context);

// True when the credential store answers (an entry or a clean no-entry for the key), so that
// secrets and overflow files can be written.
bool encryption_available(CredentialBackend& store);

}  // namespace nrv::platform
