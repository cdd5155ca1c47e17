/*
 * Brings a station up from its settings and index, moves a running one to another directory and
 * closes it at exit. Opening tries station directories in turn, and loading one also repairs it:
 * statuses left by a broken-off run are settled, leftover parts deleted and the index written
 * back. A change of directory goes through the same load before the running state is swapped. It
 * takes files_mu before state_mu and loads and writes files with state_mu released. Exit ends the
 * active jobs first, then cleans up and saves the state they left.
 */
#include "transfer/opening.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/fs.hpp"
#include "core/take.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace nrv::transfer {

namespace {

std::string localfs(std::string message) {
    return core::prefix_error_code("localfs", std::move(message));
}

// Moves the index aside within the meta directory. A failure must stop the load, because the load
// ends by saving a new index over the old name.
std::expected<void, std::string> backup_corrupt_index(const fs::path& dir, const fs::path& index) {
    fs::path backup =
        meta_dir_path(dir) / ("index.corrupt-" + std::to_string(core::now_unix_millis()) + ".json");
    if (::rename(index.c_str(), backup.c_str()) != 0)
        return std::unexpected(localfs("Transfer index is corrupt and could not be backed up to " +
                                       backup.string() + ": " + core::os_error_text(errno)));
    return {};
}

TransferError interrupted() {
    return transfer_error("interrupted", "Transfer was interrupted by app exit or restart");
}

}  // namespace

// Best effort: a missing objects directory ends it quietly and a failed unlink is ignored. An
// entry's own cached copy may bear a name that starts with PART_PREFIX, so such copies are
// collected first and spared. Both sides are built from objects_dir_path(dir), which lets the
// paths compare equal without normalising. Entries must have their final cache_file by now.
void remove_stale_parts(const fs::path& dir, const std::vector<TransferEntry>& entries) {
    std::set<fs::path> named;
    for (const auto& e : entries)
        if (e.cache_file.starts_with(PART_PREFIX))
            named.insert(cache_file_path(dir, e.id, e.cache_file));
    std::error_code ec;
    fs::recursive_directory_iterator it(objects_dir_path(dir),
                                        fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st) || fs::is_symlink(st))
            continue;  // directories are entered, links never followed
        if (it->path().filename().string().starts_with(PART_PREFIX) && !named.contains(it->path()))
            ::unlink(it->path().c_str());
    }
}

// Makes the directories, resets staging, reads the index, settles the statuses and saves the
// result. Without an index file the station starts empty; an unreadable one is an error and stays
// untouched. No job may be running in dir, since staging is reset and parts that no entry names
// are deleted.
std::expected<std::vector<TransferEntry>, std::string> load_transfer_index(const fs::path& dir) {
    if (auto m = make_private_dirs(dir); !m)
        return std::unexpected(
            localfs("Could not create station directory: " + core::os_error_text(m.error())));
    if (auto m = make_private_dirs(objects_dir_path(dir)); !m)
        return std::unexpected(
            localfs("Could not create objects directory: " + core::os_error_text(m.error())));
    if (auto m = make_private_dirs(staging_dir_path(dir)); !m)
        return std::unexpected(
            localfs("Could not create staging directory: " + core::os_error_text(m.error())));
    NRV_TRY(reset_staging_dir(dir));
    fs::path index = index_file_path(dir);
    std::vector<TransferEntry> entries;
    struct stat st {};
    if (::stat(index.c_str(), &st) == 0) {
        auto text = core::read_whole_file(index);
        if (!text)
            return std::unexpected(
                localfs("Could not read transfer index: " + core::os_error_text(text.error())));
        auto parsed = read_index(*text);
        // An index of another version is treated like one that does not parse: it is set aside and
        // the station starts with no entries.
        if (!parsed || parsed->version != 1) {
            NRV_TRY(backup_corrupt_index(dir, index));
        } else {
            std::set<std::string> seen;
            for (auto& e : parsed->entries) {
                // Ids become directory names: only the station's own form is taken.
                if (e.id.empty() || !is_station_id(e.id, "entry") || !seen.insert(e.id).second)
                    continue;
                entries.push_back(std::move(e));
            }
        }
    }
    std::uint64_t now = core::now_unix_millis();
    for (auto& e : entries) {
        // The name stored in the index is not used as a path; it is derived again from the entry's
        // name as a single path piece. A change to sanitize_file_name's results would therefore
        // make existing copies count as missing.
        e.cache_file = sanitize_file_name(e.name);
        bool changed = false;
        switch (e.status) {
            // A fetch that was cut short has no finished copy to offer, so the entry becomes an
            // error.
            case EntryStatus::fetching:
                e.status = EntryStatus::error;
                e.error = interrupted();
                changed = true;
                break;
            // A broken-off send was reading from the cached copy, so the entry goes back to ready
            // and carries the interruption as a note.
            case EntryStatus::sending:
                e.status = EntryStatus::ready;
                e.error = interrupted();
                changed = true;
                break;
            case EntryStatus::ready: {
                fs::path copy = cache_file_path(dir, e.id, e.cache_file);
                struct stat cs {};
                // lstat keeps a link from passing as the copy. The size must match exactly: an
                // entry of 1000 bytes with a file of 900 becomes missing.
                if (::lstat(copy.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) ||
                    static_cast<std::uint64_t>(cs.st_size) != e.size) {
                    struct stat follow {};
                    // Serves the choice of message only; the status is missing and the code ENOENT
                    // in both cases.
                    bool readable = ::stat(copy.c_str(), &follow) == 0;
                    e.status = EntryStatus::missing;
                    e.error = transfer_error("ENOENT",
                                             readable ? "Cached copy size does not match the index"
                                                      : "Cached copy is missing");
                    changed = true;
                }
                break;
            }
            case EntryStatus::error:
            case EntryStatus::missing:
                break;
        }
        if (changed) e.updated_at = now;
    }
    remove_stale_parts(dir, entries);
    // Written even when nothing changed, so a directory that cannot be written fails here, at
    // loading, and open_station can try the next one.
    NRV_TRY(save_transfer_index(dir, entries));
    return entries;
}

