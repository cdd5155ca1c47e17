/*
 * Keeps secrets in the credential store, and those too long for it in encrypted files. An entry
 * names a secret in both places: the store is read first, and the file counts only when the store
 * has no entry. Each write therefore clears the other place once the new value is kept. One
 * process-wide mutex covers every read, write and delete, and helpers ending in _unlocked expect
 * it to be held. The connection and jump-hop functions build names and entries on top of these
 * operations.
 */
#include "store/secrets.hpp"

#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "platform/data_protection.hpp"
#include "store/config_file.hpp"
#include "store/config_store.hpp"

namespace nrv::store {

namespace {

// Bound into every overflow file as authenticated data; the same in every program that reads
// them. It is no key: the key is random and lives in the credential store.
constexpr std::string_view OVERFLOW_CONTEXT = "nrv-quorl overflow secret v1";
// Files already written can be decrypted only with the identical text, so it must not change; this
// catches an edit that alters its length.
static_assert(OVERFLOW_CONTEXT.size() == 28);

// Not recursive: code that holds it must call the _unlocked helpers, since read_secret,
// store_secret and delete_secret lock it themselves.
std::mutex& secret_store_mutex() {
    static std::mutex mu;
    return mu;
}

// Separate from the store mutex because overflow_secret_path takes it while that one is held.
// Nothing may take the two in the opposite order.
std::mutex& secret_dir_mutex() {
    static std::mutex mu;
    return mu;
}
std::optional<std::filesystem::path>& secret_dir_slot() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

platform::CredentialKey key_of(const SecretEntry& e) {
    return {e.service, e.user, e.target};
}

// Describes where decoding stopped, without echoing any of the bytes.
std::optional<std::string> utf8_problem(std::string_view bytes) {
    // next_code_point moves `pos`, so the start of each sequence is remembered for the message.
    // Two ASCII letters followed by a stray 0xFF byte are reported at byte 2.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t at = pos;
        if (!core::next_code_point(bytes, pos))
            return "invalid UTF-8 sequence at byte " + std::to_string(at);
    }
    return std::nullopt;
}

// A file that is already gone counts as deleted, so a delete can be repeated.
std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("Could not delete encrypted secret " + path.string() + ": " +
                               core::os_error_text(errno));
    return {};
}

// The temporaries are cleaned up even when the main file could not be removed. If both steps fail,
// the error about the temporaries is the one returned. Without an overflow directory there is
// nothing to delete.
std::expected<void, std::string> delete_overflow_unlocked(const SecretEntry& entry) {
    auto path = overflow_secret_path(entry);
    if (!path) return {};
    auto first = remove_file(*path);
    // Writes run under the secret-store lock, so none of this process is in flight: what is
    // left is a temporary whose removal failed, or one of a writer that died.
    auto second = core::remove_abandoned_temporaries(*path);
    if (!second) return std::unexpected("Could not delete encrypted secret " + second.error());
    return first;
}

// The order protects the old value: the new file is encrypted and committed before the credential
// store's entry is removed. A failure before the commit leaves that entry as it was.
std::expected<void, std::string> write_overflow_unlocked(const SecretEntry& entry,
                                                         std::string_view value) {
    auto path = overflow_secret_path(entry);
    if (!path) return std::unexpected(std::string("The encrypted secret store is not configured"));
    std::filesystem::path dir = path->parent_path();
    // An empty overflow directory gives a bare file name, whose parent path is empty.
    if (dir.empty())
        return std::unexpected(std::string("The encrypted secret store path has no directory"));
    // An error while looking counts as "not a directory", and ensure_directory then reports the
    // real cause. Mode 0700 keeps other users out of the directory.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        if (auto made = core::ensure_directory(dir, 0700); !made)
            return std::unexpected("Could not create encrypted secret directory " + dir.string() +
                                   ": " + made.error());
    }
    // The window and nrvd share this directory: its lock makes the first key the only one.
    auto sealed = platform::protect_data(*entry.backend, value, OVERFLOW_CONTEXT, dir);
    if (!sealed) return std::unexpected("Data protection encryption failed: " + sealed.error());
    core::AtomicWriteOptions options;
    options.mode = 0600;
    auto written = core::atomic_replace_file(*path, *sealed, options);
    if (!written) {
        // A failure in the write step concerns the temporary file, so its path is named; for other
        // steps the final path is.
        if (written.error().step == core::AtomicWriteError::Step::write)
            return std::unexpected("Could not write encrypted secret " +
                                   written.error().temp.string() + ": " +
                                   written.error().message());
        return std::unexpected("Could not commit encrypted secret " + path->string() + ": " +
                               written.error().message());
    }
    // Reads take the store first: the older, shorter value must not shadow the new file.
    auto removed = entry.backend->remove(key_of(entry));
    // A missing entry is normal for a secret that was never in the store. After another failure
    // the new file stays in place, and the message says so.
    if (!removed && removed.error().kind != platform::CredentialError::Kind::no_entry)
        return std::unexpected(
            "Secret was saved to the encrypted overflow store, but the superseded keyring "
            "credential could not be removed: " +
            removed.error().text);
    return {};
}

}  // namespace

