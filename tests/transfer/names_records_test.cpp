// The station's name rules, its records and their strict reading.
#include <gtest/gtest.h>

#include "transfer/names.hpp"
#include "transfer/records.hpp"

using namespace nrv::transfer;

// Checks the functions that need no running station: they turn names and paths into usable ones,
// and records into JSON text and back. Inputs and expected results are mostly literal, so a change
// of a rule, a message or a key order shows up as a differing string. The record tests build
// entries in memory, write them with the index writer and feed the text to the strict reader, and
// the last one also compares the writer with the JSON library.
TEST(TransferNames, SanitizeFileNameTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"dir\\CON.txt", "_CON.txt"},
        {"a?b*c", "a_b_c"},
        {"name. . .", "name"},
        {"...", "file"},
        {"", "file"},
        {"com10", "com10"},
        {"LPT1", "_LPT1"},
        {"/srv/in/", "file"},
        {"x:y.txt", "x_y.txt"},
        {"  pad.txt  ", "pad.txt"},
        {"a\x01"
         "b",
         "a_b"},
        {"nul.tar.gz", "_nul.tar.gz"},
    };
    // Path parts up to the last slash or backslash go first, so "dir\CON.txt" becomes "CON.txt",
    // which is a reserved device name and gets an underscore. "com10" is not reserved and stays. A
    // name with nothing left, such as "..." or "/srv/in/", becomes "file".
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
    // 196 + 4 = 200 characters are cut to 120 by shortening the stem to 116, so the extension
    // survives.
    std::string long_txt = std::string(196, 'a') + ".txt";
    auto cut = sanitize_file_name(long_txt);
    EXPECT_EQ(cut.size(), 120u);
    EXPECT_TRUE(cut.ends_with(".txt"));
    // Here the extension with its dot is 50 characters long; it is given up and the name is the
    // first 120 characters of the stem.
    std::string long_ext = std::string(150, 'b') + "." + std::string(49, 'e');
    auto plain = sanitize_file_name(long_ext);
    EXPECT_EQ(plain, std::string(120, 'b'));
    // A name of exactly 120 characters is at the limit and stays whole.
    EXPECT_EQ(sanitize_file_name(std::string(120, 'c')), std::string(120, 'c'));
}

TEST(TransferNames, NumberedNamesAndRemotePaths) {
    // The number goes before the last dot. A leading dot, as in ".bashrc", does not start an
    // extension, but a trailing one does, so "notes." becomes "notes (1).".
    EXPECT_EQ(numbered_name("report.txt", 1), "report (1).txt");
    EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_name(".bashrc", 1), ".bashrc (1)");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_name("notes.", 1), "notes (1).");
    EXPECT_EQ(numbered_name("", 4), " (4)");

    // Outer blanks, doubled slashes, "." parts and the trailing slash go, while ".." is refused
    // rather than resolved.
    EXPECT_EQ(*normalize_target_dir(" /srv//in/./ "), "/srv/in");
    EXPECT_EQ(*normalize_target_dir("/"), "/");
    for (const char* bad : {"srv/in", "/srv/../etc", "", "   "})
        EXPECT_FALSE(normalize_target_dir(bad)) << bad;
    EXPECT_EQ(join_remote_path("/", "a"), "/a");
    EXPECT_EQ(join_remote_path("/srv/", "a"), "/srv/a");
    // The temporary name lies in the target's own directory, so moving it into place is a rename
    // within one directory. The target's name is not part of it.
    EXPECT_EQ(remote_temp_path("/srv/in/report.pdf", PART_PREFIX, "J"), "/srv/in/.nrv-part-J");
    EXPECT_EQ(remote_temp_path("/report.pdf", BACKUP_PREFIX, "J"), "/.nrv-bak-J");
    EXPECT_EQ(source_file_name("/srv/a.txt//"), "a.txt");
    // A path of nothing but slashes has no last part, so a fixed name is used.
    EXPECT_EQ(source_file_name("///"), "remote-file");

    EXPECT_EQ(validate_target_name("a/b").error(),
              "EINVAL: Target file name must not contain a path separator");
    EXPECT_EQ(validate_target_name("  ").error(), "EINVAL: Target file name must not be empty");
    EXPECT_EQ(*validate_target_name("x:y.txt"), "x_y.txt");
}

