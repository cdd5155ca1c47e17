#include "core/fs.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

using namespace nrv::core;
namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("nrv-core-fs-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicWrite, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
    auto target = dir / "config.json";
    ASSERT_TRUE(atomic_replace_file(target, "old"));
    ASSERT_TRUE(atomic_replace_file(target, "new contents", {.mode = 0600}));
    EXPECT_EQ(read_whole_file(target).value(), "new contents");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
    // A non-empty directory in the target's place makes the rename fail.
    auto target = dir / "config.json";
    fs::create_directories(target / "inside");
    auto r = atomic_replace_file(target, "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, AtomicWriteError::Step::commit);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST_F(AtomicWrite, FailedCreateIsAWriteError) {
    auto r = atomic_replace_file(dir / "missing-dir" / "f.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, AtomicWriteError::Step::write);
    EXPECT_EQ(r.error().err, ENOENT);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AtomicWrite, ReadMissingFileGivesEnoent) {
    auto r = read_whole_file(dir / "nothing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOENT);
}
