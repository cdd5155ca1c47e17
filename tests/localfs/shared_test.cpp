// The local file commands where other users share the folder: what they plant at the names of
// part files and temporaries (links, FIFOs, files of their own) never takes a write or stalls
// it, and a save never hands a file to the wrong owner or past a permission the user lacks.
// The planting, and the saves that need real permission checks, run as the fixtures'
// throw-away user (root, who runs the tests, passes every check).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/encoding.hpp"
#include "localfs/commands.hpp"
#include "localfs/download.hpp"
#include "localfs/helpers.hpp"
#include "localfs/uploads.hpp"
#include "localfs/write.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;
using nrv::core::base64_encode;
using nrv::testing::OtherUser;

namespace {

// Uses lstat, so a link is judged itself and not its target. On failure the zeroed struct is
// returned, since a fatal assertion cannot be used in a function with a result.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Call it right after the failing call, before anything else can change errno.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

TEST(LocalSharedFolders, FifosAtPartNamesNeverStallACommandOrTheRuntimesStop) {
    SharedFolder g;
    EnvGuard env;
    const fs::path downloads = g.dir.path() / "Downloads";
    // create_directory is subject to the umask, so the mode is set again with chmod.
    // World-writable lets the other user plant names here; the sticky bit keeps users from
    // removing each other's files, as in /tmp.
    fs::create_directory(downloads);
    ::chmod(downloads.c_str(), 01777);
    env.set("NRV_DOWNLOAD_DIR", downloads.string());
    write_file(g.shared / "source.txt", "source bytes");
    // The FIFOs sit at numbered part names, such as "dest.txt.local-upload-1.part". Opening one of
    // them for writing would wait for a reader that never comes.
    g.as_other([&] { return plant_fifos(g.shared, "dest.txt.local-upload-", ".part"); });
    g.as_other([&] { return plant_fifos(downloads, "x.txt.local-download-", ".part"); });

    auto rt = std::make_unique<nrv::core::Runtime>(2, 2);
    auto uploads = std::make_shared<LocalUploads>();
    auto run = [&](asio::awaitable<Answer> a) {
        return nrv::core::block_on(rt->executor(), std::move(a));
    };
    auto& pool = rt->blocking();
    // The three upload steps share one deadline, so a stall in any of them is a failure and not a
    // hang. A refused step returns its own error, which the assertion below prints.
    auto uploaded = done_within(std::chrono::seconds(20), {g.shared}, [&]() -> Answer {
        auto begun =
            run(local_fs_upload_begin(pool, uploads, (g.shared / "dest.txt").string(), 3, false));
        if (!begun) return begun;
        std::string id = (*begun)["uploadId"];
        if (auto c = run(local_fs_upload_chunk(pool, uploads, id, base64_encode("new"))); !c)
            return c;
        return run(local_fs_upload_finish(pool, uploads, id));
    });
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    EXPECT_EQ(read_file(g.shared / "dest.txt"), "new");

    auto copied = done_within(std::chrono::seconds(20), {downloads}, [&] {
        return run(local_fs_download(pool, (g.shared / "source.txt").string(), "x.txt", false));
    });
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_file(downloads / "x.txt"), "source bytes");

    // Nothing of the runtime is left waiting on a FIFO: it stops.
    auto stopped = std::async(std::launch::async, [&] { rt->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // If the stop did hang, the expectation above has already failed; the FIFOs are then released
    // until it returns, because the future's destructor waits for it. After a good stop the body
    // does not run.
    while (stopped.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        release_fifos(g.shared);
        release_fifos(downloads);
    }
    // Every FIFO is still there and still a FIFO.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(g.shared / "dest.txt.local-upload-1.part")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(downloads / "x.txt.local-download-1.part")));
}

TEST(LocalSharedFolders, WhatAnotherUserLeftAtAPartNameNeverTakesTheUpload) {
    SharedFolder g;
    write_file(g.dir.path() / "precious.txt", "precious", 0644);
    // Links to a file of ours, and empty files of theirs that anyone may write.
    g.as_other([&] {
        // Each number from 1 to OLD_NAMES is taken twice, once by a link and once by a file, so no
        // numbered part name in that range is free for either upload.
        for (int n = 1; n <= OLD_NAMES; ++n) {
            std::string num = std::to_string(n);
            if (::symlink((g.dir.path() / "precious.txt").c_str(),
                          (g.shared / ("linked.txt.local-upload-" + num + ".part")).c_str()) != 0)
                return errno_text("symlink");
            fs::path theirs = g.shared / ("theirs.txt.local-upload-" + num + ".part");
            int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // The umask trims the mode given to open, so fchmod sets it in full. As anyone may
            // write to these files, a permission error cannot be what keeps the upload out of
            // them.
            if (fd < 0 || ::fchmod(fd, 0666) != 0) return errno_text("create");
            ::close(fd);
        }
        return std::string("ok");
    });

    LocalUploads reg;
    for (const char* name : {"linked.txt", "theirs.txt"}) {
        SCOPED_TRACE(name);
        const fs::path dest = g.shared / name;
        // The announced size is the 9 bytes of "uploaded!".
        auto id = begin_local_upload(reg, dest.string(), 9, false);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("uploaded!")));
        auto done = finish_local_upload(reg, *id);
        ASSERT_TRUE(done) << done.error();
        auto st = stat_of(dest);
        // If the part file had been a planted link, the rename would have put that link at the
        // destination.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Had the upload taken over one of the other user's files, the finished file would belong
        // to them, and they could change it later.
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the upload belongs to whoever made the part file";
        EXPECT_EQ(read_file(dest), "uploaded!");
    }
    EXPECT_EQ(read_file(g.dir.path() / "precious.txt"), "precious");
    // The planted file keeps its owner and its size of 0, so nothing was written to it on the way
    // either.
    auto theirs = stat_of(g.shared / "theirs.txt.local-upload-1.part");
    EXPECT_EQ(theirs.st_uid, g.other.uid);
    EXPECT_EQ(theirs.st_size, 0);
    EXPECT_TRUE(fs::is_symlink(g.shared / "linked.txt.local-upload-1.part"));
}

