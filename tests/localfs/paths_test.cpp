/*
 * Checks the text side of local paths and errors: how a path is normalized or refused, which roots
 * are protected, where the home directory comes from, and how an errno becomes a coded error. Most
 * tests walk a table in which one string holds either the expected value or the refusal text.
 * Errors travel as "CODE: message" strings, which localfs_api_error splits into code, message and,
 * for the limit errors, details. Tests that change HOME hold an EnvGuard.
 */
#include "localfs/paths.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "localfs/helpers.hpp"

using namespace nrv::localfs;
using nrv::localfs::test::EnvGuard;

TEST(VirtualPath, NormalizesOrRefuses) {
    struct Case {
        std::string text;
        std::string result;  // normalized path, or the refusal text
    };
    // Empty and "." pieces are dropped, while "..." is an ordinary name and backslashes, colons
    // and inner spaces stay. A ".." is refused, not resolved, even where "/a/../b" would be
    // harmless text. Blank input counts as empty, including the three-byte ideographic space, but
    // " /x" is not trimmed and so is not absolute. The NUL case needs its explicit length of 4, or
    // the string would end after "/a".
    const Case cases[] = {
        {"/", "/"},
        {"/./", "/"},
        {"///", "/"},
        {"//etc", "/etc"},
        {"/home//u/./x/", "/home/u/x"},
        {"/home/u/...", "/home/u/..."},
        {"/a\\b", "/a\\b"},
        {"/c:/x:y", "/c:/x:y"},
        {"/ spaced /", "/ spaced "},
        {"", "EINVAL: Path must not be empty"},
        {"   ", "EINVAL: Path must not be empty"},
        {"\xE3\x80\x80", "EINVAL: Path must not be empty"},
        {std::string("/a\0b", 4), "EINVAL: Path must not contain a NUL byte"},
        {" /x", "EINVAL: Path must be absolute"},
        {"home/u", "EINVAL: Path must be absolute"},
        {"~/x", "EINVAL: Path must be absolute"},
        {"/a/../b", "EINVAL: Refusing a path that contains a '..' component"},
        {"/..", "EINVAL: Refusing a path that contains a '..' component"},
        {"/a/..", "EINVAL: Refusing a path that contains a '..' component"},
    };
    for (const auto& c : cases) {
        auto r = parse_virtual_path(c.text);
        // Value and error are both strings, so one comparison covers either outcome.
        EXPECT_EQ(r ? *r : r.error(), c.result) << '"' << c.text << '"';
    }
    EXPECT_EQ(native_to_virtual_path("/home/u/"), "/home/u");
    EXPECT_EQ(native_to_virtual_path("/"), "/");
    // A byte that is not UTF-8 is replaced by U+FFFD, not refused.
    EXPECT_EQ(native_to_virtual_path("/bad\xff"), "/bad\xEF\xBF\xBD");
}

TEST(VirtualPath, ChangingCommandsRefuseTheRootAndTheHome) {
    EnvGuard env;
    // The trailing slash is deliberate: "/home/u" must still be recognized as the home.
    env.set("HOME", "/home/u/");
    struct Case {
        std::string text;
        std::string result;
    };
    // The comparison is made on the normalized path, so "/home//u/." is caught as well. It is
    // exact and case-sensitive: the home's parent, its contents and "/home/U" pass. A path with
    // ".." gets the parser's refusal before it is compared with the home.
    const Case cases[] = {
        {"/", "EINVAL: Refusing to modify a filesystem root"},
        {"/./", "EINVAL: Refusing to modify a filesystem root"},
        {"/home/u", "EINVAL: Refusing to modify the user home root"},
        {"/home/u/", "EINVAL: Refusing to modify the user home root"},
        {"/home//u/.", "EINVAL: Refusing to modify the user home root"},
        {"/home/U", "/home/U"},
        {"/home/u/notes.txt", "/home/u/notes.txt"},
        {"/home", "/home"},
        {"/home/u/../u", "EINVAL: Refusing a path that contains a '..' component"},
        {"", "EINVAL: Path must not be empty"},
    };
    for (const auto& c : cases) {
        auto r = refuse_protected_root(c.text);
        EXPECT_EQ(r ? *r : r.error(), c.result) << '"' << c.text << '"';
    }
}