std::expected<void, std::string> save_transfer_settings(const fs::path& data_dir,
                                                        const TransferSettings& s) {
    std::string text;
    // An exception from building the text becomes an error text, so callers handle one kind of
    // failure.
    try {
        text = settings_text(s);
    } catch (const std::exception& e) {
        return std::unexpected(
            localfs(std::string("Could not serialize transfer settings: ") + e.what()));
    }
    return write_station_file(data_dir / SETTINGS_FILE, text);
}

// A file that cannot be read gives the defaults; one that does not parse is also renamed aside, so
// a later save does not overwrite it. The station directory is not checked here, open_station does
// that.
TransferSettings read_settings_file(const fs::path& data_dir) {
    TransferSettings defaults{(data_dir / DEFAULT_STATION_DIR).string(), DEFAULT_QUOTA_BYTES};
    fs::path file = data_dir / SETTINGS_FILE;
    auto text = core::read_whole_file(file);
    if (!text) return defaults;
    auto parsed = read_settings(*text);
    if (!parsed) {
        fs::path aside = data_dir / ("transfer-settings.corrupt-" +
                                     std::to_string(core::now_unix_millis()) + ".json");
        (void)::rename(file.c_str(), aside.c_str());
        return defaults;
    }
    parsed->station_dir = std::string(core::trim_unicode_white_space(parsed->station_dir));
    // Zero is no valid quota, as apply_transfer_settings refuses it too.
    if (parsed->quota_bytes == 0) parsed->quota_bytes = DEFAULT_QUOTA_BYTES;
    return *parsed;
}

// Tries the configured directory, then the default one, then the safe one, and gathers each
// failure in m for init_error. On a fallback the settings are left as they are and not saved, so
// the next start tries the configured directory again. If no candidate loads, the station comes up
// degraded and without loaded entries.
OpenedStation open_station(const fs::path& data_dir) {
    OpenedStation o;
    o.data_dir = data_dir;
    o.settings = read_settings_file(data_dir);
    fs::path fallback_dir = data_dir / DEFAULT_STATION_DIR;
    fs::path safe_dir = data_dir / SAFE_STATION_DIR;
    auto configured = validate_station_dir(o.settings.station_dir);
    std::string m;
    std::vector<fs::path> candidates;
    if (configured) {
        auto loaded = load_transfer_index(*configured);
        if (loaded) {
            o.active_dir = *configured;
            o.entries = std::move(*loaded);
            (void)save_transfer_settings(data_dir, o.settings);
            return o;
        }
        m = loaded.error();
        // A candidate equal to the configured directory has just failed, so it is not tried twice:
        // if the default one was configured, only the safe one remains.
        for (const auto& c : {fallback_dir, safe_dir})
            if (!same_dir(c, *configured)) candidates.push_back(c);
    } else {
        m = "Configured station path is unusable";
        candidates.push_back(fallback_dir);
    }
    for (const auto& c : candidates) {
        auto loaded = load_transfer_index(c);
        if (loaded) {
            o.active_dir = c;
            o.entries = std::move(*loaded);
            o.fallback = true;
            o.init_error = m;
            return o;
        }
        m = m + "; fallback " + c.string() + " unavailable: " + loaded.error();
    }
    o.active_dir = fallback_dir;
    o.degraded = true;
    o.init_error = m;
    return o;
}

