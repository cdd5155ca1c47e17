// sftp_write saves as an editor does, over a real SSH session of the fixtures' throw-away user
// (a password login) to OpenSSH's sftp-server, so the server's permission checks are real:
// in place where a rename would change the file, refused where the user may not write, and
// through a temporary (never cut by a failed save) where that is safe.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/context.hpp"
#include "remotefs/helpers.hpp"
#include "ssh/helpers.hpp"

using namespace nrv;
using namespace nrv::remotefs;
using remotefs::test::read_file;
using remotefs::test::write_file;
namespace fs = std::filesystem;

namespace {

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

void give(const fs::path& p, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
}

}  // namespace

TEST(RemoteSave, AsAnotherUserItMeetsTheirPermissionsAndKeepsWhatARenameWouldChange) {
    auto sshd = nrv::testing::SshdFixture::start(
        {.extra_config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}, .password_user = true});
    ssh::test::Env env;
    auto opened = env.open(ssh::test::password_request(*sshd));
    ASSERT_TRUE(opened) << opened.error();
    const std::string id = *opened;
    RemoteFs rfs;
    rfs.find = sessions_finder(*env.reg);
    rfs.blocking = &env.rt.blocking();
    // As the editor saves: with the mode the file had when it was opened.
    auto save = [&](const fs::path& p, const std::string& text) -> std::string {
        struct stat st {};
        std::optional<std::uint32_t> mode;
        if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;
        auto r =
            env.run(sftp_write(rfs, id, p.string(), core::base64_encode(text), std::nullopt, mode));
        return r ? "ok" : r.error().code + ": " + r.error().message;
    };

    files::test::SharedFolder f;
    const auto& u = f.other;
    const fs::path home = f.dir.path() / "theirs";
    fs::create_directory(home);
    give(home, u.uid, u.gid);
    auto theirs = [&](const char* name, mode_t mode, gid_t gid) {
        write_file(home / name, "old", mode);
        give(home / name, u.uid, gid);
    };
    theirs("read-only", 0444, u.gid);
    theirs("plain", 0640, u.gid);
    theirs("a", 0644, u.gid);
    fs::create_hard_link(home / "a", home / "b");
    theirs("grouped", 0664, 0);  // a group a new file of theirs would not get
    theirs("target", 0600, u.gid);
    fs::create_symlink(home / "target", home / "link");
    give(home / "link", u.uid, u.gid);
    write_file(home / "roots", "old", 0644);
    write_file(home / "roots-shared", "old", 0666);
    // Their file in a folder of root's, where they cannot make a new file.
    const fs::path closed = f.dir.path() / "closed";
    fs::create_directory(closed);
    write_file(closed / "mine", "old", 0644);
    give(closed / "mine", u.uid, u.gid);

    struct Case {
        fs::path saved;
        fs::path changed;    // where the content shows
        std::string answer;  // "ok", or the start of the error
        bool same_inode;     // written in place
    } cases[] = {
        {home / "read-only", home / "read-only", "EACCES: SFTP write failed: ", true},
        {home / "roots", home / "roots", "EACCES: SFTP write failed: ", true},
        {home / "roots-shared", home / "roots-shared", "ok", true},
        {closed / "mine", closed / "mine", "ok", true},
        {home / "a", home / "b", "ok", true},
        {home / "grouped", home / "grouped", "ok", true},
        {home / "link", home / "target", "ok", true},
        {home / "plain", home / "plain", "ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        auto before = stat_of(c.changed);
        std::string answer = save(c.saved, "new");
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        auto after = stat_of(c.changed);
        EXPECT_EQ(read_file(c.changed), c.answer == "ok" ? "new" : "old");
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_TRUE(fs::is_symlink(home / "link"));
    EXPECT_EQ(stat_of(home / "a").st_nlink, 2u);

    // A link that leads nowhere is refused and stays.
    fs::create_symlink(home / "missing", home / "dangling");
    fs::create_symlink(home / "loop-b", home / "loop-a");
    fs::create_symlink(home / "loop-a", home / "loop-b");
    for (const char* name : {"dangling", "loop-a"})
        EXPECT_EQ(save(home / name, "x"), "sftp: SFTP write failed: " + (home / name).string() +
                                              " is a link to a missing file or a link loop");
    EXPECT_TRUE(fs::is_symlink(home / "dangling"));
    EXPECT_TRUE(fs::is_symlink(home / "loop-a"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "missing")));
    for (const auto& where : {home, closed})
        for (const auto& e : fs::directory_iterator(where))
            EXPECT_EQ(e.path().filename().string().find(".write-"), std::string::npos) << e.path();
}
