/*
 * Pins the JSON text that file records are written as, and the order and paths of directory
 * entries. Records are compared as whole strings, so a changed field order, null or escape fails.
 * A listing comes as finished text with offsets into it, so it is also held against the general
 * JSON writer, and the offsets are proved by cutting the text there and parsing the slices.
 * Sorting and path joining are checked on small cases with known results.
 */
#include "files/records.hpp"

#include <gtest/gtest.h>

using namespace nrv::files;

namespace {
std::string dump(const nlohmann::ordered_json& j) {
    // -1 gives compact text, false keeps non-ASCII characters as raw UTF-8, and strict throws on
    // invalid UTF-8, so an unrepaired name can't slip through a comparison.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}
DirEntry entry(std::string name, bool dir = false) {
    DirEntry e;
    e.name = name;
    e.path = "/d/" + name;
    e.is_dir = dir;
    return e;
}
std::vector<std::string> names(const std::vector<DirEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
}
}  // namespace

TEST(FileRecords, WritersKeepFieldOrderAndWriteAbsentAsNull) {
    EXPECT_EQ(dump(stat_json(FileStat{})),
              R"({"path":null,"isDir":false,"size":0,"mtime":null,"mode":null})");
    EXPECT_EQ(dump(stat_json(FileStat{"/a", true, 4096, 1700000000000, 16877})),
              R"({"path":"/a","isDir":true,"size":4096,"mtime":1700000000000,"mode":16877})");
    FileReadResult r{3, 9, true, "YWJj", std::nullopt, 33188};
    EXPECT_EQ(
        dump(file_read_json(r)),
        R"({"bytes":3,"totalSize":9,"truncated":true,"base64":"YWJj","mtime":null,"mode":33188})");
    EXPECT_EQ(dir_entry_json({DirEntry{"x", "/x", false, true, 7}}).text,
              R"([{"name":"x","path":"/x","isDir":false,"isSymlink":true,"len":7}])");
    EXPECT_EQ(dir_entry_json({}).text, "[]");
    EXPECT_EQ(dump(rename_result_json("/a", "/b")), R"({"oldPath":"/a","newPath":"/b"})");
    EXPECT_EQ(dump(remove_result_json("/a", true)), R"({"path":"/a","removed":true})");
    EXPECT_EQ(dump(mkdir_result_json("/a")), R"({"path":"/a"})");
    EXPECT_EQ(dump(upload_begin_json("upload-3")), R"({"uploadId":"upload-3"})");
    EXPECT_EQ(dump(upload_chunk_json(2097157)), R"({"received":2097157})");
    EXPECT_EQ(dump(abort_result_json(false)), R"({"removed":false})");
    EXPECT_EQ(dump(download_result_json("/home/u/Downloads/a", 0)),
              R"({"localPath":"/home/u/Downloads/a","size":0})");
}

TEST(FileRecords, NamesThatAreNotUtf8AreRepairedNotRefused) {
    DirEntry e{
        "bad\xff"
        "name",
        "/d/bad\xff"
        "name",
        false, false, 1};
    // The strict writer would throw on the raw bytes; the record is already repaired.
    EXPECT_EQ(
        dir_entry_json({e}).text,
        "[{\"name\":\"bad\xEF\xBF\xBDname\",\"path\":\"/d/bad\xEF\xBF\xBDname\",\"isDir\":false,"
        "\"isSymlink\":false,\"len\":1}]");
}

TEST(FileRecords, AListingIsWrittenAsTheJsonWriterWritesItsValue) {
    std::vector<DirEntry> entries;
    std::string every_control;
    // Built by appending because the first character is NUL, which would end a C string; the
    // result holds 32 characters.
    for (char c = 0; c < 0x20; ++c) every_control += c;
    const std::vector<std::string> names{"plain",
                                         "",
                                         "quote\"d",
                                         "back\\slash",
                                         every_control,
                                         "del\x7F",
                                         "sl/ash",
                                         "\xC3\xA9t\xC3\xA9",
                                         "\xF0\x9F\x98\x80 smile",
                                         "\xE2\x80\xAE reversed",
                                         "bad\xFF\xFE",
                                         "cut \xE2\x82",
                                         "</script>"};
    std::uint64_t len = 0;
    // len serves as index and as seed: the braces evaluate left to right, so both remainders see
    // the value before len++ raises it. The factor is above 2^32, so from the second entry on the
    // written length needs more than 32 bits (1 * 4294967311).
    for (const auto& n : names)
        entries.push_back(DirEntry{n, "/d/" + n, len % 2 == 0, len % 3 == 0, len++ * 4294967311u});
    nlohmann::ordered_json value = nlohmann::ordered_json::array();
    for (const auto& e : entries)
        value.push_back(nlohmann::ordered_json{{"name", json_text(e.name)},
                                               {"path", json_text(e.path)},
                                               {"isDir", e.is_dir},
                                               {"isSymlink", e.is_symlink},
                                               {"len", e.len}});
    const std::string text = dir_entry_json(entries).text;
    // Comparing the text catches a difference in escaping or spacing that a parse would hide; the
    // parse then shows that the text reads back to the same value.
    EXPECT_EQ(text, dump(value));
    EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
}

TEST(FileRecords, ALargeListingNamesWhereItsPiecesBeginEachAtAnEntry) {
    std::vector<DirEntry> entries;
    for (int i = 0; i < 30000; ++i) {
        // The quotes grow by escaping, so an offset counted from raw names would miss its comma.
        std::string name = "entry \"" + std::to_string(i) + "\" \xC3\xA9";
        entries.push_back(DirEntry{name, "/some/folder/" + name, i % 9 == 0, false,
                                   static_cast<std::uint64_t>(i)});
    }
    const auto listing = dir_entry_json(entries);
    const std::string& text = listing.text;
    ASSERT_GT(listing.pieces.size(), 3u) << "a listing this long comes in pieces";
    EXPECT_EQ(listing.pieces.front(), 1u);
    // Each piece runs from its offset to the comma before the next, the last to the array's end;
    // read so, they hold every entry in order.
    std::size_t read = 0;
    for (std::size_t i = 0; i < listing.pieces.size(); ++i) {
        const std::size_t from = listing.pieces[i];
        // With pieces {1, 50} the first slice is [1, 49), as 49 holds the comma; the last slice
        // stops before the closing bracket.
        const std::size_t to =
            i + 1 < listing.pieces.size() ? listing.pieces[i + 1] - 1 : text.size() - 1;
        ASSERT_LT(from, to);
        ASSERT_TRUE(text[to] == ',' || text[to] == ']') << "piece " << i;
        auto part = nlohmann::ordered_json::parse("[" + text.substr(from, to - from) + "]");
        for (const auto& e : part) {
            ASSERT_LT(read, entries.size());
            EXPECT_EQ(e["name"], entries[read].name);
            EXPECT_EQ(e["len"], entries[read].len);
            ++read;
        }
        // The last piece holds the remainder, so its size isn't measured.
        if (i + 1 < listing.pieces.size()) {
            EXPECT_LT(to - from, text.size() / 2) << "the pieces share the text out";
        }
    }
    EXPECT_EQ(read, entries.size());
    EXPECT_EQ(dir_entry_json({entry("one")}).pieces, std::vector<std::size_t>{1});
}

TEST(FileRecords, SortPutsDirectoriesFirstThenFoldedThenExactNames) {
    std::vector<DirEntry> v{entry("b"), entry("A", true), entry("a"), entry("B")};
    sort_dir_entries(v);
    // A leads as the directory. B and b fold to the same name, so the exact bytes decide: 0x42
    // before 0x62.
    EXPECT_EQ(names(v), (std::vector<std::string>{"A", "a", "B", "b"}));

    // Prefixes first; lower-casing is Unicode's, comparison byte-wise on UTF-8; equal entries
    // keep the listing's order.
    std::vector<DirEntry> w{entry("abc"), entry("ab"),       entry("\xC3\x89t\xC3\xA9"), entry("z"),
                            entry("Z"),   entry("d2", true), entry("D1", true)};
    w.push_back(entry("z"));
    w.back().path = "/second";
    sort_dir_entries(w);
    // É lower-cases to é, whose first byte 0xC3 is above z (0x7A), so that name lands last.
    EXPECT_EQ(names(w), (std::vector<std::string>{"D1", "d2", "ab", "abc", "Z", "z", "z",
                                                  "\xC3\x89t\xC3\xA9"}));
    // Of the two equal z entries this is the one pushed last; a sort that isn't stable could swap
    // them.
    EXPECT_EQ(w[6].path, "/second");
}

// A slash is added only where the parent is non-empty and doesn't end in one; an empty parent
// leaves the name relative.
TEST(FileRecords, EntryPathsNeverDoubleTheSlash) {
    EXPECT_EQ(join_entry_path("/", "etc"), "/etc");
    EXPECT_EQ(join_entry_path("/home/u", "x"), "/home/u/x");
    EXPECT_EQ(join_entry_path("/home/u/", "x"), "/home/u/x");
    EXPECT_EQ(join_entry_path("", "x"), "x");
}