TEST(TransferNames, StationDirectoryRules) {
    EXPECT_EQ(validate_station_dir("data").error(),
              "EINVAL: Transfer station directory must be an absolute path");
    EXPECT_EQ(validate_station_dir("/a/../b").error(),
              "EINVAL: Transfer station directory must not contain '..'");
    EXPECT_EQ(validate_station_dir(" ").error(),
              "EINVAL: Transfer station directory must not be empty");
    // The length is given because a string built from the bare literal would end at the NUL; "/a",
    // NUL and "b" make 4 bytes.
    EXPECT_EQ(validate_station_dir(std::string("/a\0b", 4)).error(),
              "EINVAL: Transfer station directory must not contain a NUL byte");
    // The path is trimmed but otherwise kept as typed, so comparing two directories is left to
    // same_dir, which ignores "." parts and a trailing slash.
    EXPECT_EQ(validate_station_dir(" /a/./b ")->string(), "/a/./b");
    EXPECT_TRUE(same_dir("/a/b/", "/a/./b"));
    EXPECT_FALSE(same_dir("/a/b", "/a/c"));
    EXPECT_TRUE(is_station_id("entry-1700000000000-12", "entry"));
    // Entry ids are used as directory names, so the whole text must be the prefix and two numbers;
    // a path, a missing number, another prefix or a tail is refused.
    for (const char* bad :
         {"../../x", "entry-1-", "entry--1", "entry-1-2/..", "job-1-2", "entry-a-1"})
        EXPECT_FALSE(is_station_id(bad, "entry")) << bad;
}

TEST(TransferRecords, EntryKeysInOrderAndNullsWritten) {
    TransferEntry e;
    e.id = "entry-1-1";
    e.name = "a.txt";
    e.source_kind = SourceKind::local_native;
    e.status = EntryStatus::ready;
    auto text = entry_json(e).dump();
    // Unset optional fields are written as null and not left out, and an empty list of deliveries
    // as [].
    EXPECT_EQ(
        text,
        R"({"id":"entry-1-1","name":"a.txt","size":0,"sourceKind":"localNative","sourcePath":"","connectionId":null,)"
        R"("status":"ready","error":null,"cacheFile":"","createdAt":0,"updatedAt":0,"deliveries":[]})");
    EXPECT_EQ(index_text({}), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    auto ev = batch_done_event("batch-1-2", 1, 2, 0, 3).dump();
    EXPECT_EQ(
        ev,
        R"({"type":"batchDone","batchId":"batch-1-2","succeeded":1,"failed":2,"cancelled":0,"skipped":3})");
    EXPECT_EQ(parse_transfer_error("ENOENT: Transfer entry not found"),
              (TransferError{"ENOENT", "Transfer entry not found"}));
    // "bad code" is not taken as a code, so the whole text becomes the message under the code
    // "transfer". An empty message after a valid code is accepted.
    EXPECT_EQ(parse_transfer_error("bad code: x"), (TransferError{"transfer", "bad code: x"}));
    EXPECT_EQ(parse_transfer_error("EX: "), (TransferError{"EX", ""}));
}

TEST(TransferRecords, IndexReadingIsStrict) {
    std::vector<TransferEntry> list(1);
    list[0].id = "entry-1-1";
    list[0].name = "n";
    list[0].deliveries.push_back(Delivery{"c", "/d", "/d/n", "n", 5});
    auto back = read_index(index_text(list));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->entries[0].deliveries[0].target_path, "/d/n");
    // A record may also be an array of its fields in order: here 1 is the version and [] the
    // entries.
    EXPECT_TRUE(read_index(R"([1, []])"));
    // connectionId and error are absent here, which the reader takes as unset.
    std::string entry_no_optional =
        R"({"id":"entry-1-1","name":"n","size":1,"sourceKind":"remote","sourcePath":"/a","status":"ready",)"
        R"("cacheFile":"n","createdAt":1,"updatedAt":1,"deliveries":[]})";
    auto read = read_index(R"({"version":1,"entries":[)" + entry_no_optional + "]}");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->entries[0].connection_id);
    // In order: empty text, no entries, a key given twice, text after the end, an unknown status
    // word, no deliveries, and a negative size.
    const char* bad[] = {
        "",
        R"({"version":1})",
        R"({"version":1,"entries":[],"version":1})",
        R"({"version":1,"entries":[]} x)",
        R"({"version":1,"entries":[{"id":"e","name":"n","size":1,"sourceKind":"remote","sourcePath":"/a","status":"paused","cacheFile":"n","createdAt":1,"updatedAt":1,"deliveries":[]}]})",
        R"({"version":1,"entries":[{"id":"e","name":"n","size":1,"sourceKind":"remote","sourcePath":"/a","status":"ready","cacheFile":"n","createdAt":1,"updatedAt":1}]})",
        R"({"version":1,"entries":[{"id":"e","name":"n","size":-1,"sourceKind":"remote","sourcePath":"/a","status":"ready","cacheFile":"n","createdAt":1,"updatedAt":1,"deliveries":[]}]})",
    };
    for (const char* b : bad) EXPECT_FALSE(read_index(b)) << b;
    // Settings ignore an unknown key and may be an array as well, but a missing quotaBytes makes
    // them unreadable.
    EXPECT_TRUE(read_settings(R"({"stationDir":"/s","quotaBytes":5,"extra":1})"));
    EXPECT_TRUE(read_settings(R"(["/s", 5])"));
    EXPECT_FALSE(read_settings(R"({"stationDir":"/s"})"));
}