// These words are the last part of the stored credential names, so changing one would cut off the
// secrets already saved under it. secret_kind_label gives the wording for messages.
std::string_view secret_kind_name(SecretKind kind) {
    switch (kind) {
        case SecretKind::password:
            return "password";
        case SecretKind::passphrase:
            return "passphrase";
        case SecretKind::private_key:
            return "privateKey";
    }
    return "password";
}

std::string_view secret_kind_label(SecretKind kind) {
    switch (kind) {
        case SecretKind::password:
            return "password";
        case SecretKind::passphrase:
            return "passphrase";
        case SecretKind::private_key:
            return "private key";
    }
    return "password";
}

// Counts from the first byte of each UTF-8 sequence. Continuation bytes (0x80 to 0xBF) add
// nothing, and a four-byte sequence adds 2 because UTF-16 needs a surrogate pair for it. "a", "é"
// and U+1F600 take 1 + 2 + 4 bytes and count 1 + 1 + 2 = 4 units. The input is not validated.
std::size_t secret_utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char b : utf8) {
        if (b < 0x80)
            n += 1;
        else if (b < 0xC0)
            n += 0;
        else if (b < 0xF0)
            n += 1;
        else
            n += 2;
    }
    return n;
}

std::string connection_secret_name(std::string_view connection_id, SecretKind kind) {
    return "nrv-quorl:connection:" + std::string(connection_id) + ":" +
           std::string(secret_kind_name(kind));
}

std::string jump_secret_name(std::string_view connection_id, std::string_view hop_id,
                             SecretKind kind) {
    return "nrv-quorl:connection:" + std::string(connection_id) + ":jump:" + std::string(hop_id) +
           ":" + std::string(secret_kind_name(kind));
}

// Derives the id from user, host and port, not from the hop's place in the list, so reordering
// hops keeps their secrets while changing one of the three leads to a new id. Port 0 counts as 22:
// "Root" with port 0 and "root" with port 22 on one host share an id. The first 16 digest bytes
// give 32 hex digits.
std::string jump_hop_secret_id(std::string_view host, std::string_view username,
                               std::uint16_t port) {
    std::string text = core::unicode_lowercase(core::trim_unicode_white_space(username)) + "@" +
                       canonical_host(host) + ":" + std::to_string(port == 0 ? 22 : port);
    auto digest = core::sha256(text);
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// The colon separates the parts of a secret name. With id "c1:jump:ab" the connection's own
// password would get the same name as that of hop "ab" of connection "c1". Text that does not
// decode as UTF-8 is refused with the same message.
std::expected<void, std::string> check_connection_id(std::string_view id) {
    std::size_t pos = 0;
    while (pos < id.size()) {
        auto c = core::next_code_point(id, pos);
        if (!c || *c == ':' || core::is_control_character(*c))
            return std::unexpected(
                std::string("Connection id must not contain ':' or control characters"));
    }
    return {};
}

bool secret_encryption_available() {
    auto backend = platform::credential_backend();
    return backend && platform::encryption_available(*backend);
}

// With none set, entries without a directory of their own have no overflow file: a read finds
// nothing there, and a value too long for the store cannot be saved.
void set_secret_store_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(secret_dir_mutex());
    secret_dir_slot() = std::move(dir);
}

// Returns a copy, so the caller does not depend on the lock after the call.
std::optional<std::filesystem::path> secret_store_dir() {
    std::lock_guard lock(secret_dir_mutex());
    return secret_dir_slot();
}

