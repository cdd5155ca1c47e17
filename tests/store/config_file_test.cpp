// config.json as bytes: the exact writer, the strict reader's refusals and defaults, the atomic
// replacement, and the host rules saved records obey.
#include <gtest/gtest.h>

#include "fixtures/file_faults.hpp"
#include "store/config_file.hpp"
#include "store/helpers.hpp"
#include "store/records.hpp"

namespace nrv::store {
namespace {

using test::TempDir;

// Pins the layout to the byte: two-space indent, empty containers closed on their own line, and no
// newline at the end.
TEST(ConfigWriter, EmptyStoreIsExactlyFourLines) {
    auto text = serialize_store_data({});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"connections\": [],\n  \"settings\": {}\n}");
}

TEST(ConfigWriter, FullRecordInWriterOrderWithEscapes) {
    StoreData data;
    ConnectionProfile p;
    p.id = "conn-1";
    p.name = "Tab\there \"q\" \\ \x01 é";
    p.host = "h";
    p.port = 2222;
    p.username = "u";
    p.auth_type = "key";
    // Filled by position, so reordering the fields of JumpHost changes what this means. Of the
    // three flags only the middle one is true, which would expose a swap in the writer.
    p.jump.push_back(JumpHost{"j", 22, "ju", "agent", "", "", false, true, false});
    p.forwards.push_back(ForwardDefinition{"fwd-1", "dynamic", "127.0.0.1", 1080, "", 0, ""});
    data.connections.push_back(p);
    data.settings["theme"] = "dark";
    // The keys are given as z then a, and theme is set before layout, yet both levels come out
    // sorted. Records instead keep a fixed field order, with id first.
    data.settings["layout"] = nlohmann::json::parse(R"({"z":1,"a":[1.5,2]})");
    auto text = serialize_store_data(data);
    ASSERT_TRUE(text);
    const std::string expected = R"({
  "connections": [
    {
      "id": "conn-1",
      "name": "Tab\there \"q\" \\ \u0001 é",
      "host": "h",
      "port": 2222,
      "username": "u",
      "authType": "key",
      "privateKeyPath": "",
      "agent": "",
      "hostKeyPolicy": "tofu",
      "homeDir": "",
      "jump": [
        {
          "host": "j",
          "port": 22,
          "username": "ju",
          "authType": "agent",
          "privateKeyPath": "",
          "agent": "",
          "hasPassword": false,
          "hasPassphrase": true,
          "hasPrivateKey": false
        }
      ],
      "restoreForwards": true,
      "forwards": [
        {
          "id": "fwd-1",
          "type": "dynamic",
          "bindHost": "127.0.0.1",
          "bindPort": 1080,
          "destHost": "",
          "destPort": 0,
          "group": ""
        }
      ],
      "hasPassword": false,
      "hasPassphrase": false,
      "hasPrivateKey": false
    }
  ],
  "settings": {
    "layout": {
      "a": [
        1.5,
        2
      ],
      "z": 1
    },
    "theme": "dark"
  }
})";
    EXPECT_EQ(*text, expected);
    // Reading the text back must give an equal store, so the writer and the reader have to agree
    // on each field and escape used here.
    auto back = parse_store_data(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, data);
}

// Holds just the six keys that have no default; the refusals below drop each of them in turn.
// Another test inserts text at index 1, so it must begin with the brace and have no space before
// the first key.
const char* MINIMAL_PROFILE =
    R"({"id":"a","name":"n","host":"h","port":22,"username":"u","authType":"agent"})";

// Wraps a profile in an otherwise valid file, so that a refusal can only come from the profile.
std::string file_with(const std::string& profile) {
    return R"({"connections":[)" + profile + R"(],"settings":{}})";
}

