// The remote file commands over real SSH sessions to OpenSSH's sshd (internal-sftp), through
// the session registry as the application uses it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "fixtures/wait.hpp"
#include "remotefs/commands.hpp"
#include "remotefs/context.hpp"
#include "remotefs/helpers.hpp"
#include "ssh/helpers.hpp"

using namespace nrv;
using namespace nrv::remotefs;
using nrv::testing::wait_until;
using remotefs::test::count_names_containing;
using remotefs::test::exists_no_follow;
using remotefs::test::read_file;
using remotefs::test::write_file;
namespace fs = std::filesystem;

namespace {

// A live connection to a real sshd with the file commands set up on it as the application has
// them. Members go in reverse order of declaration, so fs goes before the env whose runtime and
// registry it uses, and env goes before the server it talks to; keep that order when adding
// members.
struct Session {
    std::unique_ptr<nrv::testing::SshdFixture> sshd;
    ssh::test::Env env;
    nrv::testing::TempDir root{"nrv-remote-sshd"};
    nrv::testing::TempDir downloads{"nrv-remote-sshd-downloads"};
    RemoteFs fs;
    std::string id;

    explicit Session(const nrv::testing::SshdOptions& options = {})
        : sshd(nrv::testing::SshdFixture::start(options)) {
        // The finder looks connections up in the registry, and the teardown hook gives that
        // registry the same upload and download tables the commands use. That is how closing a
        // connection can end its transfers.
        fs.find = sessions_finder(*env.reg);
        fs.blocking = &env.rt.blocking();
        hook_remotefs_teardown(*env.reg, fs.uploads, fs.downloads);
        auto opened = env.open(ssh::test::key_request(*sshd, nrv::testing::KeyKind::ed25519));
        // A constructor cannot use ASSERT, so a failed login throws. The environment variable is
        // set only after this point, because ~Session does not run for an object whose constructor
        // threw and the variable would stay set.
        if (!opened) throw std::runtime_error(opened.error());
        id = *opened;
        ::setenv("NRV_DOWNLOAD_DIR", downloads.path().c_str(), 1);
    }
    // The variable belongs to the whole process, so left set it would send downloads of later
    // tests to this test's directory.
    ~Session() { ::unsetenv("NRV_DOWNLOAD_DIR"); }
    Answer run(asio::awaitable<Answer> a) { return env.run(std::move(a)); }
    // sftp_list answers with a TextAnswer; turning it into an Answer here lets tests index and
    // count its entries like any other result.
    Answer run(asio::awaitable<TextAnswer> a) {
        return nrv::files::test::as_value(env.run(std::move(a)));
    }
    std::string p(const std::string& n) const { return (root.path() / n).string(); }
    // The SFTP session the next file command of the connection works on.
    SftpPtr sftp() {
        // This asks the same finder the commands ask, so comparing two returned pointers tells
        // whether the connection kept its SFTP session or got a new one.
        auto found = env.run(fs.find(id));
        if (!found) throw std::runtime_error(found.error());
        return *found;
    }
};

// OpenSSH's sftp-server as a process of its own per connection (internal-sftp runs inside the
// connection's sshd, so ending it ends the connection): it exits on a path holding a NUL byte,
// and it can be killed while the connection lives.
nrv::testing::SshdOptions sftp_server_process() {
    nrv::testing::SshdOptions o;
    o.extra_config = {"Subsystem sftp /usr/lib/openssh/sftp-server"};
    return o;
}

// Byte i is the low eight bits of (i * 2654435761 + seed) >> 11, so equal arguments give equal
// data and no file has to be stored. With seed 1, byte 0 is 1 >> 11 = 0 and byte 1 is 1296111 mod
// 256 = 239. The data thus holds NUL bytes and is not UTF-8, which shows up any step that treats
// it as text.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
    return s;
}

}  // namespace

// One 8 MiB write in a single command, then an upload in chunks, then both read back by the two
// ways out: sftp_read for the first and sftp_download for the second.
TEST(RemoteOverSsh, LargeWritesAndChunksArriveByteExactAndTheSessionStaysUsable) {
    Session s;
    std::string eight = pattern(8388608, 1);
    auto w = s.run(sftp_write(s.fs, s.id, s.p("eight"), core::base64_encode(eight), std::nullopt,
                              std::nullopt));
    ASSERT_TRUE(w) << w.error().message;
    // Digests are compared instead of the contents, so a failure prints two short strings and not
    // megabytes of bytes.
    EXPECT_EQ(core::sha256_hex(read_file(s.root.path() / "eight")), core::sha256_hex(eight));
    auto listed = s.run(sftp_list(s.fs, s.id, s.root.path().string()));
    ASSERT_TRUE(listed) << listed.error().message;
    // A single entry means the write left no temporary beside the file.
    EXPECT_EQ(listed->size(), 1u);

    // The size is not a multiple of the chunk: 3145733 bytes go as three chunks of 1048576 and a
    // last one of 5, which substr cuts short by itself.
    std::string upload = pattern(3 * 1048576 + 5, 2);
    auto b = s.run(sftp_upload_begin(s.fs, s.id, s.p("up"), upload.size(), false));
    ASSERT_TRUE(b) << b.error().message;
    std::string uid = (*b)["uploadId"];
    for (std::size_t at = 0; at < upload.size(); at += 1048576) {
        auto c = s.run(
            sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode(upload.substr(at, 1048576))));
        ASSERT_TRUE(c) << c.error().message;
    }
    // The finish comes after the last chunk; the file is looked for under its final name only from
    // here on.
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
    // "eight" and "up" are the two entries, so the finished upload has left no part file.
    EXPECT_EQ(listed->size(), 2u);
}

