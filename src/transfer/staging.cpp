/*
 * Carries an upload from a declared name and size to a ready entry, or drops it. Beginning makes
 * an empty file and registers the upload, chunk writes advance its received count, and finishing
 * moves the file into a new entry's cache directory and saves the index. Each operation takes
 * files_mu first and state_mu inside it; keep that order in new code. Chunks carry no offset and
 * land at the count reached so far, so they must arrive in order.
 */
#include "transfer/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "files/local_io.hpp"
#include "files/records.hpp"

namespace nrv::transfer {

namespace {
std::string coded(const char* code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

// Copies the staged file when a rename cannot move it (another file system); 0 or errno.
int copy_staged(const fs::path& from, const fs::path& to) {
    // O_NOFOLLOW on both ends makes the open fail when the last path component is a symbolic link,
    // so the copy neither reads nor writes through one.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    std::string buf(1 << 20, '\0');
    int err = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!files::write_all(out, buf.data(), static_cast<std::size_t>(n))) {
            err = errno;
            break;
        }
    }
    // The caller unlinks the source once this returns 0, so the copy must be on the disk first.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    ::close(out);
    // A partial target is removed, while the source stays as it was.
    if (err != 0) ::unlink(to.c_str());
    return err;
}
}  // namespace

std::expected<nlohmann::ordered_json, std::string> stage_local_begin(Station& s,
                                                                     const std::string& name_in,
                                                                     std::uint64_t size) {
    if (size > STAGE_MAX_BYTES)
        return std::unexpected(coded("ETOOLARGE", "size=" + std::to_string(size) + " maxBytes=" +
                                                      std::to_string(STAGE_MAX_BYTES) +
                                                      " (staged upload limit)"));
    // The cleaned name is what finish_staging later uses as the file name inside the cache
    // directory, so it has to be cleaned before it is stored.
    std::string name = sanitize_file_name(name_in);
    std::lock_guard files(s.files_mu);
    std::lock_guard lk(s.state_mu);
    if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
    std::uint64_t used = sum_entry_sizes(s.st), staging = sum_staging(s.st);
    // Other open uploads count with their full declared size. With a quota of 10737418240,
    // 10000000000 used and 500000000 staging, a size of 200000000 passes and 300000000 is refused.
    // The locks stay held until the upload is registered, so two begins cannot both claim the same
    // free space.
    if (add_saturating(add_saturating(used, staging), size) > s.st.settings.quota_bytes)
        return std::unexpected(quota_exceeded(size, used, staging, s.st.settings.quota_bytes));
    std::string id = next_transfer_id("stage");
    fs::path dir = staging_dir_path(s.st.active_dir) / id;
    if (auto made = make_private_dirs(dir); !made)
        return std::unexpected(localfs_io_error("create staging directory", dir, made.error()));
    fs::path file = dir / (std::string(STAGE_PREFIX) + id);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(localfs_io_error("create staging file", file, errno));
    ::close(fd);
    // Registered only once the file exists, so a failure above leaves nothing that counts against
    // the quota.
    s.st.staging.emplace(id, StagingUpload{id, name, file, size, 0});
    nlohmann::ordered_json j;
    j["stagingId"] = id;
    j["name"] = files::json_text(name);
    j["size"] = size;
    return j;
}

std::expected<nlohmann::ordered_json, std::string> write_staging_chunk(
    Station& s, const std::string& staging_id, core::Base64Bytes chunk) {
    // Checked before decoding to bound the work. 1048576 bytes make 349526 groups of three, the
    // last one padded, so 1398104 characters. Text of that length can still decode to 1048578
    // bytes, hence the second check after decoding.
    if (chunk.text_length() > STAGE_CHUNK_MAX_BASE64)
        return std::unexpected(
            coded("ETOOLARGE",
                  "base64 chunk exceeds " + std::to_string(STAGE_CHUNK_MAX_BYTES) + " bytes"));
    auto bytes = chunk.take();
    if (!bytes) return std::unexpected(coded("EINVAL", "Invalid base64 chunk: " + bytes.error()));
    if (bytes->size() > STAGE_CHUNK_MAX_BYTES)
        return std::unexpected(
            coded("ETOOLARGE",
                  "decoded chunk exceeds " + std::to_string(STAGE_CHUNK_MAX_BYTES) + " bytes"));
    // Held to the end, so chunks are written one at a time, while state_mu is let go during the
    // disk write.
    std::lock_guard files(s.files_mu);
    fs::path file;
    std::uint64_t size, before;
    {
        std::lock_guard lk(s.state_mu);
        if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
        auto it = s.st.staging.find(staging_id);
        if (it == s.st.staging.end())
            return std::unexpected(coded("ENOENT", "Staging upload not found"));
        file = it->second.file;
        size = it->second.size;
        before = it->second.received;
    }
    // With a size of 10 and 8 received, a chunk of 2 completes the upload; a chunk of 3 is refused
    // and the count stays at 8.
    if (add_saturating(before, bytes->size()) > size)
        return std::unexpected(coded("EINVAL", "Staging upload received too many bytes"));
    // Without O_CREAT a vanished file is an error, not a new file with a hole where the earlier
    // chunks were.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(localfs_io_error("open staging file", file, errno));
    // Written at the upload's own count, so a failed chunk that left bytes behind is overwritten
    // by the next one rather than followed by it.
    bool ok = files::write_all_at(fd, bytes->data(), bytes->size(), before);
    int err = errno;
    // Cuts off what a longer failed chunk left behind. If 50 bytes were left after position 100
    // and the retry brings 20, the file must end at 120.
    if (ok && ::ftruncate(fd, static_cast<off_t>(before + bytes->size())) != 0) {
        ok = false;
        err = errno;
    }
    ::close(fd);
    if (!ok) return std::unexpected(localfs_io_error("write staging file", file, err));
    std::lock_guard lk(s.state_mu);
    // The state lock was released during the write, so the upload is looked up again instead of
    // keeping an iterator.
    auto it = s.st.staging.find(staging_id);
    if (it == s.st.staging.end())
        return std::unexpected(coded("ENOENT", "Staging upload not found"));
    if (it->second.received != before)
        return std::unexpected(busy("Staging upload changed during write"));
    // The count moves only after the bytes are in the file, which is what lets a failed chunk be
    // sent again.
    it->second.received = before + bytes->size();
    nlohmann::ordered_json j;
    j["received"] = it->second.received;
    return j;
}

