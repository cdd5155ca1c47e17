#pragma once
// Start-up of the window program: the data directory, the configuration store, the application
// state with its mini-window flags, the agent service's start and the restore of the sessions
// that were open when the program last ran.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/async.hpp"

namespace nrv::app {

// The data path of the application configuration, relative to the program's directory.
inline constexpr std::string_view DATA_PATH = "startup-data";

// NRV_DATA_DIR replaces the default when it is set, is valid UTF-8 and is not blank; it is used
// trimmed of white space at both ends and otherwise as given (a relative value stays relative
// to the working directory).
std::filesystem::path apply_data_dir_override(std::filesystem::path default_dir,
                                              std::optional<std::string_view> env_value);

// "startup-data" beside the running executable.
std::expected<std::filesystem::path, std::string> default_data_dir();

// The default with NRV_DATA_DIR applied.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// Reconnects one saved connection by id; the session layer provides it. Its failures stay
// inside it.
using RestoreOne = std::function<asio::awaitable<void>(std::shared_ptr<AppState>, std::string)>;

struct SetupOptions {
    RestoreOne restore_one;  // empty: the restore only reads the list
};

struct SetupResult {
    std::shared_ptr<AppState> state;
    std::filesystem::path data_dir;
};

// Every step in order; the first failure ends set-up with its text (the caller then stops the
// program with "failed to build Norvane: " and that text).
std::expected<SetupResult, std::string> setup_app(const std::filesystem::path& data_dir,
                                                  core::Runtime& runtime,
                                                  const SetupOptions& options = {});

// Reads activeSessions and reconnects the ids one at a time, in stored order; failures are
// skipped without a report.
asio::awaitable<void> restore_active_sessions(std::shared_ptr<AppState> state,
                                              RestoreOne restore_one);

}  // namespace nrv::app
