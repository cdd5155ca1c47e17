/*
 * Drives uploads through their life cycle: begin registers a session and creates a part file,
 * chunks append decoded data to it, and finish moves it to the destination or abort drops it. Each
 * test has its own session table and temporary directory. An id works only until finish or abort
 * has ended its session; after that, calls with it are refused. The tests also check that the
 * destination stays as it was until a finish succeeds, and that part files do not pile up.
 */
#include "localfs/uploads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using namespace nrv::localfs::test;
using nrv::core::base64_encode;

namespace {
// Reads the part file's path from the session table, holding its mutex, and returns a copy. Call
// it before finish or abort: once the session is gone, at() throws for the id.
std::string part_of(LocalUploads& reg, const std::string& id) {
    std::lock_guard lk(reg.mu);
    return reg.uploads.at(id)->part_path;
}
}  // namespace

TEST(LocalUpload, ChunksArriveInOrderUpToTheDeclaredSize) {
    nrv::testing::TempDir dir;
    LocalUploads reg;
    const auto dest = dir.path() / "data.bin";
    // Two full chunks of 1048576 bytes plus 5 more, so the last chunk is a short one.
    std::string content(2097157, '\0');
    // The cast keeps the low byte, and steps of 7 pass through all 256 byte values before
    // repeating. The content therefore includes zero bytes and bytes above 127.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);

    auto id = begin_local_upload(reg, dest, content.size(), false);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->starts_with("local-upload-"));
    const auto part = part_of(reg, *id);
    // The part file lies beside the destination, and the id in its name keeps uploads to one
    // destination apart.
    EXPECT_EQ(part, dest.string() + "." + *id + ".part");
    EXPECT_TRUE(exists_no_follow(part));
    EXPECT_FALSE(exists_no_follow(dest));

    // The returned number is the total received so far, not the size of this chunk: 1048576, then
    // 2097152, then 2097157.
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode(content.substr(0, 1048576))).value(),
              1048576u);
    EXPECT_EQ(
        write_local_upload_chunk(reg, *id, base64_encode(content.substr(1048576, 1048576))).value(),
        2097152u);
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode(content.substr(2097152))).value(),
              2097157u);
    // One byte more would make 2097158. The chunk is refused but the session survives, as the
    // successful finish below shows.
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode("x")).error(),
              "ETOOLARGE: size=2097158 maxBytes=2097157 (upload chunk exceeds the declared size)");
    auto done = finish_local_upload(reg, *id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done->path, dest.string());
    EXPECT_EQ(done->size, content.size());
    EXPECT_FALSE(done->mode);
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(exists_no_follow(part));
    // A successful finish uses up the id, so a second finish finds no session and abort has
    // nothing to do.
    EXPECT_EQ(finish_local_upload(reg, *id).error(), "ENOENT: Local upload session not found");
    EXPECT_FALSE(abort_local_upload(reg, *id));
}

// Two limits guard a chunk: the length of the base64 text before decoding and the number of bytes
// after it. Neither check can replace the other, as the sizes below show.
TEST(LocalUpload, ChunkLimitsAtTheirBoundaries) {
    nrv::testing::TempDir dir;
    LocalUploads reg;
    auto id = begin_local_upload(reg, dir.path() / "f", 536870912, false);
    ASSERT_TRUE(id);
    std::string exact = base64_encode(std::string(1048576, 'a'));
    // Base64 turns each started group of 3 bytes into 4 characters: 1048576 bytes make 349526
    // groups, hence 1398104 characters.
    ASSERT_EQ(exact.size(), 1398104u);
    EXPECT_EQ(write_local_upload_chunk(reg, *id, exact).value(), 1048576u);
    // The added character also makes the base64 invalid, but the length is checked first, so the
    // answer is ETOOLARGE.
    EXPECT_EQ(
        write_local_upload_chunk(reg, *id, exact + "A").error(),
        "ETOOLARGE: size=1398105 maxBytes=1398104 (upload chunk exceeds the 1 MiB base64 limit)");
    // 1048577 bytes still fit into 349526 groups, so the text has the permitted length and only
    // the decoded size gives the excess away.
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode(std::string(1048577, 'a'))).error(),
              "ETOOLARGE: size=1048577 maxBytes=1048576 (upload chunk exceeds the 1 MiB limit)");
    // Decoding is strict: the padding character is required here.
    EXPECT_TRUE(write_local_upload_chunk(reg, *id, "YWI")
                    .error()
                    .starts_with("EINVAL: Invalid base64 payload: "));
    // Length and padding are right, but J sets a bit that two decoded bytes do not use. The
    // accepted form of these bytes is YWI=.
    EXPECT_TRUE(write_local_upload_chunk(reg, *id, "YWJ=")
                    .error()
                    .starts_with("EINVAL: Invalid base64 payload: "));
    EXPECT_EQ(write_local_upload_chunk(reg, "local-upload-0", exact).error(),
              "ENOENT: Local upload session not found");
    // Abort answers true because none of the refused chunks ended the session.
    EXPECT_TRUE(abort_local_upload(reg, *id));

    // One byte above 512 MiB is refused at begin; the session above declared exactly 512 MiB and
    // was accepted.
    EXPECT_EQ(
        begin_local_upload(reg, dir.path() / "g", 536870913, false).error(),
        "ETOOLARGE: size=536870913 maxBytes=536870912 (upload exceeds the 512 MiB transfer limit)");
}

