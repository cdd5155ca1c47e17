// The window thread's station commands answer while the station's files are being flushed to
// the disk: no flush runs while the station's state lock is held. Every flush of this process
// is held here (held_flushes.cpp) until the test has seen the snapshot answer meanwhile.
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "held_flushes.hpp"
#include "transfer/entries.hpp"
#include "transfer/helpers.hpp"
#include "transfer/opening.hpp"
#include "transfer/staging.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;

namespace {

// Runs each station command of a table on its own thread while flushes are held, and asks for a
// snapshot at every flush that gets stuck. The snapshot must answer before that flush is let go;
// if it does not, the command holds the state lock across the flush. A case gives an optional
// preparation, which runs with flushes working normally, and the action under test. The loop goes
// on until the action has finished, so later flushes of the same command are checked too.
FindSftp no_sessions() {
    return [](const std::string&) -> asio::awaitable<std::expected<SftpPtr, std::string>> {
        co_return std::unexpected(std::string("SSH connection not found"));
    };
}

struct Case {
    const char* what;
    // Runs before the flushes are held; what it answers is handed to `act`.
    std::function<std::string(StationGround&, const fs::path& src)> prepare;
    // Runs on another thread with flushes held, so it may block until the test loop releases them.
    std::function<void(StationGround&, const fs::path& src, const std::string& prepared)> act;
};

std::string file_in(const fs::path& src, const std::string& name, const std::string& bytes) {
    write_file(src / name, bytes);
    return (src / name).string();
}

// Waits for the jobs and then writes the index, so that no flush left over from the preparation is
// counted for the action that follows.
std::string ready_entry(StationGround& g, const fs::path& src, const std::string& name) {
    auto r = add_local_entries(*g.station, {file_in(src, name, "bytes of " + name)}, true);
    EXPECT_TRUE(r && r->added.size() == 1);
    std::string id = r->added[0].id;
    g.wait_entry(id, {"ready"});
    g.wait_idle();
    flush_index(*g.station);
    return id;
}

// An action that starts jobs also waits until they are idle, which keeps the jobs' own flushes
// inside the held period.
const Case CASES[] = {
    {"adding files", nullptr,
     [](StationGround& g, const fs::path& src, const std::string&) {
         auto r = add_local_entries(*g.station,
                                    {file_in(src, "a", "aaa"), file_in(src, "b", "bbbb")}, true);
         EXPECT_TRUE(r && r->added.size() == 2);
         g.wait_idle();
     }},
    {"removing an entry",
     [](StationGround& g, const fs::path& src) { return ready_entry(g, src, "gone"); },
     [](StationGround& g, const fs::path&, const std::string& id) {
         EXPECT_TRUE(remove_entry_files(*g.station, id));
     }},
    {"switching the station directory",
     [](StationGround& g, const fs::path& src) {
         ready_entry(g, src, "kept");
         return (src / "elsewhere").string();
     },
     [](StationGround& g, const fs::path&, const std::string& to) {
         auto r = apply_transfer_settings(*g.station, to, std::nullopt);
         EXPECT_TRUE(r) << r.error();
     }},
    {"clearing the station",
     [](StationGround& g, const fs::path& src) { return ready_entry(g, src, "cleared"); },
     [](StationGround& g, const fs::path&, const std::string&) {
         auto r = g.run(clear_station(g.station, true));
         EXPECT_TRUE(r) << r.error();
     }},
    {"finishing a staging upload",
     [](StationGround& g, const fs::path&) {
         // The upload is announced with 3 bytes and gets the 3 bytes of "abc", so finishing it
         // later finds it complete.
         auto b = stage_local_begin(*g.station, "staged", 3);
         EXPECT_TRUE(b);
         std::string id = (*b)["stagingId"];
         EXPECT_TRUE(write_staging_chunk(*g.station, id, core::base64_encode("abc")));
         return id;
     },
     [](StationGround& g, const fs::path&, const std::string& id) {
         auto e = finish_staging(*g.station, id);
         EXPECT_TRUE(e) << e.error();
     }},
    {"a fetch ending while another add saves", nullptr,
     [](StationGround& g, const fs::path& src, const std::string&) {
         // The second add starts as soon as the first entry is ready, when the end of the first
         // job may still be on its way to the disk.
         auto first = add_local_entries(*g.station, {file_in(src, "first", "1")}, true);
         EXPECT_TRUE(first && first->added.size() == 1);
         g.wait_entry(first->added[0].id, {"ready"});
         auto second = add_local_entries(*g.station, {file_in(src, "second", "2")}, true);
         EXPECT_TRUE(second && second->added.size() == 1);
         g.wait_idle();
     }},
};

}  // namespace

TEST(TransferStationLocks, TheSnapshotAnswersWhileTheStationFlushesToTheDisk) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        core::Runtime rt{2, 4};
        nrv::testing::TempDir src{"nrv-transfer-src"};
        StationGround g(no_sessions(), rt);
        // A case without a preparation hands an empty string to its action.
        std::string prepared = c.prepare ? c.prepare(g, src.path()) : std::string();
        int flushes = 0;
        {
            // The inner scope ends the holding before the station is torn down; a flush made then
            // would have nobody to release it.
            HeldFlushes hold;
            auto done = std::async(std::launch::async, [&] { c.act(g, src.path(), prepared); });
            while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                // Nothing held within 200 ms means the action is working or has finished, so its
                // state is looked at again.
                if (!hold.wait_for_held(std::chrono::milliseconds(200))) continue;
                ++flushes;
                // Whatever waits behind this flush has reached its wait by now.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The snapshot runs on its own thread, since a call made here would hang the test
                // instead of failing it.
                auto snap =
                    std::async(std::launch::async, [&] { return snapshot_json(*g.station); });
                bool answered =
                    snap.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                EXPECT_TRUE(answered) << "the snapshot waited for flush " << flushes;
                // Without this, the get below would wait for ever on a snapshot that itself waits
                // for the held flush.
                if (!answered) hold.release_all();
                snap.get();
                // Lets go just what is held now, so the next flush is caught and checked in its
                // turn.
                hold.release_held();
            }
            done.get();
        }
        // An action that flushed nothing would have passed without checking anything.
        EXPECT_GT(flushes, 0) << "nothing was flushed";
    }
}
