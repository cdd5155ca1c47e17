/*
 * Supplies what the station's operations share: permits, coded error texts, file helpers, index
 * saving, events and the life of a job. Lists of entries, jobs, batches and uploads change under
 * state_mu; the index is written from a copy under io_mu, without the state lock. Two counters tie
 * this together: index_wanted rises with each save request and index_written follows after a
 * successful write. A job is registered and handed to a task by start_transfer_job, then settled
 * once by finish_transfer_job, which also updates its entry and batch. Functions that take a
 * StationState, and broadcast, expect the caller to hold state_mu.
 */
#include "transfer/station.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fs.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::transfer {

// ---- Permits ---------------------------------------------------------------------------------

asio::awaitable<void> Permits::acquire() {
    std::shared_ptr<core::OneShot> wait;
    {
        std::lock_guard lk(mu_);
        if (free_ > 0) {
            --free_;
            co_return;
        }
        // Queued under the lock but awaited outside it, since release needs the same mutex. A
        // woken waiter leaves free_ alone: the permit was handed to it directly.
        wait = std::make_shared<core::OneShot>();
        waiting_.push_back(wait);
    }
    co_await wait->wait();
}

void Permits::release() {
    std::shared_ptr<core::OneShot> next;
    {
        std::lock_guard lk(mu_);
        // free_ rises only when nobody waits. Otherwise it stays at 0 and the oldest waiter gets
        // the permit, so a newcomer cannot overtake the queue.
        if (waiting_.empty()) {
            ++free_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next->set();  // the permit passes to it
}

Station::Station(OpenedStation opened, core::Executor ex, asio::thread_pool& pool)
    : data_dir(std::move(opened.data_dir)), executor(std::move(ex)), blocking(pool) {
    st.active_dir = std::move(opened.active_dir);
    st.settings = std::move(opened.settings);
    st.entries = std::move(opened.entries);
    st.fallback = opened.fallback;
    st.degraded = opened.degraded;
    st.init_error = std::move(opened.init_error);
}

std::expected<StationPtr, core::ApiError> lock_station(StationSlot& slot) {
    // The slot's lock covers just the copying of the pointer, not the work done on the station
    // afterwards.
    std::lock_guard lk(slot.mu);
    if (!slot.station)
        return std::unexpected(
            core::make_api_error("internal", "Transfer station is not initialized"));
    return slot.station;
}

std::expected<std::shared_ptr<const Attachment>, std::string> station_app_handle(Station& s) {
    auto a = s.app.lock();
    if (!a)
        return std::unexpected(core::prefix_error_code(
            "internal", "Transfer manager is not attached to the app state"));
    return a;
}

// Gives ids such as "job-1700000000000-7". One counter serves every prefix, so ids made in the
// same millisecond differ; the time part tells them from ids of earlier runs, as the counter
// restarts at 1.
std::string next_transfer_id(std::string_view prefix) {
    static std::atomic<std::uint64_t> counter{1};
    std::uint64_t n = counter.fetch_add(1);
    return std::string(prefix) + "-" + std::to_string(core::now_unix_millis()) + "-" +
           std::to_string(n);
}

// ---- Errors ----------------------------------------------------------------------------------

core::ApiError transfer_api_error(const std::string& text) {
    // Only these codes pass through to the caller. A text with another code, or with none, falls
    // to the checks below and keeps its whole wording as the message.
    static const char* const CODES[] = {
        "EBUSY",  "ENOENT",    "EINVAL",    "EACCES",      "EEXIST",    "EISDIR",
        "EQUOTA", "ESIZE",     "EIO",       "ECONFLICT",   "ETOOLARGE", "localfs",
        "sftp",   "not_found", "cancelled", "interrupted", "validation"};
    if (auto split = core::split_coded_message(text)) {
        for (const char* c : CODES)
            if (split->first == c) return core::make_api_error(c, std::string(split->second));
    }
    if (text.find("SSH connection not found") != std::string::npos)
        return core::make_api_error("not_found", text);
    return core::make_api_error("internal", text);
}

// Takes the errno as an argument, so callers must save it before a close or unlink can overwrite
// it. Values without a case, such as ENOSPC, get the code "localfs".
std::string localfs_io_error(std::string_view op, const fs::path& path, int err) {
    const char* code = "localfs";
    switch (err) {
        case ENOENT:
            code = "ENOENT";
            break;
        case EACCES:
        case EPERM:
            code = "EACCES";
            break;
        case EEXIST:
            code = "EEXIST";
            break;
        case EISDIR:
            code = "EISDIR";
            break;
        case ENOTDIR:
        case EINVAL:
            code = "EINVAL";
            break;
        default:
            break;
    }
    return core::prefix_error_code(
        code, std::string(op) + " failed for " + path.string() + ": " + core::os_error_text(err));
}

// The order decides: a text holding both "not found" and "Permission denied" becomes "not_found".
std::string connection_error_code(const std::string& text) {
    if (text.find("SSH connection not found") != std::string::npos ||
        text.find("not found") != std::string::npos)
        return core::prefix_error_code("not_found", text);
    if (text.find("Permission denied") != std::string::npos)
        return core::prefix_error_code("EACCES", text);
    return core::prefix_error_code("sftp", text);
}

// Has three outcomes: attributes, an empty optional when the server says there is no such file,
// and an error for everything else. Callers must therefore test the optional as well as the
// expected.
asio::awaitable<std::expected<std::optional<sftp::Attributes>, std::string>> remote_lstat(
    sftp::Client& c, const std::string& path) {
    auto a = co_await c.lstat(path);
    if (a) co_return std::optional<sftp::Attributes>(std::move(*a));
    if (a.error().status == sftp::FX_NO_SUCH_FILE) co_return std::optional<sftp::Attributes>{};
    std::string text = a.error().describe();
    bool denied = a.error().status == sftp::FX_PERMISSION_DENIED ||
                  text.find("Permission denied") != std::string::npos;
    co_return std::unexpected(core::prefix_error_code(
        denied ? "EACCES" : "sftp", "SFTP stat failed for " + path + ": " + text));
}

asio::awaitable<std::vector<std::expected<sftp::Attributes, sftp::Error>>> lstat_paths(
    SftpPtr c, std::vector<std::string> paths) {
    struct Shared {
        std::mutex mu;
        std::vector<std::expected<sftp::Attributes, sftp::Error>> out;
        std::size_t left = 0;
        core::OneShot done;
    };
    auto shared = std::make_shared<Shared>();
    // One slot per path, filled in advance, lets replies arrive in any order: reply i goes to slot
    // i, so the result lines up with the paths, duplicates included. No paths give an empty result
    // without a request.
    shared->out.assign(paths.size(), std::unexpected(sftp::Error{}));
    for (std::size_t from = 0; from < paths.size(); from += sftp::MAX_REQUESTS_IN_FLIGHT) {
        std::size_t to = std::min(paths.size(), from + sftp::MAX_REQUESTS_IN_FLIGHT);
        // Each batch needs its own counter and signal because the signal fires once; of this
        // object just left, mu and done are used. With a limit of L, 2L+1 paths go out as L, L and
        // 1 requests, each batch waiting for the one before.
        auto batch = std::make_shared<Shared>();
        // Set before the first request starts, so an early reply cannot bring the count to zero
        // while others are still to be sent.
        batch->left = to - from;
        for (std::size_t i = from; i < to; ++i) {
            std::string p;
            sftp::Client::put_string(p, paths[i]);
            c->start_request(sftp::FXP_LSTAT, std::move(p),
                             [shared, batch, i](std::expected<sftp::Reply, sftp::Error> r) {
                                 auto a = r ? sftp::Client::expect_attrs(*r)
                                            : std::expected<sftp::Attributes, sftp::Error>(
                                                  std::unexpected(r.error()));
                                 bool last;
                                 {
                                     std::lock_guard lk(shared->mu);
                                     // The result is stored before the batch count drops, so when
                                     // the last reply signals, every slot of the batch is filled.
                                     shared->out[i] = std::move(a);
                                 }
                                 {
                                     std::lock_guard lk(batch->mu);
                                     last = --batch->left == 0;
                                 }
                                 if (last) batch->done.set();
                             });
        }
        co_await batch->done.wait();
    }
    std::lock_guard lk(shared->mu);
    co_return std::move(shared->out);
}

std::string quota_exceeded(std::uint64_t size, std::uint64_t used, std::uint64_t staging,
                           std::uint64_t quota) {
    return core::prefix_error_code(
        "EQUOTA", "size=" + std::to_string(size) + " used=" + std::to_string(used) +
                      " staging=" + std::to_string(staging) + " quota=" + std::to_string(quota) +
                      " (transfer station quota exceeded)");
}

std::string busy(const char* what) {
    return core::prefix_error_code("EBUSY", what);
}

// Must be asked under state_mu, in the same hold as the change it guards, or a clear or shutdown
// could begin in between. Shutdown is reported ahead of clearing.
std::optional<std::string> busy_refusal(const StationState& st) {
    if (st.shutting_down) return busy(SHUTTING_DOWN);
    if (st.clearing) return busy(CLEARING);
    return std::nullopt;
}

// ---- Files -----------------------------------------------------------------------------------

std::expected<void, int> make_private_dirs(const fs::path& dir) {
    // Mostly the parent exists (an entry's directory in objects): one call makes it.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path built;
    // Builds the path piece by piece: /a/b/c tries "/", "/a", "/a/b" and "/a/b/c". EEXIST is
    // expected for the parts already there, whose modes are left as they are.
    for (const auto& piece : dir) {
        built /= piece;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    }
    // mkdir also answers EEXIST for a regular file, so the end result is checked to be a
    // directory.
    if (!fs::is_directory(dir, ec)) return std::unexpected(ENOTDIR);
    return {};
}

void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::expected<void, std::string> write_station_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        if (auto made = make_private_dirs(path.parent_path()); !made)
            return std::unexpected(core::prefix_error_code(
                "localfs", "Could not create directory " + path.parent_path().string() + ": " +
                               core::os_error_text(made.error())));
    }
    core::AtomicWriteOptions options;
    options.mode = 0600;
    auto w = core::atomic_replace_file(path, bytes, options);
    if (w) return {};
    // The message names the file concerned: the final path when the commit step failed, the
    // temporary one for earlier steps.
    if (w.error().step == core::AtomicWriteError::Step::commit)
        return std::unexpected(core::prefix_error_code(
            "localfs", "Could not commit " + path.string() + ": " + w.error().message()));
    return std::unexpected(core::prefix_error_code(
        "localfs", "Could not write " + w.error().temp.string() + ": " + w.error().message()));
}

