/*
 * Runs the local mkdir, remove and rename operations on real directories and compares the results,
 * the exact error texts and what is left on disk. Each test works in its own temporary directory,
 * and those that check the home guard point HOME at a path inside it. Refusals are followed by
 * checks that the entries involved still exist, because an operation that fails must not have done
 * half its work. The steps inside a test build on each other: a file moved or removed by one is
 * the starting state of the next.
 */
#include "localfs/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/errors.hpp"
#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;
using nrv::files::TreeLimits;

using nrv::files::test::chain;
using nrv::files::test::fill;
using nrv::files::test::touch;

TEST(LocalMkdir, Table) {
    nrv::testing::TempDir dir;
    // The home directory is never created here, so the guard has to refuse by comparing paths, not
    // by looking at what is on disk.
    EnvGuard env;
    env.set("HOME", (dir.path() / "home").string());
    const auto d = dir.path();
    fs::create_directory(d / "exists");
    touch(d / "file");
    fs::create_directory_symlink(d / "exists", d / "link-to-dir");

    // A directory that already exists counts as success even without the parents flag, and the
    // trailing slash is dropped from the returned path.
    EXPECT_EQ(create_local_dir((d / "exists").string() + "/", false).value(),
              (d / "exists").string());
    EXPECT_EQ(create_local_dir(d / "exists", true).value(), (d / "exists").string());
    EXPECT_EQ(create_local_dir(d / "file", false).error(),
              "EEXIST: " + (d / "file").string() + " already exists and is not a directory");
    // The last component is judged without following it, so a link counts as something other than
    // a directory although it leads to one.
    EXPECT_EQ(create_local_dir(d / "link-to-dir", true).error(),
              "EEXIST: " + (d / "link-to-dir").string() + " already exists and is not a directory");
    // Only the start is compared where the message goes on with a detail that the test does not
    // pin down.
    EXPECT_TRUE(create_local_dir(d / "a" / "b", false)
                    .error()
                    .starts_with("ENOENT: mkdir failed for " + (d / "a" / "b").string()));
    EXPECT_EQ(create_local_dir(d / "a" / "b", true).value(), (d / "a" / "b").string());
    EXPECT_TRUE(fs::is_directory(d / "a" / "b"));
    // Through a linked directory, with parents that exist.
    EXPECT_TRUE(create_local_dir(d / "link-to-dir" / "x" / "y", true));
    // The new directories show up under the link's target: a link is followed as a parent,
    // although it is refused as the last component.
    EXPECT_TRUE(fs::is_directory(d / "exists" / "x" / "y"));
    // A plain file in the middle of the path is reported as EEXIST, with or without further
    // components to create below it being possible.
    EXPECT_TRUE(
        create_local_dir(d / "file" / "x", true).error().starts_with("EEXIST: mkdir failed for "));
    EXPECT_EQ(create_local_dir("/", true).error(), "EINVAL: Refusing to modify a filesystem root");
    EXPECT_EQ(create_local_dir(d / "home", true).error(),
              "EINVAL: Refusing to modify the user home root");
}

// Covers removal of single entries: what needs the recursive flag, what does not, and which roots
// are refused even with it.
TEST(LocalRemove, SinglesAndGuards) {
    nrv::testing::TempDir dir;
    EnvGuard env;
    env.set("HOME", (dir.path() / "home").string());
    const auto d = dir.path();
    EXPECT_EQ(remove_local_tree("/", true).error(), "EINVAL: Refusing to modify a filesystem root");
    // The path is normalized before it is compared with HOME, so adding "/." does not get past the
    // guard.
    EXPECT_EQ(remove_local_tree((d / "home").string() + "/.", true).error(),
              "EINVAL: Refusing to modify the user home root");
    EXPECT_EQ(remove_local_tree((d / "x").string() + "/", false).error(),
              "ENOENT: " + (d / "x").string() + ": no such file or directory");

    // The directory holds one file, f0. Without the recursive flag it must be refused with that
    // file still in place.
    fill(d / "full", 1);
    EXPECT_EQ(remove_local_tree(d / "full", false).error(),
              "ENOTEMPTY: " + (d / "full").string() + ": directory not empty");
    EXPECT_TRUE(exists_no_follow(d / "full" / "f0"));
    fs::create_directory(d / "empty");
    EXPECT_EQ(remove_local_tree(d / "empty", false).value(), (d / "empty").string());
    EXPECT_FALSE(exists_no_follow(d / "empty"));

    // A link to a directory goes as a link, with and without recursive.
    for (bool recursive : {false, true}) {
        // The link is made anew in each pass because the previous pass removed it.
        fs::create_directory_symlink(d / "full", d / "link");
        ASSERT_TRUE(remove_local_tree(d / "link", recursive));
        EXPECT_FALSE(exists_no_follow(d / "link"));
        EXPECT_TRUE(exists_no_follow(d / "full" / "f0"));
    }
    // A fifo has to be removed by name alone; opening it for reading would block, as nothing
    // writes to it.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(remove_local_tree(d / "fifo", false));
    EXPECT_FALSE(exists_no_follow(d / "fifo"));
}

