/*
 * Checks how error texts become coded errors and how the numbers inside them are read back.
 * sftp_error splits a text into code and message, and for the two limit codes it also fills
 * details from key=value pieces in the message. tree_limit_error and read_limit_error write such
 * texts, so the tests cover both the writing and the reading of one format.
 */
#include "files/errors.hpp"

#include <gtest/gtest.h>

using namespace nrv::files;

TEST(SftpError, CodesKeptOrClassifiedByWording) {
    struct Case {
        std::string text, code, message;
    };
    // A leading code is split off only when it is a known one followed by a colon, a space and
    // some text; EISDIR:x and a bare "EISDIR: " therefore stay whole under sftp. Without such a
    // code the wording decides, case-sensitively, and "Permission denied" wins over "not found"
    // when both occur. EACCES is given by wording but not accepted as a prefix.
    const Case cases[] = {
        {"ENOENT: /srv/a.txt: no such file or directory (stat)", "ENOENT",
         "/srv/a.txt: no such file or directory (stat)"},
        {"EEXIST: /a already exists", "EEXIST", "/a already exists"},
        {"EISDIR: /a is a directory", "EISDIR", "/a is a directory"},
        {"EINVAL: Refusing to modify the remote root", "EINVAL",
         "Refusing to modify the remote root"},
        {"ENOTEMPTY: /d: directory not empty", "ENOTEMPTY", "/d: directory not empty"},
        {"validation: Upload received 1 of 2 bytes", "validation", "Upload received 1 of 2 bytes"},
        {"SSH connection not found", "not_found", "SSH connection not found"},
        {"SFTP open failed for /root/x: Permission denied", "EACCES",
         "SFTP open failed for /root/x: Permission denied"},
        {"Permission denied and not found", "EACCES", "Permission denied and not found"},
        {"EACCES: denied", "sftp", "EACCES: denied"},
        {"ECONFLICT: remote file changed", "sftp", "ECONFLICT: remote file changed"},
        {"EISDIR:x", "sftp", "EISDIR:x"},
        {"E ISDIR: x", "sftp", "E ISDIR: x"},
        {"EISDIR: ", "sftp", "EISDIR: "},
        {"permission denied", "sftp", "permission denied"},
        {"", "sftp", ""},
    };
    for (const auto& c : cases) {
        auto e = sftp_error(c.text);
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_FALSE(e.details) << c.text;
    }
}

TEST(SftpError, LimitCodesCarryTheirDetails) {
    auto e = sftp_error("ETOOLARGE: size=30000000 maxBytes=20971520 (file exceeds the read limit)");
    EXPECT_EQ(e.code, "ETOOLARGE");
    EXPECT_EQ(e.message, "size=30000000 maxBytes=20971520 (file exceeds the read limit)");
    ASSERT_TRUE(e.details);
    // The dump lists keys alphabetically, so maxBytes comes first although the message names size
    // first.
    EXPECT_EQ(e.details->dump(), R"({"maxBytes":20971520,"size":30000000})");

    // The arguments are entries, depth, removed and partial; the limits 50000 and 64 are added by
    // the function. Here the entries are one over, and in the next call the depth is, at 65.
    auto t = sftp_error(tree_limit_error(50001, 3, 0, false));
    EXPECT_EQ(t.code, "ETREELIMIT");
    EXPECT_EQ(t.message,
              "entries=50001 maxEntries=50000 depth=3 maxDepth=64 removed=0 partial=false "
              "(directory tree exceeds "
              "the entry/depth limit)");
    ASSERT_TRUE(t.details);
    EXPECT_EQ(
        t.details->dump(),
        R"({"depth":3,"entries":50001,"maxDepth":64,"maxEntries":50000,"partial":false,"removed":0})");
    auto p = sftp_error(tree_limit_error(7, 65, 4, true));
    EXPECT_EQ((*p.details)["partial"], true);
    EXPECT_EQ((*p.details)["removed"], 4);

    // The code stays when the numbers cannot be read; only the details go.
    auto bad = sftp_error("ETOOLARGE: too big");
    EXPECT_EQ(bad.code, "ETOOLARGE");
    EXPECT_EQ(bad.message, "too big");
    EXPECT_FALSE(bad.details);
    // Only removed is absent, and that alone drops the whole details object.
    auto no_removed =
        sftp_error("ETREELIMIT: entries=1 maxEntries=2 depth=3 maxDepth=4 partial=true");
    EXPECT_EQ(no_removed.code, "ETREELIMIT");
    EXPECT_FALSE(no_removed.details);
}

TEST(DetailNumbers, Table) {
    struct Case {
        std::string message, key;
        std::optional<std::uint64_t> value;
    };
    // The message is cut at white space, U+3000 (E3 80 80) included, and a piece must begin with
    // the key, so xsize and maxDepth do not match size and depth. Brackets and commas around a
    // number are ignored. A piece that does not parse is passed over: size=1x2 size=5 gives 5. The
    // last value that fits is 2^64-1; one more gives nothing.
    const Case cases[] = {
        {"size=(123),", "size", 123},
        {"size=1x2", "size", std::nullopt},
        {"size=1x2 size=5", "size", 5},
        {"size=", "size", std::nullopt},
        {"xsize=4", "size", std::nullopt},
        {"size=18446744073709551616", "size", std::nullopt},
        {"size=18446744073709551615", "size", 18446744073709551615ull},
        {"a\xE3\x80\x80size=9\tb", "size", 9},
        {"maxDepth=64 depth=3", "depth", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_detail_number(c.message, c.key), c.value) << c.message;

    // One number without the other gives no details at all.
    EXPECT_FALSE(read_limit_details("size=5"));
    // A later piece of the same key replaces the earlier one, also when it does not parse.
    EXPECT_EQ(read_limit_details("size=5 maxBytes=6 size=7")->dump(), R"({"maxBytes":6,"size":7})");
    EXPECT_FALSE(read_limit_details("size=5 maxBytes=6 size=x"));
    // Only the exact piece counts for the flag.
    auto d = tree_limit_details("entries=1 maxEntries=2 depth=3 maxDepth=4 removed=5 partial=TRUE");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["partial"], false);
}

TEST(ReadLimit, ClampsTheAskedLimit) {
    // No asked limit means 8 MiB. Asked ones are held between 1 and 20 MiB, so 0 becomes 1 and
    // 100000000 becomes 20971520.
    EXPECT_EQ(read_limit(std::nullopt), 8388608u);
    EXPECT_EQ(read_limit(0), 1u);
    EXPECT_EQ(read_limit(100), 100u);
    EXPECT_EQ(read_limit(100000000), 20971520u);
    EXPECT_EQ(read_limit_error(9437184, 8388608, "file exceeds the read limit"),
              "ETOOLARGE: size=9437184 maxBytes=8388608 (file exceeds the read limit)");
}
