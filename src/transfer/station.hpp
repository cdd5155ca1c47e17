#pragma once
// The one transfer station of the application: its state behind the state lock, the files lock
// that serialises the operations changing its files (always taken before the state lock), the
// job table with the life of a job, the send batches, the ids, the change events, the index
// writer, and the mapping of its coded error texts to IPC errors.
//
// Events are sent while the state lock is held, so every subscriber sees them in the order of
// the changes. Each event goes to a channel as one JSON text (its keys in writer order).
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "sftp/client.hpp"
#include "shell/host.hpp"
#include "transfer/names.hpp"
#include "transfer/records.hpp"

namespace nrv::transfer {

using SftpPtr = std::shared_ptr<sftp::Client>;
// The SFTP session of a live connection, or the lookup's failure text ("SSH connection not
// found").
using FindSftp =
    std::function<asio::awaitable<std::expected<SftpPtr, std::string>>(const std::string&)>;

// What the station reaches of the application: held weakly, so the station never keeps the
// application alive.
struct Attachment {
    FindSftp find_sftp;
};

struct SendTarget {
    std::string entry_id;
    std::string connection_id;
    std::string target_dir;
    std::string target_path;
    std::string target_name;
    bool replace = false;
};

struct JobSlot {
    TransferJob job;
    std::optional<SendTarget> send;  // send jobs; a fetch job's target is job.entry_id
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct SendBatch {
    std::vector<std::string> jobs;
    std::uint32_t skipped = 0, succeeded = 0, failed = 0, cancelled = 0;
};

enum class TargetKind { file, dir, symlink, other };
struct SendPlanItem {
    std::string entry_id;
    std::string name;
    std::uint64_t size = 0;
    std::string target_path;
    bool exists = false;
    std::optional<TargetKind> kind;
    std::string suggested_name;
    bool overwrite_allowed = true;
};
struct SendPlan {
    std::string connection_id;
    std::string target_dir;
    std::vector<SendPlanItem> items;
};

struct StagingUpload {
    std::string id;
    std::string name;
    fs::path file;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
};

struct StationState {
    fs::path active_dir;
    TransferSettings settings;
    std::vector<TransferEntry> entries;
    // Where each entry stood in `entries` when last looked at (see find_entry_locked).
    std::unordered_map<std::string, std::size_t> entry_at;
    std::vector<shell::ChannelPtr> channels;
    std::optional<std::string> init_error;
    std::unordered_map<std::string, JobSlot> jobs;
    std::vector<std::string> job_order;  // registration order
    std::map<std::string, SendBatch> batches;
    std::map<std::string, SendPlan> plans;
    std::map<std::string, StagingUpload> staging;
    bool fallback = false;
    bool degraded = false;
    bool clearing = false;
    bool shutting_down = false;
};

// A counting semaphore for coroutines, granted in request order.
class Permits {
public:
    explicit Permits(std::size_t n) : free_(n) {}
    asio::awaitable<void> acquire();
    void release();

private:
    std::mutex mu_;
    std::size_t free_;
    std::deque<std::shared_ptr<core::OneShot>> waiting_;
};

inline constexpr std::size_t JOB_PERMITS = 3;

// The opening's outcome that the station starts from.
struct OpenedStation {
    fs::path data_dir;
    TransferSettings settings;
    fs::path active_dir;
    std::vector<TransferEntry> entries;
    bool fallback = false;
    bool degraded = false;
    std::optional<std::string> init_error;
};

struct Station : std::enable_shared_from_this<Station> {
    Station(OpenedStation opened, core::Executor executor, asio::thread_pool& blocking);

    const fs::path data_dir;
    core::Executor executor;
    asio::thread_pool& blocking;

    std::mutex files_mu;  // the files lock: before state_mu, never after
    std::mutex state_mu;
    StationState st;  // under state_mu

    std::atomic<std::uint64_t> live_tasks{0};
    Permits permits{JOB_PERMITS};
    std::mutex conn_locks_mu;
    std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex>> conn_locks;

    std::weak_ptr<const Attachment> app;
    void attach(std::weak_ptr<const Attachment> a) { app = std::move(a); }

