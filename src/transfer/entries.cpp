/*
 * Takes files into the transfer station as entries, fetches failed ones again, removes or clears
 * them, and answers queries about the whole state. An add checks each path, then register_entries
 * makes cache directories, applies the quota, saves the index and starts the jobs; merge puts the
 * outcomes back in path order. The shared state is guarded by state_mu, while files_mu serialises
 * work on the entry directories. Where both are needed, files_mu is taken first, and clear_station
 * relies on that lock to wait out file work begun before it raised its flag.
 */
#include "transfer/entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "files/records.hpp"
#include "localfs/paths.hpp"
#include "ssh/look_alike.hpp"
#include "transfer/engine.hpp"

namespace nrv::transfer {

namespace {

std::string coded(const char* code, std::string message) {
    return core::prefix_error_code(code, std::move(message));
}

// The file at `native` by its own metadata, named `shown` in refusals.
std::expected<std::uint64_t, std::string> inspect_local_file(const std::string& native,
                                                             const std::string& shown) {
    struct stat st {};
    // lstat judges the last component itself, so a link is refused here instead of being measured
    // through its target. Links in the parent directories are still followed.
    if (::lstat(native.c_str(), &st) != 0)
        return std::unexpected(localfs_io_error("stat", native, errno));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(coded("EINVAL", shown + " is a symbolic link or reparse point"));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(
            coded("EINVAL", shown + " is a directory; folders are not supported"));
    // A FIFO or a device would block or never end a copy.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(coded("EINVAL", shown + " is not a regular file"));
    return static_cast<std::uint64_t>(st.st_size);
}

// `added_at` is the add's time, shared by all its entries: the panel lists newest first, and
// one add keeps the order of its paths even when its entries are registered batch by batch.
TransferEntry new_entry(std::string name, std::uint64_t size, SourceKind kind, std::string source,
                        std::optional<std::string> connection, std::uint64_t added_at) {
    TransferEntry e;
    e.id = next_transfer_id("entry");
    // Only the name used for display and for the cached file is sanitised; source_path keeps the
    // text as given, because a later fetch has to find the same source again.
    e.name = sanitize_file_name(name);
    e.cache_file = e.name;
    e.size = size;
    e.source_kind = kind;
    e.source_path = std::move(source);
    e.connection_id = std::move(connection);
    // The entry counts as fetching before it has a job. register_entries turns that into an error
    // status if the job cannot be started.
    e.status = EntryStatus::fetching;
    e.created_at = added_at;
    e.updated_at = added_at;
    return e;
}

}  // namespace

// Accepts an absolute path after trimming, rebuilds it without empty and '.' pieces, and then
// inspects the file under the rebuilt name. That name is what the caller stores as the source, so
// the path checked and the path fetched later are the same text.
std::expected<LocalSource, std::string> validate_local_source_path(std::string_view text) {
    auto t = core::trim_unicode_white_space(text);
    if (t.empty()) return std::unexpected(coded("EINVAL", "Local path must not be empty"));
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(coded("EINVAL", "Local path must not contain a NUL byte"));
    if (t.front() != '/') return std::unexpected(coded("EINVAL", "Local path must be absolute"));
    std::string norm;
    std::size_t start = 0;
    // The bound includes t.size() so that a trailing slash gives one last empty piece, which is
    // dropped. For "/a//./b" the pieces are "", "a", "", "." and "b", and norm becomes "/a/b".
    while (start <= t.size()) {
        auto at = t.find('/', start);
        auto piece =
            t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // A '..' is refused, not resolved: if the piece before it were a link, removing both by
        // text could name another file than the system would reach.
        if (piece == "..")
            return std::unexpected(
                coded("EINVAL", "Refusing a local path that contains a '..' component"));
        if (!piece.empty() && piece != ".") norm += "/" + std::string(piece);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    // Tested on the trimmed text, since the rebuilt path has already lost its doubled slash. A
    // '..' anywhere in such a path is reported first.
    if (t.size() > 1 && t.starts_with("//"))
        return std::unexpected(coded("EINVAL", "UNC and verbatim local paths are not supported"));
    // Text made only of slashes and dots, such as "/" or "/./", leaves nothing in norm. It becomes
    // the root and is then refused as a directory.
    if (norm.empty()) norm = "/";
    auto size = inspect_local_file(norm, norm);
    if (!size) return std::unexpected(size.error());
    return LocalSource{norm, *size};
}

// The counterpart of validate_local_source_path for virtual paths: parsing is left to localfs, and
// the same file inspection applies to the parsed result.
std::expected<VirtualSource, std::string> check_virtual_local_source(std::string_view text) {
    auto v = localfs::parse_virtual_path(text);
    if (!v) return std::unexpected(v.error());
    auto size = inspect_local_file(*v, *v);
    if (!size) return std::unexpected(size.error());
    return VirtualSource{*v, *v, *size};
}

// The path, code and message of a refusal stay separate fields, so a client can act on the code
// without parsing the message. Both arrays are present even when empty.
nlohmann::ordered_json add_result_json(const AddResult& r) {
    nlohmann::ordered_json j;
    auto added = nlohmann::ordered_json::array();
    for (const auto& e : r.added) added.push_back(entry_json(e));
    auto rejected = nlohmann::ordered_json::array();
    for (const auto& x : r.rejected) {
        nlohmann::ordered_json rj;
        rj["path"] = files::json_text(x.path);
        rj["code"] = files::json_text(x.error.code);
        rj["message"] = files::json_text(x.error.message);
        rejected.push_back(std::move(rj));
    }
    j["added"] = std::move(added);
    j["rejected"] = std::move(rejected);
    return j;
}

// Registers the entries in three steps: directories on disk, admission and index save under the
// state lock, then job starts. out[i] always answers entries[i], which merge depends on. The call
// blocks on disk and on files_mu, so a coroutine should run it on the blocking pool as
// add_remote_entries does.
std::vector<std::expected<TransferEntry, std::string>> register_entries(
    Station& s, std::vector<TransferEntry> entries) {
    // The empty errors are placeholders. Each is replaced by a directory error, a refusal, a save
    // error or the result of starting the job.
    std::vector<std::expected<TransferEntry, std::string>> out(entries.size(),
                                                               std::unexpected(std::string()));
    // Held to the end, so remove_entry_files cannot delete a directory between its creation and
    // the start of its job.
    std::lock_guard files(s.files_mu);
    fs::path dir;
    {
        // The directory is copied under a short lock so that creating directories does not hold up
        // everyone who needs the state.
        std::lock_guard lk(s.state_mu);
        dir = s.st.active_dir;
    }
    std::vector<bool> made(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        fs::path d = entry_dir_path(dir, entries[i].id);
        if (auto ok = make_private_dirs(d); !ok)
            out[i] = std::unexpected(localfs_io_error("create cache directory", d, ok.error()));
        else
            made[i] = true;
    }
    std::vector<std::size_t> appended;
    {
        std::unique_lock lk(s.state_mu);
        // Asked once for the whole batch: when the station is busy, each entry that got a
        // directory receives the same refusal.
        auto refused = busy_refusal(s.st);
        std::uint64_t used = sum_entry_sizes(s.st);
        std::uint64_t staging = sum_staging(s.st);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!made[i]) continue;
            if (refused) {
                out[i] = std::unexpected(*refused);
                continue;
            }
            // Entries are admitted one by one, and a refused one does not stop smaller ones after
            // it. With a quota of 100, 60 used and 20 staging, sizes 15, 10 and 5 give totals of
            // 95, 105 and 100: the first and third are admitted, since reaching the quota exactly
            // is allowed.
            std::uint64_t total = add_saturating(add_saturating(used, staging), entries[i].size);
            if (total > s.st.settings.quota_bytes) {
                out[i] = std::unexpected(
                    quota_exceeded(entries[i].size, used, staging, s.st.settings.quota_bytes));
                continue;
            }
            // Raises the sum for the entries that follow; without it each would be measured
            // against the old total and together they could pass the quota.
            used = add_saturating(used, entries[i].size);
            s.st.entries.push_back(entries[i]);
            appended.push_back(i);
        }
        if (!appended.empty()) {
            // One save covers the whole batch, and the entries are announced only after it
            // succeeds. On failure they are taken out by id, so the rollback does not depend on
            // their still being the last in the list.
            if (auto saved = save_index_now(s, lk); !saved) {
                std::erase_if(s.st.entries, [&](const TransferEntry& e) {
                    return std::any_of(appended.begin(), appended.end(),
                                       [&](std::size_t i) { return entries[i].id == e.id; });
                });
                // A later write drops them again from an index that took them meanwhile.
                save_index_soon(s);
                for (std::size_t i : appended) out[i] = std::unexpected(saved.error());
                appended.clear();
            } else {
                for (std::size_t i : appended) broadcast(s, entry_updated_event(entries[i]));
            }
        }
    }
    // Drops the directories of entries that were refused or rolled back. A failed save has emptied
    // `appended`, so its directories go too. The state lock is already released, as deleting may
    // be slow.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (made[i] && !out[i].has_value() &&
            std::find(appended.begin(), appended.end(), i) == appended.end())
            remove_tree_quietly(entry_dir_path(dir, entries[i].id));
    // Jobs start only for entries whose index save succeeded, and outside the state lock.
    for (std::size_t i : appended) {
        auto job = start_transfer_job(s, entries[i]);
        if (job) {
            out[i] = entries[i];
            continue;
        }
        // The entry stays in the index, failed, so it can be fetched again or removed.
        TransferError err = parse_transfer_error(job.error());
        std::lock_guard lk(s.state_mu);
        // The entry is looked up by id because `entries` holds copies; the change must reach the
        // one in the shared list. If it is gone, only the caller hears of the failure.
        if (auto* e = find_entry_locked(s.st, entries[i].id)) {
            e->status = EntryStatus::error;
            e->error = err;
            e->updated_at = core::now_unix_millis();
            save_index_soon(s);
            broadcast(s, entry_updated_event(*e));
        }
        out[i] = std::unexpected(job.error());
    }
    return out;
}

