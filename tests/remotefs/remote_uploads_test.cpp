/*
 * Runs chunked uploads against a real sftp-server child and checks both the answers and what lies
 * on disk. An upload starts with a begin that declares its size and makes a part file beside the
 * destination, takes base64 chunks that add to a running total, and ends with a finish that moves
 * the part file into place or an abort that removes it. The id from begin ties the calls together.
 * Later tests put faults or held answers on the link, to show that a failed or interrupted upload
 * leaves the old destination whole.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "remotefs/helpers.hpp"

using namespace nrv::remotefs;
using namespace nrv::remotefs::test;
using nrv::core::base64_encode;

namespace {
// Uses EXPECT because the ASSERT macros need a function returning void. A failed begin yields an
// empty id, so the test goes on with an id that names no upload instead of reading an error as a
// value.
std::string begin_id(RemoteGround& g, const std::string& path, std::uint64_t size, bool overwrite) {
    auto b = g.run(sftp_upload_begin(g.fs, CONNECTION, path, size, overwrite));
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? (*b)["uploadId"].get<std::string>() : std::string();
}
// Takes raw bytes and encodes them. Tests that need malformed base64, an exact text length or
// another connection's name call sftp_upload_chunk directly.
Answer chunk(RemoteGround& g, const std::string& id, const std::string& bytes) {
    return g.run(sftp_upload_chunk(g.fs, CONNECTION, id, base64_encode(bytes)));
}
}  // namespace

TEST(RemoteUpload, ChunksUpToTheDeclaredSize) {
    RemoteGround g;
    // Two full 1 MiB chunks and a tail of five bytes: 2 * 1048576 + 5 = 2097157.
    std::string content(2097157, '\0');
    // i * 13 alone repeats every 256 bytes. The i >> 11 term moves each 2048-byte run on by one,
    // so a block written at a nearby wrong offset changes the hash.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + (i >> 11));
    auto id = begin_id(g, g.p("data.bin"), content.size(), false);
    EXPECT_TRUE(id.starts_with("upload-"));
    const auto part = g.home.path() / ("data.bin." + id + ".part");
    // Begin itself creates the part file, before a chunk has been sent.
    EXPECT_TRUE(exists_no_follow(part));
    EXPECT_EQ((*chunk(g, id, content.substr(0, 1048576)))["received"], 1048576);
    EXPECT_EQ((*chunk(g, id, content.substr(1048576, 1048576)))["received"], 2097152);
    EXPECT_EQ((*chunk(g, id, content.substr(2097152)))["received"], 2097157);
    // The limit here is the declared size, not the general maximum: 2097157 + 1 = 2097158 is
    // refused. The refusal must not end the upload, as the finish below still succeeds with the
    // full content.
    auto extra = chunk(g, id, "x");
    EXPECT_EQ(error_of(extra).code, "ETOOLARGE");
    EXPECT_EQ(error_of(extra).details->dump(), R"({"maxBytes":2097157,"size":2097158})");
    auto done = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    ASSERT_TRUE(done) << error_of(done).message;
    EXPECT_EQ((*done)["path"], g.p("data.bin"));
    EXPECT_EQ((*done)["size"], 2097157);
    EXPECT_EQ(nrv::core::sha256_hex(read_file(g.home.path() / "data.bin")),
              nrv::core::sha256_hex(content));
    EXPECT_FALSE(exists_no_follow(part));
    EXPECT_TRUE(g.run(sftp_list(g.fs, CONNECTION, g.home.path().string())));

    // A successful finish ends the id. Finishing again is an error, while aborting an unknown id
    // is an ordinary answer with removed set to false.
    auto second = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    EXPECT_EQ(error_of(second).code, "not_found");
    EXPECT_EQ(error_of(second).message, "Upload session not found");
    EXPECT_EQ((*g.run(sftp_upload_abort(g.fs, CONNECTION, id)))["removed"], false);

    // Zero bytes: begin and finish.
    auto zero = begin_id(g, g.p("empty"), 0, false);
    // No chunk is sent, so nothing received already matches the declared zero, and finish must
    // still produce an empty file.
    auto z = g.run(sftp_upload_finish(g.fs, CONNECTION, zero));
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)["size"], 0);
    EXPECT_EQ(read_file(g.home.path() / "empty"), "");
}

TEST(RemoteUpload, LimitsAtTheirBoundaries) {
    RemoteGround g;
    // 536870912 is 512 MiB. One byte more is refused at begin, before there is an upload to clean
    // up; the exact limit is accepted below.
    auto big = g.run(sftp_upload_begin(g.fs, CONNECTION, g.p("big"), 536870913, false));
    EXPECT_EQ(error_of(big).details->dump(), R"({"maxBytes":536870912,"size":536870913})");
    auto id = begin_id(g, g.p("big"), 536870912, false);
    // Base64 turns every started group of three bytes into four characters: 1048576 bytes make
    // 349526 groups, hence 1398104 characters, the longest text accepted.
    std::string exact = base64_encode(std::string(1048576, 'q'));
    ASSERT_EQ(exact.size(), 1398104u);
    auto ok = g.run(sftp_upload_chunk(g.fs, CONNECTION, id, exact));
    ASSERT_TRUE(ok) << error_of(ok).message;
    auto longer = g.run(sftp_upload_chunk(g.fs, CONNECTION, id, exact + "A"));
    EXPECT_EQ(error_of(longer).message,
              "size=1398105 maxBytes=1398104 (upload chunk exceeds the 1 MiB base64 limit)");
    // 1048577 bytes also fill 349526 groups, so this text has the same 1398104 characters as the
    // largest valid chunk. It passes the text limit, and only the check of the decoded size can
    // refuse it.
    auto decoded =
        g.run(sftp_upload_chunk(g.fs, CONNECTION, id, base64_encode(std::string(1048577, 'q'))));
    EXPECT_EQ(error_of(decoded).message,
              "size=1048577 maxBytes=1048576 (upload chunk exceeds the 1 MiB limit)");
    // Two bytes encode to three characters and one "=". Leaving out the padding makes the payload
    // invalid.
    auto unpadded = g.run(sftp_upload_chunk(g.fs, CONNECTION, id, "YWI"));
    EXPECT_EQ(error_of(unpadded).code, "sftp");
    EXPECT_TRUE(error_of(unpadded).message.starts_with("Invalid base64 payload: "));
    // Removed is true only because the three refused chunks left the upload open.
    EXPECT_EQ((*g.run(sftp_upload_abort(g.fs, CONNECTION, id)))["removed"], true);
    EXPECT_EQ(count_names_containing(g.home.path(), ".part"), 0);

    EXPECT_EQ(
        error_of(g.run(sftp_upload_begin(g.fs, CONNECTION, g.p("dir") + "/", 1, false))).message,
        "Upload path must name a file");
    EXPECT_EQ(error_of(g.run(sftp_upload_begin(g.fs, CONNECTION, " ", 1, false))).message,
              "Path must not be empty");
}

TEST(RemoteUpload, ReplaceTable) {
    // The cases share one directory and reuse id, so each must end its own upload: the counts of
    // ".part" names further down cover the whole directory.
    RemoteGround g;
    const auto d = g.home.path();
    // Mode kept.
    write_file(d / "tool", "old", 0755);
    auto id = begin_id(g, g.p("tool"), 3, true);
    ASSERT_TRUE(chunk(g, id, "new"));
    ASSERT_TRUE(g.run(sftp_upload_finish(g.fs, CONNECTION, id)));
    EXPECT_EQ(read_file(d / "tool"), "new");
    EXPECT_EQ(mode_of(d / "tool"), 0755u);

    // A link at the destination is replaced; its target untouched.
    write_file(d / "pointed", "keep", 0600);
    // Finish puts the new file in place of the link itself. This differs from sftp_write, which
    // writes through a link to its target.
    fs::create_symlink(d / "pointed", d / "link");
    id = begin_id(g, g.p("link"), 4, true);
    ASSERT_TRUE(chunk(g, id, "file"));
    auto linked = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    ASSERT_TRUE(linked) << error_of(linked).message;
    EXPECT_FALSE(fs::is_symlink(d / "link"));
    EXPECT_EQ(read_file(d / "link"), "file");
    EXPECT_EQ(read_file(d / "pointed"), "keep");

    // A directory at the destination, with or without overwrite.
    fs::create_directory(d / "dir");
    for (bool ow : {false, true})
        EXPECT_EQ(error_of(g.run(sftp_upload_begin(g.fs, CONNECTION, g.p("dir"), 1, ow))).message,
                  g.p("dir") + " is a directory");
    write_file(d / "a.txt", "a");
    EXPECT_EQ(error_of(g.run(sftp_upload_begin(g.fs, CONNECTION, g.p("a.txt"), 1, false))).message,
              g.p("a.txt") + " already exists");

    // A size mismatch at finish: refused, the part file gone, the upload ended.
    id = begin_id(g, g.p("short"), 5, false);
    // Two bytes of the declared five arrive. Unlike a refused chunk, a refused finish ends the
    // upload, so it cannot be completed by sending the rest.
    ASSERT_TRUE(chunk(g, id, "ab"));
    auto mismatch = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    EXPECT_EQ(error_of(mismatch).code, "validation");
    EXPECT_EQ(error_of(mismatch).message, "Upload received 2 of 5 bytes");
    EXPECT_EQ(count_names_containing(d, ".part"), 0);
    EXPECT_EQ(error_of(chunk(g, id, "c")).message, "Upload session not found");
    EXPECT_FALSE(exists_no_follow(d / "short"));

    // A destination that appeared after begin is not replaced without overwrite.
    id = begin_id(g, g.p("late"), 1, false);
    // Begin saw no "late", so its check passed. Finish has to look again, because the file is
    // created between the two calls.
    ASSERT_TRUE(chunk(g, id, "n"));
    write_file(d / "late", "first");
    EXPECT_EQ(error_of(g.run(sftp_upload_finish(g.fs, CONNECTION, id))).message,
              g.p("late") + " already exists");
    EXPECT_EQ(read_file(d / "late"), "first");

    // Another connection's id is no upload of ours, and leaves it open.
    id = begin_id(g, g.p("mine"), 1, false);
    // An id is valid only together with the connection that began it. The stranger gets the same
    // not_found as for an unknown id, and the owner's upload carries on.
    EXPECT_EQ(error_of(g.run(sftp_upload_chunk(g.fs, "conn-other", id, base64_encode("x")))).code,
              "not_found");
    ASSERT_TRUE(chunk(g, id, "x"));
    ASSERT_TRUE(g.run(sftp_upload_finish(g.fs, CONNECTION, id)));
    // This also covers the refused "late" upload, whose part file must be gone as well.
    EXPECT_EQ(count_names_containing(d, ".part"), 0);
}

TEST(RemoteUpload, AbortWhileAChunkIsWriting) {
    RemoteGround g;
    auto id = begin_id(g, g.p("f"), 1048576, false);
    // A shared pointer of our own keeps the record readable after the abort has ended the upload.
    // The map is read under its mutex because the runtime uses it too.
    std::shared_ptr<RemoteUpload> record;
    {
        std::lock_guard lk(g.fs.uploads->mu);
        record = g.fs.uploads->uploads.at(id);
    }
    // The server still performs the writes; only its answers are kept back. That pins the chunk in
    // the middle of its work.
    g.link->hold_answers_to(nrv::sftp::FXP_WRITE);
    auto writing =
        std::async(std::launch::async, [&] { return chunk(g, id, std::string(1048576, 'w')); });
    // The abort must start after a WRITE has gone out, or it could end the upload before the chunk
    // reached it.
    while (g.link->requests_of(nrv::sftp::FXP_WRITE) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Release waits until the abort has set closed. Released earlier, the chunk could complete
    // normally and the race would not be tested.
    auto aborting = std::async(std::launch::async,
                               [&] { return g.run(sftp_upload_abort(g.fs, CONNECTION, id)); });
    while (!record->closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g.link->release();
    auto c = writing.get();
    EXPECT_EQ(error_of(c).message, "Upload session not found");
    auto a = aborting.get();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["removed"], true);
    EXPECT_EQ(count_names_containing(g.home.path(), ".part"), 0);
    // Bytes whose answers came after closing are not counted, although the server had written
    // them.
    EXPECT_EQ(record->received, 0u);
}

TEST(RemoteUpload, AbortGivesUpAfterTwoSeconds) {
    RemoteGround g;
    auto id = begin_id(g, g.p("f"), 1, false);
    // The removal's answer never comes, so abort cannot confirm it and reports false. The part
    // file is not checked, since the server may have deleted it already.
    g.link->hold_answers_to(nrv::sftp::FXP_REMOVE);
    auto t0 = std::chrono::steady_clock::now();
    auto a = g.run(sftp_upload_abort(g.fs, CONNECTION, id));
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["removed"], false);
    // The bound is well above the two seconds in the test's name, to leave room for a slow
    // machine.
    EXPECT_LT(waited, std::chrono::seconds(5));
    g.link->release();
    // The removal given up on is answered now, and goes on to this ground's runtime. A request
    // sent after the release is answered after it: once that answer is here, nothing of the
    // removal can reach the runtime after the ground is gone (and the next test's runtime in
    // the same place).
    EXPECT_TRUE(nrv::core::block_on(g.rt.executor(), g.client->stat(g.home.path().string())));
}

TEST(RemoteUpload, AFailedFinalRenameKeepsTheOldDestination) {
    Faults f;
    // Only the final rename is answered by the hook. Returning nullopt forwards a request, so the
    // part file is really written before the failure.
    f.on_request = [](const Packet& r) -> std::optional<Packet> {
        if (is_extended(r, "posix-rename@openssh.com"))
            return status_packet(nrv::sftp::FX_FAILURE, "Failure");
        return std::nullopt;
    };
    RemoteGround g(f);
    write_file(g.home.path() / "doc", "old", 0640);
    auto id = begin_id(g, g.p("doc"), 3, true);
    ASSERT_TRUE(chunk(g, id, "new"));
    auto r = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    EXPECT_EQ(error_of(r).code, "sftp");
    EXPECT_EQ(error_of(r).message, "SFTP upload rename failed: Failure");
    EXPECT_EQ(read_file(g.home.path() / "doc"), "old");
    EXPECT_EQ(mode_of(g.home.path() / "doc"), 0640u);
    EXPECT_EQ(count_names_containing(g.home.path(), ".part"), 0);
}

TEST(RemoteUpload, WithoutAtomicRenameTheFinishStillNeverLosesTheOldFile) {
    Faults f;
    // Dropping the extension from the VERSION answer makes the client believe the server has no
    // atomic rename, so finish takes the path that moves the old file aside first.
    f.on_answer = [](Packet& a, const Packet*) {
        if (a.type == nrv::sftp::FXP_VERSION) drop_extension(a, "posix-rename@openssh.com");
    };
    f.on_request = [](const Packet& r) -> std::optional<Packet> {
        // The move of the part file onto the destination fails; moving the old one aside works.
        if (r.type == nrv::sftp::FXP_RENAME && first_string(r).ends_with(".part"))
            return status_packet(nrv::sftp::FX_FAILURE, "Failure");
        return std::nullopt;
    };
    RemoteGround g(f);
    write_file(g.home.path() / "doc", "old");
    auto id = begin_id(g, g.p("doc"), 3, true);
    ASSERT_TRUE(chunk(g, id, "new"));
    EXPECT_EQ(error_of(g.run(sftp_upload_finish(g.fs, CONNECTION, id))).message,
              "SFTP upload rename failed: Failure");
    // The old file was moved aside before the failure, so finding it here with no ".replaced-"
    // name left shows that it was moved back.
    EXPECT_EQ(read_file(g.home.path() / "doc"), "old");
    EXPECT_EQ(count_names_containing(g.home.path(), ".replaced-"), 0);
}

TEST(RemoteUpload, AServerWithoutPermissionWordsTreatsADirectoryAsAnEntry) {
    Faults f;
    f.on_answer = [](Packet& a, const Packet*) {
        // Without permissions in the attributes the client cannot tell a directory from a file.
        // Begin therefore says "already exists" and, with overwrite, lets the upload start.
        rewrite_attrs(a, [](nrv::sftp::Attributes& x) { x.permissions.reset(); });
    };
    RemoteGround g(f);
    fs::create_directory(g.home.path() / "dir");
    EXPECT_EQ(error_of(g.run(sftp_upload_begin(g.fs, CONNECTION, g.p("dir"), 0, false))).message,
              g.p("dir") + " already exists");
    auto id = begin_id(g, g.p("dir"), 0, true);
    // The server's own rename is what refuses to put a file over the directory, so the error
    // surfaces at finish.
    auto r = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
    EXPECT_TRUE(error_of(r).message.starts_with("SFTP upload rename failed: "))
        << error_of(r).message;
    EXPECT_TRUE(fs::is_directory(g.home.path() / "dir"));
}

// The part file is opened by the first chunk and stays open until the upload ends: an OPEN and
// a CLOSE of their own for every chunk would cost each chunk two more round trips. A write that
// fails lets its handle go, and the chunk sent again opens the file afresh.
TEST(RemoteUpload, ThePartFileStaysOpenFromTheFirstChunkToTheEnd) {
    // Atomic because the test thread sets it while the hook reads it on the link's thread. It is
    // declared before the ground, so it outlives the hook's reference to it.
    std::atomic<int> fail_writes{0};
    Faults f;
    f.on_request = [&fail_writes](const Packet& r) -> std::optional<Packet> {
        if (r.type == nrv::sftp::FXP_WRITE && fail_writes.load() > 0) {
            fail_writes.fetch_sub(1);
            return status_packet(nrv::sftp::FX_FAILURE, "Failure");
        }
        return std::nullopt;
    };
    RemoteGround g(f);
    const std::string content = std::string(1048576, 'a') + std::string(1048576, 'b') + "cc";
    auto opens = [&] { return g.link->requests_of(nrv::sftp::FXP_OPEN); };
    auto closes = [&] { return g.link->requests_of(nrv::sftp::FXP_CLOSE); };
    struct Case {
        const char* name;
        bool write_fails;  // the second chunk's first WRITE fails, and the chunk is sent again
        bool aborted;      // the upload ends with an abort after two chunks, not a finish
    };
    for (const Case c : {Case{"finished", false, false}, Case{"aborted", false, true},
                         Case{"a write failed", true, false}}) {
        SCOPED_TRACE(c.name);
        // Each case needs its own name: begin runs without overwrite and would refuse a file left
        // by an earlier case.
        const std::string name = std::string("up-") + (c.aborted ? "a" : c.write_fails ? "w" : "f");
        auto id = begin_id(g, g.p(name), content.size(), false);
        // The link's counters run on across cases, so each case compares with its own start. They
        // are read after begin to leave out whatever begin itself sent.
        const auto open0 = opens(), close0 = closes();
        ASSERT_TRUE(chunk(g, id, content.substr(0, 1048576)));
        if (c.write_fails) {
            // One WRITE fails and the hook counts back down to zero, so the chunk sent again goes
            // through.
            fail_writes = 1;
            EXPECT_EQ(error_of(chunk(g, id, content.substr(1048576, 1048576))).message,
                      "SFTP upload write failed: Failure");
            EXPECT_EQ(closes(), close0 + 1) << "the failed handle is closed";
        }
        // After a failure this sends the same bytes again. The failed try must not have counted:
        // 1048576 + 1048576 fits the declared 2097154, while a third MiB would be too large.
        ASSERT_TRUE(chunk(g, id, content.substr(1048576, 1048576)));
        const std::uint64_t reopened = c.write_fails ? 1 : 0;
        // With a failed write that is two opens and one close at this point, otherwise one open
        // and no close. The end of the upload adds the last close.
        EXPECT_EQ(opens(), open0 + 1 + reopened);
        EXPECT_EQ(closes(), close0 + reopened) << "the part file is open between chunks";
        if (c.aborted) {
            EXPECT_EQ((*g.run(sftp_upload_abort(g.fs, CONNECTION, id)))["removed"], true);
        } else {
            ASSERT_TRUE(chunk(g, id, content.substr(2097152)));
            auto done = g.run(sftp_upload_finish(g.fs, CONNECTION, id));
            ASSERT_TRUE(done) << error_of(done).message;
            EXPECT_EQ(read_file(g.home.path() / name), content);
        }
        EXPECT_EQ(opens(), open0 + 1 + reopened);
        EXPECT_EQ(closes(), close0 + 1 + reopened) << "the end of the upload closes it";
        EXPECT_EQ(count_names_containing(g.home.path(), ".part"), 0);
    }
}