std::expected<SecretEntry, std::string> credential_entry(std::string_view service,
                                                         std::string_view user,
                                                         std::string_view target) {
    // The Secret Service keeps these as C strings, where a NUL would cut a name short and let
    // two names open one entry.
    for (std::string_view part : {service, user, target})
        if (part.find('\0') != std::string_view::npos)
            return std::unexpected(std::string(
                "Could not open credential: the name must not contain a NUL character"));
    // The functions below use entry.backend without a null test, so entries should come from here,
    // where a missing backend is an error.
    auto backend = platform::credential_backend();
    if (!backend)
        return std::unexpected(std::string("Could not open credential: no credential store"));
    SecretEntry e;
    e.service = std::string(service);
    e.user = std::string(user);
    e.target = std::string(target);
    e.backend = std::move(backend);
    // The separator keeps different pairs apart: "a" with "bc" and "ab" with "c" would otherwise
    // join to the same text. The file name is a hash of this, so another form would no longer find
    // existing files.
    e.overflow_name = e.service + '\x1f' + e.target;
    return e;
}

// Sets the entry's own directory, which takes precedence over the process-wide one.
std::expected<SecretEntry, std::string> user_secret_entry(const std::filesystem::path& secrets_dir,
                                                          std::string_view secret_name) {
    auto e = credential_entry(USER_SECRET_SERVICE, USER_SECRET_USER, secret_name);
    if (e) e->overflow_dir = secrets_dir;
    return e;
}

std::optional<std::filesystem::path> overflow_secret_path(const SecretEntry& entry) {
    std::optional<std::filesystem::path> dir =
        entry.overflow_dir ? entry.overflow_dir : secret_store_dir();
    if (!dir) return std::nullopt;
    // Hashing gives a file name of fixed length, 64 hex digits and the suffix, whatever characters
    // the secret's name contains.
    return *dir / (core::sha256_hex(entry.overflow_name) + ".secret");
}

// Three outcomes: an error, an empty optional when neither place has the secret, or the value.
// Callers must not treat the first two alike.
std::expected<std::optional<std::string>, std::string> read_secret(const SecretEntry& entry) {
    std::lock_guard lock(secret_store_mutex());
    auto stored = entry.backend->read(key_of(entry));
    if (stored) return std::optional<std::string>(std::move(*stored));
    // Only "no entry" leads on to the file. After any other store error the file might hold an
    // outdated value, so the read fails.
    if (stored.error().kind != platform::CredentialError::Kind::no_entry)
        return std::unexpected("Could not read credential: " + stored.error().text);
    auto path = overflow_secret_path(entry);
    if (!path) return std::nullopt;
    auto bytes = core::read_whole_file(*path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return std::nullopt;
        return std::unexpected("Could not read encrypted secret " + path->string() + ": " +
                               core::os_error_text(bytes.error()));
    }
    auto plain = platform::unprotect_data(*entry.backend, *bytes, OVERFLOW_CONTEXT);
    if (!plain) return std::unexpected("Data protection decryption failed: " + plain.error());
    if (auto bad = utf8_problem(*plain))
        return std::unexpected("Encrypted secret is not valid UTF-8: " + *bad);
    return std::optional<std::string>(std::move(*plain));
}

std::expected<void, std::string> store_secret(const SecretEntry& entry, std::string_view value) {
    std::lock_guard lock(secret_store_mutex());
    // A value of exactly the maximum still goes to the credential store; one unit more goes to a
    // file.
    if (secret_utf16_length(value) > SECRET_STORE_MAX_UTF16_UNITS)
        return write_overflow_unlocked(entry, value);
    auto written = entry.backend->write(key_of(entry), value);
    // The older overflow file is removed after the store has the new value. If that removal fails,
    // the call reports an error although the new value is already saved.
    if (written) return delete_overflow_unlocked(entry);
    // The backend may refuse a length that the check above let through, and the file takes over
    // then too.
    if (written.error().kind == platform::CredentialError::Kind::too_long)
        return write_overflow_unlocked(entry, value);
    return std::unexpected("Could not save credential: " + written.error().text);
}

// Tries both places even when the first fails, so one failure does not keep the other copy alive.
// If both fail, the two messages are joined with "; ".
std::expected<void, std::string> delete_secret(const SecretEntry& entry) {
    std::lock_guard lock(secret_store_mutex());
    std::optional<std::string> store_failure;
    auto removed = entry.backend->remove(key_of(entry));
    if (!removed && removed.error().kind != platform::CredentialError::Kind::no_entry)
        store_failure = "Could not delete credential: " + removed.error().text;
    auto file = delete_overflow_unlocked(entry);
    if (store_failure && !file) return std::unexpected(*store_failure + "; " + file.error());
    if (store_failure) return std::unexpected(*store_failure);
    return file;
}

