// The configuration store against real files: opening, the re-read check on every access
// through the slot, the read-modify-write protocol and the settings keys.
#include <gtest/gtest.h>

#include "fixtures/file_faults.hpp"
#include "store/config_store.hpp"
#include "store/helpers.hpp"
#include "store/secrets.hpp"

namespace nrv::store {
namespace {

using test::TempDir;

// Both top-level keys are present because a file lacking `connections` or `settings` is refused.
// The UTF-8 test below also cuts into this text by replacing the quoted name value "n", so that
// value has to stay findable.
const char* ONE_PROFILE = R"({"connections":[{"id":"c1","name":"n","host":"h","port":22,
  "username":"u","authType":"agent"}],"settings":{"theme":"dark"}})";

// Returns null after recording a failure, since EXPECT does not end the test. Callers dereference
// the result at once, so an opening that may fail must call ConfigStore::open directly, as the
// error tests do.
std::shared_ptr<ConfigStore> open_ok(const TempDir& dir) {
    auto store = ConfigStore::open(dir.path());
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? *store : nullptr;
}

TEST(ConfigStore, MissingFileOpensEmptyAndFirstChangeCreatesIt) {
    TempDir dir;
    auto store = open_ok(dir);
    // secret_store_dir() takes no store, so it can match this temporary directory only through
    // process-wide state. The directory itself is not created by opening.
    EXPECT_EQ(store->secrets_dir(), dir / "secrets");
    EXPECT_EQ(secret_store_dir(), dir / "secrets");
    EXPECT_FALSE(std::filesystem::exists(dir / "secrets"));
    EXPECT_TRUE(saved_connections(*store)->empty());
    auto set = set_setting(*store, "theme", "light");
    ASSERT_TRUE(set);
    // The comparison is byte for byte: two-space indent, `connections` before `settings`, an empty
    // list on one line and no newline at the end.
    EXPECT_EQ(test::read_file(dir / "config.json"),
              "{\n  \"connections\": [],\n  \"settings\": {\n    \"theme\": \"light\"\n  }\n}");
}

TEST(ConfigStore, AccessThroughSlotSeesOutsideChanges) {
    TempDir dir;
    StoreSlot slot;
    auto early = config_store(slot);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Configuration store is not initialized");

    test::write_file(dir / "config.json", ONE_PROFILE);
    // The slot and the test share one store object, which lets later steps tell a re-read through
    // the slot from a look at the memory copy.
    slot.set(open_ok(dir));
    auto store = config_store(slot);
    ASSERT_TRUE(store);
    EXPECT_EQ(saved_connections(**store)->at(0).id, "c1");

    // Another program rewrites the file: the next access has its profiles and settings.
    test::write_file(dir / "config.json",
                     R"({"connections":[],"settings":{"theme":"light","activeSessions":["x"]}})");
    // This access does the re-read. The checks below still use the `store` obtained before the
    // rewrite, so the refresh must update the existing object and not put a new one in the slot.
    ASSERT_TRUE(config_store(slot));
    EXPECT_TRUE(saved_connections(**store)->empty());
    EXPECT_EQ(*get_setting(slot, "theme", nullptr), "light");
    EXPECT_EQ(read_active_sessions(**store), std::vector<std::string>{"x"});

    // Refused content from outside: every access fails and the file stays where it is.
    test::write_file(dir / "config.json", R"({"connections":[]})");
    // Two passes are needed: if the first access moved the file aside, as an opening does, the
    // second would find no file and succeed with an empty configuration.
    for (int i = 0; i < 2; ++i) {
        auto bad = config_store(slot);
        ASSERT_FALSE(bad);
        EXPECT_EQ(
            bad.error().rfind("Could not parse configuration " + (dir / "config.json").string() +
                                  ": missing field `settings`",
                              0),
            0u)
            << bad.error();
    }
    EXPECT_EQ(test::read_file(dir / "config.json"), R"({"connections":[]})");
    // The memory copy is unchanged by the failed re-read; operations given the store directly
    // do not look at the file.
    EXPECT_EQ(*setting_or_default(**store, "theme", nullptr), "light");

    // Repairing it makes the next access succeed.
    test::write_file(dir / "config.json", ONE_PROFILE);
    // saved_connections() does not look at the file, so the repaired content reaches memory only
    // through this access.
    ASSERT_TRUE(config_store(slot));
    EXPECT_EQ(saved_connections(**store)->size(), 1u);

    // A vanished file is the empty configuration; the next change writes only that change.
    std::filesystem::remove(dir / "config.json");
    // Without this access the memory copy would still hold the profile and theme from before the
    // removal, and the change below would write them back.
    ASSERT_TRUE(config_store(slot));
    EXPECT_TRUE(saved_connections(**store)->empty());
    EXPECT_EQ(*setting_or_default(**store, "theme", "none"), "none");
    ASSERT_TRUE(set_setting(**store, "miniPinned", false));
    auto reread = parse_store_data(test::read_file(dir / "config.json"));
    ASSERT_TRUE(reread);
    // One entry means only miniPinned was written; a theme surviving from the removed file would
    // make it two.
    EXPECT_EQ(reread->settings.size(), 1u);
    EXPECT_TRUE(reread->connections.empty());
}

