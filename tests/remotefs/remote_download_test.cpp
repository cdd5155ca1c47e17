/*
 * Runs sftp_download against a scratch server and checks both the answer and what is left in the
 * download directory. Plain files cover success, overwriting and refusals. Server faults remove
 * the reported size, and held READ answers freeze a transfer so that its temporary file can be
 * looked at.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "remotefs/helpers.hpp"

using namespace nrv::remotefs;
using namespace nrv::remotefs::test;

namespace {
// Waits until the command has finished, so a test that must look at a running transfer calls this
// from another thread.
Answer download(RemoteGround& g, const std::string& remote, const std::string& name,
                bool overwrite) {
    return g.run(sftp_download(g.fs, CONNECTION, remote, name, overwrite));
}
}  // namespace

TEST(RemoteDownload, StreamsIntoTheDownloadDirectory) {
    RemoteGround g;
    // This is 3145745 bytes, an odd number, so with any even block size the last block is a short
    // one.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The low byte of i * 7 repeats every 256 bytes, and i >> 9 shifts it by one every 512, so
    // neighbouring 512-byte blocks differ and swapping them would change the hash.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + (i >> 9));
    write_file(g.home.path() / "report.pdf", content);
    auto r = download(g, g.p("report.pdf"), "report.pdf", false);
    ASSERT_TRUE(r) << error_of(r).message;
    auto target = g.downloads.path() / "report.pdf";
    EXPECT_EQ(r->dump(), "{\"localPath\":\"" + target.string() +
                             "\",\"size\":" + std::to_string(content.size()) + "}");
    EXPECT_EQ(nrv::core::sha256_hex(read_file(target)), nrv::core::sha256_hex(content));

    EXPECT_EQ(error_of(download(g, g.p("report.pdf"), "report.pdf", false)).message,
              target.string() + " already exists");
    // Five bytes replace more than 3 MiB, so any tail left over from the first download would show
    // in the comparison.
    write_file(g.home.path() / "report.pdf", "newer");
    auto again = download(g, g.p("report.pdf"), "report.pdf", true);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["size"], 5);
    EXPECT_EQ(read_file(target), "newer");

    write_file(g.home.path() / "empty", "");
    auto empty = download(g, g.p("empty"), "empty", false);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["size"], 0);
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
    // The map itself must be empty: the connection's entry goes away with its last part file.
    EXPECT_TRUE(g.fs.downloads->parts.empty());
}

TEST(RemoteDownload, Refusals) {
    RemoteGround g;
    fs::create_directory(g.home.path() / "dir");
    write_file(g.home.path() / "f", "x");
    ASSERT_EQ(::mkfifo((g.home.path() / "fifo").c_str(), 0600), 0);
    auto dir = download(g, g.p("dir"), "dir", false);
    EXPECT_EQ(error_of(dir).code, "EISDIR");
    EXPECT_EQ(error_of(dir).message, g.p("dir") + " is a directory");
    EXPECT_EQ(error_of(download(g, g.p("fifo"), "fifo", false)).message,
              g.p("fifo") + " is not a regular file");
    EXPECT_EQ(error_of(download(g, g.p("none"), "none", false)).message,
              g.p("none") + ": no such file or directory (stat)");
    // The local name must be a single path component, so separators, the parent directory and an
    // empty name are refused as invalid input.
    for (const char* bad : {"../escape", "a/b", "..", ""})
        EXPECT_EQ(error_of(download(g, g.p("f"), bad, false)).code, "validation") << bad;
    EXPECT_EQ(error_of(download(g, " ", "f", false)).message, "Path must not be empty");
    fs::create_directory(g.downloads.path() / "taken");
    // Overwriting replaces files and links, but a directory at the target is refused either way.
    for (bool ow : {false, true})
        EXPECT_EQ(error_of(download(g, g.p("f"), "taken", ow)).message,
                  (g.downloads.path() / "taken").string() + " is a directory");
    auto big = g.home.path() / "big";
    // One byte over 512 * 1024 * 1024 = 536870912.
    sparse_file(big, 536870913);
    auto over = download(g, big.string(), "big", false);
    EXPECT_EQ(error_of(over).details->dump(), R"({"maxBytes":536870912,"size":536870913})");
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
    EXPECT_FALSE(exists_no_follow(g.downloads.path() / "big"));
    EXPECT_EQ(error_of(g.run(sftp_download(g.fs, "conn-gone", g.p("f"), "f", false))).code,
              "not_found");
}

TEST(RemoteDownload, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    RemoteGround g;
    write_file(g.home.path() / "f", "download");
    nrv::testing::TempDir elsewhere;
    write_file(elsewhere.path() / "victim", "untouched");
    fs::create_symlink(elsewhere.path() / "victim", g.downloads.path() / "f");
    // The link itself counts as an existing target, so without overwrite nothing is touched.
    EXPECT_EQ(error_of(download(g, g.p("f"), "f", false)).code, "EEXIST");
    ASSERT_TRUE(download(g, g.p("f"), "f", true));
    // Three checks tell replacing from writing through: the target is no longer a link, it holds
    // the new text, and the file the link named keeps its old text.
    EXPECT_FALSE(fs::is_symlink(g.downloads.path() / "f"));
    EXPECT_EQ(read_file(g.downloads.path() / "f"), "download");
    EXPECT_EQ(read_file(elsewhere.path() / "victim"), "untouched");
}

TEST(RemoteDownload, ThePartFileIsKnownWhileItRuns) {
    RemoteGround g;
    write_file(g.home.path() / "f", std::string(100000, 'p'));
    g.link->hold_answers_to(nrv::sftp::FXP_READ);
    auto running =
        std::async(std::launch::async, [&] { return download(g, g.p("f"), "f", false); });
    // Waiting for a READ to reach the server means the transfer has begun; the checks below rely
    // on the part file being registered before that first READ.
    while (g.link->requests_of(nrv::sftp::FXP_READ) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        // The download runs on other threads and shares this registry, hence the lock. Its scope
        // closes before the answers are released, so that the download can remove its entry.
        std::lock_guard lk(g.fs.downloads->mu);
        ASSERT_EQ(g.fs.downloads->parts.count(CONNECTION), 1u);
        auto part = g.fs.downloads->parts.at(CONNECTION).front();
        EXPECT_TRUE(part.starts_with((g.downloads.path() / "f.download-").string())) << part;
        EXPECT_TRUE(part.ends_with(".part"));
    }
    // The held answers must go out before get(), which would otherwise wait on a transfer that
    // cannot move.
    g.link->release();
    ASSERT_TRUE(running.get());
    EXPECT_TRUE(g.fs.downloads->parts.empty());
}

TEST(RemoteDownload, TheSizeLimitHoldsWhileTheFileIsRead) {
    // A server that reports no size: the running count stops the download one byte past 512 MiB.
    Faults f;
    // The hook can run on every answer, because rewrite_attrs leaves packets other than ATTRS and
    // NAME alone.
    f.on_answer = [](Packet& a, const Packet*) {
        rewrite_attrs(a, [](nrv::sftp::Attributes& x) { x.size.reset(); });
    };
    RemoteGround g(f);
    sparse_file(g.home.path() / "grown", 536870913);
    auto r = download(g, g.p("grown"), "grown", false);
    EXPECT_EQ(error_of(r).code, "ETOOLARGE");
    EXPECT_EQ(
        error_of(r).message,
        "size=536870913 maxBytes=536870912 (remote file grew past the 512 MiB download limit)");
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
    EXPECT_FALSE(exists_no_follow(g.downloads.path() / "grown"));

    // Exactly the limit is taken.
    ASSERT_EQ(::truncate((g.home.path() / "grown").c_str(), 536870912), 0);
    auto exact = download(g, g.p("grown"), "grown", false);
    ASSERT_TRUE(exact) << error_of(exact).message;
    EXPECT_EQ((*exact)["size"], 536870912);
    fs::remove(g.downloads.path() / "grown");
}
