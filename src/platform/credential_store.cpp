/*
 * Reads, writes and removes credentials through one interface, backed either by libsecret or by a
 * map in memory. A Secret Service operation turns the key into an attribute table, makes a
 * blocking libsecret call and converts a GError with error_of. Both backends report a missing
 * entry as no_entry with the same text, so a caller need not know which one it holds. The
 * process-wide backend sits in a slot guarded by backend_mutex, while the memory store guards its
 * map and its fault hook with its own mutex.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <utility>

namespace nrv::platform {

namespace {

// One schema for every entry; the three names together find an entry again.
const SecretSchema* secret_schema() {
    // The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema's name is matched
    // too, so changing it or an attribute's name would leave entries already stored unfindable.
    static const SecretSchema schema = {"org.norvane.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// These deleters let unique_ptr release the C objects on each return path; unique_ptr does not
// call them for a null pointer.
struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// The table borrows the key's strings; it must not outlive `key`.
HashTablePtr attributes_of(const CredentialKey& key) {
    // No destroy functions are given, so releasing the table frees none of the strings. The
    // const_casts only satisfy the C signature.
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"),
                        const_cast<char*>(key.user.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("target"),
                        const_cast<char*>(key.target.c_str()));
    return table;
}

// A failure to reach the service at all (no bus, no provider) is worded so the user learns
// that no Secret Service is running, not merely that one call failed.
CredentialError error_of(GError* raw) {
    // Takes ownership of the error, which may be null; the message is copied out before the error
    // is freed on return.
    ErrorPtr e(raw);
    std::string message = e && e->message ? e->message : "unknown error";
    // An unknown-method error is left out because it is an answer: something on the bus was
    // reached, so calling the service unavailable would mislead.
    bool unreachable = e && (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR) &&
                       !(e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_UNKNOWN_METHOD);
    if (unreachable)
        return {CredentialError::Kind::other, "Secret Service unavailable: " + message};
    return {CredentialError::Kind::other, "Secret Service error: " + message};
}

class SecretServiceBackend final : public CredentialBackend {
public:
    std::expected<std::string, CredentialError> read(const CredentialKey& key) override {
        auto attrs = attributes_of(key);
        GError* err = nullptr;
        ValuePtr value(
            secret_service_lookup_sync(nullptr, secret_schema(), attrs.get(), nullptr, &err));
        // A null value can mean a failure or no match, so the error must be looked at before the
        // value.
        if (err) return std::unexpected(error_of(err));
        if (!value)
            return std::unexpected(
                CredentialError{CredentialError::Kind::no_entry, "No matching entry found"});
        // The bytes belong to `value` and may contain NUL, so they are copied by length while it
        // is still alive.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes ? bytes : "", bytes ? length : 0);
    }

    std::expected<void, CredentialError> write(const CredentialKey& key,
                                               std::string_view value) override {
        auto attrs = attributes_of(key);
        // The value may hold any byte, NUL included: hand it over with its length.
        ValuePtr secret(
            secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        GError* err = nullptr;
        // The target serves a second time as the item's label. Storing under attributes that
        // already match an item in the collection updates that item instead of adding another.
        gboolean ok = secret_service_store_sync(nullptr, secret_schema(), attrs.get(),
                                                SECRET_COLLECTION_DEFAULT, key.target.c_str(),
                                                secret.get(), nullptr, &err);
        // A false result without an error is also a failure; error_of then gets null and says
        // "unknown error".
        if (!ok || err) return std::unexpected(error_of(err));
        return {};
    }

    std::expected<void, CredentialError> remove(const CredentialKey& key) override {
        auto attrs = attributes_of(key);
        GError* err = nullptr;
        gboolean removed =
            secret_service_clear_sync(nullptr, secret_schema(), attrs.get(), nullptr, &err);
        // FALSE covers both a failed call and nothing to remove; only the error tells them apart.
        if (err) return std::unexpected(error_of(err));
        if (!removed)
            return std::unexpected(
                CredentialError{CredentialError::Kind::no_entry, "No matching entry found"});
        return {};
    }
};

// The mutex and the slot are function-local statics, built on first use, so they are ready even
// for a call made while other globals are being initialised.
std::mutex& backend_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<CredentialBackend>& backend_slot() {
    static std::shared_ptr<CredentialBackend> slot;
    return slot;
}

}  // namespace

std::shared_ptr<CredentialBackend> make_secret_service_backend() {
    return std::make_shared<SecretServiceBackend>();
}

std::shared_ptr<CredentialBackend> credential_backend() {
    std::lock_guard lock(backend_mutex());
    auto& slot = backend_slot();
    // Made on first demand. The caller shares ownership, so a backend it already holds stays alive
    // after set_credential_backend puts in another.
    if (!slot) slot = make_secret_service_backend();
    return slot;
}

void set_credential_backend(std::shared_ptr<CredentialBackend> backend) {
    // Passing null empties the slot, and the next credential_backend call makes a Secret Service
    // backend again.
    std::lock_guard lock(backend_mutex());
    backend_slot() = std::move(backend);
}

std::expected<std::string, CredentialError> MemoryCredentialBackend::read(
    const CredentialKey& key) {
    std::unique_lock lock(mu_);
    if (fault_) {
        // The hook is copied and called without the lock, so it may itself call set_fault, peek or
        // size without deadlocking on mu_. The entry is looked up only after the lock is taken
        // again, since the map may have changed meanwhile.
        auto f = fault_;
        lock.unlock();
        if (auto e = f(Op::read, key)) return std::unexpected(*e);
        lock.lock();
    }
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::unexpected(
            CredentialError{CredentialError::Kind::no_entry, "No matching entry found"});
    return it->second;
}

std::expected<void, CredentialError> MemoryCredentialBackend::write(const CredentialKey& key,
                                                                    std::string_view value) {
    std::unique_lock lock(mu_);
    if (fault_) {
        auto f = fault_;
        lock.unlock();
        // An injected error returns before the map is touched, so the previous value survives a
        // failed write.
        if (auto e = f(Op::write, key)) return std::unexpected(*e);
        lock.lock();
    }
    // An existing value is replaced: two writes under one key leave size() at 1.
    entries_[key] = std::string(value);
    return {};
}

std::expected<void, CredentialError> MemoryCredentialBackend::remove(const CredentialKey& key) {
    std::unique_lock lock(mu_);
    if (fault_) {
        auto f = fault_;
        lock.unlock();
        // The hook's error takes precedence over no_entry, even for a key that is not stored.
        if (auto e = f(Op::remove, key)) return std::unexpected(*e);
        lock.lock();
    }
    if (entries_.erase(key) == 0)
        return std::unexpected(
            CredentialError{CredentialError::Kind::no_entry, "No matching entry found"});
    return {};
}

void MemoryCredentialBackend::set_fault(Fault fault) {
    std::lock_guard lock(mu_);
    // An empty function turns injection off.
    fault_ = std::move(fault);
}

std::optional<std::string> MemoryCredentialBackend::peek(const CredentialKey& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The value is returned as a copy, so nothing refers into the map once the lock is released.
    return it->second;
}

std::size_t MemoryCredentialBackend::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace nrv::platform
