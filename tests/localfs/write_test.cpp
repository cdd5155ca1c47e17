/*
 * Saves whole files from base64 text and checks the size limits, the guard against overwriting a
 * newer version, the refused paths and what a save preserves. A write without an expected
 * modification time skips the guard; with one, it goes ahead only if the file still has that time.
 * The failing cases check the old content as well as the error, since a save must either replace
 * the file completely or leave it alone.
 */
#include "localfs/write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "localfs/helpers.hpp"
#include "localfs/paths.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;
using nrv::core::base64_encode;

namespace {
// Gives the time in the same milliseconds as the guard compares, using the library's own
// conversion, so that the expected error text can be built exactly.
std::uint64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return mtime_millis(st).value();
}
}  // namespace

TEST(LocalWrite, PayloadLimitsAtTheirBoundaries) {
    nrv::testing::TempDir dir;
    const auto f = dir.path() / "f";
    // 8388608 bytes fill 2796203 groups of 3, the last one only partly, which gives 11184812
    // characters.
    std::string exact = base64_encode(std::string(8388608, 'a'));
    ASSERT_EQ(exact.size(), 11184812u);
    auto ok = write_local_file(f, exact, std::nullopt);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size, 8388608u);
    EXPECT_EQ(*ok->path, f.string());
    EXPECT_FALSE(ok->mode);

    // One more byte fills the last group completely, so the text is no longer than before. Only
    // the check after decoding can refuse it, and it reports the decoded size.
    std::string one_more = base64_encode(std::string(8388609, 'a'));
    ASSERT_EQ(one_more.size(), 11184812u);
    EXPECT_EQ(write_local_file(f, one_more, std::nullopt).error(),
              "ETOOLARGE: size=8388609 maxBytes=8388608 (write payload exceeds the 8 MiB limit)");
    // The next byte starts a new group and makes 11184816 characters. This is refused by text
    // length, so the size in the message is that of the text while maxBytes remains the decoded
    // limit.
    std::string two_more = base64_encode(std::string(8388610, 'a'));
    EXPECT_EQ(write_local_file(f, two_more, std::nullopt).error(),
              "ETOOLARGE: size=11184816 maxBytes=8388608 (write payload exceeds the 8 MiB limit)");
    EXPECT_TRUE(write_local_file(f, "YWJj=", std::nullopt)
                    .error()
                    .starts_with("EINVAL: Invalid base64 payload: "));
    EXPECT_TRUE(write_local_file(f, "YWI", std::nullopt)
                    .error()
                    .starts_with("EINVAL: Invalid base64 payload: "));
    // Nothing refused touched the file.
    EXPECT_EQ(read_file(f).size(), 8388608u);

    // An empty payload is valid and creates an empty file.
    auto empty = write_local_file(dir.path() / "new-empty", "", std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(read_file(dir.path() / "new-empty"), "");
}

TEST(LocalWrite, ModificationTimeGuard) {
    nrv::testing::TempDir dir;
    const auto f = dir.path() / "f";
    auto first = write_local_file(f, base64_encode("one"), std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->mtime);
    // The time returned by one save serves as the expected time of the next, so a caller can save
    // repeatedly without reading the file again.
    auto second = write_local_file(f, base64_encode("two"), first->mtime);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(f), "two");

    std::uint64_t now = mtime_of(f);
    // The times must be equal: an expected time later than the actual one is a conflict too.
    auto stale = write_local_file(f, base64_encode("three"), now + 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "ECONFLICT: local file changed since it was opened (expected mtime " +
                                 std::to_string(now + 1) + " ms, actual " + std::to_string(now) +
                                 " ms)");
    EXPECT_EQ(read_file(f), "two");

    fs::remove(f);
    // A file that has disappeared counts as changed. With an expected time the save must not
    // create it again.
    EXPECT_EQ(write_local_file(f, base64_encode("x"), 1700000000000).error(),
              "ECONFLICT: local file changed since it was opened (expected mtime 1700000000000 ms, "
              "actual missing)");
    EXPECT_FALSE(exists_no_follow(f));
}