namespace {

// Brings the outcomes back into the order of `paths`. index_of[k] is the path position of
// registered[k]: if the second of three paths failed its check, index_of is {0, 2} and
// registered[1] belongs to paths[2]. Both lists of the result keep path order, and a path given
// twice is treated as two separate positions.
void merge(AddResult& result, const std::vector<std::string>& paths,
           const std::vector<std::size_t>& index_of,
           std::vector<std::expected<TransferEntry, std::string>> registered,
           std::vector<std::optional<RejectedPath>>& rejected_at) {
    // The outer optional is empty for a path that never reached registration; the inner expected
    // tells an added entry from a refused one.
    std::vector<std::optional<std::expected<TransferEntry, std::string>>> outcome(paths.size());
    for (std::size_t k = 0; k < registered.size(); ++k)
        outcome[index_of[k]] = std::move(registered[k]);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (rejected_at[i])
            result.rejected.push_back(std::move(*rejected_at[i]));
        else if (outcome[i] && *outcome[i])
            result.added.push_back(std::move(**outcome[i]));
        else if (outcome[i])
            result.rejected.push_back(
                RejectedPath{paths[i], parse_transfer_error(outcome[i]->error())});
    }
}

}  // namespace

// Only an empty list fails the whole call; a bad path becomes a rejection and the others go on.
// `native` chooses both the path check and the source kind, and retry_fetch later uses that kind
// to repeat the same check. The work is done on the calling thread, including the disk access.
std::expected<AddResult, std::string> add_local_entries(Station& s,
                                                        const std::vector<std::string>& paths,
                                                        bool native) {
    if (paths.empty()) return std::unexpected(coded("EINVAL", "No local paths were provided"));
    std::vector<std::optional<RejectedPath>> rejected(paths.size());
    std::vector<TransferEntry> fresh;
    const auto added_at = core::now_unix_millis();
    std::vector<std::size_t> index_of;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string source;
        std::uint64_t size = 0;
        if (native) {
            auto v = validate_local_source_path(paths[i]);
            if (!v) {
                rejected[i] = RejectedPath{paths[i], parse_transfer_error(v.error())};
                continue;
            }
            source = v->path;
            size = v->size;
        } else {
            auto v = check_virtual_local_source(paths[i]);
            if (!v) {
                rejected[i] = RejectedPath{paths[i], parse_transfer_error(v.error())};
                continue;
            }
            source = v->virtual_path;
            size = v->size;
        }
        std::string name = source_file_name(source);
        fresh.push_back(new_entry(name, size,
                                  native ? SourceKind::local_native : SourceKind::local_virtual,
                                  source, std::nullopt, added_at));
        // Must grow together with `fresh`, since merge finds the path of each registered entry
        // through it.
        index_of.push_back(i);
    }
    AddResult result;
    merge(result, paths, index_of, register_entries(s, std::move(fresh)), rejected);
    return result;
}

