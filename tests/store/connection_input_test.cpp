// The input records as the IPC reader sees them: defaults, required keys, null, wrong types,
// the array form, and the forward checks.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "store/connection_input.hpp"

namespace nrv::store {
namespace {

// Parses the text and passes the value to the reader, so an error returned from here comes from
// the reader. Text that is not valid JSON is a mistake in the test itself, because the parsed
// value is used whether or not the EXPECT holds.
std::expected<ConnectionInput, std::string> read(const std::string& text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v) << text;
    return read_connection_input(*v);
}

TEST(ConnectionInputReader, MinimalObjectIsANewConnection) {
    // Unknown keys are skipped, whatever their value. hasPrivateKey is one the listing sends out,
    // so a listed profile can come back as input without being refused.
    auto in = read(R"({"host":"h","username":"u","hasPrivateKey":true,"whatever":[1,{"x":2}]})");
    ASSERT_TRUE(in) << in.error();
    // Comparing with a record that sets only the two required fields checks the remaining defaults
    // in one step, including fields not named below.
    ConnectionInput expected;
    expected.host = "h";
    expected.username = "u";
    EXPECT_EQ(*in, expected);
    EXPECT_EQ(in->port, 22);
    EXPECT_EQ(in->auth_type, "password");
    EXPECT_EQ(in->host_key_policy, "tofu");
    EXPECT_FALSE(in->forwards);
    EXPECT_FALSE(in->restore_forwards);
}

TEST(ConnectionInputReader, SecretsNullsAndClearFlags) {
    // Null and an empty string differ for a secret: null reads as not given, while "" is a value
    // that was given. Null for restoreForwards and forwards likewise means absent.
    auto in = read(R"({"host":"h","username":"u","password":null,"passphrase":"","privateKey":"k",
        "clearPassword":true,"restoreForwards":null,"forwards":null,
        "jump":[{"host":"j","privateKey":null,"clearPassphrase":true}]})");
    ASSERT_TRUE(in) << in.error();
    EXPECT_FALSE(in->password);
    EXPECT_EQ(in->passphrase, "");
    EXPECT_EQ(in->private_key, "k");
    EXPECT_TRUE(in->clear_password);
    EXPECT_FALSE(in->restore_forwards);
    EXPECT_FALSE(in->forwards);
    ASSERT_EQ(in->jump.size(), 1u);
    const auto& hop = in->jump[0];
    EXPECT_EQ(hop.port, 22);
    // A hop may leave out its user name and gets an empty one, whereas the connection itself is
    // refused without `username`.
    EXPECT_EQ(hop.username, "");
    EXPECT_EQ(hop.auth_type, "password");
    EXPECT_FALSE(hop.private_key);
    EXPECT_TRUE(hop.clear_passphrase);

    // An empty list is present and empty, unlike null or a missing key, so a caller can tell "no
    // forwards" from "not mentioned".
    auto forwards = read(R"({"host":"h","username":"u","forwards":[],"restoreForwards":false})");
    ASSERT_TRUE(forwards);
    ASSERT_TRUE(forwards->forwards);
    EXPECT_TRUE(forwards->forwards->empty());
    EXPECT_EQ(forwards->restore_forwards, false);
}

