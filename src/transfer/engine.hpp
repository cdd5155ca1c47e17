#pragma once
// The job engine: each job runs as one task that takes its connection's lock (first come,
// first served) and one of the station's job permits, marks the job running, does the work of
// its kind and ends the job with its outcome. A fetch fills a partial file beside the entry's
// cached copy and renames it into place once the copy is complete and within the quota.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transfer/station.hpp"

namespace nrv::transfer {

// One read or write of a copy moves at most this much.
inline constexpr std::size_t COPY_CHUNK_BYTES = 65536;

struct JobOutcome {
    enum class Kind { done, cancelled, failed } kind = Kind::done;
    std::uint64_t size = 0;
    TransferError error;
    static JobOutcome done(std::uint64_t n) { return {Kind::done, n, {}}; }
    static JobOutcome cancelled() { return {Kind::cancelled, 0, {}}; }
    static JobOutcome failed(TransferError e) { return {Kind::failed, 0, std::move(e)}; }
    static JobOutcome failed_text(const std::string& coded) {
        return failed(parse_transfer_error(coded));
    }
};

// Reports at most every 100 ms, and whenever the whole percent rises.
struct ProgressThrottle {
    std::uint64_t percent = 0;
    std::chrono::steady_clock::time_point last =
        std::chrono::steady_clock::now() - std::chrono::seconds(1);
};

struct JobTarget {
    JobKind kind = JobKind::fetch;
    std::string entry_id;
    std::optional<SendTarget> send;
    std::shared_ptr<std::atomic<bool>> cancel;
};

std::optional<JobTarget> find_job_target(Station& s, const std::string& job_id);
bool job_is_active(Station& s, const std::string& job_id);
bool job_should_stop(Station& s, const std::string& job_id, const std::atomic<bool>& cancel);
void report_job_progress(ProgressThrottle& t, Station& s, const std::string& job_id,
                         const std::string& entry_id, std::uint64_t bytes);
// The quota with `size` in place of the entry's own (state lock taken here).
std::optional<std::string> check_quota(Station& s, const std::string& entry_id, std::uint64_t size);
// Passes the outcome to finish_transfer_job; true when it ended the job.
bool end_job(Station& s, const std::string& job_id, const JobOutcome& outcome);

TransferError sftp_transfer_error(std::string_view op, const std::string& path,
                                  const sftp::Error& e);
TransferError sftp_io_transfer_error(std::string_view op, const std::string& path,
                                     const sftp::Error& e);

asio::awaitable<void> run_transfer_job(StationPtr s, std::string job_id, std::string key);
asio::awaitable<void> fetch_into_cache(StationPtr s, std::string job_id);
asio::awaitable<void> deliver_to_remote(StationPtr s, std::string job_id);

// A regular file that can be opened for reading without blocking (never a FIFO or device):
// the descriptor, or -errno (EINVAL for a file of another type).
int open_regular_for_read(const fs::path& p, bool follow_links);

}  // namespace nrv::transfer
