/*
 * Carries an upload through begin, chunks and then finish or abort, with the exit clean-up able to
 * end any that remain. Begin creates the part file and registers the session under a random id;
 * chunks find it by that id and append to the part file; finish and abort take it out of the
 * registry, so an id ends with the first of them. The registry's lock guards only the map and is
 * released before an upload's own lock is taken. Abort and clean-up do not wait for that second
 * lock: they set `closed`, which a running chunk checks before and after its write.
 */
#include "localfs/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/take.hpp"
#include "files/errors.hpp"
#include "files/limits.hpp"
#include "files/local_io.hpp"
#include "files/new_files.hpp"
#include "localfs/look_alike.hpp"
#include "localfs/paths.hpp"
#include "localfs/read.hpp"

namespace nrv::localfs {

namespace {

std::string session_not_found() {
    return local_coded_error("ENOENT", "Local upload session not found");
}

// The returned shared pointer keeps the upload alive for a chunk even if an abort erases it from
// the map meanwhile.
std::shared_ptr<LocalUpload> find_upload(LocalUploads& reg, const std::string& id) {
    std::lock_guard lk(reg.mu);
    auto it = reg.uploads.find(id);
    return it == reg.uploads.end() ? nullptr : it->second;
}

// Lookup and removal happen under one lock, so when a finish and an abort race for the same id,
// one gets the upload and the other gets null.
std::shared_ptr<LocalUpload> take_upload(LocalUploads& reg, const std::string& id) {
    std::lock_guard lk(reg.mu);
    auto it = reg.uploads.find(id);
    if (it == reg.uploads.end()) return nullptr;
    auto u = std::move(it->second);
    reg.uploads.erase(it);
    return u;
}

}  // namespace

std::expected<std::string, std::string> begin_local_upload(LocalUploads& reg,
                                                           const std::string& path,
                                                           std::uint64_t size, bool overwrite) {
    // A path such as "docs/" names no file to create. It is tested on the text as given, before
    // the path is processed.
    if (!path.empty() && path.back() == '/')
        return std::unexpected(local_coded_error("EINVAL", "Upload path must name a file"));
    // A size of exactly the limit passes. So does zero: such an upload can be finished without any
    // chunk.
    if (size > files::TRANSFER_MAX_BYTES)
        return std::unexpected(files::read_limit_error(
            size, files::TRANSFER_MAX_BYTES, "upload exceeds the 512 MiB transfer limit"));
    auto v = refuse_protected_root(path);
    if (!v) return std::unexpected(v.error());
    NRV_TRY(refuse_ambiguous_local_path(*v));
    struct stat st {};
    // lstat sees a link itself, so even a link that leads nowhere counts as an existing entry and
    // needs `overwrite`.
    if (::lstat(v->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::unexpected(local_coded_error("EEXIST", *v + " is a directory"));
        if (!overwrite) return std::unexpected(local_coded_error("EEXIST", *v + " already exists"));
    }
    // A random id names the part file: nothing can be planted at it beforehand, and it is
    // created only as a new file of ours.
    std::string id = "local-upload-" + files::random_name_part();
    std::string part = files::name_beside(*v, id + ".part");
    int fd = files::create_new_file(part, 0666);
    if (fd < 0) return std::unexpected(localfs_error("create upload temp", part, errno));
    ::close(fd);
    auto u = std::make_shared<LocalUpload>();
    u->part_path = part;
    u->target_path = *v;
    u->declared_size = size;
    u->overwrite = overwrite;
    {
        // Registered only once the part file exists, so an earlier failure leaves no session
        // behind.
        std::lock_guard lk(reg.mu);
        reg.uploads.emplace(id, std::move(u));
    }
    return id;
}

// Takes no offset: each chunk lands where the last one ended, so the caller must send them in
// order. Returns the running total.
std::expected<std::uint64_t, std::string> write_local_upload_chunk(LocalUploads& reg,
                                                                   const std::string& upload_id,
                                                                   core::Base64Bytes chunk) {
    auto bytes = files::upload_chunk_bytes(std::move(chunk));
    if (!bytes) {
        // Only bad base64 gets the EINVAL code; another refusal passes on with its own text.
        const auto& refused = bytes.error();
        return std::unexpected(refused.invalid_base64 ? local_coded_error("EINVAL", refused.text)
                                                      : refused.text);
    }
    auto u = find_upload(reg, upload_id);
    if (!u) return std::unexpected(session_not_found());
    std::lock_guard lk(u->mu);
    // An abort may have come between the lookup and this lock.
    if (u->closed.load()) return std::unexpected(session_not_found());
    std::uint64_t total = u->received + bytes->size();
    // With 10 bytes declared and 6 received, a chunk of 4 is accepted, while one of 5 would make
    // 11 and is refused with the count still at 6.
    if (total > u->declared_size)
        return std::unexpected(files::read_limit_error(total, u->declared_size,
                                                       "upload chunk exceeds the declared size"));
    auto opened = files::open_regular_for_write(u->part_path, O_NOFOLLOW);
    if (!opened) {
        if (opened.error() == files::NOT_REGULAR_FILE)
            return std::unexpected(not_regular_error(u->part_path));
        return std::unexpected(localfs_error("open upload temp", u->part_path, opened.error()));
    }
    int fd = *opened;
    bool ok = files::write_all_at(fd, bytes->data(), bytes->size(), u->received);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) return std::unexpected(localfs_error("write upload temp", u->part_path, err));
    if (u->closed.load()) {
        // Aborted while this chunk wrote: the abort's removal may have come first.
        ::unlink(u->part_path.c_str());
        return std::unexpected(session_not_found());
    }
    // Advanced only after a complete write, so a failed chunk can be sent again and starts at the
    // same offset.
    u->received = total;
    return total;
}

// The session leaves the registry first, so a finish that fails cannot be tried again; each
// failure up to and including the move deletes the part file.
std::expected<files::FileStat, std::string> finish_local_upload(LocalUploads& reg,
                                                                const std::string& upload_id) {
    auto u = take_upload(reg, upload_id);
    if (!u) return std::unexpected(session_not_found());
    // Waits for a chunk that is still writing, so the count compared below includes it.
    std::lock_guard lk(u->mu);
    auto drop_part = [&] { ::unlink(u->part_path.c_str()); };
    if (u->received != u->declared_size) {
        drop_part();
        return std::unexpected(local_coded_error(
            "validation", "Upload received " + std::to_string(u->received) + " of " +
                              std::to_string(u->declared_size) + " bytes"));
    }
    const std::string& target = u->target_path;
    // Checked again: a look-alike may have appeared since the upload began.
    if (auto a = refuse_ambiguous_local_path(target); !a) {
        drop_part();
        return std::unexpected(a.error());
    }
    struct stat st {};
    // Looked up afresh, as the entry may have appeared, vanished or changed its kind since the
    // upload began.
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            drop_part();
            return std::unexpected(local_coded_error("EEXIST", target + " is a directory"));
        }
        if (!u->overwrite) {
            drop_part();
            return std::unexpected(local_coded_error("EEXIST", target + " already exists"));
        }
        // The replaced file's permission bits carry over; a link's own are meaningless.
        if (S_ISREG(st.st_mode)) (void)::chmod(u->part_path.c_str(), st.st_mode & 07777);
    }
    // Without overwrite nothing that appeared meanwhile is replaced; with it, rename(2) swaps
    // the new file in, so the old one is never gone before the new one is there.
    int moved = u->overwrite ? ::rename(u->part_path.c_str(), target.c_str())
                             : rename_no_replace(u->part_path, target);
    if (moved != 0) {
        // Saved before drop_part, whose unlink may change errno.
        int err = errno;
        drop_part();
        return std::unexpected(localfs_error("finish upload", target, err));
    }
    struct stat after {};
    // The new file is already in place here; a failure is reported but does not undo the move.
    if (::stat(target.c_str(), &after) != 0)
        return std::unexpected(localfs_error("stat", target, errno));
    return local_file_stat(target, after);
}

// The map is emptied in one swap, so the files are deleted without holding the registry's lock.
void abandon_local_uploads(LocalUploads& reg) {
    std::unordered_map<std::string, std::shared_ptr<LocalUpload>> open;
    {
        std::lock_guard lk(reg.mu);
        open.swap(reg.uploads);
    }
    for (auto& [id, u] : open) {
        // Set before the unlink, so a chunk that finishes writing after the removal sees it and
        // reports the session gone.
        u->closed.store(true);
        ::unlink(u->part_path.c_str());
    }
}

// True only when the part file was deleted. An unknown id gives false, and so does a failed
// unlink, though the session has ended by then.
bool abort_local_upload(LocalUploads& reg, const std::string& upload_id) {
    auto u = take_upload(reg, upload_id);
    if (!u) return false;
    u->closed.store(true);
    return ::unlink(u->part_path.c_str()) == 0;
}

}  // namespace nrv::localfs
