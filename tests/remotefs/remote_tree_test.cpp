/*
 * Checks what the remote remove, mkdir and rename commands refuse, what they answer and what they
 * leave on disk. Each test makes its own RemoteGround, builds files directly under its home
 * directory, runs commands through g.run and then looks at the directory itself, since an answer
 * alone does not show what was touched. Tree limits are lowered through g.fs.tree_limits where a
 * small tree should exceed them, and a Faults hook given to the ground makes a chosen request
 * fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include "files/errors.hpp"
#include "remotefs/helpers.hpp"

using namespace nrv::remotefs;
using namespace nrv::remotefs::test;
using nrv::files::TreeLimits;

// No connection is called "conn-gone", so a refusal that names the path shows that it was checked
// before the lookup, and "SSH connection not found" shows that the path passed. Every path is
// tried on remove and as the source of a rename.
TEST(RemoteGuards, RootsAndDotDotAreRefusedBeforeAnyLookup) {
    RemoteGround g;
    struct Case {
        std::string path, code, message;
    };
    // The explicit length 4 keeps the NUL inside the string. A "~" is refused where it stands
    // alone or right below "/" or "."; "~/notes" and "/home/u/~" name something else and go on to
    // the lookup.
    const Case cases[] = {
        {"", "sftp", "Path must not be empty"},
        {"  ", "sftp", "Path must not be empty"},
        {std::string("/a\0b", 4), "EINVAL", "Path must not contain a NUL byte"},
        {"/", "EINVAL", "Refusing to modify the remote root"},
        {".", "EINVAL", "Refusing to modify the remote root"},
        {"//", "EINVAL", "Refusing to modify the remote root"},
        {"/./", "EINVAL", "Refusing to modify the remote root"},
        {"~", "EINVAL", "Refusing to modify the remote root"},
        {"~/", "EINVAL", "Refusing to modify the remote root"},
        {"/~", "EINVAL", "Refusing to modify the remote root"},
        {"./~", "EINVAL", "Refusing to modify the remote root"},
        {"/srv/../etc", "EINVAL", "Refusing to modify a path that contains a '..' component"},
        {"~/notes", "not_found", "SSH connection not found"},
        {"/home/u/~", "not_found", "SSH connection not found"},
    };
    for (const auto& c : cases) {
        auto rm = g.run(sftp_remove(g.fs, "conn-gone", c.path, true));
        EXPECT_EQ(error_of(rm).code, c.code) << c.path;
        EXPECT_EQ(error_of(rm).message, c.message) << c.path;
        auto mv = g.run(sftp_rename(g.fs, "conn-gone", c.path, "/tmp/x", true));
        EXPECT_EQ(error_of(mv).code, c.code) << c.path;
    }
    // The session's home itself, however written.
    for (const auto& home :
         {g.home.path().string(), g.home.path().string() + "/", g.home.path().string() + "/."}) {
        // These paths do not look like a root as text, so refusing them takes the live connection
        // and its home directory.
        auto rm = g.run(sftp_remove(g.fs, CONNECTION, home, true));
        EXPECT_EQ(error_of(rm).message, "Refusing to modify the remote root") << home;
    }
    EXPECT_TRUE(fs::exists(g.home.path()));
}

// Without the recursive flag only an empty directory goes; with it a whole tree goes, but links
// are removed as links and not followed.
TEST(RemoteRemove, Table) {
    RemoteGround g;
    const auto d = g.home.path();
    fill(d / "full", 1);
    auto ne = g.run(sftp_remove(g.fs, CONNECTION, g.p("full"), false));
    EXPECT_EQ(error_of(ne).code, "ENOTEMPTY");
    EXPECT_EQ(error_of(ne).message, g.p("full") + ": directory not empty");
    fs::create_directory(d / "empty");
    auto e = g.run(sftp_remove(g.fs, CONNECTION, g.p("empty"), false));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dump(), "{\"path\":\"" + g.p("empty") + "\",\"removed\":true}");
    EXPECT_FALSE(exists_no_follow(d / "empty"));
    // The recursive flag does not turn a missing path into a success.
    auto missing = g.run(sftp_remove(g.fs, CONNECTION, g.p("none"), true));
    EXPECT_EQ(error_of(missing).message, g.p("none") + ": no such file or directory");

    fs::create_directory_symlink(d / "full", d / "link");
    // Even with the flag set, only the link is removed and the directory behind it keeps its file.
    ASSERT_TRUE(g.run(sftp_remove(g.fs, CONNECTION, g.p("link"), true)));
    EXPECT_FALSE(exists_no_follow(d / "link"));
    EXPECT_TRUE(exists_no_follow(d / "full" / "f0"));

    fill(d / "outside", 2);
    fill(d / "tree" / "sub", 3);
    // The same rule holds deep inside a tree: a walk that followed this link would empty "outside"
    // as well.
    fs::create_directory_symlink(d / "outside", d / "tree" / "sub" / "to-outside");
    auto tree = g.run(sftp_remove(g.fs, CONNECTION, g.p("tree"), true));
    ASSERT_TRUE(tree) << error_of(tree).message;
    EXPECT_FALSE(exists_no_follow(d / "tree"));
    EXPECT_TRUE(exists_no_follow(d / "outside" / "f1"));
}

// The tree is counted before the first removal, so one that is too large or too deep is refused
// whole and not left half deleted.
TEST(RemoteRemove, LimitsAreProvedBeforeAnythingGoes) {
    RemoteGround g;
    const auto d = g.home.path();
    g.fs.tree_limits = TreeLimits{5, 64};
    // Two files, "sub" and its two files make 5 entries; the top directory is not counted. A tree
    // exactly at the limit is still removed.
    fill(d / "t5", 2);
    fill(d / "t5" / "sub", 2);
    ASSERT_TRUE(g.run(sftp_remove(g.fs, CONNECTION, g.p("t5"), true)));
    EXPECT_FALSE(exists_no_follow(d / "t5"));
    // Three files, "sub" and two files make 6, one over the limit of 5.
    fill(d / "t6", 3);
    fill(d / "t6" / "sub", 2);
    auto over = g.run(sftp_remove(g.fs, CONNECTION, g.p("t6"), true));
    EXPECT_EQ(error_of(over).code, "ETREELIMIT");
    ASSERT_TRUE(error_of(over).details);
    EXPECT_EQ((*error_of(over).details)["entries"], 6);
    // The details say that nothing was removed, and the files checked below bear that out at both
    // levels.
    EXPECT_EQ((*error_of(over).details)["removed"], 0);
    EXPECT_EQ((*error_of(over).details)["partial"], false);
    EXPECT_TRUE(exists_no_follow(d / "t6" / "sub" / "f1"));
    EXPECT_TRUE(exists_no_follow(d / "t6" / "f2"));

    // Now the entry limit is out of reach and the depth limit of 4 decides. The file in the
    // deepest directory brings the depth to 5; once it is deleted, the same directories pass.
    g.fs.tree_limits = TreeLimits{50000, 4};
    auto deepest = chain(d / "c", 3);
    touch(deepest / "f");
    auto deep = g.run(sftp_remove(g.fs, CONNECTION, g.p("c"), true));
    EXPECT_EQ((*error_of(deep).details)["depth"], 5);
    EXPECT_TRUE(exists_no_follow(deepest / "f"));
    fs::remove(deepest / "f");
    ASSERT_TRUE(g.run(sftp_remove(g.fs, CONNECTION, g.p("c"), true)));
    EXPECT_FALSE(exists_no_follow(d / "c"));
}

// Runs with the default limits, 50000 entries and a depth of 64, and one entry too many. The whole
// message is compared, so its field names and their order are fixed by this test.
TEST(RemoteRemove, RealSizeLimitRefusesBeforeRemovingAnything) {
    RemoteGround g;
    const auto d = g.home.path();
    fill(d / "big", 50001);
    auto over = g.run(sftp_remove(g.fs, CONNECTION, g.p("big"), true));
    EXPECT_EQ(error_of(over).message,
              "entries=50001 maxEntries=50000 depth=1 maxDepth=64 removed=0 partial=false "
              "(directory tree exceeds the "
              "entry/depth limit)");
    // The first and the last file made are both still there.
    EXPECT_TRUE(exists_no_follow(d / "big" / "f0"));
    EXPECT_TRUE(exists_no_follow(d / "big" / "f50000"));
}

TEST(RemoteMkdir, Table) {
    RemoteGround g;
    const auto d = g.home.path();
    fs::create_directory(d / "exists");
    touch(d / "file");
    fs::create_directory_symlink(d / "exists", d / "link");
    // A directory that already exists counts as success with either value of the flag.
    for (bool r : {false, true}) EXPECT_TRUE(g.run(sftp_mkdir(g.fs, CONNECTION, g.p("exists"), r)));
    EXPECT_EQ(error_of(g.run(sftp_mkdir(g.fs, CONNECTION, g.p("file"), false))).message,
              g.p("file") + " already exists and is not a directory");
    // A link to a directory does not count as one, even though a directory stands behind it.
    EXPECT_EQ(error_of(g.run(sftp_mkdir(g.fs, CONNECTION, g.p("link"), true))).code, "EEXIST");
    // Without the flag the parent must exist. Just the start of the message is compared, as the
    // rest is the reason reported for the failure.
    auto no_parent = g.run(sftp_mkdir(g.fs, CONNECTION, g.p("a/b"), false));
    EXPECT_TRUE(
        error_of(no_parent).message.starts_with("SFTP mkdir failed for " + g.p("a/b") + ": "));
    auto made = g.run(sftp_mkdir(g.fs, CONNECTION, g.p("a/b/c"), true));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->dump(), "{\"path\":\"" + g.p("a/b/c") + "\"}");
    EXPECT_TRUE(fs::is_directory(d / "a" / "b" / "c"));
}

// The last argument allows replacing what stands at the new path; without it an existing target is
// an error, even when it is the source itself.
TEST(RemoteRename, Table) {
    RemoteGround g;
    const auto d = g.home.path();
    EXPECT_EQ(error_of(g.run(sftp_rename(g.fs, CONNECTION, g.p("none"), g.p("x"), false))).message,
              g.p("none") + ": no such file or directory");
    write_file(d / "a", "A");
    write_file(d / "b", "B");
    EXPECT_EQ(error_of(g.run(sftp_rename(g.fs, CONNECTION, g.p("a"), g.p("b"), false))).message,
              g.p("b") + " already exists");
    EXPECT_EQ(error_of(g.run(sftp_rename(g.fs, CONNECTION, g.p("a"), g.p("a"), false))).code,
              "EEXIST");
    // Replacing a path with itself must do nothing: clearing the target first would delete the
    // only copy.
    auto same = g.run(sftp_rename(g.fs, CONNECTION, g.p("a"), g.p("a"), true));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->dump(), "{\"oldPath\":\"" + g.p("a") + "\",\"newPath\":\"" + g.p("a") + "\"}");
    // The same entry written another way changes nothing either.
    ASSERT_TRUE(g.run(sftp_rename(g.fs, CONNECTION, g.p("a"), g.p(".//a"), true)));
    EXPECT_EQ(read_file(d / "a"), "A");

    ASSERT_TRUE(g.run(sftp_rename(g.fs, CONNECTION, g.p("a"), g.p("b"), true)));
    EXPECT_FALSE(exists_no_follow(d / "a"));
    EXPECT_EQ(read_file(d / "b"), "A");
    ASSERT_TRUE(g.run(sftp_rename(g.fs, CONNECTION, g.p("b"), g.p("c"), false)));
    EXPECT_EQ(read_file(d / "c"), "A");

    write_file(d / "pointed", "keep");
    fs::create_symlink(d / "pointed", d / "link");
    // The link is what gets replaced. The file it points to keeps its content.
    ASSERT_TRUE(g.run(sftp_rename(g.fs, CONNECTION, g.p("c"), g.p("link"), true)));
    EXPECT_FALSE(fs::is_symlink(d / "link"));
    EXPECT_EQ(read_file(d / "link"), "A");
    EXPECT_EQ(read_file(d / "pointed"), "keep");

    // A directory in the way goes only once the source stands in its place.
    fill(d / "target-dir" / "sub", 3);
    write_file(d / "src", "S");
    ASSERT_TRUE(g.run(sftp_rename(g.fs, CONNECTION, g.p("src"), g.p("target-dir"), true)));
    EXPECT_EQ(read_file(d / "target-dir"), "S");
    // The directory is kept under a ".replaced-" name while the source moves in; none may remain
    // after a success.
    EXPECT_EQ(count_names_containing(d, ".replaced-"), 0);

    // Never onto its own ancestor or descendant.
    fill(d / "up" / "down", 1);
    // Clearing "up" to make room would delete the source inside it, and the reverse case below
    // would move a directory into itself. Both are refused even though replacing is allowed.
    auto anc = g.run(sftp_rename(g.fs, CONNECTION, g.p("up/down"), g.p("up"), true));
    EXPECT_EQ(error_of(anc).message,
              "Refusing to replace a path with its own ancestor or descendant");
    fill(d / "up2", 1);
    auto desc = g.run(sftp_rename(g.fs, CONNECTION, g.p("up"), g.p("up/down/f0"), true));
    EXPECT_EQ(error_of(desc).code, "EINVAL");
    EXPECT_TRUE(exists_no_follow(d / "up" / "down" / "f0"));
}

// The directory in the way has been set aside when the move of the source fails, so it must return
// to its name with its content.
TEST(RemoteRename, AFailedMoveOntoADirectoryPutsItBack) {
    Faults f;
    // The hook sees each request first: a returned packet is the answer to it, and nullopt lets it
    // through. Only a rename whose first path, the old name, ends in "/src" is denied, so moving
    // the directory aside and back still works.
    f.on_request = [](const Packet& r) -> std::optional<Packet> {
        if (r.type == nrv::sftp::FXP_RENAME && first_string(r).ends_with("/src"))
            return status_packet(nrv::sftp::FX_PERMISSION_DENIED, "Permission denied");
        return std::nullopt;
    };
    RemoteGround g(f);
    const auto d = g.home.path();
    fill(d / "dir", 2);
    write_file(d / "src", "S");
    auto r = g.run(sftp_rename(g.fs, CONNECTION, g.p("src"), g.p("dir"), true));
    // The server's permission status comes out as EACCES with its own text, not as an error about
    // the directory that was put back.
    EXPECT_EQ(error_of(r).code, "EACCES");
    EXPECT_EQ(error_of(r).message, "SFTP rename failed: Permission denied");
    EXPECT_TRUE(exists_no_follow(d / "dir" / "f1"));
    EXPECT_EQ(read_file(d / "src"), "S");
    // Nothing is left under the name used for setting aside, so the folder looks as it did before
    // the call.
    EXPECT_EQ(count_names_containing(d, ".replaced-"), 0);
}
