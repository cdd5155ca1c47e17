#pragma once
// The nrvd command line: its options, the usage and version texts, the data directory, and the
// choice between serving and stopping.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::daemon {

inline constexpr std::string_view NRVD_VERSION = NRV_VERSION;

struct DaemonOptions {
    bool stop = false;
    std::optional<std::string> data_dir;
};

// What the scan decided: run with the options, or exit at once with a status (help, version).
struct ScanResult {
    std::optional<DaemonOptions> run;
    std::uint8_t exit_status = 0;
};

std::string usage_text();

// Reads the arguments left to right; help and version are written to standard output when
// reached. The error is the text the entry prints after "nrvd: ".
std::expected<ScanResult, std::string> scan_arguments(const std::vector<std::string>& args);

// The value of --data-dir (nothing when it was the last argument).
std::expected<std::string, std::string> parse_data_dir_arg(const std::optional<std::string>& value);

// --data-dir, else NRV_DATA_DIR (trimmed, when not blank), else startup-data beside the
// executable; a relative path made absolute against the working directory, on the text alone.
std::expected<std::filesystem::path, std::string> resolve_daemon_data_dir(
    const DaemonOptions& options);

// The whole program after the arguments were read as text: an exit status or the error text.
std::expected<std::uint8_t, std::string> run_daemon(const std::vector<std::string>& args);

}  // namespace nrv::daemon