// A missing connection fails the whole call, while problems with single paths become rejections.
// Trimmed paths are what the server is asked about, but rejections quote the path as the caller
// gave it, so the caller can match them to its request.
asio::awaitable<std::expected<AddResult, std::string>> add_remote_entries(
    StationPtr s, std::string connection_id, std::vector<std::string> paths) {
    if (paths.empty()) co_return std::unexpected(coded("EINVAL", "No remote paths were provided"));
    auto app = station_app_handle(*s);
    if (!app) co_return std::unexpected(app.error());
    auto found = co_await (*app)->find_sftp(connection_id);
    if (!found) co_return std::unexpected(connection_error_code(found.error()));
    std::vector<std::optional<RejectedPath>> rejected(paths.size());
    std::vector<std::string> trimmed(paths.size());
    std::vector<std::string> asked;
    // asked_at leads from a position in `asked` back to the position in `paths`; the two differ
    // once an empty path or one with a NUL byte has been skipped.
    std::vector<std::size_t> asked_at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        trimmed[i] = std::string(core::trim_unicode_white_space(paths[i]));
        if (trimmed[i].empty() || trimmed[i].find('\0') != std::string::npos) {
            rejected[i] = RejectedPath{
                paths[i],
                transfer_error("EINVAL", trimmed[i].empty() ? "Remote path must not be empty"
                                                            : "Path must not contain a NUL byte")};
            continue;
        }
        asked.push_back(trimmed[i]);
        asked_at.push_back(i);
    }
    // The attribute reads are independent: many stay in flight rather than one round trip each.
    // The paths go in batches, each registered (and its fetches started) as soon as its answers
    // are in, so the first fetches run while the later paths are still looked at; the batches
    // grow, so a large add saves the index a few times only.
    std::vector<std::size_t> index_of;
    // Results of all batches are appended here in the order in which index_of grew, so position k
    // means the same entry in both when merge runs.
    std::vector<std::expected<TransferEntry, std::string>> registered;
    const auto added_at = core::now_unix_millis();
    std::size_t batch = sftp::MAX_REQUESTS_IN_FLIGHT;
    // The step adds the old batch size before doubling it. If the first batch held 4 paths, the
    // ranges would be 0 to 4, 4 to 12 and 12 to 28, each without its end.
    for (std::size_t from = 0; from < asked.size(); from += batch, batch *= 2) {
        std::size_t to = std::min(asked.size(), from + batch);
        std::vector<std::string> slice(asked.begin() + static_cast<std::ptrdiff_t>(from),
                                       asked.begin() + static_cast<std::ptrdiff_t>(to));
        auto looks = co_await lstat_paths(*found, std::move(slice));
        std::vector<TransferEntry> fresh;
        for (std::size_t k = from; k < to; ++k) {
            std::size_t i = asked_at[k];
            const std::string& p = trimmed[i];
            // Answers are matched by position within the slice: k counts over all asked paths, and
            // `from` is where this batch begins.
            auto& a = looks[k - from];
            if (!a) {
                if (a.error().status == sftp::FX_NO_SUCH_FILE) {
                    rejected[i] =
                        RejectedPath{paths[i], transfer_error("ENOENT", p + ": no such file")};
                } else {
                    std::string text = a.error().describe();
                    // The text is examined as well as the status, so a refusal that shows only in
                    // the wording still gets the code EACCES.
                    bool denied = a.error().status == sftp::FX_PERMISSION_DENIED ||
                                  text.find("Permission denied") != std::string::npos;
                    rejected[i] = RejectedPath{
                        paths[i], transfer_error(denied ? "EACCES" : "sftp",
                                                 "SFTP stat failed for " + p + ": " + text)};
                }
                continue;
            }
            // The mask keeps the file type bits of a Unix mode: 0100644 gives 0100000, a regular
            // file. When the server sends no permissions the type is unknown, and the path is not
            // refused on that ground.
            if (a->permissions) {
                auto type = *a->permissions & 0170000;
                std::optional<std::string> refusal;
                if (type == 0120000)
                    refusal = p + " is a symbolic link; links are not supported";
                else if (type == 0040000)
                    refusal = p + " is a directory; folders are not supported";
                else if (type != 0100000)
                    refusal = p + " is not a regular file";
                if (refusal) {
                    rejected[i] = RejectedPath{paths[i], transfer_error("EINVAL", *refusal)};
                    continue;
                }
            }
            // A fetch by a path that also names a look-alike would copy another file than the
            // listed one.
            if (auto one = co_await ssh::refuse_ambiguous_remote_path(**found, p); !one) {
                rejected[i] = RejectedPath{paths[i], parse_transfer_error(one.error())};
                continue;
            }
            // A size the server did not report counts as 0 in the quota test at registration.
            fresh.push_back(new_entry(source_file_name(p), a->size.value_or(0), SourceKind::remote,
                                      p, connection_id, added_at));
            index_of.push_back(i);
        }
        if (fresh.empty()) continue;
        // Registration waits for locks and writes to disk, so it runs on the blocking pool and
        // leaves the executor free. The captured pointer keeps the station alive meanwhile, and
        // the lambda is mutable so that it can move the entries out.
        auto registering = [s, fresh = std::move(fresh)]() mutable {
            return register_entries(*s, std::move(fresh));
        };
        auto done = co_await core::run_blocking(s->blocking, std::move(registering));
        for (auto& r : done) registered.push_back(std::move(r));
    }
    AddResult result;
    merge(result, paths, index_of, std::move(registered), rejected);
    co_return result;
}

