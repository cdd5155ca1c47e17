#pragma once
// settings_get and settings_set: one key of the settings map, through the configuration store
// (which re-reads config.json when another writer changed it). Failures are classified by
// wording.
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/error.hpp"

namespace nrv::app {

// The stored value when the map holds the key (a stored null included), else `fallback`.
std::expected<nlohmann::json, core::ApiError> settings_get(const store::StoreSlot& store,
                                                           std::string_view key,
                                                           nlohmann::json fallback);

// Stores the value (autoStart also sets the login auto-start) and answers it unchanged.
std::expected<nlohmann::json, core::ApiError> settings_set(AppState& state, std::string_view key,
                                                           nlohmann::json value);

}  // namespace nrv::app