// Leaves the credential store's value alone, unlike delete_secret.
std::expected<void, std::string> delete_overflow_secret(const SecretEntry& entry) {
    std::lock_guard lock(secret_store_mutex());
    return delete_overflow_unlocked(entry);
}

std::expected<std::optional<std::string>, std::string> read_named_secret(
    const std::filesystem::path& secrets_dir, std::string_view secret_name) {
    auto entry = user_secret_entry(secrets_dir, secret_name);
    if (!entry) return std::unexpected(entry.error());
    return read_secret(*entry);
}

std::expected<std::optional<std::string>, std::string> read_connection_secret(
    const std::filesystem::path& secrets_dir, std::string_view connection_id, SecretKind kind) {
    NRV_TRY(check_connection_id(connection_id));
    return read_named_secret(secrets_dir, connection_secret_name(connection_id, kind));
}

std::expected<std::optional<std::string>, std::string> read_connection_secret(
    ConfigStore& store, std::string_view connection_id, SecretKind kind) {
    return read_connection_secret(store.secrets_dir(), connection_id, kind);
}

std::expected<std::optional<std::string>, std::string> read_jump_hop_secret(
    const std::filesystem::path& secrets_dir, std::string_view connection_id,
    std::string_view hop_id, std::string_view hop_host, std::uint16_t hop_port,
    std::size_t hop_index, SecretKind kind) {
    // Adds which hop and which kind of secret failed. Positions count from 1 for the reader: index
    // 0 on example.org port 22 is "Jump host 1 (example.org:22)".
    auto fail = [&](const std::string& error) {
        return std::unexpected("Could not read the " + std::string(secret_kind_label(kind)) +
                               " of Jump host " + std::to_string(hop_index + 1) + " (" +
                               std::string(hop_host) + ":" + std::to_string(hop_port) +
                               "): " + error);
    };
    if (auto c = check_connection_id(connection_id); !c) return fail(c.error());
    auto r = read_named_secret(secrets_dir, jump_secret_name(connection_id, hop_id, kind));
    if (!r) return fail(r.error());
    return r;
}

std::expected<std::optional<std::string>, std::string> read_jump_hop_secret(
    ConfigStore& store, std::string_view connection_id, std::string_view hop_id,
    std::string_view hop_host, std::uint16_t hop_port, std::size_t hop_index, SecretKind kind) {
    return read_jump_hop_secret(store.secrets_dir(), connection_id, hop_id, hop_host, hop_port,
                                hop_index, kind);
}

std::expected<void, std::string> delete_connection_secret(const std::filesystem::path& secrets_dir,
                                                          std::string_view secret_name) {
    auto entry = user_secret_entry(secrets_dir, secret_name);
    if (!entry) return std::unexpected(entry.error());
    return delete_secret(*entry);
}

// Maps an edit to an action: `clear` or an empty value deletes, no value leaves the secret as it
// is, and other text is stored. `clear` wins even when a value is given.
std::expected<void, std::string> set_connection_secret(const std::filesystem::path& secrets_dir,
                                                       std::string_view secret_name, bool clear,
                                                       const std::optional<std::string>& value) {
    if (clear || (value && value->empty()))
        return delete_connection_secret(secrets_dir, secret_name);
    if (!value) return {};
    auto entry = user_secret_entry(secrets_dir, secret_name);
    if (!entry) return std::unexpected(entry.error());
    return store_secret(*entry, *value);
}

// Goes on after a failure, so that one bad entry does not stop the rest from being put back, and
// returns the failures together, each with its name. An entry without a previous value did not
// exist at snapshot time and is deleted.
std::expected<void, std::string> restore_connection_secrets(
    const std::filesystem::path& secrets_dir, const SecretSnapshot& snapshot) {
    std::string failures;
    for (const auto& [name, previous] : snapshot) {
        auto r = previous ? set_connection_secret(secrets_dir, name, false, previous)
                          : set_connection_secret(secrets_dir, name, true, std::nullopt);
        if (!r) {
            if (!failures.empty()) failures += "; ";
            failures += name + ": " + r.error();
        }
    }
    if (!failures.empty()) return std::unexpected(failures);
    return {};
}

}  // namespace nrv::store