TEST(TransferRecords, TheIndexIsWrittenAsTheJsonLibraryIndentsItsRecords) {
    // The index text is written straight, not through a JSON value: it must stay what the
    // library writes (the file that earlier runs wrote, and the layout of every later one).
    auto reference = [](const std::vector<TransferEntry>& list) {
        // The ordered JSON type keeps keys as inserted; the plain one would sort "entries" before
        // "version".
        nlohmann::ordered_json j;
        j["version"] = 1;
        auto entries = nlohmann::ordered_json::array();
        for (const auto& e : list) entries.push_back(entry_json(e));
        j["entries"] = std::move(entries);
        // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler
        // would throw on the odd entry below.
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    TransferEntry plain;
    plain.id = "entry-1-1";
    plain.name = "report.pdf";
    // The largest 64-bit unsigned value, which would come out wrong if it passed through a signed
    // or floating-point number.
    plain.size = 18446744073709551615ull;
    plain.source_path = "/srv/report.pdf";
    plain.connection_id = "conn-1";
    plain.status = EntryStatus::ready;
    plain.cache_file = "report.pdf";
    plain.created_at = 1;
    plain.updated_at = 2;
    TransferEntry odd = plain;
    odd.id = "entry-1-2";
    odd.name = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ü 中 \xff\xfe end";
    // The length of 6 keeps the NUL inside the string, and the final byte begins a two-byte
    // character that never ends.
    odd.source_path = std::string("nul\0in", 6) + "\xc3";
    odd.source_kind = SourceKind::local_staged;
    odd.connection_id.reset();
    odd.status = EntryStatus::missing;
    odd.error = TransferError{"ENOENT", "Cached copy is \"missing\"\n"};
    odd.cache_file = "";
    odd.deliveries.push_back(Delivery{"", "/in", "/in/a", "a\tb", 7});
    odd.deliveries.push_back(Delivery{"conn-2", "/", "/x", "x", 0});
    // Lists of none, one and three entries cover the empty array, an element without a comma and
    // elements with commas between them.
    for (const auto& list : {std::vector<TransferEntry>{}, std::vector<TransferEntry>{plain},
                             std::vector<TransferEntry>{plain, odd, plain}}) {
        EXPECT_EQ(index_text(list), reference(list));
        auto back = read_index(index_text(list));
        ASSERT_TRUE(back) << back.error();
        // The count is compared and not the fields, since bytes replaced by U+FFFD do not read
        // back as they were.
        EXPECT_EQ(back->entries.size(), list.size());
    }
}