// Closes a connection with one upload half sent and one download running, then checks that the two
// are treated differently: the download's local part is deleted, while the upload's part on the
// host stays.
TEST(RemoteOverSsh, ClosingTheConnectionEndsUploadsAndDeletesDownloadParts) {
    Session s;
    // Ten bytes are announced and only five sent before the close, so the upload is still open
    // when it comes.
    auto b = s.run(sftp_upload_begin(s.fs, s.id, s.p("up"), 10, false));
    ASSERT_TRUE(b);
    std::string uid = (*b)["uploadId"];
    ASSERT_TRUE(s.run(sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode("12345"))));

    // A sparse file makes the download long without taking 256 MiB of disk.
    files::test::sparse_file(s.root.path() / "big", 256 * 1024 * 1024);
    // The download blocks its caller until it ends, so it runs on a thread of its own while this
    // one closes the connection.
    auto downloading = std::async(std::launch::async, [&] {
        return s.run(sftp_download(s.fs, s.id, s.p("big"), "big", false));
    });
    std::string part;
    // Closing before the download has registered its part file would prove nothing about deleting
    // it, so wait until the table names one for this connection and keep its path for the check
    // below.
    while (part.empty()) {
        {
            // The download changes this table from elsewhere, so it is read under its mutex. The
            // inner block releases the lock before the sleep; holding it there would keep the
            // download from registering its part.
            std::lock_guard lk(s.fs.downloads->mu);
            auto it = s.fs.downloads->parts.find(s.id);
            if (it != s.fs.downloads->parts.end() && !it->second.empty()) part = it->second.front();
        }
        if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The server stops answering, so the download is surely still running when the close comes.
    s.sshd->pause();
    auto closed = s.env.close(s.id);
    // The server resumes before the result is checked, so a failed close does not leave it paused.
    s.sshd->resume();
    EXPECT_TRUE(closed) << closed.error();
    // get() waits for the download to return, so the checks on its files below cannot run ahead of
    // its cleanup.
    auto d = downloading.get();
    EXPECT_FALSE(d);
    EXPECT_FALSE(exists_no_follow(part));
    // The final name was not created either, so a cut download cannot be taken for a whole one.
    EXPECT_FALSE(exists_no_follow(s.downloads.path() / "big"));

    // The upload's entry is gone with the connection. A chunk reports the missing upload, whereas
    // the finish below reports the missing connection.
    auto c = s.run(sftp_upload_chunk(s.fs, s.id, uid, core::base64_encode("67890")));
    EXPECT_EQ(c.error().message, "Upload session not found");
    auto f = s.run(sftp_upload_finish(s.fs, s.id, uid));
    EXPECT_EQ(f.error().message, "SSH connection not found");
    // Aborting an upload that no longer exists succeeds and says removed is false, so a client may
    // abort after a close without handling an error.
    auto a = s.run(sftp_upload_abort(s.fs, s.id, uid));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["removed"], false);
    // Its part file stays on the host.
    EXPECT_EQ(count_names_containing(s.root.path(), ".part"), 1);
}

