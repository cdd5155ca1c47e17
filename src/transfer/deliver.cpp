// A send job: the cached copy goes into a partial file beside the remote target, exactly the
// cached size must arrive, and only then is it moved into place. An existing target that may
// be replaced is first renamed to a backup beside it and renamed back when the final move
// fails, so the target always holds the old file or the complete new one (with the old file's
// permission bits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/time.hpp"
#include "files/new_files.hpp"
#include "transfer/engine.hpp"

namespace nrv::transfer {

namespace {

// The size of one local read of the cached copy; its WRITEs go out COPY_CHUNK_BYTES each, many
// in flight.
constexpr std::size_t SEND_BLOCK_BYTES = 8 * 1024 * 1024;

std::optional<TransferError> check_cached_copy(const fs::path& path, std::uint64_t size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return transfer_error("ENOENT", "Cached copy is missing");
    if (!S_ISREG(st.st_mode)) return transfer_error("EINVAL", "Cached copy is not a plain file");
    if (static_cast<std::uint64_t>(st.st_size) != size)
        return transfer_error("ESIZE", "Cached copy size " + std::to_string(st.st_size) +
                                           " does not match index size " + std::to_string(size));
    return std::nullopt;
}

bool is_dir(const sftp::Attributes& a) {
    return a.permissions && (*a.permissions & 0170000) == 0040000;
}
bool is_link(const sftp::Attributes& a) {
    return a.permissions && (*a.permissions & 0170000) == 0120000;
}

// The job id with a random tail: other users of the target's folder cannot place anything at
// the partial or backup name beforehand.
std::string unique_suffix(const std::string& job_id) {
    return job_id + "." + files::random_name_part();
}

struct Block {
    std::string bytes;
    int err = 0;
};

asio::awaitable<JobOutcome> replace_remote_target(sftp::Client& c, const std::string& part,
                                                  const std::string& target,
                                                  const std::string& job_id, bool replace) {
    auto drop = [&]() -> asio::awaitable<void> { (void)co_await c.remove(part); };
    auto again = co_await c.lstat(target);
    if (!again) {
        if (again.error().status != sftp::FX_NO_SUCH_FILE) {
            co_await drop();
            co_return JobOutcome::failed(sftp_transfer_error("stat", target, again.error()));
        }
        auto moved = co_await c.rename(part, target);
        if (!moved) {
            co_await drop();
            co_return JobOutcome::failed(sftp_transfer_error("rename", target, moved.error()));
        }
        co_return JobOutcome::done(0);
    }
    if (is_dir(*again)) {
        co_await drop();
        co_return JobOutcome::failed(transfer_error("EEXIST", target + " is a directory"));
    }
    if (!replace) {
        co_await drop();
        co_return JobOutcome::failed(
            transfer_error("ECONFLICT", target + " appeared during upload"));
    }
    // The replaced file's permission bits carry over; a link's own mean nothing.
    if (again->permissions && !is_link(*again)) {
        sftp::Attributes mode;
        mode.permissions = *again->permissions & 07777;
        (void)co_await c.setstat(part, mode);
    }
    std::string backup = remote_temp_path(target, BACKUP_PREFIX, unique_suffix(job_id));
    auto aside = co_await c.rename(target, backup);
    if (!aside) {
        if (aside.error().status == sftp::FX_NO_SUCH_FILE) {
            auto moved = co_await c.rename(part, target);
            if (!moved) {
                co_await drop();
                co_return JobOutcome::failed(sftp_transfer_error("rename", target, moved.error()));
            }
            co_return JobOutcome::done(0);
        }
        co_await drop();
        co_return JobOutcome::failed(sftp_transfer_error("backup", target, aside.error()));
    }
    auto moved = co_await c.rename(part, target);
    if (moved) {
        (void)co_await c.remove(backup);
        co_return JobOutcome::done(0);
    }
    co_await drop();
    auto back = co_await c.rename(backup, target);
    if (back) co_return JobOutcome::failed(sftp_transfer_error("replace", target, moved.error()));
    co_return JobOutcome::failed(
        transfer_error("EIO", "Replace failed for " + target + ": " + moved.error().describe() +
                                  "; rollback failed: " + back.error().describe() +
                                  "; original retained at " + backup));
}

// A delivery that ended after a cancel had already ended its job still put the file in place:
// the entry records it, so the user is never told a delivered file was not sent.
void record_late_delivery(Station& s, const std::string& job_id, const SendTarget& t) {
    std::lock_guard lk(s.state_mu);
    auto it = s.st.jobs.find(job_id);
    if (it == s.st.jobs.end()) return;
    TransferEntry* e = find_entry_locked(s.st, t.entry_id);
    if (!e) return;
    Delivery d;
    d.connection_id = it->second.job.connection_id.value_or("");
    d.target_dir = t.target_dir;
    d.target_path = t.target_path;
    d.name = t.target_name;
    d.completed_at = core::now_unix_millis();
    e->deliveries.push_back(std::move(d));
    e->updated_at = d.completed_at;
    save_index_soon(s);
    broadcast(s, entry_updated_event(*e));
}

}  // namespace

asio::awaitable<void> deliver_to_remote(StationPtr s, std::string job_id) {
    auto target = find_job_target(*s, job_id);
    if (!target || target->kind != JobKind::send || !target->send) co_return;
    const SendTarget& t = *target->send;
    auto fail_now = [&](TransferError e) {
        finish_transfer_job(*s, job_id, JobState::failed, std::move(e));
    };
    auto entry = find_entry(*s, t.entry_id);
    if (!entry) co_return fail_now(transfer_error("ENOENT", "Transfer entry no longer exists"));
    if (entry->status == EntryStatus::missing)
        co_return fail_now(transfer_error("ENOENT", "Cached copy is missing"));
    fs::path cache;
    {
        std::lock_guard lk(s->state_mu);
        cache = cache_file_path(s->st.active_dir, entry->id, entry->cache_file);
    }
    if (auto bad = check_cached_copy(cache, entry->size)) co_return fail_now(*bad);
    auto fail = [&](TransferError e) { end_job(*s, job_id, JobOutcome::failed(std::move(e))); };
    auto app = station_app_handle(*s);
    if (!app) co_return fail(parse_transfer_error(app.error()));
    auto found = co_await (*app)->find_sftp(t.connection_id);
    if (!found) co_return fail(parse_transfer_error(connection_error_code(found.error())));
    SftpPtr cp = *found;
    sftp::Client& c = *cp;

    // The directory and the target are looked at together: one round trip.
    std::vector<std::string> both = {t.target_dir, t.target_path};
    auto looks = co_await lstat_paths(cp, std::move(both));
    auto& dir_look = looks[0];
    auto& path_look = looks[1];
    if (!dir_look) {
        if (dir_look.error().status == sftp::FX_NO_SUCH_FILE)
            co_return fail(transfer_error("ENOENT", t.target_dir + " no longer exists"));
        co_return fail(sftp_transfer_error("stat", t.target_dir, dir_look.error()));
    }
    if (!is_dir(*dir_look))
        co_return fail(transfer_error("EINVAL", t.target_dir + " is not a plain remote directory"));
    if (path_look) {
        if (is_dir(*path_look))
            co_return fail(transfer_error("EEXIST", t.target_path + " is a directory"));
        if (!t.replace)
            co_return fail(transfer_error(
                "ECONFLICT", t.target_path + " already exists; choose skip, overwrite or rename"));
    } else if (path_look.error().status != sftp::FX_NO_SUCH_FILE) {
        co_return fail(sftp_transfer_error("stat", t.target_path, path_look.error()));
    }

    std::string part = remote_temp_path(t.target_path, PART_PREFIX, unique_suffix(job_id));
    // Only a new file of ours: a link, FIFO or file that stood at the name would fail the open.
    auto handle = co_await c.open(part, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
    if (!handle) co_return fail(sftp_transfer_error("create temp", part, handle.error()));
    auto close_and_drop = [&]() -> asio::awaitable<void> {
        (void)co_await c.close_handle(*handle);
        (void)co_await c.remove(part);
    };
    // Lambdas are named before they go into a co_await: g++ 12 destroys such a temporary twice.
    auto open_copy = [cache] { return open_regular_for_read(cache, false); };
    int fd = co_await core::run_blocking(s->blocking, std::move(open_copy));
    if (fd < 0) {
        co_await close_and_drop();
        co_return fail(parse_transfer_error(localfs_io_error("open cached copy", cache, -fd)));
    }
    auto fd_holder = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    ProgressThrottle throttle;
    std::uint64_t bytes = 0;
    for (;;) {
        if (job_should_stop(*s, job_id, *target->cancel)) {
            co_await close_and_drop();
            end_job(*s, job_id, JobOutcome::cancelled());
            co_return;
        }
        auto read_block = [fd_holder] {
            Block b;
            b.bytes.resize(SEND_BLOCK_BYTES);
            std::size_t got = 0;
            while (got < b.bytes.size()) {
                ssize_t n = ::read(*fd_holder, b.bytes.data() + got, b.bytes.size() - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    b.err = errno;
                    break;
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            b.bytes.resize(got);
            return b;
        };
        Block block = co_await core::run_blocking(s->blocking, std::move(read_block));
        if (block.err != 0) {
            co_await close_and_drop();
            co_return fail(
                parse_transfer_error(localfs_io_error("read cached copy", cache, block.err)));
        }
        if (block.bytes.empty()) break;
        auto written = co_await c.write_at(*handle, bytes, block.bytes, COPY_CHUNK_BYTES);
        if (!written) {
            co_await close_and_drop();
            co_return fail(sftp_io_transfer_error("write", part, written.error()));
        }
        bytes = add_saturating(bytes, block.bytes.size());
        report_job_progress(throttle, *s, job_id, entry->id, bytes);
        if (block.bytes.size() < SEND_BLOCK_BYTES) break;
    }
    if (bytes != entry->size) {
        co_await close_and_drop();
        co_return fail(
            transfer_error("ESIZE", "Sent " + std::to_string(bytes) +
                                        " bytes but the cached copy was expected to be " +
                                        std::to_string(entry->size) + " bytes"));
    }
    if (auto closed = co_await c.close_handle(*handle); !closed) {
        (void)co_await c.remove(part);
        co_return fail(sftp_io_transfer_error("close", part, closed.error()));
    }
    if (job_should_stop(*s, job_id, *target->cancel)) {
        (void)co_await c.remove(part);
        end_job(*s, job_id, JobOutcome::cancelled());
        co_return;
    }
    JobOutcome outcome = co_await replace_remote_target(c, part, t.target_path, job_id, t.replace);
    if (outcome.kind == JobOutcome::Kind::done) outcome.size = bytes;
    if (!end_job(*s, job_id, outcome) && outcome.kind == JobOutcome::Kind::done)
        record_late_delivery(*s, job_id, t);
}

}  // namespace nrv::transfer