// A new quota alone is allowed while jobs run; a change of directory is not. files_mu is held
// throughout, state_mu only for the first look at the state and for the final change, so the state
// is tested again before it is changed.
std::expected<TransferSettings, std::string> apply_transfer_settings(
    Station& s, std::optional<std::string> station_dir, std::optional<std::uint64_t> quota) {
    if (quota && *quota == 0)
        return std::unexpected(
            core::prefix_error_code("EINVAL", "Quota must be greater than zero"));
    std::lock_guard files(s.files_mu);
    bool fallback, degraded, active_jobs, staging;
    fs::path active;
    TransferSettings next;
    {
        std::lock_guard lk(s.state_mu);
        if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
        fallback = s.st.fallback;
        degraded = s.st.degraded;
        active = s.st.active_dir;
        next = s.st.settings;
        active_jobs = false;
        for (const auto& [id, slot] : s.st.jobs)
            active_jobs = active_jobs || is_active(slot.job.state);
        staging = !s.st.staging.empty();
    }
    if (quota) next.quota_bytes = *quota;
    std::optional<fs::path> switch_to;
    if (station_dir) {
        auto dir = validate_station_dir(*station_dir);
        if (!dir) return std::unexpected(dir.error());
        next.station_dir = dir->string();
        // Choosing the active directory again is normally no switch. In fallback or degraded mode
        // it is one, because the load is what clears those flags.
        if (!(same_dir(*dir, active) && !fallback && !degraded)) switch_to = *dir;
    }
    if (switch_to) {
        if (active_jobs || staging)
            return std::unexpected(
                busy("Cannot change the station directory while transfers are active"));
        // The old directory's last changes (the ends of jobs close before the switch) reach its
        // own index before the station leaves it.
        (void)flush_index(s);
        // Loaded before the state is touched, so a directory that fails leaves the station running
        // on the old one.
        auto loaded = load_transfer_index(*switch_to);
        if (!loaded) return std::unexpected(loaded.error());
        // The settings file is written before anything changes, so a failed write leaves the
        // station as it was; it is written without the state lock, so nothing waits for its
        // flush to the disk.
        NRV_TRY(save_transfer_settings(s.data_dir, next));
        std::unique_lock lk(s.state_mu);
        // A change of the old directory after the flush (nothing runs there, but a late end of
        // a job may still arrive) is written before the switch as well.
        while (s.index_wanted.load() > s.index_written.load() && !busy_refusal(s.st)) {
            lk.unlock();
            (void)flush_index(s);
            lk.lock();
        }
        // The new settings are already on disk at this point, so the ones still in force are
        // written back.
        if (auto refused = busy_refusal(s.st)) {
            TransferSettings kept = s.st.settings;
            lk.unlock();
            (void)save_transfer_settings(s.data_dir, kept);
            return std::unexpected(*refused);
        }
        // Entries, jobs, plans and batches belong to the old directory and change together under
        // one lock. jobs and job_order must be cleared as a pair, since interrupt_at_exit looks up
        // each ordered id with at(), which throws for an unknown one.
        s.st.active_dir = *switch_to;
        s.st.entries = std::move(*loaded);
        s.st.jobs.clear();
        s.st.job_order.clear();
        s.st.plans.clear();
        s.st.batches.clear();
        s.st.init_error.reset();
        s.st.fallback = s.st.degraded = false;
        s.st.settings = next;
        // The load wrote the new directory's index; this write only makes sure of it.
        save_index_soon(s);
        broadcast(s, settings_changed_event(next));
        return next;
    }
    NRV_TRY(save_transfer_settings(s.data_dir, next));
    std::lock_guard lk(s.state_mu);
    if (auto refused = busy_refusal(s.st)) return std::unexpected(*refused);
    s.st.settings = next;
    broadcast(s, settings_changed_event(next));
    return next;
}

// The order matters: shutting_down and the cancel flags are set first, then the jobs are ended,
// and only then are the entries copied, so the cleanup sees their final form. The index is saved
// last.
void interrupt_at_exit(Station& s) {
    // Ids are gathered under the lock and the jobs ended after its release, so finish_transfer_job
    // is not called with state_mu held.
    std::vector<std::string> noted;
    {
        std::lock_guard lk(s.state_mu);
        s.st.shutting_down = true;
        for (const auto& id : s.st.job_order) {
            auto& slot = s.st.jobs.at(id);
            if (is_active(slot.job.state)) {
                slot.cancel->store(true);
                noted.push_back(id);
            }
        }
    }
    for (const auto& id : noted) finish_transfer_job(s, id, JobState::interrupted, interrupted());
    fs::path dir;
    std::vector<TransferEntry> entries;
    {
        std::lock_guard lk(s.state_mu);
        dir = s.st.active_dir;
        entries = s.st.entries;
    }
    (void)reset_staging_dir(dir);
    remove_stale_parts(dir, entries);
    std::unique_lock lk(s.state_mu);
    (void)save_index_now(s, lk);
}

}  // namespace nrv::transfer