    // Index writing: every write goes through io_mu with the generation of the state it holds,
    // and a write of an older generation than the last one written is skipped, so the file
    // never goes back in time. io_mu is never taken with state_mu held: a write (and the disk
    // flushes with it) never keeps the state lock, so the window thread's commands never wait
    // for the disk.
    std::mutex io_mu;
    std::atomic<std::uint64_t> index_wanted{0};   // raised under state_mu
    std::atomic<std::uint64_t> index_written{0};  // set under io_mu
    bool index_writer_running = false;            // under state_mu
    // Cached copies were committed since the last flush of the station's files.
    std::atomic<bool> copies_unflushed{false};
};
using StationPtr = std::shared_ptr<Station>;

// The application state's slot.
struct StationSlot {
    std::mutex mu;
    StationPtr station;
};
std::expected<StationPtr, core::ApiError> lock_station(StationSlot& slot);
std::expected<std::shared_ptr<const Attachment>, std::string> station_app_handle(Station& s);

// "prefix-<ms>-<counter>", one counter from 1 for the process.
std::string next_transfer_id(std::string_view prefix);

// ---- Errors --------------------------------------------------------------------------------
core::ApiError transfer_api_error(const std::string& text);
std::string localfs_io_error(std::string_view op, const fs::path& path, int err);
std::string connection_error_code(const std::string& text);
// LSTAT: the attributes, nothing for a missing path, or "SFTP stat failed for {}: {}".
asio::awaitable<std::expected<std::optional<sftp::Attributes>, std::string>> remote_lstat(
    sftp::Client& c, const std::string& path);
// LSTATs of many paths with many requests in flight at once; the answers in path order.
asio::awaitable<std::vector<std::expected<sftp::Attributes, sftp::Error>>> lstat_paths(
    SftpPtr c, std::vector<std::string> paths);
std::string quota_exceeded(std::uint64_t size, std::uint64_t used, std::uint64_t staging,
                           std::uint64_t quota);
inline constexpr const char* SHUTTING_DOWN = "Transfer station is shutting down";
inline constexpr const char* CLEARING = "Transfer station is being cleared";
std::string busy(const char* what);
// The two busy refusals in their order, or nothing (state lock held).
std::optional<std::string> busy_refusal(const StationState& st);

// ---- Files ---------------------------------------------------------------------------------
// Atomic replacement with the station's texts ("Could not write {}: {}", "Could not commit {}:
// {}").
std::expected<void, std::string> write_station_file(const fs::path& path, std::string_view bytes);
std::expected<void, std::string> save_transfer_index(const fs::path& dir,
                                                     const std::vector<TransferEntry>& entries);
std::expected<void, std::string> reset_staging_dir(const fs::path& dir);
// Directories of the station are private to the user: the cache holds plain copies.
std::expected<void, int> make_private_dirs(const fs::path& dir);
void remove_tree_quietly(const fs::path& p);

// Cached copies committed since the last index write reach the disk before the index that
// names them ready: one flush of their file system for all of them (when there are any, see
// copies_unflushed).
void sync_station_files(const fs::path& dir);
// The index now, called with the state lock held in `state`: the lock is let go while the
// file is written and flushed and taken again before the outcome is answered, so whoever calls
// it looks at the state afresh afterwards.
std::expected<void, std::string> save_index_now(Station& s, std::unique_lock<std::mutex>& state);
// The index soon, with the state lock held: changes close together share one write, made on
// the blocking pool in the order of the changes. Its failure is ignored, as every caller of it
// ignores a failed save.
void save_index_soon(Station& s);
// Writes every change asked for so far, without the state lock held (exit, a directory
// switch, tests); the outcome of the last write it made.
std::expected<void, std::string> flush_index(Station& s);

// ---- Events and jobs (state lock held unless said) ------------------------------------------
void broadcast(Station& s, const nlohmann::ordered_json& event);
TransferEntry* find_entry_locked(StationState& st, const std::string& id);
std::optional<TransferEntry> find_entry(Station& s, const std::string& id);
std::uint64_t sum_entry_sizes(const StationState& st, const std::string* except = nullptr);
std::uint64_t sum_staging(const StationState& st, const std::string* except = nullptr);
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// Registers and starts a fetch job (takes the state lock itself).
std::expected<TransferJob, std::string> start_transfer_job(Station& s, const TransferEntry& entry);
void spawn_transfer_task(Station& s, const std::string& job_id, const std::string& key);
// Ends an active job and applies the outcome to its entry and batch; false when the job is
// unknown or already ended (takes the state lock itself).
bool finish_transfer_job(Station& s, const std::string& job_id, JobState final_state,
                         std::optional<TransferError> error,
                         std::optional<std::uint64_t> new_size = {});
// Sets the cancel flag of a queued or running job and ends it; whether it did.
bool cancel_transfer_job(Station& s, const std::string& job_id, const TransferError& error);

// Marks every active job interrupted, empties staging, removes stale parts, saves the index.
void interrupt_at_exit(Station& s);

}  // namespace nrv::transfer