std::expected<void, std::string> save_transfer_index(const fs::path& dir,
                                                     const std::vector<TransferEntry>& entries) {
    std::string text;
    // The text is made completely before any file is touched, so an exception here leaves the
    // present index as it was.
    try {
        text = index_text(entries);
    } catch (const std::exception& e) {
        return std::unexpected(core::prefix_error_code(
            "localfs", std::string("Could not serialize transfer index: ") + e.what()));
    }
    return write_station_file(index_file_path(dir), text);
}

std::expected<void, std::string> reset_staging_dir(const fs::path& dir) {
    fs::path staging = staging_dir_path(dir);
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling link counts as present.
    // remove_all then deletes the link and not what it points to.
    if (fs::exists(fs::symlink_status(staging, ec))) {
        fs::remove_all(staging, ec);
        if (ec)
            return std::unexpected(core::prefix_error_code(
                "localfs",
                "Could not reset staging directory " + staging.string() + ": " + ec.message()));
    }
    if (auto made = make_private_dirs(staging); !made)
        return std::unexpected(core::prefix_error_code(
            "localfs", "Could not create staging directory " + staging.string() + ": " +
                           core::os_error_text(made.error())));
    return {};
}

// syncfs flushes the whole file system that holds the directory, so one call covers any number of
// copied files. It is best effort: a failure to open or sync is not reported.
void sync_station_files(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

namespace {

// The entry list as of one generation, taken under the state lock and written without it.
struct IndexCopy {
    std::uint64_t gen = 0;
    fs::path dir;
    std::vector<TransferEntry> entries;
};

// The shortest pause of the index writer between two writes.
constexpr int INDEX_PAUSE_MS = 50;

// Needs state_mu, so that the generation number and the entries belong to the same moment.
IndexCopy copy_index_locked(Station& s) {
    return IndexCopy{s.index_wanted.load(), s.st.active_dir, s.st.entries};
}

// One write of the index as of its generation; skipped when a newer one was written already,
// which holds this generation's changes too.
std::expected<void, std::string> write_index_copy(Station& s, const IndexCopy& c) {
    // io_mu makes the comparison and the write one step. If generation 8 is written first, a
    // waiting copy of 7 is skipped and reports success; without the lock it could replace the
    // newer file.
    std::lock_guard io(s.io_mu);
    if (c.gen <= s.index_written.load()) return {};
    // Files copied without a flush must reach the disk before an index that names them. The flag
    // is cleared before the sync, so a copy that sets it during the sync is covered by the next
    // write.
    if (s.copies_unflushed.exchange(false)) sync_station_files(c.dir);
    auto r = save_transfer_index(c.dir, c.entries);
    // A failed write does not move the counter, so its changes still count as wanted and are tried
    // again.
    if (r) s.index_written.store(c.gen);
    return r;
}

asio::awaitable<void> index_writer(std::shared_ptr<Station> s) {
    for (;;) {
        IndexCopy copy;
        {
            std::lock_guard lk(s->state_mu);
            // The test and the clearing of the flag share one hold of state_mu. As save_index_soon
            // runs under the same lock, a change is either seen here or starts a new writer; none
            // falls between.
            if (s->index_wanted.load() <= s->index_written.load()) {
                s->index_writer_running = false;
                co_return;
            }
            copy = copy_index_locked(*s);
        }
        // The result is dropped because index_written shows it: after a failure it stays behind
        // and the loop tries again after the pause. Capturing s by reference works since this
        // coroutine is suspended until the write ends.
        auto write = [&s, copy = std::move(copy)] { (void)write_index_copy(*s, copy); };
        auto started = std::chrono::steady_clock::now();
        co_await core::run_blocking(s->blocking, std::move(write));
        // Changes that arrive during this pause share the next write. It is at least three
        // times as long as the write took, so a large index under a stream of changes keeps
        // the writer busy a quarter of the time at most.
        auto took = std::chrono::steady_clock::now() - started;
        // A write of 10 ms gives the minimum pause of 50 ms; one of 40 ms gives 120 ms.
        auto wait = std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(INDEX_PAUSE_MS), 3 * took);
        asio::steady_timer pause(s->executor, wait);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// The caller passes state_mu locked and gets it back locked, but it is free during the write.
// Iterators, references and positions taken before the call must not be used after it. Success
// means that this generation or a newer one is in the file.
std::expected<void, std::string> save_index_now(Station& s, std::unique_lock<std::mutex>& state) {
    ++s.index_wanted;
    IndexCopy copy = copy_index_locked(s);
    state.unlock();
    auto r = write_index_copy(s, copy);
    state.lock();
    return r;
}

void save_index_soon(Station& s) {
    ++s.index_wanted;
    // A running writer compares the counters again under state_mu before it stops, so raising
    // index_wanted is enough to have this change written.
    if (s.index_writer_running) return;
    s.index_writer_running = true;
    // Posted: a spawn would start it right here, under the state lock it takes.
    asio::post(s.executor, [self = s.shared_from_this()] {
        asio::co_spawn(self->executor, index_writer(self), asio::detached);
    });
}

// Must be called without state_mu, which it takes itself. It repeats until nothing newer is
// wanted, so changes made during a write are included; the first failure ends it instead of
// retrying without pause.
std::expected<void, std::string> flush_index(Station& s) {
    std::expected<void, std::string> last;
    for (;;) {
        IndexCopy copy;
        {
            std::lock_guard lk(s.state_mu);
            if (s.index_wanted.load() <= s.index_written.load()) return last;
            copy = copy_index_locked(s);
        }
        last = write_index_copy(s, copy);
        if (!last) return last;
    }
}

// ---- Events and jobs -------------------------------------------------------------------------

void broadcast(Station& s, const nlohmann::ordered_json& event) {
    // The event goes as it was written, "type" first and the records' keys in their order; its
    // texts are valid UTF-8 already (the record writers repair them).
    auto& chans = s.st.channels;
    std::vector<shell::ChannelPtr> kept;
    kept.reserve(chans.size());
    for (auto& ch : chans) {
        // Closed channels are dropped here, as part of sending, and the rest keep their order.
        if (!ch || !ch->is_open()) continue;
        ch->send(event);
        kept.push_back(std::move(ch));
    }
    chans = std::move(kept);
}

// One hash probe, not a walk of every entry: a job looks its entry up several times, so with a
// walk an add of thousands of files costs time quadratic in their number. The positions are made
// again whenever one is found stale (entries were added, removed or replaced since), so no
// change of the list has to keep them.
TransferEntry* find_entry_locked(StationState& st, const std::string& id) {
    // A stored position counts only if the entry there still has the id. After the first of a, b,
    // c is removed, b is still recorded at 1, where c now stands; the mismatch causes a rebuild
    // that finds b at 0.
    auto at = [&]() -> TransferEntry* {
        auto it = st.entry_at.find(id);
        if (it == st.entry_at.end() || it->second >= st.entries.size()) return nullptr;
        TransferEntry& e = st.entries[it->second];
        return e.id == id ? &e : nullptr;
    };
    if (auto* e = at()) return e;
    // An unknown id also ends up here, so each such lookup walks the whole list. The pointer
    // returned is good only until the entry list changes or state_mu is released.
    st.entry_at.clear();
    st.entry_at.reserve(st.entries.size());
    for (std::size_t i = 0; i < st.entries.size(); ++i) st.entry_at.emplace(st.entries[i].id, i);
    return at();
}

// Returns a copy, which stays usable after the lock is gone but does not follow later changes.
std::optional<TransferEntry> find_entry(Station& s, const std::string& id) {
    std::lock_guard lk(s.state_mu);
    if (auto* e = find_entry_locked(s.st, id)) return *e;
    return std::nullopt;
}

// An unsigned sum that wraps is smaller than its operands: the largest value plus 1 gives 0, so
// the largest value is returned instead. Quota checks then see a huge sum, not a tiny one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t sum_entry_sizes(const StationState& st, const std::string* except) {
    std::uint64_t used = 0;
    for (const auto& e : st.entries)
        if (!except || e.id != *except) used = add_saturating(used, e.size);
    return used;
}

// Adds the declared sizes, not the bytes received so far, so an upload holds its full space from
// the start.
std::uint64_t sum_staging(const StationState& st, const std::string* except) {
    std::uint64_t total = 0;
    for (const auto& [id, u] : st.staging)
        if (!except || id != *except) total = add_saturating(total, u.size);
    return total;
}

std::expected<TransferJob, std::string> start_transfer_job(Station& s, const TransferEntry& entry) {
    TransferJob job;
    job.id = next_transfer_id("job");
    job.entry_id = entry.id;
    job.kind = JobKind::fetch;
    job.connection_id = entry.connection_id;
    job.total = entry.size;
    job.created_at = job.updated_at = core::now_unix_millis();
    std::string key = entry.connection_id.value_or("local");
    {
        std::lock_guard lk(s.state_mu);
        // Refused before the job is registered, so a refusal leaves no job and sends no event.
        if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
        JobSlot slot;
        slot.job = job;
        s.st.jobs.emplace(job.id, std::move(slot));
        s.st.job_order.push_back(job.id);
        broadcast(s, job_state_event(job));
    }
    // Spawned after the job is in the map, so the task can find it by id, and after state_mu is
    // released. Jobs without a connection share the key "local".
    spawn_transfer_task(s, job.id, key);
    return job;
}

namespace {
// lstat does not follow links, so a symbolic link in the cache does not count as a file, even if
// it points to one.
bool cache_is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

bool finish_transfer_job(Station& s, const std::string& job_id, JobState final_state,
                         std::optional<TransferError> error,
                         std::optional<std::uint64_t> new_size) {
    std::lock_guard lk(s.state_mu);
    auto it = s.st.jobs.find(job_id);
    // The first call to settle a job wins. A later one, such as a task ending after its job was
    // cancelled, gets false and changes nothing.
    if (it == s.st.jobs.end() || !is_active(it->second.job.state)) return false;
    JobSlot& slot = it->second;
    TransferJob& job = slot.job;
    std::uint64_t now = core::now_unix_millis();
    job.state = final_state;
    job.error = error;
    job.updated_at = now;
    if (final_state == JobState::done) job.bytes = job.total;
    TransferJob job_copy = job;

    std::optional<TransferEntry> entry_copy;
    if (TransferEntry* e = find_entry_locked(s.st, job.entry_id)) {
        if (job.kind == JobKind::fetch) {
            if (final_state == JobState::done) {
                e->status = EntryStatus::ready;
                e->error.reset();
                // The size the entry was added with gives way to the one the fetch reports, which
                // the quota sums use from then on.
                if (new_size) e->size = *new_size;
            } else {
                e->status = EntryStatus::error;
                e->error = error ? *error : transfer_error("cancelled", "Fetch did not complete");
            }
        } else {
            if (final_state == JobState::done) {
                e->status = EntryStatus::ready;
                e->error.reset();
                if (slot.send) {
                    Delivery d;
                    d.connection_id = job.connection_id.value_or("");
                    d.target_dir = slot.send->target_dir;
                    d.target_path = slot.send->target_path;
                    d.name = slot.send->target_name;
                    d.completed_at = now;
                    e->deliveries.push_back(std::move(d));
                }
            } else {
                // A failed or cancelled send says nothing against the cached copy, so the entry
                // returns to ready if the file is still there. The error stays beside that status
                // to show why the send ended.
                e->status =
                    cache_is_plain_file(cache_file_path(s.st.active_dir, e->id, e->cache_file))
                        ? EntryStatus::ready
                        : EntryStatus::missing;
                e->error = error;
            }
        }
        e->updated_at = now;
        entry_copy = *e;
    }

    std::optional<nlohmann::ordered_json> batch_done;
    if (job.batch_id) {
        auto b = s.st.batches.find(*job.batch_id);
        if (b != s.st.batches.end()) {
            SendBatch& batch = b->second;
            if (final_state == JobState::done)
                ++batch.succeeded;
            else if (final_state == JobState::cancelled)
                ++batch.cancelled;
            else
                ++batch.failed;
            // This job already has its final state, so the last one to finish sees the batch
            // complete. Ids no longer in the job map count as finished. A batch of three with two
            // sent and one cancelled reports 2 succeeded and 1 cancelled, once, at the third.
            bool complete =
                std::all_of(batch.jobs.begin(), batch.jobs.end(), [&](const std::string& id) {
                    auto j = s.st.jobs.find(id);
                    return j == s.st.jobs.end() || !is_active(j->second.job.state);
                });
            if (complete) {
                batch_done = batch_done_event(b->first, batch.succeeded, batch.failed,
                                              batch.cancelled, batch.skipped);
                // Erased after the event is built, because the event reads the batch that the
                // erase destroys.
                s.st.batches.erase(b);
            }
        }
    }
    save_index_soon(s);
    // Events go out under the same lock as the change, in a fixed order: job, entry, then batch,
    // so a batch is announced after its last job.
    broadcast(s, job_state_event(job_copy));
    if (entry_copy) broadcast(s, entry_updated_event(*entry_copy));
    if (batch_done) broadcast(s, *batch_done);
    return true;
}

bool cancel_transfer_job(Station& s, const std::string& job_id, const TransferError& error) {
    {
        std::lock_guard lk(s.state_mu);
        auto it = s.st.jobs.find(job_id);
        if (it == s.st.jobs.end() || !is_active(it->second.job.state)) return false;
        // The flag is raised first so the running task can notice it. The lock must then be
        // released because finish_transfer_job takes it again; if the job ends by itself in that
        // gap, its own result stands and this returns false.
        it->second.cancel->store(true);
    }
    return finish_transfer_job(s, job_id, JobState::cancelled, error);
}

}  // namespace nrv::transfer
