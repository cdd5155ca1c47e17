#pragma once
// Creating or changing one saved connection: validate, commit config.json, then write the
// secrets on a snapshot that is put back when a secret write fails (the profile's flags are
// then corrected, or a new connection that cannot work without its secret is removed again).
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "store/config_store.hpp"
#include "store/connection_input.hpp"
#include "store/records.hpp"

namespace nrv::store {

// The saved profile, or one error text that says what was kept. Takes the store's mutation
// lock for the whole save: do not hold it when calling.
std::expected<ConnectionProfile, std::string> save_connection(ConfigStore& store,
                                                              ConnectionInput input);

// IPC `connection_save` (window thread): the saved profile as connections_list writes it.
// Errors are classified by wording.
std::expected<nlohmann::ordered_json, core::ApiError> connection_save(const StoreSlot& slot,
                                                                      ConnectionInput input);

}  // namespace nrv::store