// Deletes the files first and the records after. True means the entry was removed, false that it
// vanished from the list while the files were being deleted. An entry with an active job is
// refused, as the job may be using the directory.
std::expected<bool, std::string> remove_entry_files(Station& s, const std::string& entry_id) {
    // Kept across both state lock sections, so no registration or retry can begin between the
    // deletion of the files and that of the record.
    std::lock_guard files(s.files_mu);
    fs::path dir;
    {
        std::lock_guard lk(s.state_mu);
        if (s.st.clearing) return std::unexpected(busy(CLEARING));
        for (const auto& [id, slot] : s.st.jobs)
            if (slot.job.entry_id == entry_id && is_active(slot.job.state))
                return std::unexpected(busy("Entry has an active transfer"));
        if (!find_entry_locked(s.st, entry_id))
            return std::unexpected(coded("ENOENT", "Transfer entry not found"));
        dir = entry_dir_path(s.st.active_dir, entry_id);
    }
    std::error_code ec;
    // symlink_status sees a link itself, so a dangling one is removed as well. A directory that is
    // already absent is no error.
    if (fs::exists(fs::symlink_status(dir, ec))) {
        fs::remove_all(dir, ec);
        if (ec) return std::unexpected(localfs_io_error("remove cache directory", dir, ec.value()));
    }
    std::unique_lock lk(s.state_mu);
    auto& list = s.st.entries;
    // Searched again because the state lock was released during the deletion, and an earlier
    // pointer or iterator into the list could be stale.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const TransferEntry& e) { return e.id == entry_id; });
    if (it == list.end()) return false;
    list.erase(it);
    // An id must leave job_order together with its job: snapshot_json, clear_station and
    // end_connection_jobs look up each listed id with at(), which throws for a missing one. The
    // order is updated first, while j->first is still valid.
    for (auto j = s.st.jobs.begin(); j != s.st.jobs.end();) {
        if (j->second.job.entry_id == entry_id) {
            std::erase(s.st.job_order, j->first);
            j = s.st.jobs.erase(j);
        } else {
            ++j;
        }
    }
    // The removal is announced only once this save has succeeded.
    NRV_TRY(save_index_now(s, lk));
    broadcast(s, entry_removed_event(entry_id));
    return true;
}