TEST(RemoteOverSftpServer, PathsWithANulByteAreRefusedBeforeAnythingReachesTheServer) {
    Session s(sftp_server_process());
    write_file(s.root.path() / "a", "kept");
    // The NUL is added as a string of one character because a "\0" literal would append nothing.
    // Cut at the NUL, the path would name the existing file "a", so a command that passed it on as
    // a C string would hit that file.
    const std::string nul = s.p("a") + std::string(1, '\0') + "b";
    const std::string b64 = core::base64_encode("x");
    using Call = std::function<asio::awaitable<Answer>()>;
    // Each entry builds its operation only when called, so the loop can check the session and the
    // server after every single command. Rename is listed twice, as either of its paths may hold
    // the NUL.
    const std::vector<std::pair<std::string, Call>> calls{
        {"read", [&] { return sftp_read(s.fs, s.id, nul, std::nullopt, false); }},
        {"stat", [&] { return sftp_stat(s.fs, s.id, nul); }},
        {"realpath", [&] { return sftp_realpath(s.fs, s.id, nul); }},
        {"list",
         [&]() -> asio::awaitable<Answer> {
             // This lambda is itself a coroutine and reaches its captures through the closure, so
             // the closure must live until the coroutine ends. The vector holds it while s.run
             // waits.
             co_return nrv::files::test::as_value(co_await sftp_list(s.fs, s.id, nul));
         }},
        {"write", [&] { return sftp_write(s.fs, s.id, nul, b64, std::nullopt, std::nullopt); }},
        {"mkdir", [&] { return sftp_mkdir(s.fs, s.id, nul, true); }},
        {"rename from", [&] { return sftp_rename(s.fs, s.id, nul, s.p("c"), true); }},
        {"rename to", [&] { return sftp_rename(s.fs, s.id, s.p("a"), nul, true); }},
        {"remove", [&] { return sftp_remove(s.fs, s.id, nul, true); }},
        {"upload", [&] { return sftp_upload_begin(s.fs, s.id, nul, 1, true); }},
        {"download", [&] { return sftp_download(s.fs, s.id, nul, "b", true); }},
    };
    // Taken before the calls, to notice a server that ended and was replaced in between.
    const SftpPtr first = s.sftp();
    for (const auto& [name, call] : calls) {
        auto r = s.run(call());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, "EINVAL") << name;
        EXPECT_EQ(r.error().message, "Path must not contain a NUL byte") << name;
        // The server never saw it: the same session goes on, and its server still runs.
        EXPECT_FALSE(first->is_closed()) << name;
        EXPECT_EQ(s.sshd->processes_named("sftp-server").size(), 1u) << name;
    }
    EXPECT_EQ(s.sftp(), first);
    auto listed = s.run(sftp_list(s.fs, s.id, s.root.path().string()));
    ASSERT_TRUE(listed) << listed.error().message;
    // Neither the mkdir nor the upload has left an entry, and "a" is still the only one.
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(read_file(s.root.path() / "a"), "kept");
}

TEST(RemoteOverSftpServer, AnEndedSftpChannelIsOpenedAgainByTheNextFileCommand) {
    Session s(sftp_server_process());
    write_file(s.root.path() / "a", "first");
    const SftpPtr first = s.sftp();
    // The session has already served a command, so what follows is about an ended channel and not
    // about a first opening.
    ASSERT_TRUE(s.run(sftp_stat(s.fs, s.id, s.p("a"))));
    auto servers = s.sshd->processes_named("sftp-server");
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    // The client learns of the end a little later than the kill. Without this wait the next
    // command could still be given the old session and fail.
    ASSERT_TRUE(wait_until([&] { return first->is_closed(); }));

    // Two commands at once after the end: one new session serves both.
    auto other = std::async(std::launch::async,
                            [&] { return s.run(sftp_list(s.fs, s.id, s.root.path().string())); });
    auto read = s.run(sftp_read(s.fs, s.id, s.p("a"), std::nullopt, false));
    auto listed = other.get();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(core::base64_decode((*read)["base64"].get<std::string>()).value(), "first");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);
    const SftpPtr second = s.sftp();
    // A different session and a different process, and just one of each: had both commands opened
    // their own, two servers would be counted here.
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->is_closed());
    auto now = s.sshd->processes_named("sftp-server");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], servers[0]);

    // The new session takes writes as well as reads.
    auto w = s.run(sftp_write(s.fs, s.id, s.p("a"), core::base64_encode("second"), std::nullopt,
                              std::nullopt));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(read_file(s.root.path() / "a"), "second");

    // A closed connection stays closed: nothing opens a session for it.
    ASSERT_TRUE(s.env.close(s.id));
    auto gone = s.run(sftp_stat(s.fs, s.id, s.p("a")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "SSH connection not found");
}

