// The station on this machine's files: opening and repair, the settings file, local adds with
// the quota, staging uploads, removal, retry, clear and the exit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/encoding.hpp"
#include "transfer/entries.hpp"
#include "transfer/helpers.hpp"
#include "transfer/opening.hpp"
#include "transfer/staging.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;

namespace {

// Drives a station through its public functions on temporary directories, with a session lookup
// that fails for any id, so the jobs are copies of local files. Most tests start one station, add
// files, wait for the entry's status and then compare the disk, the snapshot and the logged
// events. Others call the opening functions directly on a directory prepared with damaged or
// leftover files. Copies run as jobs in the background, so a test has to wait for an entry before
// it looks at its cached file.
FindSftp no_sessions() {
    return [](const std::string&) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
        co_return std::unexpected(std::string("SSH connection not found"));
    };
}

// One station with a directory for source files. The station is declared last and so destroyed
// first, before the runtime its jobs run on. A quota of 0 leaves the default quota in force, as
// the first test's settings file shows.
struct Local {
    core::Runtime rt{2, 4};
    nrv::testing::TempDir src{"nrv-transfer-src"};
    std::unique_ptr<StationGround> g;
    explicit Local(std::uint64_t quota = 0)
        : g(std::make_unique<StationGround>(no_sessions(), rt, quota)) {}
    std::string file(const std::string& name, const std::string& bytes) {
        auto p = src.path() / name;
        write_file(p, bytes);
        return p.string();
    }
    AddResult add(std::vector<std::string> paths, bool native = true) {
        auto r = add_local_entries(*g->station, paths, native);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // A refused call yields an empty result, so the caller's own size checks fail instead of
        // an error being dereferenced.
        return r ? *r : AddResult{};
    }
};

std::string index_on_disk(const fs::path& dir) {
    return read_file(index_file_path(dir));
}

}  // namespace