// Checks the entry and its source first, then marks it as fetching and starts a new job. Looking
// at a remote source suspends the coroutine, so the entry may have changed by then; its existence
// and status are tested again under the locks before anything is written.
asio::awaitable<std::expected<TransferJob, std::string>> retry_fetch(StationPtr s,
                                                                     std::string entry_id) {
    auto entry = find_entry(*s, entry_id);
    if (!entry) co_return std::unexpected(coded("ENOENT", "Transfer entry not found"));
    if (entry->status == EntryStatus::ready)
        co_return std::unexpected(coded("EINVAL", "Entry is already ready"));
    if (entry->source_kind == SourceKind::local_staged)
        co_return std::unexpected(coded("EINVAL", "A staged local entry cannot be fetched again"));
    {
        // The block ends the lock before the first co_await; a mutex held over a suspension could
        // block the executor or be released on another thread.
        std::lock_guard lk(s->state_mu);
        for (const auto& [id, slot] : s->st.jobs)
            if (slot.job.entry_id == entry_id && is_active(slot.job.state))
                co_return std::unexpected(busy("Entry already has an active transfer"));
    }
    if (entry->connection_id) {
        auto app = station_app_handle(*s);
        if (!app) co_return std::unexpected(app.error());
        auto found = co_await (*app)->find_sftp(*entry->connection_id);
        if (!found) co_return std::unexpected(connection_error_code(found.error()));
        NRV_CO_TAKE(look, co_await remote_lstat(**found, entry->source_path));
        // An empty answer means that the path does not exist, while a failed request has already
        // returned its own error.
        if (!look) co_return std::unexpected(coded("ENOENT", "Remote source no longer exists"));
        if (look->permissions) {
            auto type = *look->permissions & 0170000;
            if (type == 0040000 || type == 0120000)
                co_return std::unexpected(coded("EINVAL", "Remote source is no longer a file"));
            if (type != 0100000)
                co_return std::unexpected(
                    coded("EINVAL", entry->source_path + " is not a regular file"));
        }
    } else if (entry->source_kind == SourceKind::local_native) {
        // Only success matters here. The size found is discarded, and the entry keeps the one it
        // was added with.
        NRV_CO_TRY(validate_local_source_path(entry->source_path));
    } else if (entry->source_kind == SourceKind::local_virtual) {
        NRV_CO_TRY(check_virtual_local_source(entry->source_path));
    }
    // No co_await follows, so the lock is released on the thread that took it. It covers the
    // status change and the job start, keeping remove_entry_files out between them.
    std::lock_guard files(s->files_mu);
    {
        std::lock_guard lk(s->state_mu);
        if (auto refused = busy_refusal(s->st)) co_return std::unexpected(*refused);
        auto* e = find_entry_locked(s->st, entry_id);
        if (!e) co_return std::unexpected(coded("ENOENT", "Transfer entry not found"));
        if (e->status == EntryStatus::ready)
            co_return std::unexpected(coded("EINVAL", "Entry is already ready"));
        e->status = EntryStatus::fetching;
        // The old error must go with the old status, or the entry would be shown as fetching and
        // failed at once.
        e->error.reset();
        e->updated_at = core::now_unix_millis();
        save_index_soon(*s);
        broadcast(*s, entry_updated_event(*e));
    }
    // `e` may be used only under the state lock, which is now released, so the job gets a new read
    // that includes the changes just made.
    auto again = find_entry(*s, entry_id);
    if (!again) co_return std::unexpected(coded("ENOENT", "Transfer entry not found"));
    co_return start_transfer_job(*s, *again);
}

