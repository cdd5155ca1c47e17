#pragma once
// `nrv approvals`: the console front end of the approval queue files. It never contacts the
// bridge, so it works while neither the window nor nrvd runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nrv::cli {

// The data directory of the queue: NRV_DATA_DIR, else the directory NRV_AGENT_ENDPOINT names
// (a data directory, or the agent/endpoint.json file inside one), else "startup-data" beside
// the executable; made absolute against the working directory.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// An absolute path as it is; a relative one resolved against the working directory ("." and
// ".." taken out by the text alone).
std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path);

// "YYYY-MM-DD HH:MM:SSZ" in UTC for milliseconds since the epoch; milliseconds dropped. Any
// 64-bit value has a date (the year grows past four digits).
std::string created_text(std::uint64_t unix_millis);

}  // namespace nrv::cli