TEST(ConfigReader, Refusals) {
    struct Case {
        std::string text;
        // An empty fragment is found in any text, so such a row checks only that the input is
        // refused and that the error gives a position.
        std::string fragment;  // expected inside the error text
    };
    // When several fields are missing, the first in field order is named: {} lacks both and
    // reports connections. A byte order mark is refused, 22.0 is not taken as an integer, and text
    // after the closing brace fails the whole file.
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"connections\":[],\"settings\":{}}", ""},
        {"{}", "missing field `connections`"},
        {R"({"connections":[]})", "missing field `settings`"},
        {R"({"settings":{}})", "missing field `connections`"},
        {R"({"connections":[],"connections":[],"settings":{}})", "duplicate field `connections`"},
        {file_with(
             R"({"id":"a","id":"b","name":"n","host":"h","port":22,"username":"u","authType":"x"})"),
         "duplicate field `id`"},
        {file_with(
             R"({"id":"a","name":"n","host":"h","port":70000,"username":"u","authType":"x"})"),
         "70000"},
        {file_with(R"({"id":"a","name":"n","host":"h","port":-1,"username":"u","authType":"x"})"),
         "-1"},
        {file_with(R"({"id":"a","name":"n","host":"h","port":22.0,"username":"u","authType":"x"})"),
         "invalid type"},
        {file_with(R"({"name":"n","host":"h"})"), "missing field `id`"},
        {file_with(R"({"id":"a","host":"h","port":22,"username":"u","authType":"x"})"),
         "missing field `name`"},
        {file_with(R"({"id":"a","name":"n","port":22,"authType":"x"})"), "missing field `host`"},
        {file_with(R"({"id":"a","name":"n","host":"h","username":"u","authType":"x"})"),
         "missing field `port`"},
        {file_with(R"({"id":"a","name":"n","host":"h","port":1,"authType":"x"})"),
         "missing field `username`"},
        {file_with(R"({"id":"a","name":"n","host":"h","port":1,"username":"u"})"),
         "missing field `authType`"},
        {file_with(
             R"({"id":"a","name":"n","host":"h","port":1,"username":"u","authType":"x","jump":[{"port":1,"username":"u","authType":"x"}]})"),
         "missing field `host`"},
        {file_with(
             R"({"id":"a","name":"n","host":"h","port":1,"username":"u","authType":"x","jump":[{"host":"j","port":1,"username":"u"}]})"),
         "missing field `authType`"},
        {file_with(
             R"({"id":"a","name":"n","host":"h","port":1,"username":"u","authType":"x","forwards":[{"id":"f","type":"local","bindPort":1}]})"),
         "missing field `bindHost`"},
        {file_with(
             R"({"id":"a","name":"n","host":"h","port":1,"username":"u","authType":"x","restoreForwards":"yes"})"),
         "invalid type"},
        {R"({"connections":[],"settings":[]})", "invalid type"},
        {R"({"connections":[],"settings":{}} x)", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_store_data(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.text << " -> " << r.error();
        // Each refusal in the table must say where it happened, missing fields and out-of-range
        // numbers included, not just broken syntax.
        EXPECT_NE(r.error().find(" line "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" column "), std::string::npos) << r.error();
    }
}