TEST(LocalSharedFolders, APartFileSwappedForAFifoFailsTheChunkAtOnce) {
    nrv::testing::TempDir dir;
    LocalUploads reg;
    const fs::path dest = dir.path() / "dest.bin";
    auto id = begin_local_upload(reg, dest.string(), 4, false);
    ASSERT_TRUE(id) << id.error();
    // The part file's name is the destination, the upload's id and ".part", so the test can find
    // it and swap it.
    std::string part = dest.string() + "." + *id + ".part";
    ASSERT_TRUE(exists_no_follow(part));
    fs::remove(part);
    // The chunk must judge what stands at the name now, not what the beginning created. Opened for
    // writing without a reader, this FIFO would block; the refusal has to come first.
    ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    auto chunk = done_within(std::chrono::seconds(20), {dir.path()}, [&] {
        return write_local_upload_chunk(reg, *id, base64_encode("data"));
    });
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error(), "EINVAL: " + part + " is not a regular file");
    // The failed chunk leaves the upload registered, so it can still be aborted.
    EXPECT_TRUE(abort_local_upload(reg, *id));
}

TEST(LocalSharedFolders, ANameNearTheLengthLimitUploadsSavesAndDownloads) {
    nrv::testing::TempDir dir;
    EnvGuard env;
    const fs::path downloads = dir.path() / "Downloads";
    env.set("NRV_DOWNLOAD_DIR", downloads.string());
    // A name may have 255 bytes on common Linux file systems. With 240 it fits, but
    // ".local-upload-1.part" would add 20 and reach 260, so part files and temporaries cannot
    // simply extend the full name.
    const std::string name(240, 'n');
    const fs::path f = dir.path() / name;

    LocalUploads reg;
    auto id = begin_local_upload(reg, f.string(), 5, false);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("first")));
    ASSERT_TRUE(finish_local_upload(reg, *id));
    EXPECT_EQ(read_file(f), "first");

    auto saved = write_local_file(f.string(), base64_encode("second"), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(f), "second");

    // The Downloads folder does not exist yet; the copy creates it.
    auto copied = copy_local_download(f.string(), name, false);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(read_file(downloads / name), "second");
    // Whatever is left besides the file itself and the Downloads folder would be a forgotten part
    // file or temporary.
    for (const auto& where : {dir.path(), downloads})
        for (const auto& e : fs::directory_iterator(where))
            EXPECT_TRUE(e.path().filename() == name || e.path() == downloads) << e.path();
}

// ---- Saving ----------------------------------------------------------------------------------

namespace {

// Folds the result into one string, "ok" or the error, which can also be handed back from a call
// that runs as another user.
std::string save(const fs::path& p, const std::string& text) {
    auto r = write_local_file(p.string(), base64_encode(text), std::nullopt);
    return r ? "ok" : r.error();
}

}  // namespace