// All these refusals happen at begin, so a caller learns of a bad destination before sending data.
// None may leave a session or a part file.
TEST(LocalUpload, BeginRefusals) {
    nrv::testing::TempDir dir;
    EnvGuard env;
    env.set("HOME", (dir.path() / "home").string());
    LocalUploads reg;
    const auto d = dir.path();
    fs::create_directory(d / "dir");
    write_file(d / "a.txt", "a");
    // A trailing slash names a directory, and this is decided before the existing directory itself
    // is reported.
    EXPECT_EQ(begin_local_upload(reg, (d / "dir").string() + "/", 1, true).error(),
              "EINVAL: Upload path must name a file");
    EXPECT_EQ(begin_local_upload(reg, "/", 1, true).error(),
              "EINVAL: Upload path must name a file");
    EXPECT_EQ(begin_local_upload(reg, d / "home", 1, true).error(),
              "EINVAL: Refusing to modify the user home root");
    // Overwrite applies to files only; a directory at the destination is refused either way.
    for (bool ow : {false, true})
        EXPECT_EQ(begin_local_upload(reg, d / "dir", 1, ow).error(),
                  "EEXIST: " + (d / "dir").string() + " is a directory");
    EXPECT_EQ(begin_local_upload(reg, d / "a.txt", 1, false).error(),
              "EEXIST: " + (d / "a.txt").string() + " already exists");
    // The part file belongs in the destination's directory, so a missing parent already shows when
    // that file is created.
    EXPECT_TRUE(begin_local_upload(reg, d / "missing-dir" / "f", 1, false)
                    .error()
                    .starts_with("ENOENT: create upload temp failed for "));
    EXPECT_TRUE(reg.uploads.empty());
    EXPECT_EQ(count_names_containing(d, ".part"), 0);
    // The normalized path is what the upload answers.
    auto id = begin_local_upload(reg, (d / ".").string() + "//zero", 0, false);
    ASSERT_TRUE(id);
    // With a declared size of 0 the upload is complete at once and can finish without a chunk.
    auto zero = finish_local_upload(reg, *id);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(*zero->path, (d / "zero").string());
    EXPECT_EQ(zero->size, 0u);
}

