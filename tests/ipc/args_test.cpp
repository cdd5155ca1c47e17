// The argument reader over every kind, fed raw JSON text as the shell hands it over: the page's
// JSON.stringify never writes 5.0 or 1e3, so fraction and exponent refusals are reachable only
// this way.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "ipc/args.hpp"
#include "ipc/helpers.hpp"

namespace nrv::ipc {
namespace {

// One reading of one argument. The kind only labels the trace; spec and args decide the result.
struct Case {
    const char* kind;
    ArgSpec spec;
    const char* args;
    // Empty: accepted. Otherwise the reason after "invalid args `<key>` for command `cmd`: ".
    std::string reason;
};

// Record readers of the kind the subsystems give, keeping the value as generic JSON: an object
// (or a record's array form), or a list of them.
std::expected<nlohmann::json, std::string> read_opaque(const core::json::Value& v,
                                                       const std::string& type) {
    // Only the outer shape is checked, so an object with unknown or missing fields passes. The
    // type text goes into the refusal, which is why the callers below put "struct " in front of
    // the name.
    if (v.kind != core::json::Kind::object && v.kind != core::json::Kind::array)
        return std::unexpected(core::json::invalid_type(v, type));
    return core::json::to_json(v);
}

// The returned reader owns its copy of the type text. It is stored in an ArgSpec and runs after
// this call has returned, when a reference to the parameter could be dangling.
auto opaque_record(const std::string& type_name) {
    return
        [type = "struct " + type_name](const core::json::Value& v) { return read_opaque(v, type); };
}

// Two different refusals are possible: a value that is no array is refused as "a sequence", while
// a bad item is refused with the record's type. For [{},3] the message names the 3 and the struct.
auto opaque_record_list(const std::string& type_name) {
    return [type = "struct " + type_name](
               const core::json::Value& v) -> std::expected<nlohmann::json, std::string> {
        if (v.kind != core::json::Kind::array)
            return std::unexpected(core::json::invalid_type(v, "a sequence"));
        // The first bad item ends the check. The converted items are thrown away, and the whole
        // array is converted once they have all passed.
        for (const auto& item : v.items)
            if (auto r = read_opaque(item, type); !r) return std::unexpected(r.error());
        return core::json::to_json(v);
    };
}

// The spec is taken by value, so the case table stays unchanged. Setting the key here makes it
// match the `a` in the expected message whatever key the builder was given.
ArgSpec key_a(ArgSpec s) {
    s.key = "a";
    return s;
}

TEST(ArgReader, EveryKindAcceptsItsValueAndRefusesOthersWithTheReadersText) {
    // The reason expected when a required key is not in the object; a key that is present but null
    // gets a type refusal instead, except for kinds that accept null.
    const std::string missing = "command cmd missing required key a";
    // A number of the right kind but outside the range is an "invalid value", anything else an
    // "invalid type": for u16, 65536 is the first and "22" the second. The written form decides
    // what is an integer, so 5.0 and 1e3 are refused although they are whole. 18446744073709551616
    // is one past the largest u64 and is read as floating point, hence a type refusal. Optional
    // arguments and flags accept null and absence alike; any accepts null but not absence.
    const std::vector<Case> cases = {
        {"string", string_arg("a"), R"({"a":"x"})", ""},
        {"string", string_arg("a"), R"({"a":""})", ""},
        {"string", string_arg("a"), R"({"a":5})", "invalid type: integer `5`, expected a string"},
        {"string", string_arg("a"), R"({"a":null})", "invalid type: null, expected a string"},
        {"string", string_arg("a"), R"({})", missing},
        {"boolean", bool_arg("a"), R"({"a":false})", ""},
        {"boolean", bool_arg("a"), R"({"a":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"boolean", bool_arg("a"), R"({"a":1})", "invalid type: integer `1`, expected a boolean"},
        {"boolean", bool_arg("a"), R"({"b":true})", missing},
        {"u16", u16_arg("a"), R"({"a":65535})", ""},
        {"u16", u16_arg("a"), R"({"a":0})", ""},
        {"u16", u16_arg("a"), R"({"a":65536})", "invalid value: integer `65536`, expected u16"},
        {"u16", u16_arg("a"), R"({"a":-1})", "invalid value: integer `-1`, expected u16"},
        {"u16", u16_arg("a"), R"({"a":"22"})", "invalid type: string \"22\", expected u16"},
        {"u32", u32_arg("a"), R"({"a":4294967295})", ""},
        {"u32", u32_arg("a"), R"({"a":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"u32", u32_arg("a"), R"({"a":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {"u32", u32_arg("a"), R"({"a":5.0})", "invalid type: floating point `5.0`, expected u32"},
        {"u32", u32_arg("a"), R"({"a":1e3})",
         "invalid type: floating point `1000.0`, expected u32"},
        {"u32", u32_arg("a"), R"({"a":null})", "invalid type: null, expected u32"},
        {"u64", u64_arg("a"), R"({"a":18446744073709551615})", ""},
        {"u64", u64_arg("a"), R"({"a":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"u64", u64_arg("a"), R"({"a":-5})", "invalid value: integer `-5`, expected u64"},
        {"list", string_list_arg("a"), R"({"a":["x","y"]})", ""},
        {"list", string_list_arg("a"), R"({"a":[]})", ""},
        {"list", string_list_arg("a"), R"({"a":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {"list", string_list_arg("a"), R"({"a":["x",1]})",
         "invalid type: integer `1`, expected a string"},
        {"list", string_list_arg("a"), R"({"a":null})", "invalid type: null, expected a sequence"},
        {"record", record_arg("a", opaque_record("ConnectRequest")),
         R"({"a":{"connectionId":"c"}})", ""},
        {"record", record_arg("a", opaque_record("ConnectRequest")), R"({"a":"c"})",
         "invalid type: string \"c\", expected struct ConnectRequest"},
        {"record", record_arg("a", opaque_record("ConnectRequest")), R"({"a":null})",
         "invalid type: null, expected struct ConnectRequest"},
        {"record", record_arg("a", opaque_record("ConnectRequest")), R"({})", missing},
        {"record list", record_arg("a", opaque_record_list("SendDecision")), R"({"a":[{},{}]})",
         ""},
        {"record list", record_arg("a", opaque_record_list("SendDecision")), R"({"a":[{},3]})",
         "invalid type: integer `3`, expected struct SendDecision"},
        {"any", any_arg("a"), R"({"a":null})", ""},
        {"any", any_arg("a"), R"({"a":[1,{"b":2}]})", ""},
        {"any", any_arg("a"), R"({"a":1.5})", ""},
        {"any", any_arg("a"), R"({})", missing},
        {"optional string", optional(string_arg("a")), R"({})", ""},
        {"optional string", optional(string_arg("a")), R"({"a":null})", ""},
        {"optional string", optional(string_arg("a")), R"({"a":"x"})", ""},
        {"optional string", optional(string_arg("a")), R"({"a":7})",
         "invalid type: integer `7`, expected a string"},
        {"optional boolean", optional(bool_arg("a")), R"({"a":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"flag", flag_arg("a"), R"({})", ""},
        {"flag", flag_arg("a"), R"({"a":null})", ""},
        {"flag", flag_arg("a"), R"({"a":0})", "invalid type: integer `0`, expected a boolean"},
        {"optional u64", optional(u64_arg("a")), R"({"a":null})", ""},
        {"optional u64", optional(u64_arg("a")), R"({"a":2.5})",
         "invalid type: floating point `2.5`, expected u64"},
        {"channel", channel_arg("a"), R"({"a":"__NRV_CHANNEL__:12"})", ""},
        {"channel", channel_arg("a"), R"({"a":"x"})",
         "invalid type: string \"x\", expected a callback channel"},
        {"channel", channel_arg("a"), R"({"a":12})",
         "invalid type: integer `12`, expected a callback channel"},
        {"channel", channel_arg("a"), R"({"a":null})",
         "invalid type: null, expected a callback channel"},
        {"channel", channel_arg("a"), R"({})", missing},
    };

    testing::FakeHost host;
    // The resolver refers to host, so host has to outlive it. It turns a reference string from the
    // arguments into a channel.
    ChannelResolver channels = [&](const nlohmann::json& ref) {
        return host.channel_from_reference(ref);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        // Each case is read with a single declared argument, so a refusal can come from no other
        // key.
        std::vector<ArgSpec> specs{key_a(c.spec)};
        auto r = read_args("cmd", c.args, specs, channels);
        if (c.reason.empty()) {
            // The streamed error() is evaluated only when the expectation fails, which is when the
            // result does hold an error.
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            // The assertion leaves the test before error() could be called on a successful result.
            // It also means the cases after a wrongly accepted one are not run.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "invalid args `a` for command `cmd`: " + c.reason);
        }
    }
}

// A body takes the values as its parameters, in the order the arguments were declared, each of
// its argument's type; an optional one left out or null is nullopt, a flag left out is false.
TEST(ArgReader, ValuesReachTheBodyConvertedInDeclaredOrder) {
    testing::FakeHost host;
    ChannelResolver channels = [&](const nlohmann::json& ref) {
        return host.channel_from_reference(ref);
    };
    // The specs are named one by one so that the vector below fixes the order in one place.
    const auto s = string_arg("s");
    const auto b = bool_arg("b");
    const auto p = u16_arg("p");
    const auto n = u64_arg("n");
    const auto l = string_list_arg("l");
    const auto v = any_arg("v");
    const auto c = channel_arg("c");
    const auto r = record_arg("r", opaque_record("Record"));
    const auto o = optional(u32_arg("o"));
    const auto absent = optional(string_arg("absent"));
    const auto given = optional(string_arg("given"));
    const auto off = flag_arg("off");
    const auto on = flag_arg("on");
    // This order, not the order of the keys in the text, fixes which body parameter each value
    // reaches. A spec added here needs a type at the same position in call_with_args and a
    // parameter in the body.
    std::vector<ArgSpec> specs{s, b, p, n, l, v, c, r, o, absent, given, off, on};
    auto read = read_args("cmd",
                          R"({"s":"é\u0041","b":true,"p":22,"n":18446744073709551615,"l":["x"],)"
                          R"("v":{"z":1,"a":[null]},"c":"__NRV_CHANNEL__:7","r":[1],"o":null,)"
                          R"("given":"g","on":true,"extra":1.5})",
                          specs, channels);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Without this flag the test would pass if the body were never run, since its expectations are
    // all inside it.
    bool called = false;
    auto body = [&](std::string s_, bool b_, std::uint16_t p_, std::uint64_t n_,
                    std::vector<std::string> l_, nlohmann::json v_, shell::ChannelPtr c_,
                    nlohmann::json r_, std::optional<std::uint32_t> o_,
                    std::optional<std::string> absent_, std::optional<std::string> given_,
                    bool off_, bool on_) {
        called = true;
        EXPECT_EQ(s_, "éA");
        EXPECT_TRUE(b_);
        EXPECT_EQ(p_, 22);
        EXPECT_EQ(n_, 18446744073709551615ull);
        EXPECT_EQ(l_, std::vector<std::string>{"x"});
        // Objects compare by content, so the z and a keys may stand in either order.
        EXPECT_EQ(v_, nlohmann::json::parse(R"({"a":[null],"z":1})"));
        // A failed assertion here returns from the lambda only, not from the test. It guards the
        // dereference on the next line.
        ASSERT_TRUE(c_);
        // The id is the number after the colon in the channel reference.
        EXPECT_EQ(c_->id(), 7u);
        EXPECT_EQ(r_, nlohmann::json::parse("[1]"));
        EXPECT_FALSE(o_.has_value());
        EXPECT_FALSE(absent_.has_value());
        EXPECT_EQ(given_, "g");
        EXPECT_FALSE(off_);
        EXPECT_TRUE(on_);
    };
    // The type list runs parallel to specs: a channel arrives as a ChannelPtr, a record as the
    // JSON its reader returned, an optional argument as std::optional and a flag as a plain bool.
    call_with_args<std::string, bool, std::uint16_t, std::uint64_t, std::vector<std::string>,
                   nlohmann::json, shell::ChannelPtr, nlohmann::json, std::optional<std::uint32_t>,
                   std::optional<std::string>, std::optional<std::string>, bool, bool>(*read, body);
    EXPECT_TRUE(called);
}

// The window carries a large Uint8Array argument beside the text: a chunk argument gets the bytes
// themselves, limits counted on the text they make; a text argument gets their Base64.
TEST(ArgReader, AnArgumentThatCameAsBytes) {
    // The positions matter below, where take is called with an index into this list: 0 is the
    // upload id, 1 the chunk.
    std::vector<ArgSpec> specs{string_arg("uploadId"), base64_arg("base64")};
    // The length is given because the first byte is a NUL, at which construction from the bare
    // literal would stop.
    std::string raw("\x00\xff\x10z", 4);
    // The first member names the argument that the bytes stand for; that key is then left out of
    // the JSON text.
    shell::ArgumentBytes beside{"base64", raw};
    auto r = read_args("local_fs_upload_chunk", R"({"uploadId":"u"})", specs, {}, &beside);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto chunk = r->take<core::Base64Bytes>(1);
    // Base64 writes four characters for each started group of three bytes, so 4 bytes make two
    // groups and 8 characters. The count is the same whether the value came as bytes or as text.
    EXPECT_EQ(chunk.text_length(), 8u) << "the length of AP8Qeg==";
    EXPECT_EQ(chunk.take(), raw);

    // The same argument as text decodes to the same bytes; bad text is the decoder's fault.
    r = read_args("local_fs_upload_chunk", R"({"uploadId":"u","base64":"AP8Qeg=="})", specs, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    chunk = r->take<core::Base64Bytes>(1);
    EXPECT_EQ(chunk.text_length(), 8u);
    EXPECT_EQ(chunk.take(), raw);
    // One padding sign is missing, leaving 7 characters. Reading the arguments still succeeds; the
    // fault comes out only when the chunk's own bytes are taken, so a body has to check that
    // result.
    r = read_args("local_fs_upload_chunk", R"({"uploadId":"u","base64":"AP8Qeg="})", specs, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->take<core::Base64Bytes>(1).take().error(), "invalid Base64 length");

    // Now the bytes stand for the string argument, which receives them encoded as text. The chunk
    // itself is an empty string here, and that is accepted as present.
    beside = {"uploadId", raw};
    r = read_args("local_fs_upload_chunk", R"({"base64":""})", specs, {}, &beside);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->take<std::string>(0), "AP8Qeg==");

    // The key is given both ways. AAAA is valid Base64, so the refusal comes from the duplicate
    // and not from the content; neither source wins over the other.
    beside = {"base64", raw};
    r = read_args("local_fs_upload_chunk", R"({"uploadId":"u","base64":"AAAA"})", specs, {},
                  &beside);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error(),
        "invalid args `base64` for command `local_fs_upload_chunk`: duplicate field `base64`");

    // A numeric argument has no reading for bytes, so they are refused rather than converted.
    std::vector<ArgSpec> numbers{u64_arg("size")};
    beside = {"size", raw};
    r = read_args("local_fs_upload_begin", "{}", numbers, {}, &beside);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `size` for command `local_fs_upload_begin`: invalid type: bytes");
}

TEST(ArgReader, StopsAtTheFirstBadKeyInDeclaredOrder) {
    // Arguments are checked in this order, and reading ends at the first refusal, so one message
    // names one key.
    std::vector<ArgSpec> specs{string_arg("connectionId"), u32_arg("cols"), u32_arg("rows")};
    // cols is bad and rows is missing: only cols is reported.
    auto r = read_args("terminal_open", R"({"connectionId":"c","cols":"80"})", specs, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `cols` for command `terminal_open`: invalid type: string \"80\", "
              "expected u32");

    // Both missing: the first declared wins, whatever order the object has.
    r = read_args("terminal_open", R"({"rows":1})", specs, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error(),
        "invalid args `connectionId` for command `terminal_open`: command terminal_open missing "
        "required key connectionId");
}

TEST(ArgReader, ArgumentTextThatIsNoObject) {
    // A required argument makes the reading visible: if the text counts as an empty object, the
    // refusal has to be the one for a missing key.
    std::vector<ArgSpec> specs{string_arg("path")};
    // No argument object at all reads as an empty one.
    for (const char* text : {"", "null", "[]"}) {
        auto r = read_args("local_fs_list", text, specs, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  "invalid args `path` for command `local_fs_list`: command local_fs_list missing "
                  "required "
                  "key path");
    }
    // The text stops after the colon, so it is not valid JSON. The fault is reported under the
    // declared key, as there is no value to blame.
    auto broken = read_args("local_fs_list", "{\"path\":", specs, {});
    ASSERT_FALSE(broken.has_value());
    // Finding the prefix at position 0 means the message starts with it. The rest is the parser's
    // wording and is left unchecked.
    EXPECT_EQ(broken.error().rfind("invalid args `path` for command `local_fs_list`: ", 0), 0u);

    // A command that reads nothing accepts any argument text.
    EXPECT_TRUE(read_args("app_info", "{\"path\":", {}, {}).has_value());
}

}  // namespace
}  // namespace nrv::ipc