TEST(ConfigReader, DefaultsUnknownKeysArrayFormAndLastSettingWins) {
    // White space around the document is allowed. The nested unknown key goes in straight after
    // the profile's opening brace, which checks that a whole value is skipped, not just a scalar.
    // The 13 in the replacement below is the length of the empty settings member, from its opening
    // quote to its closing brace.
    std::string text =
        " \r\n\t" +
        file_with(std::string(MINIMAL_PROFILE).insert(1, R"("extra":{"deep":[1,{"x":null}]},)")) +
        "\n ";
    // The settings object names theme twice: the second value is kept.
    text.replace(text.find(R"("settings":{})"), 13,
                 R"("settings":{"theme":"a","theme":"b","miniPinned":false})");
    auto r = parse_store_data(text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->connections.size(), 1u);
    const auto& p = r->connections[0];
    EXPECT_EQ(p.host_key_policy, "tofu");
    EXPECT_TRUE(p.restore_forwards);
    EXPECT_EQ(p.private_key_path, "");
    EXPECT_EQ(p.agent, "");
    EXPECT_EQ(p.home_dir, "");
    EXPECT_TRUE(p.jump.empty());
    EXPECT_TRUE(p.forwards.empty());
    // Settings are free-form, so a repeated key is no error here, unlike a repeated field of a
    // record or of the file itself.
    EXPECT_EQ(r->settings.at("theme"), "b");
    EXPECT_EQ(r->settings.at("miniPinned"), false);
    auto rewritten = serialize_store_data(*r);
    ASSERT_TRUE(rewritten);
    // Unknown keys are skipped on reading and not carried along, so rewriting a file drops them.
    EXPECT_EQ(rewritten->find("extra"), std::string::npos);

    // Array form: values in writer order, missing trailing values take their defaults.
    auto arr = parse_store_data(R"([[["a","n","h",0,"u","password","", "", "strict"]],{}])");
    ASSERT_TRUE(arr) << arr.error();
    // The reader checks that a port fits its type but not that it is usable: 0 is read as it
    // stands.
    EXPECT_EQ(arr->connections[0].port, 0);
    // The ninth value in writer order, after privateKeyPath and agent. The fields from homeDir on
    // are not given and take their defaults.
    EXPECT_EQ(arr->connections[0].host_key_policy, "strict");
    EXPECT_TRUE(arr->connections[0].restore_forwards);
    // Three values stop before port, which has no default, so the record is refused. The 16 is the
    // number of fields a written profile has, so adding a field changes this message.
    auto short_arr = parse_store_data(R"([[["a","n","h"]],{}])");
    ASSERT_FALSE(short_arr);
    EXPECT_NE(short_arr.error().find(
                  "invalid length 3, expected struct ConnectionProfile with 16 elements"),
              std::string::npos)
        << short_arr.error();
}

TEST(ConfigFile, FingerprintAndAtomicReplace) {
    TempDir dir;
    auto path = dir / "config.json";
    // Two layers: the outer result says whether looking worked, the inner one whether there is a
    // file. A missing file is a success with nothing inside, not an error.
    auto none = config_fingerprint(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    StoreData data;
    data.settings["theme"] = "x";
    ASSERT_TRUE(replace_config_file(path, data));
    auto fp = config_fingerprint(path);
    ASSERT_TRUE(fp && *fp);
    // Kept to show later that a failed replacement left these exact bytes in place.
    auto bytes = test::read_file(path);
    EXPECT_EQ((*fp)->length, bytes.size());
    EXPECT_TRUE(test::temporaries_in(dir.path()).empty());

    // The target is a non-empty directory, so the rename fails and no temporary is left.
    auto blocked = dir / "blocked";
    std::filesystem::create_directories(blocked / "config.json" / "inner");
    auto w = replace_config_file(blocked / "config.json", data);
    ASSERT_FALSE(w);
    // rfind with position 0 tests for a prefix. What follows it is left open, as the reason for
    // the failure can differ between systems.
    EXPECT_EQ(w.error().rfind("Could not commit configuration: ", 0), 0u) << w.error();
    EXPECT_TRUE(test::temporaries_in(blocked).empty());

    // A temporary that cannot be written: the write step fails and the file stays as it was.
    StoreData other;
    // A different value from the one on disk, so that a write getting through would change the
    // bytes compared below.
    other.settings["theme"] = "y";
    // Declared outside the block so that the write fault ends with the block, before the checks
    // and the file read that follow.
    std::expected<void, std::string> w2;
    {
        nrv::testing::FailFileWrites writes_fail;
        w2 = replace_config_file(path, other);
    }
    ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().rfind("Could not write configuration: ", 0), 0u) << w2.error();
    EXPECT_EQ(test::read_file(path), bytes);

    // A directory where the file should be cannot be read.
    auto unreadable = config_fingerprint(blocked / "config.json");
    // In contrast to a missing file, something that exists but cannot be read is an error, and its
    // text names the path.
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind(
                  "Could not read configuration " + (blocked / "config.json").string() + ": ", 0),
              0u)
        << unreadable.error();
}

