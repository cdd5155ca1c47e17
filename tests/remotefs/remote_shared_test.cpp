// The remote file commands where other users share the folder, over OpenSSH's sftp-server: a
// link, a FIFO or a file of theirs at the name of a part file or temporary never takes an
// upload, a save or a download, nor stalls it; and names near the length limit still get one.
// The planting runs as the fixtures' throw-away user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"
#include "remotefs/helpers.hpp"

using namespace nrv::remotefs;
using namespace nrv::remotefs::test;
using nrv::core::base64_encode;
using nrv::files::test::done_within;
using nrv::files::test::OLD_NAMES;
using nrv::files::test::plant_fifos;
using nrv::files::test::SharedFolder;

namespace {

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

Answer upload(RemoteGround& g, const std::string& path, const std::string& bytes) {
    auto b = g.run(sftp_upload_begin(g.fs, CONNECTION, path, bytes.size(), false));
    if (!b) return b;
    std::string id = (*b)["uploadId"];
    if (auto c = g.run(sftp_upload_chunk(g.fs, CONNECTION, id, base64_encode(bytes))); !c) return c;
    return g.run(sftp_upload_finish(g.fs, CONNECTION, id));
}

}  // namespace

TEST(RemoteSharedFolders, WhatAnotherUserLeftAtAPartNameNeverTakesTheUpload) {
    RemoteGround g;
    SharedFolder f;
    write_file(f.dir.path() / "precious.txt", "precious", 0644);
    // At the names the part files had: links to a file of ours, FIFOs, and files of theirs
    // that anyone may write.
    f.as_other([&] {
        for (int n = 1; n <= OLD_NAMES; ++n) {
            std::string part = ".upload-" + std::to_string(n) + ".part";
            if (::symlink((f.dir.path() / "precious.txt").c_str(),
                          (f.shared / ("linked.txt" + part)).c_str()) != 0)
                return std::string("symlink: ") + std::strerror(errno);
            fs::path theirs = f.shared / ("theirs.txt" + part);
            int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 || ::fchmod(fd, 0666) != 0)
                return std::string("create: ") + std::strerror(errno);
            ::close(fd);
        }
        return plant_fifos(f.shared, "fifo.txt.upload-", ".part");
    });

    for (const char* name : {"linked.txt", "theirs.txt", "fifo.txt"}) {
        SCOPED_TRACE(name);
        const fs::path dest = f.shared / name;
        auto done = done_within(std::chrono::seconds(20), {f.shared},
                                [&] { return upload(g, dest.string(), "uploaded!"); });
        ASSERT_TRUE(done) << error_of(done).message;
        auto st = stat_of(dest);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the upload belongs to whoever made the part file";
        EXPECT_EQ(read_file(dest), "uploaded!");
    }
    EXPECT_EQ(read_file(f.dir.path() / "precious.txt"), "precious");
    auto theirs = stat_of(f.shared / "theirs.txt.upload-1.part");
    EXPECT_EQ(theirs.st_uid, f.other.uid);
    EXPECT_EQ(theirs.st_size, 0);
    EXPECT_TRUE(fs::is_symlink(f.shared / "linked.txt.upload-1.part"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f.shared / "fifo.txt.upload-1.part")));
}

TEST(RemoteSharedFolders, AFifoAtADownloadsPartNameNeverStallsIt) {
    RemoteGround g;
    SharedFolder f;
    // The download directory is a shared folder too.
    ::setenv("NRV_DOWNLOAD_DIR", f.shared.c_str(), 1);
    write_file(g.home.path() / "x.txt", "remote bytes");
    f.as_other([&] { return plant_fifos(f.shared, "x.txt.download-", ".part"); });
    auto d = done_within(std::chrono::seconds(20), {f.shared}, [&] {
        return g.run(sftp_download(g.fs, CONNECTION, g.p("x.txt"), "x.txt", false));
    });
    ASSERT_TRUE(d) << error_of(d).message;
    EXPECT_EQ(read_file(f.shared / "x.txt"), "remote bytes");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f.shared / "x.txt.download-1.part")));
}

TEST(RemoteSharedFolders, ANameNearTheLengthLimitUploadsSavesAndDownloads) {
    RemoteGround g;
    const std::string name(240, 'n');
    const std::string path = g.p(name);
    auto up = upload(g, path, "first");
    ASSERT_TRUE(up) << error_of(up).message;
    EXPECT_EQ(read_file(path), "first");
    for (const char* text : {"second", "third"}) {
        auto saved = g.run(
            sftp_write(g.fs, CONNECTION, path, base64_encode(text), std::nullopt, std::nullopt));
        ASSERT_TRUE(saved) << error_of(saved).message;
        EXPECT_EQ(read_file(path), text);
    }
    // A new file of that name is saved too.
    const std::string fresh = g.p(std::string(240, 'f'));
    ASSERT_TRUE(g.run(
        sftp_write(g.fs, CONNECTION, fresh, base64_encode("new"), std::nullopt, std::nullopt)));
    EXPECT_EQ(read_file(fresh), "new");
    auto d = g.run(sftp_download(g.fs, CONNECTION, path, name, false));
    ASSERT_TRUE(d) << error_of(d).message;
    EXPECT_EQ(read_file(g.downloads.path() / name), "third");
    for (const auto& where : {g.home.path(), g.downloads.path()})
        for (const auto& e : fs::directory_iterator(where))
            EXPECT_TRUE(e.path().filename().string().size() == 240) << e.path();
}