// Links sit at two levels, one to a directory and one to a file, so both the top of the walk and a
// nested step meet one. If either were followed, files in outside would be lost.
TEST(LocalRemove, TreesNeverFollowLinks) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    fill(d / "outside", 3);
    fill(d / "tree" / "sub" / "deeper", 2);
    fs::create_directory_symlink(d / "outside", d / "tree" / "sub" / "to-outside");
    fs::create_symlink(d / "outside" / "f0", d / "tree" / "to-file");
    touch(d / "tree" / "plain");
    auto r = remove_local_tree(d / "tree", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(exists_no_follow(d / "tree"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(exists_no_follow(d / "outside" / ("f" + std::to_string(i))));
}

// The whole tree is measured before the first removal. A tree over a limit therefore stays
// complete, and the error reports the numbers that broke the limit.
TEST(LocalRemove, LimitsAreProvedBeforeAnythingGoes) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    // The first number limits the entries below the root, the second the depth. Exactly five
    // entries still pass.
    const TreeLimits five{5, 64};
    // Five entries below the root: sub, sub/f0, sub/f1, f0, f1.
    fill(d / "t5", 2);
    fill(d / "t5" / "sub", 2);
    EXPECT_TRUE(remove_local_tree(d / "t5", true, five));
    EXPECT_FALSE(exists_no_follow(d / "t5"));

    // Six entries this time: f0, f1, f2, sub, sub/f0 and sub/f1, one more than the limit.
    fill(d / "t6", 3);
    fill(d / "t6" / "sub", 2);
    auto over = remove_local_tree(d / "t6", true, five);
    ASSERT_FALSE(over);
    auto e = nrv::files::tree_limit_details(over.error());
    ASSERT_TRUE(e) << over.error();
    EXPECT_EQ((*e)["entries"], 6);
    EXPECT_EQ((*e)["maxEntries"], 5);
    // Zero removed and not partial is the promise that the refusal came before any deletion; the
    // two files checked below confirm it on disk.
    EXPECT_EQ((*e)["removed"], 0);
    EXPECT_EQ((*e)["partial"], false);
    EXPECT_TRUE(over.error().starts_with("ETREELIMIT: "));
    EXPECT_TRUE(exists_no_follow(d / "t6" / "sub" / "f1"));
    EXPECT_TRUE(exists_no_follow(d / "t6" / "f2"));

    // Depth: the root is 1; with a limit of 4 the chain root/a1/a2/a3 passes, a file in a3 does
    // not.
    const TreeLimits shallow{50000, 4};
    // The chain returns its deepest directory, which is at depth 4 (c is 1, then three more). The
    // file put into it is at depth 5, and files count towards depth as directories do.
    auto deepest = chain(d / "c", 3);
    touch(deepest / "f");
    auto deep = remove_local_tree(d / "c", true, shallow);
    ASSERT_FALSE(deep);
    EXPECT_EQ((*nrv::files::tree_limit_details(deep.error()))["depth"], 5);
    EXPECT_TRUE(exists_no_follow(deepest / "f"));
    // Without the file the deepest entry is at depth 4, equal to the limit, and the same call now
    // succeeds.
    fs::remove(deepest / "f");
    EXPECT_TRUE(remove_local_tree(d / "c", true, shallow));
    EXPECT_FALSE(exists_no_follow(d / "c"));
}

// Passes no limits, so the defaults apply: 50000 entries and depth 64. Both are tried one step
// beyond the limit and then exactly at it.
TEST(LocalRemove, RealSizeLimits) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    // With one-more the directory has 50001 entries. Removing that file brings it to 50000, which
    // is accepted.
    fill(d / "big", 50000);
    touch(d / "big" / "one-more");
    auto over = remove_local_tree(d / "big", true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              "ETREELIMIT: entries=50001 maxEntries=50000 depth=1 maxDepth=64 removed=0 "
              "partial=false (directory tree "
              "exceeds the entry/depth limit)");
    EXPECT_TRUE(exists_no_follow(d / "big" / "f0"));
    fs::remove(d / "big" / "one-more");
    auto exact = remove_local_tree(d / "big", true);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_FALSE(exists_no_follow(d / "big"));

    // The root plus 63 nested directories reach depth 64, so the file at the end is at 65. Once it
    // is gone the chain is exactly at the limit.
    auto deepest = chain(d / "c", 63);
    touch(deepest / "f");
    auto deep = remove_local_tree(d / "c", true);
    ASSERT_FALSE(deep);
    EXPECT_EQ((*nrv::files::tree_limit_details(deep.error()))["depth"], 65);
    fs::remove(deepest / "f");
    EXPECT_TRUE(remove_local_tree(d / "c", true));
}