TEST(LocalWrite, ProtectedRootsAndPathsThatCannotTakeAFile) {
    nrv::testing::TempDir dir;
    EnvGuard env;
    // HOME is the temporary directory itself, so the test can show that the directory is protected
    // while files directly inside it can be written.
    env.set("HOME", dir.path().string());
    EXPECT_EQ(write_local_file("/", "", std::nullopt).error(),
              "EINVAL: Refusing to modify a filesystem root");
    EXPECT_EQ(write_local_file(dir.path().string() + "/", "", std::nullopt).error(),
              "EINVAL: Refusing to modify the user home root");
    EXPECT_TRUE(write_local_file(dir.path() / "notes.txt", "", std::nullopt));

    EXPECT_TRUE(write_local_file(dir.path() / "no-dir" / "f", "", std::nullopt)
                    .error()
                    .starts_with("ENOENT: write failed for " +
                                 (dir.path() / "no-dir" / "f").string() + ": "));
    fs::create_directory(dir.path() / "d");
    EXPECT_TRUE(write_local_file(dir.path() / "d", "", std::nullopt)
                    .error()
                    .starts_with("EISDIR: write failed for "));
    // The type has to be known before opening: opening a fifo for writing can block until a reader
    // appears.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(write_local_file(dir.path() / "fifo", "", std::nullopt).error(),
              "EINVAL: " + (dir.path() / "fifo").string() + " is not a regular file");
}

TEST(LocalWrite, ASaveKeepsModeAndLinksAndReplacesOnlyWhenComplete) {
    nrv::testing::TempDir dir;
    const auto secret = dir.path() / "secret";
    write_file(secret, "old", 0600);
    ASSERT_TRUE(write_local_file(secret, base64_encode("new"), std::nullopt));
    EXPECT_EQ(read_file(secret), "new");
    // The replacement must take over the mode 0600; a default mode could open the file to other
    // users.
    EXPECT_EQ(mode_of(secret), 0600u);

    const auto script = dir.path() / "run.sh";
    write_file(script, "#!/bin/sh\n", 0755);
    ASSERT_TRUE(write_local_file(script, base64_encode("#!/bin/sh\necho\n"), std::nullopt));
    EXPECT_EQ(mode_of(script), 0755u);

    // A link is written through: the link stays, its target gets the content.
    const auto target = dir.path() / "target";
    write_file(target, "t", 0640);
    fs::create_symlink(target, dir.path() / "link");
    auto through = write_local_file(dir.path() / "link", base64_encode("via link"), std::nullopt);
    ASSERT_TRUE(through) << through.error();
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(read_file(target), "via link");
    EXPECT_EQ(mode_of(target), 0640u);
    // The answer names the path the caller gave, not the target that received the 8 bytes.
    EXPECT_EQ(*through->path, (dir.path() / "link").string());
    EXPECT_EQ(through->size, 8u);
    // After a successful save no temporary file may remain beside the target.
    EXPECT_EQ(count_names_containing(dir.path(), ".local-write-"), 0);
}

// The new content is 1 MiB, well below the payload limit but far above the 64k of the tmpfs. The
// save thus passes the early checks and fails while storing the data.
TEST(LocalWrite, AFailedSaveLeavesTheOldFileWhole) {
    PrivateTmpfs small("64k");
    const auto f = small.path() / "doc.txt";
    write_file(f, "precious", 0644);
    auto r = write_local_file(f, base64_encode(std::string(1 << 20, 'z')), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("localfs: write failed for " + f.string() + ": "))
        << r.error();
    // The old text survives because the file is not truncated first; the unfinished temporary file
    // has to be cleared away as well.
    EXPECT_EQ(read_file(f), "precious");
    EXPECT_EQ(count_names_containing(small.path(), ".local-write-"), 0);
}