TEST(TransferStation, FirstOpeningMakesTheLayoutAndWritesSettingsAndAnEmptyIndex) {
    Local l;
    fs::path dir = l.g->dir();
    EXPECT_EQ(dir, l.g->data.path() / "transfer-station");
    for (auto p : {objects_dir_path(dir), staging_dir_path(dir)})
        EXPECT_TRUE(fs::is_directory(p)) << p;
    // The cached files are private to the user, so the directory is open to its owner alone.
    EXPECT_EQ(mode_of(objects_dir_path(dir)), 0700);
    // The index is written at once, so a later opening finds a readable file even if nothing was
    // ever added.
    EXPECT_EQ(index_on_disk(dir), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    auto settings = read_file(l.g->data.path() / "transfer-settings.json");
    // 10737418240 is 10 * 2^30, a default quota of 10 GiB.
    EXPECT_EQ(settings,
              "{\n  \"stationDir\": \"" + dir.string() + "\",\n  \"quotaBytes\": 10737418240\n}");
    auto snap = l.g->snapshot();
    EXPECT_EQ(snap["fallback"], false);
    EXPECT_EQ(snap["degraded"], false);
    EXPECT_TRUE(snap["initError"].is_null());
    EXPECT_TRUE(snap["jobs"].empty());
}

// Walks down the chain of directories: the configured one, the default one, the "-safe" one and
// finally none. Each step blocks one more of them and opens again in the same data directory.
TEST(TransferStation, OpeningRuleFallsBackAndDegrades) {
    nrv::testing::TempDir data{"nrv-transfer-open"};
    write_file(data.path() / "transfer-settings.json",
               R"({"stationDir":"relative/dir","quotaBytes":0})");
    // The relative path fails the rule for station directories and the quota of 0 is no valid
    // quota. The directory falls back to the default one, and the quota is replaced by its default
    // separately.
    auto o = open_station(data.path());
    EXPECT_TRUE(o.fallback);
    EXPECT_EQ(o.active_dir, data.path() / "transfer-station");
    EXPECT_EQ(o.init_error, "Configured station path is unusable");
    EXPECT_EQ(o.settings.quota_bytes, DEFAULT_QUOTA_BYTES);
    // In fallback mode the file keeps the configured text.
    EXPECT_NE(read_file(data.path() / "transfer-settings.json").find("relative/dir"),
              std::string::npos);

    // A configured directory that cannot be made (a file stands in its way), and the default
    // one blocked too: the safe directory is used.
    write_file(data.path() / "blocker", "x");
    write_file(
        data.path() / "transfer-settings.json",
        R"({"stationDir":")" + (data.path() / "blocker" / "st").string() + R"(","quotaBytes":7})");
    // The opening above made this directory, so it has to go before a plain file can take its
    // name.
    fs::remove_all(data.path() / "transfer-station");
    write_file(data.path() / "transfer-station", "not a dir");
    auto f = open_station(data.path());
    EXPECT_TRUE(f.fallback);
    EXPECT_EQ(f.active_dir, data.path() / "transfer-station-safe");
    ASSERT_TRUE(f.init_error);
    // Both failures are told in one message, first the configured directory's and then the default
    // one's.
    EXPECT_TRUE(f.init_error->starts_with("localfs: Could not create station directory: "))
        << *f.init_error;
    EXPECT_NE(f.init_error->find("; fallback " + (data.path() / "transfer-station").string() +
                                 " unavailable: localfs: "),
              std::string::npos)
        << *f.init_error;

    write_file(data.path() / "transfer-station-safe", "");
    fs::remove_all(data.path() / "transfer-station-safe");
    write_file(data.path() / "transfer-station-safe", "not a dir");
    auto d = open_station(data.path());
    // With no directory left the station still opens, but degraded and without entries. Fallback
    // is false, since no other directory took over.
    EXPECT_TRUE(d.degraded);
    EXPECT_FALSE(d.fallback);
    EXPECT_TRUE(d.entries.empty());

    write_file(data.path() / "transfer-settings.json", "{not json");
    // Settings that cannot be parsed do not stop the start: the defaults are returned and the file
    // is renamed, so its text is not lost.
    auto c = read_settings_file(data.path());
    EXPECT_EQ(c.station_dir, (data.path() / "transfer-station").string());
    bool moved = false;
    for (auto& e : fs::directory_iterator(data.path()))
        moved |= e.path().filename().string().starts_with("transfer-settings.corrupt-");
    EXPECT_TRUE(moved);
}

// Builds an index with one entry for each kind of damage, plus stray files, and loads it. The
// positions checked below follow the order of the list, less the two entries that are dropped.
TEST(TransferStation, IndexRepairAtOpening) {
    nrv::testing::TempDir dir{"nrv-transfer-repair"};
    // Loading from an empty directory makes the layout that the files below are put into.
    ASSERT_TRUE(load_transfer_index(dir.path()));
    auto mk = [](std::string id, std::string name, EntryStatus st, std::uint64_t size) {
        TransferEntry e;
        e.id = std::move(id);
        e.name = std::move(name);
        // The recorded cache name is wrong on purpose: the opening has to derive it from the
        // entry's name again, or ok.bin would count as missing.
        e.cache_file = "stale-name";
        e.status = st;
        e.size = size;
        e.source_kind = SourceKind::remote;
        e.connection_id = "c";
        return e;
    };
    // Of these 8 entries 6 remain. The second "entry-1-3" repeats an id, and "../../escape" is no
    // station id and would lead out of the objects directory.
    std::vector<TransferEntry> list = {
        mk("entry-1-1", "fetching.bin", EntryStatus::fetching, 3),
        mk("entry-1-2", "sending.bin", EntryStatus::sending, 3),
        mk("entry-1-3", "ok.bin", EntryStatus::ready, 3),
        mk("entry-1-4", "gone.bin", EntryStatus::ready, 3),
        mk("entry-1-5", "short.bin", EntryStatus::ready, 3),
        mk("entry-1-3", "duplicate.bin", EntryStatus::ready, 3),
        mk("../../escape", "x", EntryStatus::ready, 3),
        mk("entry-1-6", "a:b.bin", EntryStatus::ready, 3),
    };
    fs::create_directories(entry_dir_path(dir.path(), "entry-1-3"));
    write_file(cache_file_path(dir.path(), "entry-1-3", "ok.bin"), "abc");
    fs::create_directories(entry_dir_path(dir.path(), "entry-1-5"));
    // Two bytes against a recorded size of 3, to set off the size check.
    write_file(cache_file_path(dir.path(), "entry-1-5", "short.bin"), "ab");
    fs::create_directories(entry_dir_path(dir.path(), "entry-1-6"));
    // The cached file has the sanitized form of the name "a:b.bin", with the colon replaced.
    write_file(cache_file_path(dir.path(), "entry-1-6", "a_b.bin"), "abc");
    // The sweep must tell three things apart: a directory with the prefix, a file with the prefix,
    // and a file with the prefix in the middle of its name. Just the second is removed.
    fs::create_directories(objects_dir_path(dir.path()) / "deep" / ".nrv-part-x");
    write_file(objects_dir_path(dir.path()) / "deep" / ".nrv-part-abc", "part");
    write_file(objects_dir_path(dir.path()) / "deep" / "x.nrv-part-1", "keep");
    write_file(staging_dir_path(dir.path()) / "leftover", "stage");
    ASSERT_TRUE(save_transfer_index(dir.path(), list));

    auto loaded = load_transfer_index(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 6u);
    auto& e = *loaded;
    // A fetch that was cut short has no complete copy, so its entry becomes an error.
    EXPECT_EQ(e[0].status, EntryStatus::error);
    EXPECT_EQ(e[0].error,
              (TransferError{"interrupted", "Transfer was interrupted by app exit or restart"}));
    // An interrupted send puts its entry back to ready and keeps the interruption as its error. No
    // cached file was made for this one, so the check that marks entry-1-4 as missing does not
    // change it.
    EXPECT_EQ(e[1].status, EntryStatus::ready);
    EXPECT_EQ(e[1].error->code, "interrupted");
    EXPECT_EQ(e[2].status, EntryStatus::ready);
    EXPECT_FALSE(e[2].error);
    EXPECT_EQ(e[2].cache_file, "ok.bin");
    // A ready entry without its file is kept as missing, so that it can be fetched again.
    EXPECT_EQ(e[3].status, EntryStatus::missing);
    EXPECT_EQ(e[3].error->message, "Cached copy is missing");
    EXPECT_EQ(e[4].error->message, "Cached copy size does not match the index");
    EXPECT_EQ(e[5].cache_file, "a_b.bin");
    EXPECT_EQ(e[5].status, EntryStatus::ready);
    EXPECT_FALSE(fs::exists(objects_dir_path(dir.path()) / "deep" / ".nrv-part-abc"));
    EXPECT_TRUE(fs::is_directory(objects_dir_path(dir.path()) / "deep" / ".nrv-part-x"));
    EXPECT_TRUE(fs::exists(objects_dir_path(dir.path()) / "deep" / "x.nrv-part-1"));
    EXPECT_TRUE(fs::is_empty(staging_dir_path(dir.path())));
    // The repaired list is what the index now holds.
    auto again = read_index(read_file(index_file_path(dir.path())));
    // The index is read from the disk again, since a repair held in memory alone would have to be
    // repeated at the next opening.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries.size(), 6u);

    // An unusable index is kept aside and the station starts empty.
    for (std::string bad : {std::string(""), std::string(R"({"version":2,"entries":[]})")}) {
        write_file(index_file_path(dir.path()), bad);
        auto fresh = load_transfer_index(dir.path());
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_TRUE(fresh->empty());
        int backups = 0;
        for (auto& f : fs::directory_iterator(meta_dir_path(dir.path())))
            backups += f.path().filename().string().starts_with("index.corrupt-");
        // At least one and not exactly one, because the second round also finds the backup of the
        // first.
        EXPECT_GE(backups, 1);
        EXPECT_EQ(read_file(index_file_path(dir.path())),
                  "{\n  \"version\": 1,\n  \"entries\": []\n}");
    }
}

// A quota of 10 bytes lets the sums be followed by hand. Bad paths are refused one by one, so a
// good file in the same call is still added.
TEST(TransferStation, LocalAddsCopyByteExactWithinTheQuota) {
    Local l(10);
    std::string five = l.file("five.txt", "12345");
    std::string dir_path = l.src.path().string();
    ::mkfifo((l.src.path() / "fifo").c_str(), 0600);
    // Five paths go in and one comes out as an entry; the rejections keep the order of the other
    // four.
    auto r = l.add({dir_path, five, (l.src.path() / "fifo").string(), five + "/../x", "relative"});
    ASSERT_EQ(r.added.size(), 1u);
    ASSERT_EQ(r.rejected.size(), 4u);
    EXPECT_EQ(r.rejected[0].error.message, dir_path + " is a directory; folders are not supported");
    EXPECT_EQ(r.rejected[1].error.message,
              (l.src.path() / "fifo").string() + " is not a regular file");
    EXPECT_EQ(r.rejected[2].error.message, "Refusing a local path that contains a '..' component");
    EXPECT_EQ(r.rejected[3].error.message, "Local path must be absolute");
    std::string id = r.added[0].id;
    auto e = l.g->wait_entry(id, {"ready", "error"});
    EXPECT_EQ(e["status"], "ready");
    EXPECT_EQ(read_file(cache_file_path(l.g->dir(), id, "five.txt")), "12345");
    // The copy can be read and written by its owner alone, whatever the mode of the source.
    EXPECT_EQ(mode_of(cache_file_path(l.g->dir(), id, "five.txt")), 0600);

    // 5 of 10 used: exactly the rest passes, one byte more is refused and leaves nothing.
    std::string six = l.file("six.txt", "123456");
    // 5 used + 6 wanted = 11, more than 10.
    auto over = l.add({six});
    ASSERT_EQ(over.rejected.size(), 1u);
    EXPECT_EQ(over.rejected[0].error.code, "EQUOTA");
    EXPECT_EQ(over.rejected[0].error.message,
              "size=6 used=5 staging=0 quota=10 (transfer station quota exceeded)");
    // The one directory is that of five.txt, so the refused file left none behind.
    std::size_t dirs = std::distance(fs::directory_iterator(objects_dir_path(l.g->dir())),
                                     fs::directory_iterator());
    EXPECT_EQ(dirs, 1u);
    // 5 + 5 = 10 is exactly the quota, which is still allowed.
    std::string fits = l.file("fits.txt", "12345");
    auto ok = l.add({fits});
    ASSERT_EQ(ok.added.size(), 1u);
    l.g->wait_entry(ok.added[0].id, {"ready"});

    // Full: nothing more goes in.
    auto third = l.add({five});
    ASSERT_EQ(third.rejected.size(), 1u);  // 10 of 10 used
}

// Takes a missing entry through a retry that fails on the quota and another that succeeds, keeping
// its id and cache path throughout.
TEST(TransferStation, ARefetchThatOutgrowsTheQuotaKeepsTheOldCopy) {
    Local l(8);
    std::string path = l.file("grow.txt", "1234");
    auto r = l.add({path});
    std::string id = r.added[0].id;
    l.g->wait_entry(id, {"ready"});
    fs::path cache = cache_file_path(l.g->dir(), id, "grow.txt");
    // The copy went missing; the source meanwhile grew past the quota.
    fs::remove(cache);
    write_file(path, "123456789");
    // The lost copy is noticed by the repair at opening, and a retry needs an entry that is no
    // longer ready.
    l.g->reopen();
    EXPECT_EQ(l.g->entry(id)["status"], "missing");
    auto job = l.g->run(retry_fetch(l.g->station, id));
    ASSERT_TRUE(job) << job.error();
    auto e = l.g->wait_entry(id, {"error"});
    EXPECT_EQ(e["error"]["code"], "EQUOTA");
    // The missing entry's former 4 bytes are not counted as used. The source has 9 bytes now, more
    // than the quota of 8.
    EXPECT_EQ(e["error"]["message"],
              "size=9 used=0 staging=0 quota=8 (transfer station quota exceeded)");
    for (auto& f : fs::recursive_directory_iterator(objects_dir_path(l.g->dir())))
        EXPECT_FALSE(f.path().filename().string().starts_with(".nrv-part-")) << f.path();
    // Within the quota again, the fetch succeeds.
    write_file(path, "12345678");
    // 8 of 8 bytes fit, and the new size replaces the old one in the entry.
    ASSERT_TRUE(l.g->run(retry_fetch(l.g->station, id)));
    EXPECT_EQ(l.g->wait_entry(id, {"ready", "error"})["size"], 8);
    EXPECT_EQ(read_file(cache), "12345678");
}

// Follows one upload from its reservation through refused chunks to a ready entry, then covers an
// empty and an aborted upload.
TEST(TransferStation, StagingUploadsTheirLimitsAndReservation) {
    Local l(10);
    auto& s = *l.g->station;
    // One byte over 512 MiB. The upload limit is tested before the quota, since this size is also
    // far beyond the 10 bytes allowed here.
    EXPECT_EQ(stage_local_begin(s, "x", 536870913).error(),
              "ETOOLARGE: size=536870913 maxBytes=536870912 (staged upload limit)");
    auto b = stage_local_begin(s, "", 5);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*b)["name"], "file");
    std::string sid = (*b)["stagingId"];
    // The reservation counts: an add that only fits without it is refused.
    auto add = l.add({l.file("six", "123456")});
    // 0 used + 5 reserved + 6 wanted = 11, more than 10, although no byte of the upload has
    // arrived yet.
    ASSERT_EQ(add.rejected.size(), 1u);
    EXPECT_EQ(add.rejected[0].error.message,
              "size=6 used=0 staging=5 quota=10 (transfer station quota exceeded)");
    // A chunk that would pass the announced 5 bytes is refused whole, and the upload can go on
    // afterwards.
    EXPECT_EQ(write_staging_chunk(s, sid, core::base64_encode("123456")).error(),
              "EINVAL: Staging upload received too many bytes");
    EXPECT_EQ(write_staging_chunk(s, sid, "!!").error().rfind("EINVAL: Invalid base64 chunk: ", 0),
              0u);
    // 1048576 bytes encode to 4 * 349526 = 1398104 base64 characters, so this text is one
    // character too long. It is refused by its length, before decoding matters.
    EXPECT_EQ(write_staging_chunk(s, sid, std::string(1398105, 'A')).error(),
              "ETOOLARGE: base64 chunk exceeds 1048576 bytes");
    ASSERT_TRUE(write_staging_chunk(s, sid, core::base64_encode("123")));
    // Finishing too early is an error but does not end the upload; the two bytes still due can
    // follow.
    EXPECT_EQ(finish_staging(s, sid).error(), "validation: Staging upload received 3 of 5 bytes");
    ASSERT_TRUE(write_staging_chunk(s, sid, core::base64_encode("45")));
    auto e = finish_staging(s, sid);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->status, EntryStatus::ready);
    EXPECT_EQ(e->source_kind, SourceKind::local_staged);
    EXPECT_EQ(read_file(cache_file_path(l.g->dir(), e->id, "file")), "12345");
    // Finishing uses the id up, so a second finish finds nothing and an abort answers false rather
    // than an error.
    EXPECT_EQ(finish_staging(s, sid).error(), "ENOENT: Staging upload not found");
    EXPECT_FALSE(abort_staging(s, sid));
    auto z = stage_local_begin(s, "empty", 0);
    // An upload of 0 bytes is complete from the start and needs no chunk.
    auto ze = finish_staging(s, (*z)["stagingId"]);
    ASSERT_TRUE(ze);
    EXPECT_EQ(ze->size, 0u);
    auto a = stage_local_begin(s, "drop", 1);
    std::string aid = (*a)["stagingId"];
    EXPECT_TRUE(abort_staging(s, aid));
    // Both the finished uploads and the aborted one have left the staging directory.
    EXPECT_TRUE(fs::is_empty(staging_dir_path(l.g->dir())));
    // A staged entry is never fetched.
    EXPECT_EQ(l.g->run(retry_fetch(l.g->station, e->id)).error(), "EINVAL: Entry is already ready");
}

