#pragma once
// Host-key pins: the server's key is checked against a pin kept in the credential store, one
// pin per host and port.
//
//   policy   no pin yet        pin equal   pin different
//   tofu     pin it, accept    accept      refuse
//   accept   pin it, accept    accept      refuse
//   strict   refuse            accept      refuse
//
// No code path replaces or deletes a pin.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::store {

enum class HostKeyPolicy { tofu, strict, accept };
// "tofu", "strict", "accept" exactly; anything else is none.
std::optional<HostKeyPolicy> host_key_policy_from_text(std::string_view text);
std::string_view host_key_policy_text(HostKeyPolicy policy);

inline constexpr std::string_view HOST_KEY_PIN_PREFIX = "nrv-quorl-internal:hostkey:v1:";

// "SHA256:" + unpadded standard Base64 of SHA-256 of the key blob (the key in SSH wire form),
// the text ssh-keygen -lf prints.
std::string host_key_fingerprint(std::string_view key_blob);

// Trimmed; an IPv4 or IPv6 address (no brackets) in canonical text; otherwise ASCII letters
// lower-cased and one trailing "." removed. Brackets stay.
std::string pin_host(std::string_view host);
// HOST_KEY_PIN_PREFIX + pin_host + ":" + port.
std::string host_key_pin_name(std::string_view host, std::uint16_t port);

// The check every SSH hop runs after the key exchange and before authentication. `key_type` is
// the key's algorithm name ("ssh-ed25519", ...) and `key_blob` the key in SSH wire form, as the
// SSH library hands them over. Accepts, or fails with the text the connection reports, e.g.
// "SSH host key changed; connection rejected (stored credential was not replaced)" or
// "SSH host key is not pinned; strict policy rejected first contact".
std::expected<void, std::string> verify_host_key(std::string_view key_type,
                                                 std::string_view key_blob, std::string_view host,
                                                 std::uint16_t port, HostKeyPolicy policy);

}  // namespace nrv::store