// Uses one table and one directory for several uploads in turn, each with its own destination. The
// last check counts part files over all of them.
TEST(LocalUpload, FinishAndAbortTable) {
    nrv::testing::TempDir dir;
    LocalUploads reg;
    const auto d = dir.path();

    // Replacing keeps the replaced file's mode.
    write_file(d / "tool", "old", 0755);
    auto id = begin_local_upload(reg, d / "tool", 3, true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("new")));
    ASSERT_TRUE(finish_local_upload(reg, *id));
    EXPECT_EQ(read_file(d / "tool"), "new");
    EXPECT_EQ(mode_of(d / "tool"), 0755u);

    // A link at the destination is replaced itself; what it pointed to is untouched.
    write_file(d / "pointed", "keep", 0600);
    fs::create_symlink(d / "pointed", d / "link");
    id = begin_local_upload(reg, d / "link", 4, true);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("file")));
    ASSERT_TRUE(finish_local_upload(reg, *id));
    EXPECT_FALSE(fs::is_symlink(d / "link"));
    EXPECT_EQ(read_file(d / "link"), "file");
    EXPECT_EQ(read_file(d / "pointed"), "keep");

    // Size mismatch: refused, the part file gone, the upload ended.
    write_file(d / "kept", "old");
    id = begin_local_upload(reg, d / "kept", 5, true);
    std::string part = part_of(reg, *id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("ab")));
    // Only 2 of the 5 declared bytes arrived. The old destination must survive, and the session is
    // over, so the missing bytes cannot be sent afterwards.
    EXPECT_EQ(finish_local_upload(reg, *id).error(), "validation: Upload received 2 of 5 bytes");
    EXPECT_FALSE(exists_no_follow(part));
    EXPECT_EQ(read_file(d / "kept"), "old");
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode("c")).error(),
              "ENOENT: Local upload session not found");
    EXPECT_FALSE(abort_local_upload(reg, *id));

    // A destination that appeared after begin, or became a directory, is not replaced.
    id = begin_local_upload(reg, d / "late", 1, false);
    part = part_of(reg, *id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("n")));
    // The file appears between begin and finish, so the check made at begin is out of date and
    // finish has to test the destination again.
    write_file(d / "late", "first");
    EXPECT_EQ(finish_local_upload(reg, *id).error(),
              "EEXIST: " + (d / "late").string() + " already exists");
    EXPECT_EQ(read_file(d / "late"), "first");
    EXPECT_FALSE(exists_no_follow(part));
    // Size 0 lets finish get past the size check without a chunk and reach the check of the
    // destination.
    id = begin_local_upload(reg, d / "became-dir", 0, true);
    fs::create_directory(d / "became-dir");
    EXPECT_EQ(finish_local_upload(reg, *id).error(),
              "EEXIST: " + (d / "became-dir").string() + " is a directory");

    // Abort: the part file goes at once; a chunk after it is refused.
    id = begin_local_upload(reg, d / "aborted", 10, false);
    part = part_of(reg, *id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("12345")));
    EXPECT_TRUE(abort_local_upload(reg, *id));
    EXPECT_FALSE(exists_no_follow(part));
    EXPECT_EQ(write_local_upload_chunk(reg, *id, base64_encode("6")).error(),
              "ENOENT: Local upload session not found");
    EXPECT_FALSE(abort_local_upload(reg, *id));
    EXPECT_FALSE(exists_no_follow(d / "aborted"));

    // The part file removed behind the upload's back: the chunk fails, the upload stays open.
    id = begin_local_upload(reg, d / "vanished", 2, false);
    part = part_of(reg, *id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("a")));
    fs::remove(part);
    // The part file is opened again by its path for a chunk, so its absence is noticed here
    // instead of the data going to a deleted file.
    EXPECT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("b"))
                    .error()
                    .starts_with("ENOENT: open upload temp failed for " + part));
    // The failed chunk is not counted: the total stays at the 1 byte written before.
    EXPECT_EQ(reg.uploads.at(*id)->received, 1u);
    // The session was still open, yet abort answers false when its part file has already gone.
    EXPECT_FALSE(abort_local_upload(reg, *id));

    // Two uploads to one destination: the second finish replaces the first.
    auto a = begin_local_upload(reg, d / "twice", 1, true);
    auto b = begin_local_upload(reg, d / "twice", 1, true);
    // Different ids mean different part files, so the two uploads cannot mix their data.
    ASSERT_NE(*a, *b);
    ASSERT_TRUE(write_local_upload_chunk(reg, *a, base64_encode("a")));
    ASSERT_TRUE(write_local_upload_chunk(reg, *b, base64_encode("b")));
    ASSERT_TRUE(finish_local_upload(reg, *a));
    ASSERT_TRUE(finish_local_upload(reg, *b));
    EXPECT_EQ(read_file(d / "twice"), "b");
    EXPECT_EQ(count_names_containing(d, ".part"), 0);
}

// All data arrives before the directory is locked, so the final move is the step that fails.
TEST(LocalUpload, AFailedMoveKeepsTheOldDestination) {
    nrv::testing::TempDir dir;
    LocalUploads reg;
    const auto d = dir.path() / "locked";
    // A subdirectory is locked, not the temporary directory itself, so the flag stays limited to
    // this test's destination.
    fs::create_directory(d);
    const auto dest = d / "doc";
    write_file(dest, "old", 0640);
    auto id = begin_local_upload(reg, dest, 3, true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(write_local_upload_chunk(reg, *id, base64_encode("new")));
    // An immutable directory refuses the final rename even to root.
    ImmutableDir locked(d);
    // The lock is declared after the temporary directory and is therefore destroyed first, which
    // clears the flag before the directory's own cleanup.
    auto r = finish_local_upload(reg, *id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("EACCES: finish upload failed for " + dest.string() + ": "))
        << r.error();
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_EQ(mode_of(dest), 0640u);
}
