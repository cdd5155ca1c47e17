/*
 * Stores, deletes and probes secrets under names chosen by the caller, and decides which names are
 * open to callers. Each command first goes through named_entry, which checks the name, opens the
 * entry and turns an error text into an API error with the code "credential". The entry then goes
 * to the secret store, which does its own locking, so no state is kept here.
 */
#include "store/credential_commands.hpp"

#include "core/unicode.hpp"
#include "store/host_keys.hpp"
#include "store/secrets.hpp"

namespace nrv::store {

namespace {

// Changes just the bytes A to Z, so multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A text shorter than the prefix does not match: substr clamps the length instead of reading past
// the end.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

core::ApiError credential_error(std::string message) {
    return core::make_api_error("credential", std::move(message));
}

// The entry gets no overflow directory of its own, so a long value goes to the directory set with
// set_secret_store_dir.
std::expected<SecretEntry, core::ApiError> named_entry(std::string_view name) {
    auto checked = check_credential_name(name);
    if (!checked) return std::unexpected(credential_error(checked.error()));
    auto entry = credential_entry(USER_SECRET_SERVICE, USER_SECRET_USER, *checked);
    if (!entry) return std::unexpected(credential_error(entry.error()));
    return std::move(*entry);
}

}  // namespace

std::expected<std::string, std::string> check_credential_name(std::string_view name) {
    std::string_view trimmed = core::trim_unicode_white_space(name);
    if (trimmed.empty()) return std::unexpected(std::string("Credential name must not be empty"));
    // The name becomes a C-string attribute of the Secret Service: a NUL would cut it short and
    // let two names share one entry.
    if (core::contains_control_character(trimmed))
        return std::unexpected(std::string("Credential name must not contain control characters"));
    // The lower-cased copy serves the prefix tests alone. "NRV-Quorl:x" is refused, while " MyKey
    // " comes back as "MyKey" with its capitals kept.
    const std::string lower = ascii_lower(trimmed);
    if (starts_with(lower, "nrv-quorl-poc:hostkey:") || starts_with(lower, HOST_KEY_PIN_PREFIX))
        return std::unexpected(std::string(
            "Reserved host-key credential names cannot be accessed through secret commands"));
    // Connection secrets live under these names in the same namespace; a named credential must
    // never read, replace or delete them, nor lend them to a connect request.
    if (starts_with(lower, "nrv-quorl:") || starts_with(lower, "nrv-quorl-internal:"))
        return std::unexpected(std::string(
            "Reserved internal credential names cannot be accessed through secret commands"));
    return std::string(trimmed);
}

std::expected<nlohmann::ordered_json, core::ApiError> credential_set(std::string_view name,
                                                                     std::string_view value) {
    auto entry = named_entry(name);
    if (!entry) return std::unexpected(entry.error());
    if (auto r = store_secret(*entry, value); !r)
        return std::unexpected(credential_error(r.error()));
    return nullptr;
}

// Deleting a name that holds nothing succeeds, because delete_secret does not count a missing
// entry as a failure.
std::expected<nlohmann::ordered_json, core::ApiError> credential_delete(std::string_view name) {
    auto entry = named_entry(name);
    if (!entry) return std::unexpected(entry.error());
    if (auto r = delete_secret(*entry); !r) return std::unexpected(credential_error(r.error()));
    return nullptr;
}

std::expected<nlohmann::ordered_json, core::ApiError> credential_exists(std::string_view name) {
    auto entry = named_entry(name);
    if (!entry) return std::unexpected(entry.error());
    // This is a full read, including decryption of an overflow file, so an unreadable secret is an
    // error and not false. The value is dropped here.
    auto r = read_secret(*entry);
    if (!r) return std::unexpected(credential_error(r.error()));
    return r->has_value();
}

}  // namespace nrv::store