// Follows a few small files through a sequence of renames. The order matters: the content "A"
// moves from a to b, then to c, then to link, and later steps rely on where it is.
TEST(LocalRename, Table) {
    nrv::testing::TempDir dir;
    EnvGuard env;
    env.set("HOME", (dir.path() / "home").string());
    const auto d = dir.path();
    auto s = [&](const char* n) { return (d / n).string(); };

    EXPECT_EQ(rename_local(s("missing"), s("x"), false).error(),
              "ENOENT: " + s("missing") + ": no such file or directory");
    EXPECT_EQ(rename_local("/", s("x"), false).error(),
              "EINVAL: Refusing to modify a filesystem root");
    write_file(d / "a", "A");
    // The home guard covers the destination as well as the source, and again the directory does
    // not exist.
    EXPECT_EQ(rename_local(s("a"), s("home"), false).error(),
              "EINVAL: Refusing to modify the user home root");

    // Onto itself: nothing changes, whatever overwrite says.
    for (bool ow : {false, true}) {
        // The added "/./" normalizes to the same path, so source and destination are equal. The
        // result holds the normalized source first and the normalized destination second.
        auto same = rename_local(s("a"), s("a") + "/./", ow);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->first, s("a"));
        EXPECT_EQ(same->second, s("a"));
        EXPECT_EQ(read_file(d / "a"), "A");
    }

    ASSERT_TRUE(rename_local(s("a"), s("b"), false));
    EXPECT_FALSE(exists_no_follow(d / "a"));
    EXPECT_EQ(read_file(d / "b"), "A");

    write_file(d / "c", "C");
    // A refusal because the target exists leaves both files with their own content.
    EXPECT_EQ(rename_local(s("b"), s("c"), false).error(), "EEXIST: " + s("c") + " already exists");
    EXPECT_EQ(read_file(d / "b"), "A");
    EXPECT_EQ(read_file(d / "c"), "C");
    // With overwrite the same rename succeeds: c now holds the content of b, and b is gone.
    ASSERT_TRUE(rename_local(s("b"), s("c"), true));
    EXPECT_FALSE(exists_no_follow(d / "b"));
    EXPECT_EQ(read_file(d / "c"), "A");

    // Onto a link with overwrite: the link goes, its target stays.
    write_file(d / "link-target", "T");
    fs::create_symlink(d / "link-target", d / "link");
    ASSERT_TRUE(rename_local(s("c"), s("link"), true));
    EXPECT_FALSE(fs::is_symlink(d / "link"));
    EXPECT_EQ(read_file(d / "link"), "A");
    EXPECT_EQ(read_file(d / "link-target"), "T");

    fs::create_directory(d / "dir");
    // An existing directory is never replaced, so overwrite makes no difference to the answer.
    for (bool ow : {false, true})
        EXPECT_EQ(rename_local(s("link"), s("dir"), ow).error(),
                  "EISDIR: " + s("dir") + " is a directory");
    // A directory cannot be moved into itself; rename(2) rejects this with EINVAL.
    EXPECT_TRUE(rename_local(s("dir"), s("dir") + "/inside", false)
                    .error()
                    .starts_with("EINVAL: rename failed for "));
    // No helper entry of a rename may stay behind, neither after the successful moves nor after
    // the refused ones.
    EXPECT_EQ(count_names_containing(d, ".local-rename-"), 0);
}

// rename(2) does not put a directory over a non-directory, so this replacement takes more than one
// plain call. The test checks both the final state and that no intermediate entry is left.
TEST(LocalRename, ADirectoryReplacesAFileOrALinkWithOverwrite) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    auto s = [&](const std::string& n) { return (d / n).string(); };
    write_file(d / "elsewhere", "T");
    write_file(d / "file", "F");
    fs::create_symlink(d / "elsewhere", d / "link");
    // A dangling link still occupies its name: the rename without overwrite must report EEXIST
    // although the link leads nowhere.
    fs::create_symlink(d / "nowhere", d / "dangling");
    for (const char* target : {"file", "link", "dangling"}) {
        SCOPED_TRACE(target);
        // The previous pass moved dir to its target, so a new one is needed each time.
        fs::create_directory(d / "dir");
        write_file(d / "dir" / "inside", "I");
        EXPECT_EQ(rename_local(s("dir"), s(target), false).error(),
                  "EEXIST: " + s(target) + " already exists");
        EXPECT_TRUE(exists_no_follow(d / "dir" / "inside"));
        auto r = rename_local(s("dir"), s(target), true);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(exists_no_follow(d / "dir"));
        // symlink_status looks at the entry itself. A link left in place would fail here even if
        // it led to a directory.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / target)));
        EXPECT_EQ(read_file(d / target / "inside"), "I");
    }
    // Replacing the link must not touch the file it pointed to.
    EXPECT_EQ(read_file(d / "elsewhere"), "T");
    EXPECT_EQ(count_names_containing(d, ".local-rename-"), 0);
}