// Empties the station and returns how many entries it held. The order matters: raise the flag,
// wait for running file work, cancel the jobs, wait for their tasks, reset the disk, then clear
// the memory. Deleting before the tasks have stopped could pull files from under a copy.
asio::awaitable<std::expected<std::uint64_t, std::string>> clear_station(StationPtr s,
                                                                         bool cancel_running) {
    fs::path dir;
    {
        std::lock_guard lk(s->state_mu);
        if (s->st.shutting_down) co_return std::unexpected(busy(SHUTTING_DOWN));
        if (s->st.clearing)
            co_return std::unexpected(busy("Transfer station is already being cleared"));
        // Unfinished staging uploads count as activity too, so they also need cancel_running.
        bool active = !s->st.staging.empty() ||
                      std::any_of(s->st.jobs.begin(), s->st.jobs.end(),
                                  [](const auto& j) { return is_active(j.second.job.state); });
        if (active && !cancel_running)
            co_return std::unexpected(
                busy("Active transfers or staging uploads are still running; confirm cancellation "
                     "to clear"));
        s->st.clearing = true;
        dir = s->st.active_dir;
    }
    // An exit after the flag is set has to lower it, or the station would go on refusing work as
    // busy.
    auto reset_clearing = [&] {
        std::lock_guard lk(s->state_mu);
        s->st.clearing = false;
    };
    // Waits for a file operation already running; every later one sees the flag.
    auto wait_files = [s] { std::lock_guard files(s->files_mu); };
    // Waiting for the mutex happens on the blocking pool, so a long file operation does not stall
    // the executor.
    co_await core::run_blocking(s->blocking, std::move(wait_files));
    std::vector<std::string> noted;
    {
        std::lock_guard lk(s->state_mu);
        // Raises the stop flags under the lock but only notes the ids; the jobs are ended after
        // the lock is released.
        for (const auto& id : s->st.job_order) {
            auto& slot = s->st.jobs.at(id);
            if (is_active(slot.job.state)) {
                slot.cancel->store(true);
                noted.push_back(id);
            }
        }
    }
    for (const auto& id : noted)
        finish_transfer_job(*s, id, JobState::cancelled,
                            transfer_error("cancelled", "Transfer cancelled by clear"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ending a job's record does not end its task, so the live tasks are polled every 20 ms for up
    // to 5 seconds. After a timeout the entries and files remain, but the jobs stay cancelled.
    while (s->live_tasks.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reset_clearing();
            co_return std::unexpected(
                busy("Transfers did not stop in time; the cache was not cleared"));
        }
        asio::steady_timer pause(s->executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
    }
    std::uint64_t count;
    {
        std::lock_guard lk(s->state_mu);
        count = s->st.entries.size();
    }
    // Runs on the blocking pool with its own copies of the station pointer and directory. The
    // objects directory is recreated at once, because later entries expect their place to exist.
    auto reset = [s, dir]() -> std::expected<void, std::string> {
        fs::path objects = objects_dir_path(dir);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(objects, ec))) {
            fs::remove_all(objects, ec);
            if (ec)
                return std::unexpected(
                    localfs_io_error("remove transfer cache objects", objects, ec.value()));
        }
        if (auto made = make_private_dirs(objects); !made)
            return std::unexpected(
                localfs_io_error("recreate transfer cache objects", objects, made.error()));
        if (auto r = reset_staging_dir(dir); !r) return r;
        // Held over both the save and the update of index_written, so that another writer taking
        // this lock cannot come between them.
        std::lock_guard io(s->io_mu);
        auto saved = save_transfer_index(dir, {});
        // No write of the entries as they were comes after the empty index (nothing changes
        // them while the station is being cleared).
        if (saved) s->index_written.store(s->index_wanted.load());
        return saved;
    };
    auto reset_done = co_await core::run_blocking(s->blocking, std::move(reset));
    if (!reset_done) {
        reset_clearing();
        co_return std::unexpected(reset_done.error());
    }
    std::lock_guard lk(s->state_mu);
    // The active directory may have changed during the waits. The entries in memory would then
    // belong to a directory that was not cleared, so they are kept. The flag is lowered directly
    // because reset_clearing would lock state_mu a second time.
    if (!same_dir(s->st.active_dir, dir)) {
        s->st.clearing = false;
        co_return std::unexpected(busy("Transfer station changed while clearing"));
    }
    // Jobs and job_order are emptied under one lock, so no reader finds an id without its job.
    s->st.entries.clear();
    s->st.jobs.clear();
    s->st.job_order.clear();
    s->st.batches.clear();
    s->st.plans.clear();
    s->st.staging.clear();
    s->st.clearing = false;
    // The empty index is on disk already; this write only makes sure of it.
    save_index_soon(*s);
    broadcast(*s, cleared_event(count));
    co_return count;
}

