// Index repair across a kill: a station process is killed while it fetches, and the station
// opened again afterwards finds the interrupted entry, no partial file and an empty staging.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "transfer/helpers.hpp"
#include "transfer/opening.hpp"

using namespace nrv;
using namespace nrv::transfer;
using namespace nrv::transfer::test;

// Starts a second program that fetches an 8 GiB file over sshd and prints its entry id to a pipe,
// then kills it with SIGKILL while partial and staging files are on the disk. This process then
// opens the same data directory, and the repair is checked in three places: the entries returned
// by the opening, the directories, and the index read back from the disk. The kill has to come
// after the id line and after the directory checks, or there would be nothing proven to repair.
TEST(TransferRestart, AKilledStationIsRepairedWhenItOpensAgain) {
    auto sshd = nrv::testing::SshdFixture::start();
    nrv::testing::TempDir data{"nrv-transfer-kill"};
    nrv::testing::TempDir root{"nrv-transfer-kill-remote"};
    fs::path huge = root.path() / "huge";
    {
        std::FILE* f = std::fopen(huge.c_str(), "w");
        // Extending an empty file gives a length of 8 << 30 bytes without writing them, so the
        // fetch has far too much to copy to finish before the kill.
        ASSERT_EQ(::ftruncate(::fileno(f), 8ll << 30), 0);
        std::fclose(f);
    }
    std::string child = std::string(std::getenv("NRV_BUILD_DIR")) + "/tests/transfer_kill_child";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(child.c_str(), child.c_str(), data.path().c_str(),
                std::to_string(sshd->port()).c_str(), sshd->login_user().c_str(),
                sshd->client_key(nrv::testing::KeyKind::ed25519).private_path.c_str(), huge.c_str(),
                (char*)nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so a child that dies early ends the loop with a zero
    // read, and the prefix check fails instead of the test hanging.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("RUNNING ")) << line;
    // "RUNNING " is 8 characters long; the entry id is what follows it.
    std::string entry_id = line.substr(8);
    fs::path station_dir = data.path() / "transfer-station";
    bool part_seen = false;
    for (auto& f : fs::recursive_directory_iterator(objects_dir_path(station_dir)))
        part_seen |= f.path().filename().string().starts_with(".nrv-part-");
    EXPECT_TRUE(part_seen);
    EXPECT_FALSE(fs::is_empty(staging_dir_path(station_dir)));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it no longer runs when the directory is opened again.
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto opened = open_station(data.path());
    EXPECT_FALSE(opened.fallback);
    ASSERT_EQ(opened.entries.size(), 1u);
    EXPECT_EQ(opened.entries[0].id, entry_id);
    EXPECT_EQ(opened.entries[0].status, EntryStatus::error);
    EXPECT_EQ(opened.entries[0].error,
              (TransferError{"interrupted", "Transfer was interrupted by app exit or restart"}));
    for (auto& f : fs::recursive_directory_iterator(objects_dir_path(station_dir)))
        EXPECT_FALSE(f.path().filename().string().starts_with(".nrv-part-")) << f.path();
    EXPECT_TRUE(fs::is_empty(staging_dir_path(station_dir)));
    auto index = read_index(read_file(index_file_path(station_dir)));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->entries[0].status, EntryStatus::error);
    // No temporary of an index write is left beside it.
    for (auto& f : fs::directory_iterator(meta_dir_path(station_dir)))
        EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();
}