TEST(HomeDir, FromHomeElseTheAccount) {
    EnvGuard env;
    env.set("HOME", "/srv/me");
    EXPECT_EQ(resolve_home_dir().value(), "/srv/me");
    // Unset: the account's entry answers.
    env.set("HOME", std::nullopt);
    auto account = resolve_home_dir();
    // The account's home differs between machines, so just its absolute form is checked.
    ASSERT_TRUE(account) << account.error();
    EXPECT_TRUE(account->starts_with("/"));

    EXPECT_EQ(validate_home_dir("").error(), "localfs: The user home directory is unavailable");
    EXPECT_EQ(validate_home_dir("  ").error(), "localfs: The user home directory is unavailable");
    EXPECT_EQ(validate_home_dir("relative").error(),
              "localfs: The user home directory is not an absolute path");
}

TEST(LocalErrors, ErrnoKindsAndTheirCodes) {
    struct Case {
        int err;
        std::string code;
    };
    // EPERM shares the code of EACCES, and ENOTDIR that of EINVAL. An errno without a code of its
    // own, such as ENOSPC, falls back to "localfs".
    const Case cases[] = {{ENOENT, "ENOENT"},  {EACCES, "EACCES"}, {EPERM, "EACCES"},
                          {EEXIST, "EEXIST"},  {EISDIR, "EISDIR"}, {ENOTEMPTY, "ENOTEMPTY"},
                          {ENOTDIR, "EINVAL"}, {EINVAL, "EINVAL"}, {ENOSPC, "localfs"},
                          {EIO, "localfs"},    {ELOOP, "localfs"}};
    for (const auto& c : cases) {
        // The errno goes through both steps, to text and back to a code. The space in "/a b" must
        // not disturb the split.
        auto e = localfs_api_error(localfs_error("open", "/a b", c.err));
        EXPECT_EQ(e.code, c.code) << c.err;
        EXPECT_TRUE(e.message.starts_with("open failed for /a b: ")) << e.message;
    }
    // EXDEV gets its own wording under EINVAL; other errors carry the system's text and the
    // number.
    EXPECT_EQ(localfs_error("rename", "/x", EXDEV),
              "EINVAL: rename failed for /x: cross-device move is not supported");
    EXPECT_EQ(localfs_error("stat", "/x", ENOENT),
              "ENOENT: stat failed for /x: No such file or directory (os error 2)");
}

TEST(LocalErrors, ApiErrorKeepsTheLocalCodes) {
    struct Case {
        std::string text, code, message;
    };
    // A prefix is taken off only if it is a code known here and a colon and a space follow. So
    // "not_found: x" and "ENOENT:x" stay whole as messages under "localfs".
    const Case cases[] = {
        {"EACCES: denied", "EACCES", "denied"},
        {"ECONFLICT: changed", "ECONFLICT", "changed"},
        {"localfs: gone", "localfs", "gone"},
        {"validation: Upload received 1 of 2 bytes", "validation", "Upload received 1 of 2 bytes"},
        {"not_found: x", "localfs", "not_found: x"},
        {"internal: x", "localfs", "internal: x"},
        {"no code here", "localfs", "no code here"},
        {"ENOENT:x", "localfs", "ENOENT:x"},
    };
    for (const auto& c : cases) {
        auto e = localfs_api_error(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_FALSE(e.details);
    }
    auto big = localfs_api_error(
        "ETOOLARGE: size=30000000 maxBytes=20971520 (file exceeds the read limit)");
    EXPECT_EQ(big.code, "ETOOLARGE");
    // The key=value pairs of the message become typed JSON, numbers and booleans instead of
    // strings. The dump orders the keys by name, not as they stand in the text.
    EXPECT_EQ(big.details->dump(), R"({"maxBytes":20971520,"size":30000000})");
    auto tree = localfs_api_error(
        "ETREELIMIT: entries=5 maxEntries=4 depth=2 maxDepth=64 removed=0 partial=false (directory "
        "tree exceeds the "
        "entry/depth limit)");
    EXPECT_EQ(tree.code, "ETREELIMIT");
    EXPECT_EQ(
        tree.details->dump(),
        R"({"depth":2,"entries":5,"maxDepth":64,"maxEntries":4,"partial":false,"removed":0})");
}