// Builds the whole picture under one hold of the state lock, so entries, jobs and settings belong
// to the same moment.
nlohmann::ordered_json snapshot_json(Station& s) {
    std::vector<TransferJob> jobs;
    nlohmann::ordered_json j;
    std::lock_guard lk(s.state_mu);
    for (const auto& id : s.st.job_order) jobs.push_back(s.st.jobs.at(id).job);
    // The stable sort keeps job_order for equal times: jobs created at 5, 3 and 5 come out as 3,
    // then the two from 5 in their earlier order.
    std::stable_sort(jobs.begin(), jobs.end(), [](const TransferJob& a, const TransferJob& b) {
        return a.created_at < b.created_at;
    });
    j["version"] = 1;
    j["settings"] = settings_json(s.st.settings);
    j["activeDir"] = files::json_text(s.st.active_dir.string());
    j["fallback"] = s.st.fallback;
    j["degraded"] = s.st.degraded;
    j["initError"] = s.st.init_error ? nlohmann::ordered_json(files::json_text(*s.st.init_error))
                                     : nlohmann::ordered_json(nullptr);
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : s.st.entries) entries.push_back(entry_json(e));
    j["entries"] = std::move(entries);
    auto list = nlohmann::ordered_json::array();
    for (const auto& job : jobs) list.push_back(job_json(job));
    j["jobs"] = std::move(list);
    return j;
}

