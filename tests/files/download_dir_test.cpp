/*
 * Checks how the download directory is chosen and created, and which file names are accepted for a
 * download. The directory tests steer the choice through environment variables set with EnvGuard,
 * and whatever they create lies under a fresh TempDir. resolve_download_dir gives a path and its
 * source, ensure_download_dir makes it exist, and local_download_dir turns the outcome into JSON
 * or a coded error.
 */
#include "files/download_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "files/helpers.hpp"
#include "fixtures/sshd.hpp"

using namespace nrv::files;
using nrv::files::test::EnvGuard;
namespace fs = std::filesystem;

namespace {

// The fallback's name ends in the effective user id: uid 1000 gives nrv-downloads-1000, so users
// sharing a temporary directory get separate names.
std::string private_name() {
    return "nrv-downloads-" + std::to_string(::geteuid());
}

}  // namespace

TEST(DownloadDir, FollowsEnvThenHomeThenPrivateTemp) {
    nrv::testing::TempDir tmp;
    EnvGuard env;
    env.set("TMPDIR", tmp.path().string());

    // HOME is set as well, so this shows which one wins; the relative path comes back unchanged,
    // not made absolute.
    env.set("NRV_DOWNLOAD_DIR", "relative/dir");
    env.set("HOME", "/home/someone");
    auto d = resolve_download_dir();
    EXPECT_EQ(d.path, "relative/dir");
    EXPECT_EQ(d.source, "env");

    // Set but empty counts as not set. It stays empty through the loop below, where HOME alone
    // then decides.
    env.set("NRV_DOWNLOAD_DIR", "");
    d = resolve_download_dir();
    EXPECT_EQ(d.path, "/home/someone/Downloads");
    EXPECT_EQ(d.source, "home");

    for (std::optional<std::string> home :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        env.set("HOME", home);
        d = resolve_download_dir();
        EXPECT_EQ(d.path, (tmp.path() / private_name()).string());
        EXPECT_EQ(d.source, "temp");
    }
}

TEST(DownloadDir, EnsureCreatesTheDirectoryWithItsParents) {
    nrv::testing::TempDir tmp;
    EnvGuard env;
    // Neither a nor b exists yet, so creating just the last level would fail.
    env.set("NRV_DOWNLOAD_DIR", (tmp.path() / "a" / "b").string());
    auto made = ensure_download_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
    auto answer = local_download_dir();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(),
              "{\"dir\":\"" + (tmp.path() / "a" / "b").string() + "\",\"source\":\"env\"}");

    // A file in the way is a failure with the directory named.
    env.set("NRV_DOWNLOAD_DIR", (tmp.path() / "a" / "b" / "f").string());
    {
        std::FILE* f = std::fopen((tmp.path() / "a" / "b" / "f").c_str(), "w");
        std::fclose(f);
    }
    auto blocked = local_download_dir();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "sftp");
    // Only the start is compared; the cause after the last colon may be worded in any way.
    EXPECT_TRUE(blocked.error().message.starts_with("Could not create download directory " +
                                                    (tmp.path() / "a" / "b" / "f").string() + ": "))
        << blocked.error().message;
}

TEST(DownloadDir, TheTemporaryFallbackIsPrivateAndMustBeOurs) {
    nrv::testing::TempDir tmp;
    EnvGuard env;
    env.set("NRV_DOWNLOAD_DIR", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("TMPDIR", tmp.path().string());
    auto dir = tmp.path() / private_name();

    auto made = ensure_download_dir();
    ASSERT_TRUE(made) << made.error();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Ours but opened up: closed again.
    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(ensure_download_dir());
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Made first by another user: refused, and left as it is.
    if (::geteuid() == 0) {
        // Giving a directory away takes root, so other users skip this part. The name and the 0700
        // mode still fit, which leaves the owner as the sole reason to refuse.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        auto r = ensure_download_dir();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Could not create download directory " + dir.string() +
                                 ": it is not a directory of the current user");
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
    // Frees the name, since the link below cannot be made over an existing entry.
    fs::remove_all(dir);

    // A link in its place, even to a directory of ours, is refused.
    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
    auto linked = ensure_download_dir();
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("it is not a directory of the current user"), std::string::npos);
    fs::remove(dir);

    // So is a file.
    {
        std::FILE* f = std::fopen(dir.c_str(), "w");
        std::fclose(f);
    }
    EXPECT_FALSE(ensure_download_dir());
}

TEST(DownloadFileName, Rules) {
    struct Case {
        std::string name;
        std::string rule;  // empty: accepted
    };
    // The first offending character picks the message: a\x01/b fails for the control character,
    // a/\x01 for the separator. 255 letters pass, and a dot added to them makes 256, too long. The
    // NUL case gives its length, 5, because a plain literal would end at "nul" and be accepted. C2
    // 85 is U+0085 in UTF-8, a control character of two bytes.
    const Case cases[] = {
        {"report.pdf", ""},
        {"", "the name must not be empty"},
        {".", "the name must not be a directory"},
        {"..", "the name must not be a directory"},
        {std::string(255, 'a'), ""},
        {std::string(256, 'a'), "the name is too long"},
        {std::string(255, 'a').append("."), "the name is too long"},
        {"a/b", "the name must not contain a separator"},
        {"a\x01/b", "the name must not contain control characters"},
        {"a/\x01", "the name must not contain a separator"},
        {std::string("nul\0x", 5), "the name must not contain control characters"},
        {"del\x7f", "the name must not contain control characters"},
        {"c1\xC2\x85", "the name must not contain control characters"},
        {"ends.", ""},
        {"ends ", ""},
        {"a:b?c*", ""},
        {"con.txt", ""},
        {"back\\slash", ""},
        {"\xE6\x96\x87\xE4\xBB\xB6.txt", ""},
    };
    for (const auto& c : cases) {
        auto r = validate_download_file_name(c.name);
        if (c.rule.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            // Ends the test here on a wrongly accepted name, as there would be no error to read.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "validation: Invalid download file name: " + c.rule) << c.name;
        }
    }
}