// Replacing a file by rename gives the name a new inode. That would part hard links, could change
// the group, would put a file where a link was, and needs a folder that accepts new names. Each
// case has one of these obstacles.
TEST(LocalSave, WhereARenameWouldChangeTheFileItIsWrittenInPlace) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    // Two names of one file.
    write_file(d / "a", "old");
    fs::create_hard_link(d / "a", d / "b");
    // A file of another group than a new file would get.
    write_file(d / "grouped", "old", 0640);
    // Giving a file to group 1 needs the root rights the tests run with.
    ASSERT_EQ(::chown((d / "grouped").c_str(), 0, 1), 0);
    // A link, written through.
    write_file(d / "target", "old", 0600);
    fs::create_symlink(d / "target", d / "link");
    // A folder where no new file can be made.
    fs::create_directory(d / "sealed");
    write_file(d / "sealed" / "f", "old");

    // The name that is saved and the name that is inspected differ for the hard link and the
    // symbolic link: writing "a" must show in "b", and writing "link" must show in "target".
    struct Case {
        const char* saved;
        const char* changed;  // the name that must show the new content, on the same inode
    } cases[] = {{"a", "b"}, {"grouped", "grouped"}, {"link", "target"}, {"sealed/f", "sealed/f"}};
    // Declared after the temporary folder, so that it is destroyed first if an assertion leaves
    // early: an immutable directory could not be cleaned up. The flag bars changes to the
    // directory's entries, while the existing file in it can still be written.
    std::optional<ImmutableDir> sealed;
    sealed.emplace(d / "sealed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        auto before = stat_of(d / c.changed);
        ASSERT_EQ(save(d / c.saved, "new content"), "ok");
        auto after = stat_of(d / c.changed);
        // The same inode before and after proves that the content was written in place; owner,
        // group and mode follow from that.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(d / c.changed), "new content");
    }
    // The flag is lifted here, since the temporary folder has to be removable at the end.
    sealed.reset();
    // Two links to "a" mean that "a" and "b" are still one file.
    EXPECT_EQ(stat_of(d / "a").st_nlink, 2u);
    EXPECT_TRUE(fs::is_symlink(d / "link"));
    for (const auto& e : fs::recursive_directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().find(".local-write-"), std::string::npos)
            << e.path();

    // Where it is safe the save still goes through a temporary: a new file takes the old one's
    // place.
    write_file(d / "plain", "old", 0640);
    auto before = stat_of(d / "plain");
    ASSERT_EQ(save(d / "plain", "new"), "ok");
    // The old file still exists while the temporary is made, so the two cannot share an inode
    // number. The mode of the old file is carried over to the new one.
    EXPECT_NE(stat_of(d / "plain").st_ino, before.st_ino);
    EXPECT_EQ(mode_of(d / "plain"), 0640u);
}

TEST(LocalSave, ALinkThatLeadsNowhereIsRefusedAndStays) {
    nrv::testing::TempDir dir;
    const auto d = dir.path();
    fs::create_symlink(d / "missing", d / "dangling");
    // Each link points to the other, so following them never reaches a file.
    fs::create_symlink(d / "loop-b", d / "loop-a");
    fs::create_symlink(d / "loop-a", d / "loop-b");
    EXPECT_EQ(save(d / "dangling", "x"),
              "ENOENT: " + (d / "dangling").string() + " is a link to a missing file");
    EXPECT_EQ(save(d / "loop-a", "x"), "EINVAL: " + (d / "loop-a").string() + " is a link loop");
    EXPECT_TRUE(fs::is_symlink(d / "dangling"));
    EXPECT_TRUE(fs::is_symlink(d / "loop-a"));
    // Opening the dangling link with O_CREAT would have created its target.
    EXPECT_FALSE(exists_no_follow(d / "missing"));
    // The three links are the whole content, so no temporary was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 3);
}

// The user owns the first folder and could replace any file in it by rename, whatever the file's
// own mode says. The saves must respect the file's permissions all the same.
TEST(LocalSave, AnotherUsersSavesMeetTheirOwnPermissions) {
    SharedFolder g;
    const OtherUser& u = g.other;
    const fs::path home = g.dir.path() / "theirs";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), u.uid, u.gid), 0);
    // Mode 0444 denies writing even to the owner, though the owner could replace the file through
    // the folder.
    write_file(home / "read-only", "old", 0444);
    ASSERT_EQ(::chown((home / "read-only").c_str(), u.uid, u.gid), 0);
    write_file(home / "roots", "old", 0644);
    // The file belongs to root but is writable by everyone; chmod restores the bits the umask
    // took.
    write_file(home / "roots-shared", "old", 0666);
    ::chmod((home / "roots-shared").c_str(), 0666);
    // Their file in a folder of root's, where they cannot make a new file.
    const fs::path closed = g.dir.path() / "closed";
    fs::create_directory(closed);
    // The reverse case: the file may be written, but no temporary can be made beside it, so the
    // save has to go in place.
    write_file(closed / "mine", "old", 0644);
    ASSERT_EQ(::chown((closed / "mine").c_str(), u.uid, u.gid), 0);

    // Owner and mode are those expected after the save, whether it was answered with "ok" or
    // refused.
    struct Case {
        fs::path path;
        std::string answer;  // "ok" or the start of the error
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {home / "read-only", "EACCES: write failed for " + (home / "read-only").string() + ": ",
         u.uid, 0444},
        {home / "roots", "EACCES: write failed for " + (home / "roots").string() + ": ", 0, 0644},
        {home / "roots-shared", "ok", 0, 0666},
        {closed / "mine", "ok", u.uid, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Just the save runs as the other user; the checks below run as root, who can read each
        // result.
        std::string answer = nrv::testing::run_as(u, [&] { return save(c.path, "new"); });
        // The errors are compared by their start, which leaves the system's wording after the path
        // open.
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_EQ(read_file(c.path), c.answer == "ok" ? "new" : "old");
        auto st = stat_of(c.path);
        // For "roots-shared" this tells the two ways of saving apart: a file the user had put in
        // its place would be theirs, while root still owns one written in place.
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // The three files made at the start are still the only entries, so neither the refused saves
    // nor the accepted one left a temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 3);
}