TEST(ConfigStore, CorruptFileAtOpenIsMovedAside) {
    TempDir dir;
    // An empty object is valid JSON, so this shows that a wrong shape counts as corrupt just as
    // broken syntax would.
    test::write_file(dir / "config.json", "{}");
    auto store = ConfigStore::open(dir.path());
    ASSERT_FALSE(store);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    // The preserved file's name has a part the test can't predict, so it is found by its prefix.
    // The path stays empty if nothing matches, which the assertion after the loop catches.
    std::filesystem::path aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("config.corrupt-", 0) == 0) aside = e.path();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.extension(), ".json");
    EXPECT_EQ(test::read_file(aside), "{}");
    // Column 2 is the closing brace of the two-character file, the point where the missing key
    // becomes certain. This message has no path to config.json, unlike the one from a failed
    // re-read.
    EXPECT_EQ(store.error(),
              "Could not parse configuration: missing field `connections` at line 1 "
              "column 2; corrupt file preserved at " +
                  aside.string());
    // The next opening starts from an empty configuration.
    EXPECT_TRUE(ConfigStore::open(dir.path()));
}

TEST(ConfigStore, UnreadableFileStopsOpening) {
    TempDir dir;
    // A directory in the file's place exists but can't be read as a file, whatever the user's
    // permissions, so this is neither the missing case nor the corrupt one.
    std::filesystem::create_directories(dir / "config.json");
    auto store = ConfigStore::open(dir.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(
        store.error().rfind("Could not read configuration " + (dir / "config.json").string(), 0),
        0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
}

// Bytes that are not UTF-8 text are a failed read, at the opening and at a later access alike:
// the file is neither parsed nor moved aside, and the memory copy stays as it was.
TEST(ConfigStore, ConfigurationThatIsNotUtf8IsAReadFailureAndStaysInPlace) {
    const std::string read_failure =
        "Could not read configuration: stream did not contain valid UTF-8";
    // Three ways to break UTF-8: 0xff, which occurs in no sequence; 0xc3, a lead byte followed by
    // a quote where a continuation byte is required; and ED A0 80, which would decode to U+D800.
    // The last follows a valid byte order mark, so the mark must not end the check early.
    const std::vector<std::string> not_text = {
        std::string(R"({"connections":[],"settings":{"theme":")") + "\xff" + R"("}})",
        std::string(ONE_PROFILE).replace(std::string(ONE_PROFILE).find("\"n\""), 3, "\"\xc3\""),
        std::string("\xef\xbb\xbf") + "\xed\xa0\x80" + "{}",  // an encoded surrogate
    };
    for (const auto& bytes : not_text) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        test::write_file(dir / "config.json", bytes);
        auto opened = ConfigStore::open(dir.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), read_failure);
        EXPECT_EQ(test::read_file(dir / "config.json"), bytes);
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("config.corrupt-"));

        // The good file comes first so that the opening succeeds and leaves one profile in memory;
        // the bad bytes then arrive as an outside change.
        test::write_file(dir / "config.json", ONE_PROFILE);
        StoreSlot slot;
        slot.set(open_ok(dir));
        test::write_file(dir / "config.json", bytes);
        auto access = config_store(slot);
        ASSERT_FALSE(access);
        EXPECT_EQ(access.error(), read_failure);
        EXPECT_EQ(test::read_file(dir / "config.json"), bytes);
        // peek() hands out the held store without a re-read. Going through config_store() would
        // only return the same read failure again.
        EXPECT_EQ(saved_connections(*slot.peek())->size(), 1u);
    }
}