TEST(CanonicalHost, Forms) {
    // Brackets go as a pair even around a plain name, while a lone one stays. Names become lower
    // case, and IPv6 takes its short form: in 2001:db8:0:1:0:0:0:1 the run of three zeros is the
    // longest and becomes ::, while the single zero stays.
    const std::pair<const char*, const char*> cases[] = {
        {" Bastion.Example ", "bastion.example"},
        {"[::1]", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"10.0.0.1", "10.0.0.1"},
        {"[NotAnAddress]", "notanaddress"},
        {"[x", "[x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(canonical_host(in), out) << in;
}

// The defaults make a hop that passes by itself, since agent authentication needs no key. A row
// then changes only what it is about.
JumpHopCheck hop(std::string host, std::string user = "u", std::uint16_t port = 22,
                 std::string auth = "agent") {
    JumpHopCheck c;
    c.host = std::move(host);
    c.username = std::move(user);
    c.port = port;
    c.auth_type = std::move(auth);
    return c;
}

TEST(JumpChainRule, Table) {
    // The rule sees a key only as its length and two flags, so the size limit can be tested
    // without building a key of 1 MiB.
    auto keyed = [](std::size_t bytes, bool given, bool stored) {
        JumpHopCheck c = hop("j", "u", 22, "key");
        c.private_key_bytes = bytes;
        c.key_given = given;
        c.key_stored = stored;
        return c;
    };
    struct Case {
        std::vector<JumpHopCheck> hops;
        std::string error;  // empty: passes
    };
    // The limit is inclusive: 1048576 bytes pass and one more fails, even on a password hop. A
    // no-break space counts as blank. Duplicates are compared after trimming and without case, in
    // host and user alike, and only with the hop directly before, so a, b, a passes, as does the
    // same host on port 23. The NUL row passes a length of 3 because the literal alone would end
    // at b.
    const Case cases[] = {
        {{hop("a"), hop("b"), hop("c"), hop("d")}, ""},
        {{hop("a"), hop("b"), hop("c"), hop("d"), hop("e")},
         "ProxyJump chain must not exceed 4 hops"},
        {{hop("a"), hop(" ", "u")}, "Jump host 2: host and username must not be empty"},
        {{hop("a", "\u00a0")}, "Jump host 1: host and username must not be empty"},
        {{hop("a", "u", 0)}, "Jump host 1: port must be between 1 and 65535"},
        {{hop("a", "u", 22, "Key")},
         "Jump host 1: authentication type must be password, key, or agent"},
        {{keyed(1048576, true, false)}, ""},
        {{keyed(1048577, true, false)}, "Jump host 1: private key content exceeds the 1 MiB limit"},
        {{keyed(0, false, false)}, "Jump host 1: private key path or key content is required"},
        {{keyed(0, false, true)}, ""},
        {{[] {
             auto c = hop("a", "u", 22, "password");
             c.private_key_bytes = 1048577;
             return c;
         }()},
         "Jump host 1: private key content exceeds the 1 MiB limit"},
        {{hop("[::1]")}, "Jump host 1: hop must not point at the connection target"},
        {{hop("a"), hop("A", " U ")}, "Jump host 2: duplicate of the previous hop"},
        {{hop("a"), hop("a", "u", 23)}, ""},
        {{hop("a"), hop("b"), hop("a")}, ""},
        {{hop("a"), hop(std::string("b\0c", 3))},
         "Jump host 2: host and username must not contain control characters"},
        {{hop("a", "u\x1b")}, "Jump host 1: host and username must not contain control characters"},
    };
    for (const auto& c : cases) {
        // The target is ::1 in its long form, so the bracketed [::1] row on port 22 matches only
        // if both sides are brought to canonical form. No user of the target is passed, so the
        // user plays no part in that match.
        auto r = validate_jump_hosts("0:0:0:0:0:0:0:1", 22, c.hops);
        // A row that should fail but passes is shown as the word passed, because error() must not
        // be called on a success.
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error();
        else
            EXPECT_EQ(r ? std::string("passed") : r.error(), c.error);
    }
    // The same rule for a host name: Bastion and bastion are one host.
    EXPECT_EQ(validate_jump_hosts("bastion", 22, {hop("Bastion")}).error(),
              "Jump host 1: hop must not point at the connection target");
}

}  // namespace
}  // namespace nrv::store