std::expected<TransferEntry, std::string> finish_staging(Station& s,
                                                         const std::string& staging_id) {
    std::lock_guard files(s.files_mu);
    StagingUpload u;
    fs::path dir;
    {
        std::lock_guard lk(s.state_mu);
        if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
        auto it = s.st.staging.find(staging_id);
        if (it == s.st.staging.end())
            return std::unexpected(coded("ENOENT", "Staging upload not found"));
        u = it->second;
        dir = s.st.active_dir;
    }
    // An upload declared with size 0 passes here without any chunk.
    if (u.received != u.size)
        return std::unexpected(coded("validation", "Staging upload received " +
                                                       std::to_string(u.received) + " of " +
                                                       std::to_string(u.size) + " bytes"));
    {
        std::lock_guard lk(s.state_mu);
        // The upload itself is left out of the staging sum because its size is added separately
        // below. The check is repeated since entries and quota can change after the begin.
        std::uint64_t used = sum_entry_sizes(s.st), staging = sum_staging(s.st, &staging_id);
        if (add_saturating(add_saturating(used, staging), u.size) > s.st.settings.quota_bytes)
            return std::unexpected(
                quota_exceeded(u.size, used, staging, s.st.settings.quota_bytes));
    }
    TransferEntry e;
    e.id = next_transfer_id("entry");
    e.name = e.source_path = e.cache_file = u.name;
    e.size = u.size;
    e.source_kind = SourceKind::local_staged;
    e.status = EntryStatus::ready;
    e.created_at = core::now_unix_millis();
    e.updated_at = core::now_unix_millis();
    fs::path cache_dir = entry_dir_path(dir, e.id);
    if (auto made = make_private_dirs(cache_dir); !made)
        return std::unexpected(localfs_io_error("create cache directory", cache_dir, made.error()));
    fs::path target = cache_dir / u.name;
    if (int fd = ::open(u.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        (void)::fsync(fd);  // a ready entry's copy is on the disk before the index names it
        ::close(fd);
    }
    // Any rename failure leads to the copy, not just a move across file systems. The rename's
    // errno is saved first because the copy overwrites it, and it is the one reported unless the
    // copy was denied permission.
    if (::rename(u.file.c_str(), target.c_str()) != 0) {
        int rename_err = errno;
        int copy_err = copy_staged(u.file, target);
        if (copy_err != 0)
            return std::unexpected(
                localfs_io_error("move staged file", target,
                                 copy_err == EACCES || copy_err == EPERM ? copy_err : rename_err));
        ::unlink(u.file.c_str());
    }
    std::unique_lock lk(s.state_mu);
    // Entry added and upload erased under one hold of the lock, so the quota sums never see the
    // size twice or not at all.
    s.st.entries.push_back(e);
    s.st.staging.erase(staging_id);
    ::unlink(u.file.c_str());
    ::rmdir(u.file.parent_path().c_str());
    if (auto saved = save_index_now(s, lk); !saved) {
        // save_index_now lets go of the lock while writing, so the list may have changed and the
        // entry is removed by id, not by position. Another writer may have saved the index with
        // this entry meanwhile, so a further save is requested.
        std::erase_if(s.st.entries, [&](const TransferEntry& x) { return x.id == e.id; });
        save_index_soon(s);
        remove_tree_quietly(cache_dir);
        return std::unexpected(saved.error());
    }
    broadcast(s, entry_updated_event(e));
    return e;
}

// Returns false for an unknown upload, while the station is clearing, or when the directory could
// not be removed. The record goes first, so its share of the quota is free even if the removal
// fails.
bool abort_staging(Station& s, const std::string& staging_id) {
    std::lock_guard files(s.files_mu);
    fs::path dir;
    {
        std::lock_guard lk(s.state_mu);
        if (s.st.clearing) return false;
        auto it = s.st.staging.find(staging_id);
        if (it == s.st.staging.end()) return false;
        dir = it->second.file.parent_path();
        s.st.staging.erase(it);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return !ec;
}

}  // namespace nrv::transfer