TEST(ConfigStore, SettingsKeysAndValues) {
    TempDir dir;
    auto store = open_ok(dir);
    for (auto key : SETTING_KEYS) EXPECT_TRUE(check_setting_key(key)) << key;
    // Keys match exactly: a capital, a trailing space and the empty key are refused. Reading with
    // a default checks the key too, so a mistyped key gives an error and not the default.
    for (const char* key : {"colour", "Theme", "theme ", ""}) {
        EXPECT_EQ(check_setting_key(key).error(), std::string("Setting is not allowed: ") + key);
        EXPECT_EQ(setting_or_default(*store, key, 1).error(),
                  std::string("Setting is not allowed: ") + key);
        EXPECT_EQ(set_setting(*store, key, 1).error(),
                  std::string("Setting is not allowed: ") + key);
    }
    EXPECT_EQ(*setting_or_default(*store, "agentAutoStart", true), true);
    // The nested value mixes integer, fraction, text and null. It is compared after a second
    // opening, so it has to survive the trip through the file and not just memory.
    auto nested = nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":{"k":null}})");
    EXPECT_EQ(*set_setting(*store, "mdModeByPath", nested), nested);
    auto reopened = open_ok(dir);
    EXPECT_EQ(*setting_or_default(*reopened, "mdModeByPath", nullptr), nested);

    // The stored value may be any JSON, but the typed read accepts only an array made up wholly of
    // strings. One number in ["a",1] makes the result empty, not {"a"}, while duplicates and order
    // are kept.
    const std::pair<const char*, std::vector<std::string>> sessions[] = {
        {R"("conn-1")", {}},
        {R"(["a",1])", {}},
        {R"(["a","b","a"])", {"a", "b", "a"}},
        {R"({})", {}},
    };
    for (const auto& [value, expected] : sessions) {
        ASSERT_TRUE(set_setting(*store, "activeSessions", nlohmann::json::parse(value)));
        EXPECT_EQ(read_active_sessions(*store), expected) << value;
    }
}

TEST(ConfigStore, FailedWriteChangesNothing) {
    TempDir dir;
    test::write_file(dir / "config.json", ONE_PROFILE);
    StoreSlot slot;
    slot.set(open_ok(dir));
    auto store = *config_store(slot);
    const std::string before = test::read_file(dir / "config.json");
    // Held in an optional so the fault can be ended before the end of the test; the checks that
    // follow then run with normal file access.
    std::optional<nrv::testing::FailFileWrites> writes_fail(std::in_place);
    auto r = set_setting(*store, "theme", "light");
    writes_fail.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not write configuration: ", 0), 0u) << r.error();
    EXPECT_EQ(test::read_file(dir / "config.json"), before);
    // The file and the memory copy must both still say "dark": a failed write may not leave the
    // new value in memory for a later change to save.
    EXPECT_EQ(*get_setting(slot, "theme", nullptr), "dark");
}

}  // namespace
}  // namespace nrv::store
