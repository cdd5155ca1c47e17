#pragma once
// The station's entries: adding local and remote files, the checks of local sources, removing
// an entry, fetching one again, clearing the station, the snapshot, the subscription, the
// cancel commands and the end of a closed connection's jobs.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "transfer/station.hpp"

namespace nrv::transfer {

struct LocalSource {
    std::string path;  // normalised
    std::uint64_t size = 0;
};
struct VirtualSource {
    std::string virtual_path;
    std::string native;
    std::uint64_t size = 0;
};
// Absolute, no "..", not "//...", then a regular file (never a link, directory, FIFO or device).
std::expected<LocalSource, std::string> validate_local_source_path(std::string_view text);
std::expected<VirtualSource, std::string> check_virtual_local_source(std::string_view text);

struct RejectedPath {
    std::string path;
    TransferError error;
};
struct AddResult {
    std::vector<TransferEntry> added;
    std::vector<RejectedPath> rejected;
};
nlohmann::ordered_json add_result_json(const AddResult& r);

// Registers new entries (each with its cache directory, within the busy flags and the quota),
// saves the index once for them all, announces them and starts their fetch jobs. Per entry its
// outcome, in order.
std::vector<std::expected<TransferEntry, std::string>> register_entries(
    Station& s, std::vector<TransferEntry> entries);

std::expected<AddResult, std::string> add_local_entries(Station& s,
                                                        const std::vector<std::string>& paths,
                                                        bool native);
asio::awaitable<std::expected<AddResult, std::string>> add_remote_entries(
    StationPtr s, std::string connection_id, std::vector<std::string> paths);

std::expected<bool, std::string> remove_entry_files(Station& s, const std::string& entry_id);
asio::awaitable<std::expected<TransferJob, std::string>> retry_fetch(StationPtr s,
                                                                     std::string entry_id);
asio::awaitable<std::expected<std::uint64_t, std::string>> clear_station(StationPtr s,
                                                                         bool cancel_running);

nlohmann::ordered_json snapshot_json(Station& s);
void subscribe(Station& s, shell::ChannelPtr channel);
std::uint64_t cancel_batch(Station& s, const std::string& batch_id);

// The teardown of a connection: its active jobs fail.
void end_connection_jobs(Station& s, const std::string& connection_id);

}  // namespace nrv::transfer
