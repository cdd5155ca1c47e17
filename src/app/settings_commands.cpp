/*
 * Reads and writes one setting by passing through the lower layers' results and turning their
 * plain error strings into ApiError values. Reads go straight to the configuration store, while
 * writes go through set_login_auto_start for every key.
 */
#include "app/settings_commands.hpp"

#include "app/window_commands.hpp"

namespace nrv::app {

std::expected<nlohmann::json, core::ApiError> settings_get(const store::StoreSlot& slot,
                                                           std::string_view key,
                                                           nlohmann::json fallback) {
    auto store = store::config_store(slot);
    if (!store) return std::unexpected(core::classify_error_message(store.error()));
    auto value = store::setting_or_default(**store, key, std::move(fallback));
    if (!value) return std::unexpected(core::classify_error_message(value.error()));
    return std::move(*value);
}

std::expected<nlohmann::json, core::ApiError> settings_set(AppState& state, std::string_view key,
                                                           nlohmann::json value) {
    // For autoStart a value that is not a boolean is refused before the store is touched; other
    // keys skip that check.
    auto stored = set_login_auto_start(state, key, std::move(value));
    if (!stored) return std::unexpected(core::classify_error_message(stored.error()));
    return std::move(*stored);
}

}  // namespace nrv::app
