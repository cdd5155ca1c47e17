/*
 * Checks an SSH server's key against the fingerprint stored for its host and port, and stores one
 * on first contact if the policy allows. The host is first reduced to one spelling, which becomes
 * part of the credential name, so different spellings of a host meet the same pin. verify_host_key
 * then reads, compares, and if needed writes and rereads the pin, all under one process-wide
 * mutex. The secret store's own lock is taken inside that mutex, so the order is host-key lock
 * first.
 */
#include "store/host_keys.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "core/encoding.hpp"
#include "core/take.hpp"
#include "core/unicode.hpp"
#include "core/wire.hpp"
#include "store/secrets.hpp"

namespace nrv::store {

namespace {

std::mutex& host_key_mutex() {
    static std::mutex mu;
    return mu;
}

// Gives equal addresses one text: "2001:DB8:0:0::1" becomes "2001:db8::1". The NUL test comes
// first because inet_pton stops at a NUL and would accept an address with anything behind it.
std::optional<std::string> canonical_ip(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, buf, sizeof buf))
        return std::string(buf);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
        ::inet_ntop(AF_INET6, &v6, buf, sizeof buf))
        return std::string(buf);
    return std::nullopt;
}

// The SSH wire form starts with the key's algorithm name as a length-prefixed string. A blob
// that does not is not a key blob (a caller handing over the Base64 text, say) and must never be
// pinned.
bool blob_matches_type(std::string_view type, std::string_view blob) {
    // Without a type there is nothing to compare, so the blob passes this check.
    if (type.empty()) return true;
    // The length prefix takes four bytes, which must be there before wire_u32 reads them. For
    // "ssh-ed25519" the prefix must say 11 and the blob must have at least 15 bytes.
    if (blob.size() < 4) return false;
    std::uint32_t len = core::wire_u32(blob.data());
    return len == type.size() && blob.size() >= 4 + len && blob.substr(4, len) == type;
}

}  // namespace

std::optional<HostKeyPolicy> host_key_policy_from_text(std::string_view text) {
    if (text == "tofu") return HostKeyPolicy::tofu;
    if (text == "strict") return HostKeyPolicy::strict;
    if (text == "accept") return HostKeyPolicy::accept;
    return std::nullopt;
}

std::string_view host_key_policy_text(HostKeyPolicy policy) {
    switch (policy) {
        case HostKeyPolicy::tofu:
            return "tofu";
        case HostKeyPolicy::strict:
            return "strict";
        case HostKeyPolicy::accept:
            return "accept";
    }
    // Reached just for a value outside the enumeration.
    return "tofu";
}

// The 32 digest bytes give 43 Base64 characters without padding, so the whole text has 50.
std::string host_key_fingerprint(std::string_view key_blob) {
    auto digest = core::sha256(key_blob);
    return "SHA256:" +
           core::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
               false);
}

std::string pin_host(std::string_view host) {
    std::string t(core::trim_unicode_white_space(host));
    // Addresses leave here in canonical form; the steps below are for names. "Example.ORG."
    // becomes "example.org", and a lone "." becomes empty, which verify_host_key refuses.
    if (auto ip = canonical_ip(t)) return *ip;
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

// "Example.org" and port 22 give "nrv-quorl-internal:hostkey:v1:example.org:22". verify_host_key
// builds the same text itself, so a change of form must be made in both places.
std::string host_key_pin_name(std::string_view host, std::uint16_t port) {
    return std::string(HOST_KEY_PIN_PREFIX) + pin_host(host) + ":" + std::to_string(port);
}

std::expected<void, std::string> verify_host_key(std::string_view key_type,
                                                 std::string_view key_blob, std::string_view host,
                                                 std::uint16_t port, HostKeyPolicy policy) {
    if (key_blob.empty())
        return std::unexpected(std::string("SSH host key fingerprint must not be empty"));
    if (!blob_matches_type(key_type, key_blob))
        return std::unexpected(std::string("SSH host key blob does not match its key type"));
    const std::string fingerprint = host_key_fingerprint(key_blob);

    // Two connections meeting a new host at once: the second finds the first one's pin.
    std::lock_guard lock(host_key_mutex());
    if (port == 0) return std::unexpected(std::string("Port must be between 1 and 65535"));
    if (core::is_blank(host)) return std::unexpected(std::string("Host must not be empty"));
    // The pin's name is a C string in the Secret Service: a NUL would let example.org\0a and
    // example.org share one pin.
    if (core::contains_control_character(core::trim_unicode_white_space(host)))
        return std::unexpected(std::string("Host must not contain control characters"));
    const std::string pinned_host = pin_host(host);
    // A host of "." is not blank, yet pin_host reduces it to nothing, hence this second test.
    if (pinned_host.empty()) return std::unexpected(std::string("Host must not be empty"));
    auto entry = credential_entry(
        HOST_KEY_SERVICE, HOST_KEY_USER,
        std::string(HOST_KEY_PIN_PREFIX) + pinned_host + ":" + std::to_string(port));
    if (!entry) return std::unexpected(entry.error());
    auto pin = read_secret(*entry);
    // A failed read must not count as "no pin", or a store that is briefly unavailable would lead
    // to pinning whatever key is offered.
    if (!pin) return std::unexpected(pin.error());
    // An existing pin decides before the policy is looked at, so even "accept" refuses a different
    // key.
    if (*pin) {
        if (**pin == fingerprint) return {};
        return std::unexpected(
            std::string("SSH host key changed; connection rejected (stored credential was not "
                        "replaced)"));
    }
    if (policy == HostKeyPolicy::strict)
        return std::unexpected(
            std::string("SSH host key is not pinned; strict policy rejected first contact"));
    NRV_TRY(store_secret(*entry, fingerprint));
    // The pin is read back, so the key is accepted only once the store returns the same
    // fingerprint.
    auto back = read_secret(*entry);
    if (!back) return std::unexpected(back.error());
    if (!*back)
        return std::unexpected(std::string("SSH host key TOFU pin disappeared after writing"));
    if (**back != fingerprint)
        return std::unexpected(std::string("SSH host key TOFU write verification failed"));
    return {};
}

}  // namespace nrv::store
