#pragma once
// Preview and import of the hosts of the user's OpenSSH client configuration as new saved
// connections (paths, jump hosts and forwards, never a secret).
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/config_store.hpp"
#include "store/ssh_config.hpp"

namespace nrv::store {

// `ssh_config_preview` (window thread, never fails):
// {"path", "exists", "warnings", "hosts": [{name, host, port, username, authType, hasKey,
// forwards}]}.
nlohmann::ordered_json ssh_config_preview();
nlohmann::ordered_json ssh_config_preview(const SshConfigFile& file);

// `ssh_config_import` (window thread): saves each named alias (ASCII case ignored; unknown
// names skipped) as a new connection, in the order given; stops at the first failed save.
std::expected<nlohmann::ordered_json, core::ApiError> ssh_config_import(
    const StoreSlot& slot, const std::vector<std::string>& names);
std::expected<nlohmann::ordered_json, core::ApiError> ssh_config_import(
    const StoreSlot& slot, const SshConfigFile& file, const std::vector<std::string>& names);

}  // namespace nrv::store
