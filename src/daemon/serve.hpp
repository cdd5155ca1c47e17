#pragma once
// The serving path of nrvd: the data directory and configuration store, the bridge started as
// the window starts it, a wait for the stop request file (checked every 250 ms) or SIGINT,
// SIGTERM or SIGHUP, and the clean stop that removes endpoint.json and the token.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nrv::daemon {

inline constexpr auto STOP_CHECK_INTERVAL_MS = 250;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread started after it,
// so that only the stop wait takes them. Call before any runtime thread exists.
std::expected<void, std::string> block_stop_signals();

// Success when something exists at the stop request path or a stop signal arrived.
std::expected<void, std::string> wait_for_stop(const std::filesystem::path& stop_request);

// Exit status 0, or the error text (the start's, or the wait's after the clean stop).
std::expected<std::uint8_t, std::string> serve_daemon(const std::filesystem::path& data_dir);

}  // namespace nrv::daemon
