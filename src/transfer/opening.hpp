#pragma once
// Opening a station directory (its index read, repaired and written back), the settings file
// with the opening rule of start-up (the configured directory, else the fallbacks, else a
// degraded station), changing the settings while the station runs, and the station's exit.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "transfer/station.hpp"

namespace nrv::transfer {

inline constexpr const char* SETTINGS_FILE = "transfer-settings.json";
inline constexpr const char* DEFAULT_STATION_DIR = "transfer-station";
inline constexpr const char* SAFE_STATION_DIR = "transfer-station-safe";

// Creates the directories, empties staging, reads and repairs index.json (an unusable one is
// kept aside as "index.corrupt-<ms>.json"), removes stale partial files and writes the index.
std::expected<std::vector<TransferEntry>, std::string> load_transfer_index(const fs::path& dir);
// Removes the partial files left below the objects directory: files whose names begin with
// ".nrv-part-", except the cached copies that `entries` name (a user's file may be called so).
void remove_stale_parts(const fs::path& dir, const std::vector<TransferEntry>& entries);

std::expected<void, std::string> save_transfer_settings(const fs::path& data_dir,
                                                        const TransferSettings& s);
// The settings as start-up reads them: defaults for a missing or unreadable file, an unparsable
// one moved aside, a quota of 0 taken as the default.
TransferSettings read_settings_file(const fs::path& data_dir);
// The opening rule.
OpenedStation open_station(const fs::path& data_dir);

std::expected<TransferSettings, std::string> apply_transfer_settings(
    Station& s, std::optional<std::string> station_dir, std::optional<std::uint64_t> quota);

}  // namespace nrv::transfer
