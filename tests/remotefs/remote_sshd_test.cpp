// The remote file commands over real SSH sessions to OpenSSH's sshd (internal-sftp), through
// the session registry as the application uses it.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "harness.hpp"
#include "remote_ground.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/context.hpp"

using namespace nrv;
using namespace nrv::remotefs;
using remotefs::test::count_names_containing;
using remotefs::test::exists_no_follow;
using remotefs::test::read_file;
using remotefs::test::write_file;
namespace fs = std::filesystem;

namespace {

struct Session {
    std::unique_ptr<nrv::testing::SshdFixture> sshd = nrv::testing::SshdFixture::start();
    ssh::test::Env env;
    nrv::testing::TempDir root{"nrv-remote-sshd"};
    nrv::testing::TempDir downloads{"nrv-remote-sshd-downloads"};
    RemoteFs fs;
    std::string id;

    Session() {
        fs.find = sessions_finder(*env.reg);
        fs.blocking = &env.rt.blocking();
        hook_remotefs_teardown(*env.reg, fs.uploads, fs.downloads);
        auto opened = env.open(ssh::test::key_request(*sshd, nrv::testing::KeyKind::ed25519));
        if (!opened) throw std::runtime_error(opened.error());
        id = *opened;
        ::setenv("NRV_DOWNLOAD_DIR", downloads.path().c_str(), 1);
    }
    ~Session() { ::unsetenv("NRV_DOWNLOAD_DIR"); }
    Answer run(asio::awaitable<Answer> a) { return env.run(std::move(a)); }
    std::string p(const std::string& n) const { return (root.path() / n).string(); }
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
    return s;
}

}  // namespace

TEST(RemoteOverSsh, LargeWritesAndChunksArriveByteExactAndTheSessionStaysUsable) {
    Session s;
    std::string eight = pattern(8388608, 1);
    auto w = s.run(sftp_write(s.fs, s.id, s.p("eight"), core::base64_encode(eight), std::nullopt,
                              std::nullopt));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(core::sha256_hex(read_file(s.root.path() / "eight")), core::sha256_hex(eight));
    auto listed = s.run(sftp_list(s.fs, s.id, s.root.path().string()));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);

    std::string upload = pattern(3 * 1048576 + 5, 2);
    auto b = s.run(sftp_upload_begin(s.fs, s.id, s.p("up"), upload.size(), false));
    ASSERT_TRUE(b) << b.error().message;
    std::string uid = (*b)["uploadId"];
    for (std::size_t at = 0; at < upload.size(); at += 1048576) {
        auto c = s.run(
            sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode(upload.substr(at, 1048576))));
        ASSERT_TRUE(c) << c.error().message;
    }
    auto f = s.run(sftp_upload_finish(s.fs, s.id, uid));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(core::sha256_hex(read_file(s.root.path() / "up")), core::sha256_hex(upload));

    auto back = s.run(sftp_read(s.fs, s.id, s.p("eight"), std::nullopt, false));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(core::sha256_hex(core::base64_decode((*back)["base64"].get<std::string>()).value()),
              core::sha256_hex(eight));
    auto d = s.run(sftp_download(s.fs, s.id, s.p("up"), "up", false));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(core::sha256_hex(read_file(s.downloads.path() / "up")), core::sha256_hex(upload));
    listed = s.run(sftp_list(s.fs, s.id, s.root.path().string()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
}

TEST(RemoteOverSsh, ClosingTheConnectionEndsUploadsAndDeletesDownloadParts) {
    Session s;
    auto b = s.run(sftp_upload_begin(s.fs, s.id, s.p("up"), 10, false));
    ASSERT_TRUE(b);
    std::string uid = (*b)["uploadId"];
    ASSERT_TRUE(s.run(sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode("12345"))));

    files::test::sparse_file(s.root.path() / "big", 256 * 1024 * 1024);
    auto downloading = std::async(std::launch::async, [&] {
        return s.run(sftp_download(s.fs, s.id, s.p("big"), "big", false));
    });
    std::string part;
    while (part.empty()) {
        {
            std::lock_guard lk(s.fs.downloads->mu);
            auto it = s.fs.downloads->parts.find(s.id);
            if (it != s.fs.downloads->parts.end() && !it->second.empty()) part = it->second.front();
        }
        if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The server stops answering, so the download is surely still running when the close comes.
    s.sshd->pause();
    auto closed = s.env.close(s.id);
    s.sshd->resume();
    EXPECT_TRUE(closed) << closed.error();
    auto d = downloading.get();
    EXPECT_FALSE(d);
    EXPECT_FALSE(exists_no_follow(part));
    EXPECT_FALSE(exists_no_follow(s.downloads.path() / "big"));

    auto c = s.run(sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode("67890")));
    EXPECT_EQ(c.error().message, "Upload session not found");
    auto f = s.run(sftp_upload_finish(s.fs, s.id, uid));
    EXPECT_EQ(f.error().message, "SSH connection not found");
    auto a = s.run(sftp_upload_abort(s.fs, s.id, uid));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["removed"], false);
    // Its part file stays on the host.
    EXPECT_EQ(count_names_containing(s.root.path(), ".part"), 1);
}
