/*
 * The tests replace files in a scratch directory and then check three things: the target's
 * contents, the step named in the error, and that no temporary is left. A failure is provoked for
 * each step, by a missing directory or failing writes for the write and by a directory in the
 * target's place for the commit. Two tests fork: one to get the pid of a process that is gone, the
 * other to have two writers compete while the parent reads.
 */
#include "core/fs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/file_faults.hpp"

using namespace nrv::core;
namespace fs = std::filesystem;

// Names in the directory that end in ".tmp": what a writer left behind.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // The length is tested first because size() - 4 would wrap around for a shorter name.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    }
    return out;
}

// Gives every test an empty directory. The pid in its name keeps test processes that run at the
// same time apart.
class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nrv-core-fs-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same pid may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicWrite, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
    auto target = dir / "config.json";
    // The first call creates the file and the second replaces it, so both cases run through the
    // same function.
    ASSERT_TRUE(atomic_replace_file(target, "old"));
    ASSERT_TRUE(atomic_replace_file(target, "new contents", {.mode = 0600}));
    EXPECT_EQ(read_whole_file(target).value(), "new contents");
    EXPECT_TRUE(temporaries_in(dir).empty());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds next to the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
    // A non-empty directory in the target's place makes the rename fail.
    auto target = dir / "config.json";
    fs::create_directories(target / "inside");
    auto r = atomic_replace_file(target, "data");
    ASSERT_FALSE(r);
    // The data was written in full and only the rename failed, so the error names the commit step
    // and not the write.
    EXPECT_EQ(r.error().step, AtomicWriteError::Step::commit);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The temporary was this write's own, beside the target, and is gone again.
    const std::string temp = r.error().temp.filename().string();
    const std::string own = "config.json." + std::to_string(::getpid()) + ".";
    // rfind with position 0 can match only at the start, which makes it a prefix test. The name
    // has to carry the writer's pid, because the removal of abandoned temporaries goes by it.
    EXPECT_EQ(temp.rfind(own, 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
    EXPECT_EQ(r.error().temp.parent_path(), dir);
    EXPECT_TRUE(temporaries_in(dir).empty());
}

TEST_F(AtomicWrite, FailedWriteKeepsTargetAndRemovesTemporary) {
    auto target = dir / "config.json";
    ASSERT_TRUE(atomic_replace_file(target, "old"));
    {
        // Writes fail for as long as this object lives; the block ends before the target is read
        // back and the directory is cleaned up.
        nrv::testing::FailFileWrites full;
        auto r = atomic_replace_file(target, "new");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, AtomicWriteError::Step::write);
        EXPECT_EQ(r.error().err, EFBIG);
    }
    EXPECT_EQ(read_whole_file(target).value(), "old");
    EXPECT_TRUE(temporaries_in(dir).empty());
}

TEST_F(AtomicWrite, AbandonedTemporariesOfGoneWritersAreRemoved) {
    auto target = dir / "f.secret";
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    // The child must be reaped as well as ended: until then it still holds its pid and would look
    // like a live writer.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string self = std::to_string(::getpid());
    // A temporary with the calling process's own pid is removed too, although that process is
    // running.
    const std::vector<std::string> removed = {"f.secret." + self + ".ab12.tmp",
                                              "f.secret." + std::to_string(gone) + ".cd34.tmp"};
    // A live writer's temporary (pid 1 always runs), other files' and names of another form.
    const std::vector<std::string> kept = {"f.secret.1.ef56.tmp", "g.secret." + self + ".ab12.tmp",
                                           "f.secret.tmp", "f.secret.x.ab12.tmp", "f.secret"};
    for (const auto& name : removed) ASSERT_TRUE(atomic_replace_file(dir / name, "x"));
    for (const auto& name : kept) ASSERT_TRUE(atomic_replace_file(dir / name, "x"));
    ASSERT_TRUE(remove_abandoned_temporaries(target));
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    // A directory that does not exist counts as success, since there is nothing to remove in it.
    EXPECT_TRUE(remove_abandoned_temporaries(dir / "missing" / "f.secret"));
}

TEST_F(AtomicWrite, FailedCreateIsAWriteError) {
    // The missing parent directory is not created for the caller; the write fails when it tries to
    // make its temporary there.
    auto r = atomic_replace_file(dir / "missing-dir" / "f.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, AtomicWriteError::Step::write);
    EXPECT_EQ(r.error().err, ENOENT);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AtomicWrite, TwoProcessesWritingOneFileAlwaysLeaveOneWholeVersion) {
    // Two writers at once (the window and the daemon share a data directory): however their
    // writes interleave, a reader sees one whole version, and neither writer fails.
    constexpr std::size_t SIZE = 256 * 1024;
    constexpr int ROUNDS = 150;
    auto target = dir / "config.json";
    const std::string first(SIZE, 'a');
    // Written before the fork, so that the target exists from the first read on and a failed read
    // can be counted as torn.
    ASSERT_TRUE(atomic_replace_file(target, first));
    // Each version repeats a single letter, so a mixture of two shows up as a second letter and a
    // partial write as a wrong size.
    const std::string versions[2] = {std::string(SIZE, 'b'), std::string(SIZE, 'c')};
    pid_t writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i] = ::fork();
        ASSERT_GE(writers[i], 0);
        // The child leaves through _exit in either case. Were it to return, it would fork again in
        // this loop and run TearDown, deleting the directory under the others.
        if (writers[i] == 0) {
            for (int round = 0; round < ROUNDS; ++round)
                if (!atomic_replace_file(target, versions[i])) ::_exit(1);
            ::_exit(0);
        }
    }
    int torn = 0, reads = 0, running = 2;
    int status[2] = {-1, -1};
    while (running > 0) {
        auto bytes = read_whole_file(target);
        ++reads;
        // The order of the tests matters: the contents are looked at only after a successful read,
        // and the first byte only once the size is known to be right.
        if (!bytes || bytes->size() != SIZE ||
            bytes->find_first_not_of((*bytes)[0]) != std::string::npos)
            ++torn;
        for (int i = 0; i < 2; ++i) {
            // WNOHANG lets the reading go on while the writers work. A reaped writer's entry is
            // set to 0 so that it is not waited for again, as waitpid would take 0 to mean any
            // child of the process group.
            if (writers[i] > 0 && ::waitpid(writers[i], &status[i], WNOHANG) == writers[i]) {
                writers[i] = 0;
                --running;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        // The exit status has a meaning only if the child exited by itself and was not ended by a
        // signal.
        ASSERT_TRUE(WIFEXITED(status[i]));
        EXPECT_EQ(WEXITSTATUS(status[i]), 0) << "writer " << i << " failed a write";
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    auto last = read_whole_file(target);
    ASSERT_TRUE(last);
    // Both writers have finished, so the first version must be gone; which of the two wrote last
    // is left open.
    EXPECT_TRUE(*last == versions[0] || *last == versions[1]);
    EXPECT_TRUE(temporaries_in(dir).empty());
}

TEST_F(AtomicWrite, ReadMissingFileGivesEnoent) {
    auto r = read_whole_file(dir / "nothing");
    ASSERT_FALSE(r);
    // Reading reports the bare errno value, without the step that a failed write carries.
    EXPECT_EQ(r.error(), ENOENT);
}
