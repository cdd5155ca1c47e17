#pragma once
// The stop protocol of a bridge host that runs without a window (nrvd): a stop client writes
// agent/nrvd.stop and waits for endpoint.json and the token to disappear; a descriptor that no
// listener answers (a host that was killed) is removed instead. `nrvd --stop` and the window's
// agent service run the same client.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nrv::agent {

inline constexpr std::chrono::milliseconds STOP_PROBE_TIMEOUT{400};
inline constexpr std::chrono::seconds STOP_DEADLINE{15};
inline constexpr std::chrono::milliseconds STOP_PASS_PAUSE{50};
inline constexpr int STOP_MAX_FAILED_WRITES = 10;

// agent/nrvd.stop of the data directory.
std::filesystem::path stop_request_path(const std::filesystem::path& data_dir);

// Writes one whole message line (without its line feed); the error is the system's text.
using StopMessageSink = std::function<std::expected<void, std::string>(std::string_view line)>;

// Success (its message was written to `out`, each line "nrvd: ..."), or the error text.
std::expected<void, std::string> request_daemon_stop(const std::filesystem::path& data_dir,
                                                     const StopMessageSink& out);

}  // namespace nrv::agent