TEST(RemoteOverSsh, ANameThatIsNotUtf8NeverLetsAnActionReachItsLookAlike) {
    Session s;
    // The byte FF cannot occur in UTF-8, and EF BF BD is U+FFFD, the character shown in place of
    // bytes that cannot be decoded. Both names therefore read the same as text while being two
    // files on disk.
    const std::string raw = "bad\xFFname", real = "bad\xEF\xBF\xBDname";
    const fs::path d = s.root.path();
    write_file(d / raw, "raw");
    write_file(d / real, "real");
    // Both are listed under one text and one path.
    auto listed = s.run(sftp_list(s.fs, s.id, d.string()));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["path"], (*listed)[1]["path"]);
    EXPECT_EQ((*listed)[0]["path"], s.p(real));

    const std::string path = s.p(real);
    // The message starts with the path, which lets a later check cut it off and reuse the rest for
    // another path.
    const std::string refusal =
        path +
        " cannot be told apart from an entry whose name is not valid UTF-8 and reads the same; "
        "rename that entry with another tool first";
    const std::string b64 = core::base64_encode("new");
    using Call = std::function<asio::awaitable<Answer>()>;
    // Here the ambiguous path is the one acted on, or the source of the rename; the second table
    // has it as the destination.
    const std::vector<std::pair<std::string, Call>> calls{
        {"remove", [&] { return sftp_remove(s.fs, s.id, path, true); }},
        {"rename from", [&] { return sftp_rename(s.fs, s.id, path, s.p("moved"), false); }},
        {"write", [&] { return sftp_write(s.fs, s.id, path, b64, std::nullopt, std::nullopt); }},
        {"upload", [&] { return sftp_upload_begin(s.fs, s.id, path, 3, true); }},
        {"download", [&] { return sftp_download(s.fs, s.id, path, "got", true); }},
    };
    write_file(d / "other", "other");
    const std::vector<std::pair<std::string, Call>> onto{
        {"rename onto", [&] { return sftp_rename(s.fs, s.id, s.p("other"), path, true); }},
    };
    // Both files are read again after each call, as a refusal that came after a change, or hit the
    // wrong twin, would still return the right error.
    for (const auto* table : {&calls, &onto}) {
        for (const auto& [name, call] : *table) {
            auto r = s.run(call());
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().code, "EINVAL") << name;
            EXPECT_EQ(r.error().message, refusal) << name;
            EXPECT_EQ(read_file(d / raw), "raw") << name;
            EXPECT_EQ(read_file(d / real), "real") << name;
        }
    }
    EXPECT_EQ(read_file(d / "other"), "other");
    EXPECT_FALSE(exists_no_follow(s.downloads.path() / "got"));
    EXPECT_EQ(count_names_containing(d, ".part"), 0);

    // A piece higher up: two directories under one text.
    fs::create_directory(d / ("dir" + raw));
    // The last component is a plain "f" here, so checking just the final name would miss the
    // ambiguity.
    fs::create_directory(d / ("dir" + real));
    write_file(d / ("dir" + raw) / "f", "in raw");
    write_file(d / ("dir" + real) / "f", "in real");
    auto inner = s.run(sftp_remove(s.fs, s.id, s.p("dir" + real + "/f"), false));
    ASSERT_FALSE(inner);
    // Dropping the length of the first path leaves the common ending of the message, joined here
    // to the path of this call.
    EXPECT_EQ(inner.error().message, s.p("dir" + real + "/f") + refusal.substr(path.size()));
    EXPECT_EQ(read_file(d / ("dir" + real) / "f"), "in real");

    // Only the name that is not UTF-8: refused with the same text, never a missing file.
    fs::create_directory(d / "raw-only");
    write_file(d / "raw-only" / raw, "alone");
    // No entry has the requested bytes as its name, yet the answer is EINVAL, because the listing
    // shows the user an entry under that very path.
    auto alone = s.run(sftp_remove(s.fs, s.id, s.p("raw-only/" + real), true));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().code, "EINVAL");
    EXPECT_EQ(read_file(d / "raw-only" / raw), "alone");

    // A look-alike that appears while an upload runs stops its finish.
    fs::create_directory(d / "late");
    // The begin is allowed since nothing in the folder reads alike yet.
    auto b = s.run(sftp_upload_begin(s.fs, s.id, s.p("late/" + real), 3, false));
    ASSERT_TRUE(b) << b.error().message;
    std::string uid = (*b)["uploadId"];
    ASSERT_TRUE(s.run(sftp_upload_chunk(s.fs, s.id, uid, b64)));
    write_file(d / "late" / raw, "late raw");
    // The finish has to look again, because the check made at the begin is out of date by now.
    auto f = s.run(sftp_upload_finish(s.fs, s.id, uid));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, "EINVAL");
    EXPECT_FALSE(exists_no_follow(d / "late" / real));
    EXPECT_EQ(read_file(d / "late" / raw), "late raw");
    // The refused finish also removed its part file, so nothing of the upload remains.
    EXPECT_EQ(count_names_containing(d / "late", ".part"), 0);

    // A real U+FFFD name with no look-alike beside it works as any name.
    fs::create_directory(d / "real-only");
    write_file(d / "real-only" / real, "mine");
    // The write and the remove both reach the file, so U+FFFD in a name is not refused for its own
    // sake.
    ASSERT_TRUE(
        s.run(sftp_write(s.fs, s.id, s.p("real-only/" + real), b64, std::nullopt, std::nullopt)));
    EXPECT_EQ(read_file(d / "real-only" / real), "new");
    ASSERT_TRUE(s.run(sftp_remove(s.fs, s.id, s.p("real-only/" + real), false)));
    EXPECT_FALSE(exists_no_follow(d / "real-only" / real));
}