// Adds the channel without sending it the present state. The broadcasts in this code happen under
// the same lock, so a client that subscribes before asking for a snapshot does not miss a change
// between the two.
void subscribe(Station& s, shell::ChannelPtr channel) {
    std::lock_guard lk(s.state_mu);
    s.st.channels.push_back(std::move(channel));
}

// Returns how many jobs the call really cancelled: if cancel_transfer_job returns false for one of
// three, the result is 2. An unknown batch gives 0. The ids are copied so that the state lock is
// free while each job is cancelled.
std::uint64_t cancel_batch(Station& s, const std::string& batch_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lk(s.state_mu);
        auto it = s.st.batches.find(batch_id);
        if (it == s.st.batches.end()) return 0;
        ids = it->second.jobs;
    }
    std::uint64_t n = 0;
    for (const auto& id : ids)
        if (cancel_transfer_job(s, id, transfer_error("cancelled", "Transfer cancelled"))) ++n;
    return n;
}

// Fails the active jobs that use this connection; jobs without a connection are left alone. As in
// cancel_batch, ids are gathered under the lock and acted on after it.
void end_connection_jobs(Station& s, const std::string& connection_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lk(s.state_mu);
        for (const auto& id : s.st.job_order) {
            const auto& job = s.st.jobs.at(id).job;
            if (is_active(job.state) && job.connection_id && *job.connection_id == connection_id)
                ids.push_back(id);
        }
    }
    for (const auto& id : ids)
        finish_transfer_job(
            s, id, JobState::failed,
            transfer_error("sftp", "SSH connection " + connection_id + " closed during transfer"));
}

}  // namespace nrv::transfer
