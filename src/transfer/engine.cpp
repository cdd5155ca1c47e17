#include "transfer/engine.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "core/time.hpp"
#include "files/local_io.hpp"
#include "files/new_files.hpp"
#include "localfs/paths.hpp"
#include "sftp/reader.hpp"
#include "transfer/entries.hpp"

namespace nrv::transfer {

namespace {

// Keeps the live-task count right also for a task dropped before it ends.
struct LiveTask {
    std::shared_ptr<Station> s;
    explicit LiveTask(std::shared_ptr<Station> st) : s(std::move(st)) {}
    ~LiveTask() { s->live_tasks.fetch_sub(1); }
};

std::shared_ptr<core::AsyncMutex> connection_lock(Station& s, const std::string& key) {
    std::lock_guard lk(s.conn_locks_mu);
    auto& m = s.conn_locks[key];
    if (!m) m = std::make_shared<core::AsyncMutex>();
    return m;
}

// Bytes gathered before one write of them on the blocking pool, one read's worth: each read's
// bytes are written while the next ones travel. A larger batch is slower: its bytes have left the
// processor's caches by the time they are written, one write of several MiB into the page cache
// takes far longer than the same bytes in pieces, and no READ is asked for while a full batch
// waits for the write before it.
constexpr std::size_t WRITE_BATCH_BYTES = COPY_CHUNK_BYTES;
// Files up to this size (as seen when they were added) are read whole in memory, and given up
// for a stream once one holds more than the limit.
constexpr std::uint64_t SMALL_FETCH_BYTES = 1024 * 1024;
constexpr std::uint64_t SMALL_FETCH_LIMIT_BYTES = 2 * SMALL_FETCH_BYTES;

}  // namespace

int open_regular_for_read(const fs::path& p, bool follow_links) {
    int fd = files::open_no_block(p.string(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    // Reads of a regular file block as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void spawn_transfer_task(Station& s, const std::string& job_id, const std::string& key) {
    s.live_tasks.fetch_add(1);
    auto self = s.shared_from_this();
    auto task = [self, job_id, key]() -> asio::awaitable<void> {
        LiveTask live(self);
        co_await run_transfer_job(self, job_id, key);
    };
    // A job's task runs on the blocking pool's threads: its file steps (writing the copy,
    // committing it) run in place there, where blocking is allowed, instead of a trip to the
    // pool and back after every answer of the server; while it waits for its connection, a
    // permit or the server, it holds no thread. Posted, so it never starts inside the caller's
    // locks.
    auto ex = s.blocking.get_executor();
    asio::post(ex, [ex, task = std::move(task)]() mutable {
        asio::co_spawn(ex, std::move(task), asio::detached);
    });
}

std::optional<JobTarget> find_job_target(Station& s, const std::string& job_id) {
    std::lock_guard lk(s.state_mu);
    auto it = s.st.jobs.find(job_id);
    if (it == s.st.jobs.end()) return std::nullopt;
    return JobTarget{it->second.job.kind, it->second.job.entry_id, it->second.send,
                     it->second.cancel};
}

bool job_is_active(Station& s, const std::string& job_id) {
    std::lock_guard lk(s.state_mu);
    auto it = s.st.jobs.find(job_id);
    return it != s.st.jobs.end() && is_active(it->second.job.state);
}

bool job_should_stop(Station& s, const std::string& job_id, const std::atomic<bool>& cancel) {
    return cancel.load() || !job_is_active(s, job_id);
}

void report_job_progress(ProgressThrottle& t, Station& s, const std::string& job_id,
                         const std::string& entry_id, std::uint64_t bytes) {
    // One hold of the state lock for the look-up, the throttle and the report.
    std::lock_guard lk(s.state_mu);
    std::uint64_t divisor = 1;
    if (auto* e = find_entry_locked(s.st, entry_id); e && e->size > 0) divisor = e->size;
    std::uint64_t scaled = bytes > std::numeric_limits<std::uint64_t>::max() / 100
                               ? std::numeric_limits<std::uint64_t>::max()
                               : bytes * 100;
    std::uint64_t percent = scaled / divisor;
    auto now = std::chrono::steady_clock::now();
    if (now - t.last < std::chrono::milliseconds(100) && percent <= t.percent) return;
    t.last = now;
    t.percent = percent;
    auto it = s.st.jobs.find(job_id);
    if (it == s.st.jobs.end() || it->second.job.state != JobState::running ||
        it->second.cancel->load())
        return;
    it->second.job.bytes = std::min(bytes, it->second.job.total);
    it->second.job.updated_at = core::now_unix_millis();
    broadcast(s, job_progress_event(it->second.job));
}

std::optional<std::string> check_quota(Station& s, const std::string& entry_id,
                                       std::uint64_t size) {
    std::lock_guard lk(s.state_mu);
    std::uint64_t staging = sum_staging(s.st);
    std::uint64_t used = sum_entry_sizes(s.st, &entry_id);
    std::uint64_t total = add_saturating(add_saturating(used, staging), size);
    if (total > s.st.settings.quota_bytes)
        return quota_exceeded(size, used, staging, s.st.settings.quota_bytes);
    return std::nullopt;
}

bool end_job(Station& s, const std::string& job_id, const JobOutcome& o) {
    switch (o.kind) {
        case JobOutcome::Kind::done:
            return finish_transfer_job(s, job_id, JobState::done, std::nullopt, o.size);
        case JobOutcome::Kind::cancelled:
            return finish_transfer_job(s, job_id, JobState::cancelled,
                                       transfer_error("cancelled", "Transfer cancelled"));
        case JobOutcome::Kind::failed:
            return finish_transfer_job(s, job_id, JobState::failed, o.error);
    }
    return false;
}

TransferError sftp_transfer_error(std::string_view op, const std::string& path,
                                  const sftp::Error& e) {
    std::string text = e.describe();
    if (e.status == sftp::FX_NO_SUCH_FILE)
        return transfer_error("ENOENT", path + ": not found (" + std::string(op) + ")");
    if (e.status == sftp::FX_PERMISSION_DENIED ||
        text.find("Permission denied") != std::string::npos)
        return transfer_error("EACCES",
                              "SFTP " + std::string(op) + " denied for " + path + ": " + text);
    return transfer_error("sftp", "SFTP " + std::string(op) + " failed for " + path + ": " + text);
}

TransferError sftp_io_transfer_error(std::string_view op, const std::string& path,
                                     const sftp::Error& e) {
    const char* code = e.status == sftp::FX_NO_SUCH_FILE        ? "ENOENT"
                       : e.status == sftp::FX_PERMISSION_DENIED ? "EACCES"
                                                                : "sftp";
    return transfer_error(code,
                          "SFTP " + std::string(op) + " failed for " + path + ": " + e.describe());
}

asio::awaitable<void> run_transfer_job(StationPtr s, std::string job_id, std::string key) {
    auto lock = connection_lock(*s, key);
    auto held = co_await lock->lock();
    co_await s->permits.acquire();
    struct PermitBack {
        Station& s;
        ~PermitBack() { s.permits.release(); }
    } permit_back{*s};

    std::optional<JobKind> kind;
    {
        std::lock_guard lk(s->state_mu);
        auto it = s->st.jobs.find(job_id);
        if (!s->st.shutting_down && it != s->st.jobs.end() && is_active(it->second.job.state) &&
            !it->second.cancel->load()) {
            TransferJob& job = it->second.job;
            std::uint64_t now = core::now_unix_millis();
            job.state = JobState::running;
            job.updated_at = now;
            kind = job.kind;
            std::optional<TransferEntry> changed;
            if (job.kind == JobKind::send) {
                if (auto* e = find_entry_locked(s->st, job.entry_id)) {
                    e->status = EntryStatus::sending;
                    e->updated_at = now;
                    changed = *e;
                }
            }
            broadcast(*s, job_state_event(job));
            if (changed) {
                save_index_soon(*s);
                broadcast(*s, entry_updated_event(*changed));
            }
        }
    }
    if (!kind) co_return;
    if (*kind == JobKind::send)
        co_await deliver_to_remote(s, job_id);
    else
        co_await fetch_into_cache(s, job_id);
}

namespace {

struct FetchPaths {
    TransferEntry entry;
    fs::path part;
    fs::path cache;
};

// The partial file of one fetch: the job's part name with a random tail, so nothing can be
// placed at it beforehand.
fs::path fresh_part_path(fs::path part) {
    part += "." + files::random_name_part();
    return part;
}

// Creates the entry's directory and the partial file, only as a new file of ours (never through
// a link, never blocking on what stands there); fd or -errno.
int create_part(const fs::path& part) {
    (void)make_private_dirs(part.parent_path());
    int fd = files::create_new_file(part.string(), 0600);
    return fd >= 0 ? fd : -errno;
}

// The partial file of a fetch being filled: the copy goes out to another thread of the
// blocking pool a batch at a time, one write in flight, while the next batch is read. The file is
// created with its first write, so a small copy is created, written and committed in one go, in
// place.
class PartWriter {
public:
    struct Failure {
        int err = 0;
        bool creating = false;
    };
    struct Fd {
        int fd = -1;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };

    PartWriter(Station& s, fs::path part) : s_(s), part_(std::move(part)) {}
    void add(sftp::Chunk c) {
        bytes_ += c.size;
        batch_.push_back(std::move(c));
    }
    std::size_t gathered() const { return bytes_; }
    // Waits for the write in flight, then starts writing what was gathered.
    asio::awaitable<Failure> push() {
        if (auto f = co_await wait(); f.err != 0) co_return f;
        if (batch_.empty()) co_return Failure{};
        auto pending = std::make_shared<Pending>();
        pending_ = pending;
        asio::post(s_.blocking,
                   [pending, fd = fd_, part = part_, batch = std::exchange(batch_, {})] {
                       pending->failure = write_batch(*fd, part, batch);
                       pending->done.set();
                   });
        bytes_ = 0;
        co_return Failure{};
    }
    asio::awaitable<Failure> wait() {
        if (!pending_) co_return Failure{};
        auto p = std::move(pending_);
        co_await p->done.wait();
        co_return p->failure;
    }
    // The file and what is still gathered, for the last step on the blocking pool (after wait()).
    std::shared_ptr<Fd> file() const { return fd_; }
    std::vector<sftp::Chunk> take_rest() {
        bytes_ = 0;
        return std::exchange(batch_, {});
    }

    // Creates the file when it is not open yet, then writes the batch; runs on the blocking pool.
    static Failure write_batch(Fd& fd, const fs::path& part,
                               const std::vector<sftp::Chunk>& batch) {
        if (fd.fd < 0) {
            int made = create_part(part);
            if (made < 0) return Failure{-made, true};
            fd.fd = made;
        }
        std::vector<std::string_view> pieces;
        for (const auto& c : batch) pieces.push_back(c.bytes());
        if (!files::write_gathered(fd.fd, pieces)) return Failure{errno, false};
        return Failure{};
    }

private:
    struct Pending {
        core::OneShot done;
        Failure failure;
    };
    Station& s_;
    fs::path part_;
    std::shared_ptr<Fd> fd_ = std::make_shared<Fd>();
    std::vector<sftp::Chunk> batch_;
    std::size_t bytes_ = 0;
    std::shared_ptr<Pending> pending_;
};

// The end of a copy: within the quota, still wanted, renamed over the cached copy (the
// old copy is replaced in one step, never removed first). Runs on the blocking pool (the
// job's task runs there).
JobOutcome commit_cached_copy(Station& s, const std::string& job_id, const FetchPaths& p,
                              const std::atomic<bool>& cancel, std::uint64_t bytes) {
    auto drop = [&] { ::unlink(p.part.c_str()); };
    // Not flushed here: the index that names the copy ready is written only after one flush of
    // the station's file system (write_generation), one flush for many copies rather than one
    // per file; a copy lost anyway is found by the size check of the next opening.
    if (auto over = check_quota(s, p.entry.id, bytes)) {
        drop();
        return JobOutcome::failed_text(*over);
    }
    if (job_should_stop(s, job_id, cancel)) {
        drop();
        return JobOutcome::cancelled();
    }
    if (::rename(p.part.c_str(), p.cache.c_str()) != 0) {
        int err = errno;
        drop();
        return JobOutcome::failed_text(localfs_io_error("commit cached file", p.cache, err));
    }
    s.copies_unflushed.store(true);
    if (job_should_stop(s, job_id, cancel)) {
        ::unlink(p.cache.c_str());
        return JobOutcome::cancelled();
    }
    return JobOutcome::done(bytes);
}

// How many bytes the copy may still take before the quota refuses it: checked while it runs,
// so an over-large source never fills the disk first.
std::uint64_t quota_room(Station& s, const std::string& entry_id) {
    std::lock_guard lk(s.state_mu);
    std::uint64_t taken = add_saturating(sum_entry_sizes(s.st, &entry_id), sum_staging(s.st));
    return taken >= s.st.settings.quota_bytes ? 0 : s.st.settings.quota_bytes - taken;
}

// A small file in one go (sftp::WholeFileRead), its part file made while the reads travel;
// nothing when it grew past what that path holds in memory, to be read as a stream instead.
asio::awaitable<std::optional<JobOutcome>> fetch_small(StationPtr s, const std::string& job_id,
                                                       const FetchPaths& p,
                                                       const std::atomic<bool>& cancel, SftpPtr c) {
    const TransferEntry& e = p.entry;
    sftp::WholeFileRead reading(c, e.source_path, e.size, SMALL_FETCH_LIMIT_BYTES,
                                COPY_CHUNK_BYTES);
    PartWriter::Fd part;
    part.fd = create_part(p.part);
    auto read = co_await reading.result();
    auto drop = [&] {
        if (part.fd >= 0) ::unlink(p.part.c_str());
    };
    using Failed = sftp::WholeFileRead::Failed;
    if (read.failed != Failed::none) {
        drop();
        if (read.failed == Failed::too_large) co_return std::nullopt;
        if (read.failed == Failed::open)
            co_return JobOutcome::failed(sftp_transfer_error("open", e.source_path, read.error));
        co_return JobOutcome::failed(sftp_io_transfer_error("read", e.source_path, read.error));
    }
    if (job_should_stop(*s, job_id, cancel)) {
        drop();
        co_return JobOutcome::cancelled();
    }
    // The quota is checked once, by the commit: what was read is in memory and bounded, and
    // each check sums every entry of the station.
    const std::uint64_t bytes = read.bytes.size();
    if (part.fd < 0)
        co_return JobOutcome::failed_text(localfs_io_error("create cache part", p.part, -part.fd));
    if (!files::write_all(part.fd, read.bytes.data(), read.bytes.size())) {
        int err = errno;
        drop();
        co_return JobOutcome::failed_text(localfs_io_error("write cache part", p.part, err));
    }
    co_return commit_cached_copy(*s, job_id, p, cancel, bytes);
}

asio::awaitable<JobOutcome> fetch_stream(StationPtr s, const std::string& job_id,
                                         const FetchPaths& p,
                                         std::shared_ptr<std::atomic<bool>> cancel, SftpPtr c) {
    const TransferEntry& e = p.entry;
    auto handle = co_await c->open(e.source_path, sftp::FXF_READ);
    if (!handle)
        co_return JobOutcome::failed(sftp_transfer_error("open", e.source_path, handle.error()));
    // Its outcome is of no interest, so nothing waits for its round trip.
    auto close_remote = [c, h = *handle]() { c->close_unanswered(h); };
    PartWriter out(*s, p.part);
    auto failed_write = [&p](PartWriter::Failure f) {
        return JobOutcome::failed_text(
            localfs_io_error(f.creating ? "create cache part" : "write cache part", p.part, f.err));
    };
    ProgressThrottle throttle;
    std::uint64_t bytes = 0;
    std::uint64_t room = quota_room(*s, e.id);
    // A small file needs few reads in flight; a large one the full window.
    std::size_t window = static_cast<std::size_t>(
        std::min<std::uint64_t>(sftp::MAX_REQUESTS_IN_FLIGHT, e.size / COPY_CHUNK_BYTES + 2));
    std::optional<JobOutcome> ended;
    {
        // The size seen when the entry was added shapes the reads, so a file that has not
        // changed since needs no READ beyond the one that answers its end.
        sftp::FileReader reader(c, *handle, 0, sftp::FileReader::TO_END, window, COPY_CHUNK_BYTES,
                                e.size);
        for (;;) {
            if (job_should_stop(*s, job_id, *cancel)) {
                ended = JobOutcome::cancelled();
                break;
            }
            auto chunk = co_await reader.next();
            if (!chunk) {
                ended = JobOutcome::failed(
                    sftp_io_transfer_error("read", e.source_path, chunk.error()));
                break;
            }
            if (chunk->empty()) break;
            bytes = add_saturating(bytes, chunk->size);
            out.add(std::move(*chunk));
            if (bytes > room) {
                if (auto over = check_quota(*s, e.id, bytes)) {
                    ended = JobOutcome::failed_text(*over);
                    break;
                }
                room = quota_room(*s, e.id);
            }
            if (out.gathered() >= WRITE_BATCH_BYTES) {
                if (auto f = co_await out.push(); f.err != 0) {
                    ended = failed_write(f);
                    break;
                }
            }
            report_job_progress(throttle, *s, job_id, e.id, bytes);
        }
    }
    close_remote();
    if (auto f = co_await out.wait(); f.err != 0 && !ended) ended = failed_write(f);
    // The rest of the copy and the commit run here, on the blocking pool's thread of the task.
    if (ended) {
        if (out.file()->fd >= 0) ::unlink(p.part.c_str());
        co_return *ended;
    }
    auto f = PartWriter::write_batch(*out.file(), p.part, out.take_rest());
    if (f.err != 0) {
        if (!f.creating) ::unlink(p.part.c_str());
        co_return JobOutcome::failed_text(
            localfs_io_error(f.creating ? "create cache part" : "write cache part", p.part, f.err));
    }
    co_return commit_cached_copy(*s, job_id, p, *cancel, bytes);
}

asio::awaitable<JobOutcome> fetch_remote(StationPtr s, const std::string& job_id,
                                         const FetchPaths& p,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
    const TransferEntry& e = p.entry;
    if (!e.connection_id)
        co_return JobOutcome::failed(transfer_error("EINVAL", "Remote entry has no connection id"));
    auto app = station_app_handle(*s);
    if (!app) co_return JobOutcome::failed_text(app.error());
    auto found = co_await (*app)->find_sftp(*e.connection_id);
    if (!found) co_return JobOutcome::failed_text(connection_error_code(found.error()));
    SftpPtr c = *found;
    if (e.size <= SMALL_FETCH_BYTES) {
        if (auto small = co_await fetch_small(s, job_id, p, *cancel, c)) co_return *small;
    }
    co_return co_await fetch_stream(s, job_id, p, cancel, c);
}

// A local source, native or virtual, copied in one run (on the blocking pool, where the job's
// task runs).
JobOutcome copy_local(Station& s, const std::string& job_id, const FetchPaths& p, bool is_virtual,
                      const std::atomic<bool>& cancel) {
    std::string native = p.entry.source_path;
    if (is_virtual) {
        auto v = check_virtual_local_source(p.entry.source_path);
        if (!v) return JobOutcome::failed_text(v.error());
        native = v->native;
    } else {
        auto v = validate_local_source_path(p.entry.source_path);
        if (!v) return JobOutcome::failed_text(v.error());
        native = v->path;
    }
    int in = open_regular_for_read(native, false);
    if (in < 0) return JobOutcome::failed_text(localfs_io_error("open local source", native, -in));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } in_closer{in};
    int out = create_part(p.part);
    if (out < 0)
        return JobOutcome::failed_text(localfs_io_error("create cache part", p.part, -out));
    Closer out_closer{out};
    auto fail = [&](std::string text) {
        ::unlink(p.part.c_str());
        return JobOutcome::failed_text(text);
    };
    std::string buf(COPY_CHUNK_BYTES, '\0');
    std::uint64_t bytes = 0;
    std::uint64_t room = quota_room(s, p.entry.id);
    ProgressThrottle throttle;
    for (;;) {
        if (job_should_stop(s, job_id, cancel)) {
            ::unlink(p.part.c_str());
            return JobOutcome::cancelled();
        }
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(localfs_io_error("read local source", native, errno));
        }
        if (n == 0) break;
        if (!files::write_all(out, buf.data(), static_cast<std::size_t>(n)))
            return fail(localfs_io_error("write cache part", p.part, errno));
        bytes = add_saturating(bytes, static_cast<std::uint64_t>(n));
        if (bytes > room) {
            if (auto over = check_quota(s, p.entry.id, bytes)) return fail(*over);
            room = quota_room(s, p.entry.id);
        }
        report_job_progress(throttle, s, job_id, p.entry.id, bytes);
    }
    return commit_cached_copy(s, job_id, p, cancel, bytes);
}

}  // namespace

asio::awaitable<void> fetch_into_cache(StationPtr s, std::string job_id) {
    // The job's target, its entry and their paths in one look under the state lock.
    FetchPaths p;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool entry_found = false;
    {
        std::lock_guard lk(s->state_mu);
        auto it = s->st.jobs.find(job_id);
        if (it == s->st.jobs.end() || it->second.job.kind != JobKind::fetch) co_return;
        cancel = it->second.cancel;
        if (auto* e = find_entry_locked(s->st, it->second.job.entry_id)) {
            entry_found = true;
            p.entry = *e;
            p.part = fresh_part_path(part_file_path(s->st.active_dir, e->id, job_id));
            p.cache = cache_file_path(s->st.active_dir, e->id, e->cache_file);
        }
    }
    if (!entry_found) {
        finish_transfer_job(*s, job_id, JobState::failed,
                            transfer_error("ENOENT", "Transfer entry no longer exists"));
        co_return;
    }
    JobOutcome outcome;
    switch (p.entry.source_kind) {
        case SourceKind::remote:
            outcome = co_await fetch_remote(s, job_id, p, cancel);
            break;
        case SourceKind::local_native:
        case SourceKind::local_virtual:
            // On the blocking pool's thread of the task, like every file step of a job.
            outcome = copy_local(*s, job_id, p, p.entry.source_kind == SourceKind::local_virtual,
                                 *cancel);
            break;
        case SourceKind::local_staged:
            outcome = JobOutcome::failed(
                transfer_error("EINVAL", "Staged local entries are already ready"));
            break;
    }
    end_job(*s, job_id, outcome);
}

}  // namespace nrv::transfer
