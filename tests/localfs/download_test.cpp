/*
 * Checks how a local file is copied into the download directory: naming, overwriting, refusals and
 * the size limit. DownloadGround supplies a source directory and a separate target, and points
 * NRV_DOWNLOAD_DIR at the target before any copy runs. A copy yields the final path and the byte
 * count, or an error string that starts with its code. Several tests end by counting names with
 * ".part" in the target, so that neither a success nor a refusal leaves a partial file behind.
 */
#include "localfs/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;

namespace {
// env is declared after the directories and so is destroyed before them.
struct DownloadGround {
    nrv::testing::TempDir src;
    nrv::testing::TempDir downloads;
    EnvGuard env;
    DownloadGround() { env.set("NRV_DOWNLOAD_DIR", downloads.path().string()); }
    fs::path in(const char* name) const { return downloads.path() / name; }
};
}  // namespace

TEST(LocalDownload, CopiesIntoTheDownloadDirectory) {
    DownloadGround g;
    write_file(g.src.path() / "report.pdf", "pdf bytes");
    auto r = copy_local_download(g.src.path() / "report.pdf", "report.pdf", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first, g.in("report.pdf").string());
    // The second value is the number of bytes copied: "pdf bytes" has nine.
    EXPECT_EQ(r->second, 9u);
    EXPECT_EQ(read_file(g.in("report.pdf")), "pdf bytes");

    // Without overwrite an existing file is refused, and the message gives the full target path.
    EXPECT_EQ(copy_local_download(g.src.path() / "report.pdf", "report.pdf", false).error(),
              "EEXIST: " + g.in("report.pdf").string() + " already exists");
    write_file(g.src.path() / "report.pdf", "newer");
    auto again = copy_local_download(g.src.path() / "report.pdf", "report.pdf", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, 5u);
    EXPECT_EQ(read_file(g.in("report.pdf")), "newer");

    write_file(g.src.path() / "empty", "");
    // An empty source is a valid download of zero bytes, not an error.
    auto empty = copy_local_download(g.src.path() / "empty", "empty", false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->second, 0u);
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
}

TEST(LocalDownload, Refusals) {
    DownloadGround g;
    fs::create_directory(g.src.path() / "dir");
    write_file(g.src.path() / "f", "x");
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here. The file
    // type must be found out without such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo((g.src.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(copy_local_download((g.src.path() / "dir").string() + "/", "d", false).error(),
              "EISDIR: " + (g.src.path() / "dir").string() + "/ is a directory");
    EXPECT_EQ(copy_local_download(g.src.path() / "fifo", "fifo", false).error(),
              "EINVAL: " + (g.src.path() / "fifo").string() + " is not a regular file");
    EXPECT_TRUE(copy_local_download(g.src.path() / "none", "none", false)
                    .error()
                    .starts_with("ENOENT: stat failed for "));
    // The name must be a single path component. Otherwise "../escape" would put the file outside
    // the download directory.
    EXPECT_EQ(copy_local_download(g.src.path() / "f", "../escape", false).error(),
              "validation: Invalid download file name: the name must not contain a separator");
    EXPECT_EQ(copy_local_download(g.src.path() / "f", "..", false).error(),
              "validation: Invalid download file name: the name must not be a directory");
    EXPECT_EQ(copy_local_download("relative", "f", false).error(), "EINVAL: Path must be absolute");
    // A directory at the target, with or without overwrite.
    fs::create_directory(g.in("taken"));
    // Overwrite applies to files only, so a directory gives the same refusal both times.
    for (bool ow : {false, true})
        EXPECT_EQ(copy_local_download(g.src.path() / "f", "taken", ow).error(),
                  "EEXIST: " + g.in("taken").string() + " is a directory");
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
}

TEST(LocalDownload, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    DownloadGround g;
    write_file(g.src.path() / "f", "download");
    write_file(g.src.path() / "victim", "untouched");
    fs::create_symlink(g.src.path() / "victim", g.in("f"));
    // The link itself counts as an existing target.
    EXPECT_EQ(copy_local_download(g.src.path() / "f", "f", false).error(),
              "EEXIST: " + g.in("f").string() + " already exists");
    auto r = copy_local_download(g.src.path() / "f", "f", true);
    ASSERT_TRUE(r) << r.error();
    // The copy takes the place of the link. Writing through it would have left the link standing
    // and changed victim, which the last check rules out.
    EXPECT_FALSE(fs::is_symlink(g.in("f")));
    EXPECT_EQ(read_file(g.in("f")), "download");
    EXPECT_EQ(read_file(g.src.path() / "victim"), "untouched");
}

TEST(LocalDownload, OntoItselfPicksANewName) {
    DownloadGround g;
    write_file(g.in("report.pdf"), "self");
    // The overwrite flag makes no difference when source and target are the same file. The first
    // pass creates "report (1).pdf", so the second finds that name taken and moves on to 2.
    for (bool ow : {false, true}) {
        auto r = copy_local_download(g.in("report.pdf"), "report.pdf", ow);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->first, g.in(ow ? "report (2).pdf" : "report (1).pdf").string());
    }
    EXPECT_EQ(read_file(g.in("report.pdf")), "self");
    // Numbering starts at 1 even though the plain name is free. The number goes before the last
    // extension only, and the leading dot of .bashrc does not begin an extension.
    EXPECT_EQ(unique_download_name(g.downloads.path(), "archive.tar.gz", "/nowhere").value(),
              "archive.tar (1).gz");
    EXPECT_EQ(unique_download_name(g.downloads.path(), ".bashrc", "/nowhere").value(),
              ".bashrc (1)");
    EXPECT_EQ(unique_download_name(g.downloads.path(), "noext", "/nowhere").value(), "noext (1)");
    // Takes every numbered name from 1 to 999, so the search for a free one has to give up with an
    // error instead of going on.
    for (int i = 1; i <= 999; ++i)
        write_file(g.in(("n (" + std::to_string(i) + ").txt").c_str()), "");
    write_file(g.in("n.txt"), "n");
    EXPECT_EQ(copy_local_download(g.in("n.txt"), "n.txt", false).error(),
              "EINVAL: Could not choose a unique download name");
}

TEST(LocalDownload, SizeLimitAtItsBoundary) {
    DownloadGround g;
    const auto big = g.src.path() / "big";
    // 512 MiB is 536870912 bytes, so this file is a single byte over. Being sparse, it has that
    // size without filling the disk.
    nrv::files::test::sparse_file(big, 536870913);
    EXPECT_EQ(copy_local_download(big, "big", false).error(),
              "ETOOLARGE: size=536870913 maxBytes=536870912 (source file exceeds the 512 MiB "
              "download limit)");
    EXPECT_EQ(count_names_containing(g.downloads.path(), ".part"), 0);
}
