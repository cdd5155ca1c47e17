/*
 * Checks sftp_write, which saves a whole file in one call, against a real sftp-server child. The
 * payload is base64, with an optional expected modification time that guards against overwriting
 * someone else's change and an optional mode. New content goes to a temporary ".write-" name and
 * is then renamed over the destination. The tests look at the disk after both success and failure:
 * the destination must hold either the complete old or the complete new content.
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
using nrv::core::base64_encode;

namespace {
// Whole seconds given in milliseconds, as SFTP version 3 carries times without fractions:
// 1700000000.75 s becomes 1700000000000. A value with the fraction kept would not match the
// server's.
std::uint64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000;
}
// The server still announces the extension, so the client chooses the atomic rename and then sees
// it fail. All other requests reach the server.
Faults failing_posix_rename() {
    Faults f;
    f.on_request = [](const Packet& r) -> std::optional<Packet> {
        if (is_extended(r, "posix-rename@openssh.com"))
            return status_packet(nrv::sftp::FX_FAILURE, "Failure");
        return std::nullopt;
    };
    return f;
}
}  // namespace

TEST(RemoteWrite, EightMebibytesArriveWholeAtTheExactLimits) {
    RemoteGround g;
    std::string content(8388608, '\0');
    // The pattern repeats only after 2097152 bytes, so a block written at a nearby wrong offset
    // changes the hash.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string text = base64_encode(content);
    // 8388608 bytes make 2796203 started groups of three, at four characters each: 11184812.
    ASSERT_EQ(text.size(), 11184812u);
    auto w = g.run(sftp_write(g.fs, CONNECTION, g.p("big"), text, std::nullopt, std::nullopt));
    ASSERT_TRUE(w) << error_of(w).message;
    EXPECT_EQ((*w)["size"], 8388608);
    EXPECT_EQ((*w)["path"], g.p("big"));
    EXPECT_EQ(nrv::core::sha256_hex(read_file(g.home.path() / "big")),
              nrv::core::sha256_hex(content));
    // The session is still whole: the writes never went over the server's message limit.
    EXPECT_TRUE(g.run(sftp_list(g.fs, CONNECTION, g.home.path().string())));

    auto over =
        g.run(sftp_write(g.fs, CONNECTION, g.p("big"), text + "A", std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(over).code, "sftp");
    EXPECT_EQ(error_of(over).message, "SFTP write payload exceeds the 8388608-byte limit");
    // 8388609 bytes fill exactly 2796203 groups and so encode to the same 11184812 characters as
    // the largest valid payload. Only the check after decoding can catch the extra byte.
    auto decoded_over =
        g.run(sftp_write(g.fs, CONNECTION, g.p("big"), base64_encode(std::string(8388609, 'x')),
                         std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(decoded_over).message, "SFTP write payload exceeds the 8388608-byte limit");
    // The length and padding are right, but "J" leaves a set bit beyond the two decoded bytes; the
    // strict form for "ab" is "YWI=".
    auto bad = g.run(sftp_write(g.fs, CONNECTION, g.p("big"), "YWJ=", std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(bad).code, "sftp");
    EXPECT_TRUE(error_of(bad).message.starts_with("Invalid base64 payload: "));
    // None of the three refused writes may have touched the file.
    EXPECT_EQ(nrv::core::sha256_hex(read_file(g.home.path() / "big")),
              nrv::core::sha256_hex(content));
}

TEST(RemoteWrite, ConflictGuardModeAndPaths) {
    RemoteGround g;
    write_file(g.home.path() / "a.txt", "old");
    auto stamp = mtime_ms(g.home.path() / "a.txt");
    auto ok = g.run(
        sftp_write(g.fs, CONNECTION, g.p("a.txt"), base64_encode("new"), stamp, std::nullopt));
    ASSERT_TRUE(ok) << error_of(ok).message;
    // Read again, because the successful write may have changed the time. Adding 123 then gives an
    // expectation that cannot match, as the actual value is a multiple of 1000.
    auto now = mtime_ms(g.home.path() / "a.txt");
    auto stale = g.run(
        sftp_write(g.fs, CONNECTION, g.p("a.txt"), base64_encode("x"), now + 123, std::nullopt));
    EXPECT_EQ(error_of(stale).code, "ECONFLICT");
    EXPECT_EQ(error_of(stale).message, "remote file changed since it was opened (expected mtime " +
                                           std::to_string(now + 123) + " ms, actual " +
                                           std::to_string(now) + " ms)");
    // An expected time means the file was there when it was opened. If it is missing now, that is
    // a conflict too, and the write must not create it anew.
    auto gone = g.run(
        sftp_write(g.fs, CONNECTION, g.p("none"), base64_encode("x"), 1700000000000, std::nullopt));
    EXPECT_TRUE(error_of(gone).message.ends_with("actual missing)"));
    EXPECT_FALSE(exists_no_follow(g.home.path() / "none"));
    EXPECT_EQ(read_file(g.home.path() / "a.txt"), "new");

    // 33188 is octal 0100644, the regular-file type bits plus 0644. The file gets the permission
    // bits, while the answer carries the full number.
    auto moded = g.run(sftp_write(g.fs, CONNECTION, g.p("m"), "", std::nullopt, 33188));
    ASSERT_TRUE(moded);
    EXPECT_EQ(mode_of(g.home.path() / "m"), 0644u);
    EXPECT_EQ((*moded)["mode"], 33188);
    EXPECT_EQ((*moded)["size"], 0);

    fs::create_directory(g.home.path() / "docs");
    // A path without a leading slash starts from the server's start directory, here the test's
    // home. The answer repeats the path as it was asked for, not the resolved one.
    auto relative = g.run(sftp_write(g.fs, CONNECTION, "docs/../rel.txt", base64_encode("r"),
                                     std::nullopt, std::nullopt));
    ASSERT_TRUE(relative) << error_of(relative).message;
    EXPECT_EQ((*relative)["path"], "docs/../rel.txt");
    EXPECT_EQ(read_file(g.home.path() / "rel.txt"), "r");

    auto no_dir =
        g.run(sftp_write(g.fs, CONNECTION, g.p("missing/f"), "", std::nullopt, std::nullopt));
    // A missing parent directory must not be reported as ENOENT; it comes back as a failed write.
    EXPECT_NE(error_of(no_dir).code, "ENOENT");
    EXPECT_TRUE(error_of(no_dir).message.starts_with("SFTP write failed: "))
        << error_of(no_dir).message;
    auto dir = g.run(sftp_write(g.fs, CONNECTION, g.p("docs"), "", std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(dir).message, "SFTP write failed: " + g.p("docs") + " is a directory");
    EXPECT_EQ(count_names_containing(g.home.path(), ".write-"), 0);
}

TEST(RemoteWrite, ASaveKeepsModeAndWritesThroughLinks) {
    RemoteGround g;
    write_file(g.home.path() / "secret", "old", 0600);
    // No mode is given, so the replacement has to take over 0600 from the old file; otherwise a
    // private file could become readable to others through a save.
    ASSERT_TRUE(g.run(sftp_write(g.fs, CONNECTION, g.p("secret"), base64_encode("new"),
                                 std::nullopt, std::nullopt)));
    EXPECT_EQ(read_file(g.home.path() / "secret"), "new");
    EXPECT_EQ(mode_of(g.home.path() / "secret"), 0600u);

    write_file(g.home.path() / "target", "t", 0640);
    // The link has to survive: the rename must land on the target, not on the link's own name. The
    // target's mode is kept, and the answer still names the link.
    fs::create_symlink(g.home.path() / "target", g.home.path() / "link");
    auto w = g.run(sftp_write(g.fs, CONNECTION, g.p("link"), base64_encode("through"), std::nullopt,
                              std::nullopt));
    ASSERT_TRUE(w) << error_of(w).message;
    EXPECT_TRUE(fs::is_symlink(g.home.path() / "link"));
    EXPECT_EQ(read_file(g.home.path() / "target"), "through");
    EXPECT_EQ(mode_of(g.home.path() / "target"), 0640u);
    EXPECT_EQ((*w)["path"], g.p("link"));
    EXPECT_EQ(count_names_containing(g.home.path(), ".write-"), 0);
}

TEST(RemoteWrite, AFailedReplaceLeavesTheOldFileWhole) {
    RemoteGround g(failing_posix_rename());
    write_file(g.home.path() / "doc", "precious");
    // The new content is already in the temporary file when the rename fails. The old file is
    // untouched, and the temporary one must be removed.
    auto w = g.run(sftp_write(g.fs, CONNECTION, g.p("doc"), base64_encode("replacement"),
                              std::nullopt, std::nullopt));
    EXPECT_EQ(error_of(w).code, "sftp");
    EXPECT_EQ(error_of(w).message, "SFTP write failed: Failure");
    EXPECT_EQ(read_file(g.home.path() / "doc"), "precious");
    EXPECT_EQ(count_names_containing(g.home.path(), ".write-"), 0);
}

TEST(RemoteWrite, ADroppedSessionLeavesTheOldFileWhole) {
    RemoteGround g;
    write_file(g.home.path() / "doc", "precious");
    // With the answers held the write cannot complete, so the kill is sure to hit it halfway. The
    // call blocks, hence the second thread.
    g.link->hold_answers_to(nrv::sftp::FXP_WRITE);
    auto writing = std::async(std::launch::async, [&] {
        return g.run(sftp_write(g.fs, CONNECTION, g.p("doc"),
                                base64_encode(std::string(1 << 20, 'z')), std::nullopt,
                                std::nullopt));
    });
    while (g.link->requests_of(nrv::sftp::FXP_WRITE) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g.link->kill();
    auto w = writing.get();
    EXPECT_FALSE(w);
    // Leftover ".write-" names are not checked here: with the server dead, no request can remove
    // them.
    EXPECT_EQ(read_file(g.home.path() / "doc"), "precious");
}

TEST(RemoteWrite, WithoutAtomicRenameTheOldFileIsMovedAsideUntilTheNewOneIsIn) {
    Faults f;
    // The extension list comes in the VERSION answer during start-up, so the faults are given to
    // the constructor.
    f.on_answer = [](Packet& a, const Packet*) {
        if (a.type == nrv::sftp::FXP_VERSION) drop_extension(a, "posix-rename@openssh.com");
    };
    RemoteGround g(f);
    // Makes sure the fault took hold; otherwise the checks below would pass by way of the atomic
    // rename.
    ASSERT_FALSE(g.client->has_posix_rename());
    write_file(g.home.path() / "doc", "old", 0751);
    ASSERT_TRUE(g.run(sftp_write(g.fs, CONNECTION, g.p("doc"), base64_encode("new"), std::nullopt,
                                 std::nullopt)));
    EXPECT_EQ(read_file(g.home.path() / "doc"), "new");
    EXPECT_EQ(mode_of(g.home.path() / "doc"), 0751u);
    EXPECT_EQ(count_names_containing(g.home.path(), ".replaced-"), 0);
    EXPECT_EQ(count_names_containing(g.home.path(), ".write-"), 0);
}
