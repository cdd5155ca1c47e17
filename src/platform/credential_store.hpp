#pragma once
// The system credential store: one entry per (service, user, target), holding one text value.
//
// The real backend is the Secret Service reached through libsecret (one schema whose string
// attributes are service, user and target). A memory backend with injectable faults stands in
// for it where a test needs a failure the real service cannot be made to produce.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace nrv::platform {

struct CredentialKey {
    std::string service;
    std::string user;
    std::string target;

    auto operator<=>(const CredentialKey&) const = default;
};

struct CredentialError {
    enum class Kind {
        no_entry,  // read or remove of an entry that does not exist
        too_long,  // write of a value the store refuses for its size
        other,
    };
    Kind kind = Kind::other;
    std::string text;  // the store's own words; never holds the value
};

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    virtual std::expected<std::string, CredentialError> read(const CredentialKey& key) = 0;
    virtual std::expected<void, CredentialError> write(const CredentialKey& key,
                                                       std::string_view value) = 0;
    virtual std::expected<void, CredentialError> remove(const CredentialKey& key) = 0;
};

// The Secret Service backend. Creating it contacts nothing; each operation does, and blocks the
// calling thread for the round trip. Without a reachable Secret Service every operation fails
// with a text that says so.
std::shared_ptr<CredentialBackend> make_secret_service_backend();

// The process-wide backend that credential entries are opened on: the Secret Service unless a
// test replaced it.
std::shared_ptr<CredentialBackend> credential_backend();
void set_credential_backend(std::shared_ptr<CredentialBackend> backend);

// An in-memory store. `fault`, when set, is asked before every operation and may answer an
// error to inject; it sees the operation and the key, never the value.
class MemoryCredentialBackend : public CredentialBackend {
public:
    enum class Op { read, write, remove };
    using Fault = std::function<std::optional<CredentialError>(Op, const CredentialKey&)>;

    std::expected<std::string, CredentialError> read(const CredentialKey& key) override;
    std::expected<void, CredentialError> write(const CredentialKey& key,
                                               std::string_view value) override;
    std::expected<void, CredentialError> remove(const CredentialKey& key) override;

    void set_fault(Fault fault);
    // Direct views for tests, bypassing the fault hook.
    std::optional<std::string> peek(const CredentialKey& key) const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<CredentialKey, std::string> entries_;
    Fault fault_;
};

}  // namespace nrv::platform