TEST(ConnectionInputReader, Refusals) {
    // Each pair is an input and a part of its error. Null passes for optional fields but not for
    // homeDir or jump, which have a default only when the key is missing. Number cases cover a
    // port above 65535, a negative one, text and a fraction.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"host":"h"})", "missing field `username`"},
        {R"({})", "missing field `host`"},
        {R"({"host":"h","username":"u","homeDir":null})", "invalid type: null, expected a string"},
        {R"({"host":"h","username":"u","jump":null})", "invalid type: null, expected a sequence"},
        {R"({"host":"h","username":"u","clearPassword":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"host":"h","username":"u","port":70000})", "70000"},
        {R"({"host":"h","username":"u","port":-1})", "-1"},
        {R"({"host":"h","username":"u","port":"22"})", "invalid type: string \"22\""},
        {R"({"host":"h","username":"u","port":22.5})", "invalid type: floating point"},
        {R"({"host":"h","username":"u","jump":[{"host":"a"},{"port":1}]})", "missing field `host`"},
        {R"({"host":"h","username":"u","forwards":[{"id":"f","type":"local","bindHost":"b"}]})",
         "missing field `bindPort`"},
        {R"({"host":"h","username":"u","forwards":[{"type":"local"}]})", "missing field `id`"},
        {R"({"host":"h","username":"u","host":"x"})", "duplicate field `host`"},
        {R"(["id","name","host"])",
         "invalid length 3, expected struct ConnectionInput with 19 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct ConnectionInput"},
    };
    for (const auto& [text, error] : cases) {
        auto in = read(text);
        ASSERT_FALSE(in) << text;
        // Only a fragment is searched for, so the table need not repeat the full wording of each
        // message.
        EXPECT_NE(in.error().find(error), std::string::npos) << text << " -> " << in.error();
        // The reader works on a value that is already parsed, so its messages must carry no line
        // or column.
        EXPECT_EQ(in.error().find(" line "), std::string::npos) << in.error();
    }
    // The array form needs every field, even those that are optional in an object; a short array
    // is refused by its length and not filled up with defaults.
    auto v = core::json::parse(R"(["h"])");
    EXPECT_EQ(read_jump_host_input(*v).error(),
              "invalid length 1, expected struct JumpHostInput with 12 elements");
    // The outer array is the list of forwards and the inner one is a single forward in array form,
    // so the length error is about the inner one.
    auto f = core::json::parse(R"([["f","local"]])");
    EXPECT_EQ(read_forward_inputs(*f).error(),
              "invalid length 2, expected struct ForwardDefinition with 7 elements");
}

TEST(ConnectionInputReader, ArrayFormInFieldOrder) {
    // Values are matched by position, 19 in all. "pw" is the 14th and lands in password, and the
    // last three are the clear flags for password, passphrase and private key, so the middle true
    // sets clear_passphrase. Moving a field in the record changes what such an array means.
    auto in = read(R"(["c1","n","h",2222,"u","agent","","","strict","/srv",[],null,null,
        "pw",null,null,false,true,false])");
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->id, "c1");
    EXPECT_EQ(in->port, 2222);
    EXPECT_EQ(in->auth_type, "agent");
    EXPECT_EQ(in->host_key_policy, "strict");
    EXPECT_EQ(in->password, "pw");
    EXPECT_TRUE(in->clear_passphrase);
}

TEST(ForwardValidation, Table) {
    // An empty expected text means accepted. A dynamic forward needs neither bind host nor
    // destination, and a remote one may use bind port 0. Types are case-sensitive, a bind host of
    // one space counts as empty, and a destination needs both a host and a nonzero port.
    const std::pair<ForwardDefinition, std::string> cases[] = {
        {{"f", "dynamic", "", 0, "", 0, ""}, ""},
        {{"f", "local", "127.0.0.1", 1, "db", 5432, ""}, ""},
        {{"f", "remote", "0.0.0.0", 0, "db", 1, ""}, ""},
        {{"f", "Local", "b", 1, "d", 1, ""}, "Forward type must be local, remote, or dynamic"},
        {{"f", "local", " ", 1, "d", 1, ""}, "Forward bind host must not be empty"},
        {{"f", "remote", "b", 1, "", 1, ""}, "Forward destination host and port are required"},
        {{"f", "local", "b", 1, "d", 0, ""}, "Forward destination host and port are required"},
    };
    for (const auto& [f, error] : cases) {
        // Each forward is checked in a list of its own, so an earlier row can't hide the result of
        // a later one.
        auto r = validate_forward_definition({f});
        EXPECT_EQ(r ? std::string() : r.error(), error) << f.type;
    }
    // The first failing forward decides.
    EXPECT_EQ(validate_forward_definition({{"a", "local", "", 1, "", 0, ""}, {"b", "x"}}).error(),
              "Forward bind host must not be empty");
}

}  // namespace
}  // namespace nrv::store
