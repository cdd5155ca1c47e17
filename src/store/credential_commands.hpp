#pragma once
// Named credentials: a caller keeps a secret under a name and later uses it only by reference
// (a connect request's credentialName). No command ever answers a stored value.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nrv::store {

// The trimmed name, or "Credential name must not be empty", or (for the host-key prefixes)
// "Reserved host-key credential names cannot be accessed through secret commands", or (for the
// other internal prefixes "nrv-quorl:" and "nrv-quorl-internal:", which name connection
// secrets) "Reserved internal credential names cannot be accessed through secret commands".
// Prefixes compare after ASCII lower-casing. The SSH code applies it to credentialName too.
std::expected<std::string, std::string> check_credential_name(std::string_view name);

// Window-thread bodies; every failure has the code "credential".
std::expected<nlohmann::ordered_json, core::ApiError> credential_set(
    std::string_view name,
    std::string_view value);  // null
std::expected<nlohmann::ordered_json, core::ApiError> credential_delete(
    std::string_view name);  // null
std::expected<nlohmann::ordered_json, core::ApiError> credential_exists(
    std::string_view name);  // bool

}  // namespace nrv::store