// Needs a file system that distinguishes case, where x.txt and X.txt are two files. A rename that
// treated the names as equal would destroy one of them.
TEST(LocalRename, CaseOnlyRenamesNeverOverwriteTheOtherFile) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    auto s = [&](const char* n) { return (d / n).string(); };
    write_file(d / "x.txt", "lower");
    write_file(d / "X.txt", "upper");
    EXPECT_EQ(rename_local(s("x.txt"), s("X.txt"), false).error(),
              "EEXIST: " + s("X.txt") + " already exists");
    EXPECT_EQ(read_file(d / "x.txt"), "lower");
    EXPECT_EQ(read_file(d / "X.txt"), "upper");

    // Only the spelling changes when no other entry has it.
    fs::remove(d / "X.txt");
    // With the other file gone this is an ordinary rename to a free name, so it needs no
    // overwrite.
    ASSERT_TRUE(rename_local(s("x.txt"), s("X.txt"), false));
    EXPECT_FALSE(exists_no_follow(d / "x.txt"));
    EXPECT_EQ(read_file(d / "X.txt"), "lower");

    // Two hard links whose names differ in case are still two entries.
    ASSERT_EQ(::link((d / "X.txt").c_str(), (d / "x.txt").c_str()), 0);
    // Both names now share one inode. Comparing inodes alone would take them for the same entry
    // and miss that the target name is already in use.
    EXPECT_EQ(rename_local(s("X.txt"), s("x.txt"), false).error(),
              "EEXIST: " + s("x.txt") + " already exists");
    EXPECT_TRUE(exists_no_follow(d / "X.txt"));
    EXPECT_EQ(count_names_containing(d, ".local-rename-"), 0);
}

// Two cases look alike by inode but need opposite results: two hard links are separate entries,
// while two paths through a linked parent reach a single entry.
TEST(LocalRename, TwoPathsToOneFile) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    auto s = [&](const char* n) { return (d / n).string(); };
    // Two hard links: with overwrite the old name goes (rename(2) alone would change nothing
    // and report success), without it the target stays.
    write_file(d / "a", "same");
    ASSERT_EQ(::link((d / "a").c_str(), (d / "b").c_str()), 0);
    // The target name is taken, even though it leads to the same data, so the rename without
    // overwrite is refused.
    EXPECT_EQ(rename_local(s("a"), s("b"), false).error(), "EEXIST: " + s("b") + " already exists");
    ASSERT_TRUE(rename_local(s("a"), s("b"), true));
    EXPECT_FALSE(exists_no_follow(d / "a"));
    EXPECT_EQ(read_file(d / "b"), "same");

    // The source itself reached through a linked parent: nothing changes, nothing is lost.
    fs::create_directory(d / "real");
    write_file(d / "real" / "f", "keep");
    // alias/f and real/f differ as text but name one directory entry. Removing the source, as the
    // hard link case above does, would delete the only copy.
    fs::create_directory_symlink(d / "real", d / "alias");
    for (bool ow : {false, true}) {
        ASSERT_TRUE(rename_local(s("alias") + "/f", s("real") + "/f", ow));
        EXPECT_EQ(read_file(d / "real" / "f"), "keep");
    }
}

// The tmpfs is a different file system from the temporary directory, so rename(2) cannot move
// between them. The refusal must leave both sides unchanged, and there is no fallback to copying.
TEST(LocalRename, AcrossFileSystemsIsRefused) {
    nrv::testing::TempDir dir;
    PrivateTmpfs other;
    write_file(dir.path() / "f", "data");
    auto r = rename_local((dir.path() / "f").string(), (other.path() / "f").string(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "EINVAL: rename failed for " + (dir.path() / "f").string() +
                             ": cross-device move is not supported");
    EXPECT_EQ(read_file(dir.path() / "f"), "data");
    EXPECT_FALSE(exists_no_follow(other.path() / "f"));
    write_file(other.path() / "g", "g");
    // Overwrite does not lift the refusal, and the existing target must not be removed before the
    // move is known to fail.
    EXPECT_TRUE(rename_local((dir.path() / "f").string(), (other.path() / "g").string(), true)
                    .error()
                    .ends_with("cross-device move is not supported"));
    EXPECT_EQ(read_file(other.path() / "g"), "g");
}