// Removes one of two entries and clears the rest, checking that the event for each comes last and
// that the disk agrees.
TEST(TransferStation, RemoveClearAndTheirEvents) {
    Local l;
    auto r = l.add({l.file("a", "a"), l.file("b", "bb")});
    ASSERT_EQ(r.added.size(), 2u);
    for (auto& e : r.added) l.g->wait_entry(e.id, {"ready"});
    EXPECT_EQ(remove_entry_files(*l.g->station, "entry-0-0").error(),
              "ENOENT: Transfer entry not found");
    // The entry's directory is deleted behind the station's back; removing the entry must still
    // succeed, or it could never be got rid of.
    fs::remove_all(entry_dir_path(l.g->dir(), r.added[0].id));
    EXPECT_EQ(remove_entry_files(*l.g->station, r.added[0].id), true);
    EXPECT_EQ(l.g->log->types().back(), "entryRemoved");
    auto b = stage_local_begin(*l.g->station, "open", 3);
    ASSERT_TRUE(b);
    // An open upload counts as activity, so clearing without the confirming flag is refused.
    EXPECT_EQ(l.g->run(clear_station(l.g->station, false)).error(),
              "EBUSY: Active transfers or staging uploads are still running; confirm cancellation "
              "to clear");
    auto n = l.g->run(clear_station(l.g->station, true));
    ASSERT_TRUE(n) << n.error();
    // Entries are counted and uploads are not: the open upload is cancelled too, but just the
    // entry "b" adds to the result.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(l.g->log->events().back()["type"], "cleared");
    EXPECT_EQ(l.g->log->events().back()["entries"], 1);
    EXPECT_TRUE(l.g->snapshot()["entries"].empty());
    EXPECT_TRUE(fs::is_empty(objects_dir_path(l.g->dir())));
    EXPECT_TRUE(fs::is_empty(staging_dir_path(l.g->dir())));
    EXPECT_EQ(index_on_disk(l.g->dir()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    // With the upload gone nothing is active, so the flag is no longer needed, and an empty
    // station clears 0 entries.
    EXPECT_EQ(*l.g->run(clear_station(l.g->station, false)), 0u);
}

// Settings are tried in rising order of effect: refused, changed without a move, moved to another
// directory, moved back, and refused while an upload is open.
TEST(TransferStation, SettingsChangeAndDirectorySwitch) {
    Local l;
    auto& s = *l.g->station;
    // Both values are bad and the quota's error is the one returned, so the quota is checked
    // first.
    EXPECT_EQ(apply_transfer_settings(s, std::string("relative"), 0).error(),
              "EINVAL: Quota must be greater than zero");
    // A trailing slash names the same directory, so no switch takes place, but the settings keep
    // the text as given.
    auto same = apply_transfer_settings(s, l.g->dir().string() + "/", 5);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->station_dir, l.g->dir().string() + "/");
    EXPECT_EQ(l.g->dir(), l.g->data.path() / "transfer-station");
    auto r = l.add({l.file("a", "a")});
    l.g->wait_entry(r.added[0].id, {"ready"});
    nrv::testing::TempDir other{"nrv-transfer-other"};
    auto moved = apply_transfer_settings(s, other.path().string(), std::nullopt);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(l.g->dir(), other.path());
    // Each directory has its own index, so the new one starts empty; entries are not carried over.
    EXPECT_TRUE(l.g->snapshot()["entries"].empty());
    EXPECT_TRUE(l.g->snapshot()["jobs"].empty());
    EXPECT_TRUE(fs::exists(index_file_path(other.path())));
    EXPECT_EQ(l.g->log->events().back()["type"], "settingsChanged");
    // Switching back finds the old directory's entries untouched.
    ASSERT_TRUE(
        apply_transfer_settings(s, (l.g->data.path() / "transfer-station").string(), std::nullopt));
    EXPECT_EQ(l.g->snapshot()["entries"].size(), 1u);
    // An open upload has its file in the old directory, so a switch is refused until it is
    // finished or aborted.
    auto stage = stage_local_begin(s, "x", 1);
    EXPECT_EQ(apply_transfer_settings(s, other.path().string(), std::nullopt).error(),
              "EBUSY: Cannot change the station directory while transfers are active");
}

// Stops a station that has a waiting job and an open upload, and checks that the memory, the
// staging directory and the index on the disk agree about it.
TEST(TransferStation, ExitInterruptsActiveJobsAndEmptiesStaging) {
    Local l;
    // A job that cannot run yet: its connection's lock is taken.
    auto lock = std::make_shared<core::AsyncMutex>();
    {
        std::lock_guard lk(l.g->station->conn_locks_mu);
        // Local copies take the lock filed under "local". Putting in a lock that the test owns,
        // before the add, keeps the job waiting for as long as the test needs.
        l.g->station->conn_locks["local"] = lock;
    }
    auto guard = core::block_on(l.rt.executor(), lock->lock());
    auto r = l.add({l.file("q", "q")});
    ASSERT_EQ(r.added.size(), 1u);
    ASSERT_TRUE(stage_local_begin(*l.g->station, "s", 1));
    interrupt_at_exit(*l.g->station);
    auto jobs = l.g->snapshot()["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["state"], "interrupted");
    EXPECT_EQ(jobs[0]["error"]["message"], "Transfer was interrupted by app exit or restart");
    EXPECT_TRUE(fs::is_empty(staging_dir_path(l.g->dir())));
    // The index is read without a flush by the test, since at a real exit no later write would
    // come.
    auto saved = read_index(index_on_disk(l.g->dir()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->entries[0].status, EntryStatus::error);
    EXPECT_EQ(saved->entries[0].error->code, "interrupted");
    // Once stopped, the station refuses even a confirmed clear.
    EXPECT_EQ(l.g->run(clear_station(l.g->station, true)).error(),
              "EBUSY: Transfer station is shutting down");
    // The lock is held until here, so the job cannot start copying while the results above are
    // checked.
    guard.release();
}

// Index changes are saved in the background, so a switch can come while some are still unsaved.
// They must reach the old directory's index before the station moves on.
TEST(TransferStation, ADirectorySwitchWritesTheOldDirectorysLastChangesFirst) {
    Local l;
    auto& s = *l.g->station;
    fs::path first = l.g->dir();
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i)
        paths.push_back(l.file("f" + std::to_string(i), std::string(100 + i, 'x')));
    auto r = l.add(paths);
    ASSERT_EQ(r.added.size(), 6u);
    // Switched the moment the last job has ended: its end, and those close before it, are
    // still waiting for the index writer.
    ASSERT_TRUE(l.g->log->wait([](const std::vector<nlohmann::json>& events) {
        // Counts the jobs that have ended; the sixth one lets the switch start at once, without
        // the index being flushed first.
        return std::count_if(events.begin(), events.end(), [](const nlohmann::json& e) {
                   return e["type"] == "jobState" && e["job"]["state"] == "done";
               }) == 6;
    }));
    nrv::testing::TempDir other{"nrv-transfer-other"};
    ASSERT_TRUE(apply_transfer_settings(s, other.path().string(), std::nullopt));
    // The old index is read straight after the switch returns, so its last changes have to be on
    // the disk by then.
    auto left = read_index(index_on_disk(first));
    ASSERT_TRUE(left) << left.error();
    ASSERT_EQ(left->entries.size(), 6u);
    for (const auto& e : left->entries) {
        // The status is compared as a word, so that a failure names it.
        EXPECT_STREQ(entry_status_word(e.status), "ready") << e.name;
        EXPECT_FALSE(e.error) << e.name << ": " << e.error->message;
    }
    // Nothing written later puts the other directory's state into the old index.
    flush_index(s);
    // A late write of the new directory's empty list into the old index would show here as 0
    // entries.
    EXPECT_EQ(read_index(index_on_disk(first))->entries.size(), 6u);
    // Going back loads the entries from the old index again, where an unsaved end of a copy would
    // appear as interrupted.
    ASSERT_TRUE(apply_transfer_settings(s, first.string(), std::nullopt));
    for (const auto& e : l.g->snapshot()["entries"]) EXPECT_EQ(e["status"], "ready") << e.dump();
}

// A name alone does not make a file a leftover: the sweep has to compare it with the cache names
// in the index before it removes anything. This is checked for both sweeps, at exit and at
// opening.
TEST(TransferStation, TheStalePartSweepKeepsEveryFileTheIndexNames) {
    Local l;
    // Names that begin like a partial file's, given by the user.
    auto r = l.add({l.file(".nrv-part-notes.txt", "notes"), l.file(".nrv-part-", "bare")});
    ASSERT_EQ(r.added.size(), 2u);
    for (const auto& e : r.added) l.g->wait_entry(e.id, {"ready"});
    // A real leftover beside one of them goes.
    fs::path stale = entry_dir_path(l.g->dir(), r.added[0].id) / ".nrv-part-job-1-1";
    write_file(stale, "left by a crash");
    interrupt_at_exit(*l.g->station);
    EXPECT_FALSE(fs::exists(stale));
    // Both cached files keep their content, including the one whose name is the bare prefix.
    EXPECT_EQ(read_file(cache_file_path(l.g->dir(), r.added[0].id, ".nrv-part-notes.txt")),
              "notes");
    EXPECT_EQ(read_file(cache_file_path(l.g->dir(), r.added[1].id, ".nrv-part-")), "bare");
    // And so does the opening's sweep.
    write_file(stale, "left by a crash");
    l.g->reopen();
    EXPECT_FALSE(fs::exists(stale));
    // A cached file lost to the sweep would have turned its entry to missing during the reopening.
    for (const auto& e : r.added) EXPECT_EQ(l.g->entry(e.id)["status"], "ready") << e.name;
    EXPECT_EQ(read_file(cache_file_path(l.g->dir(), r.added[0].id, ".nrv-part-notes.txt")),
              "notes");
}

// Checks the event texts as they were sent, because comparing parsed objects would not reveal a
// changed key order.
TEST(TransferStation, EventsReachTheChannelWithTheirKeysInTheWritersOrder) {
    Local l;
    auto r = l.add({l.file("order.txt", "abc")});
    ASSERT_EQ(r.added.size(), 1u);
    l.g->wait_entry(r.added[0].id, {"ready"});
    ASSERT_TRUE(remove_entry_files(*l.g->station, r.added[0].id));
    // The ordered JSON type keeps the keys as they stand in the text; the plain one would sort
    // them and hide a difference.
    auto keys = [](const nlohmann::ordered_json& j) {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items()) out.push_back(k);
        return out;
    };
    // The same twelve keys in the same order as in the index records, so an entry looks alike on
    // the channel and on the disk.
    const std::vector<std::string> entry_keys = {
        "id",     "name",  "size",      "sourceKind", "sourcePath", "connectionId",
        "status", "error", "cacheFile", "createdAt",  "updatedAt",  "deliveries"};
    const std::vector<std::string> job_keys = {"id",      "entryId",   "kind",     "connectionId",
                                               "state",   "bytes",     "total",    "error",
                                               "batchId", "createdAt", "updatedAt"};
    std::set<std::string> seen;
    for (const auto& text : l.g->log->texts()) {
        auto e = nlohmann::ordered_json::parse(text);
        ASSERT_FALSE(e.empty()) << text;
        // The type comes first in an event, before the data that depends on it.
        EXPECT_EQ(e.begin().key(), "type") << text;
        std::string type = e["type"];
        seen.insert(type);
        if (type == "entryUpdated") {
            EXPECT_EQ(keys(e["entry"]), entry_keys) << text;
        } else if (type == "jobState" || type == "jobProgress") {
            EXPECT_EQ(keys(e["job"]), job_keys) << text;
        } else if (type == "entryRemoved") {
            EXPECT_EQ(keys(e), (std::vector<std::string>{"type", "entryId"}));
        }
    }
    // Makes sure that the branches above really ran: one add and one removal give exactly these
    // four types.
    EXPECT_EQ(seen,
              (std::set<std::string>{"entryUpdated", "jobState", "jobProgress", "entryRemoved"}));
}
