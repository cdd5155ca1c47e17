/*
 * Feeds JSON texts to the parser and converters and compares results and error texts literally, so
 * wording, line and column are part of the contract. The text goes through `parse` or
 * `parse_leading` into a value that keeps numbers as written and object members in a list. From
 * there `to_json`, the integer converters or `RecordReader` turn it into typed data. Errors come
 * back as strings inside the result, and a test looks at the error only where the result holds no
 * value.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

using namespace nrv::core::json;

// Compares the whole message, so a change in wording or in the way positions are counted shows up
// here.
TEST(JsonParse, SyntaxErrorsNameTheFaultAndPosition) {
    struct Case {
        std::string text, error;
    };
    // Lines and columns count from 1 in bytes and point at the byte that could not be accepted: in
    // `{} x` the `x` is the fourth byte, so column 4. At the end of the text the column is the
    // number of bytes read on that line, which gives 0 for the empty text and 3 for `[1,`. In the
    // lone surrogate case the fault is known only once the last hex digit is read, at byte 7.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        // A case that parses by mistake stops the test here, because `error()` may not be read
        // from a result that holds a value.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The limit is inclusive: 128 open arrays inside each other parse, and one more is refused. Both
// texts are properly closed, so depth is the one thing that can fail.
TEST(JsonParse, DepthLimit) {
    std::string ok(128, '['), deep(129, '[');
    ok += std::string(128, ']');
    deep += std::string(129, ']');
    EXPECT_TRUE(parse(ok).has_value());
    auto r = parse(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
}

// `parse_leading` returns the first value together with the offset where it ended, and leaves the
// rest of the text to the caller, who can hand that offset to `trailing_error`.
TEST(JsonParse, LeadingValueAndWhatTrailsIt) {
    auto v = parse_leading("  {\"a\":1}\n  x");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first.kind, Kind::object);
    // Two spaces and the seven bytes of `{"a":1}` end at offset 9. White space after the value is
    // not counted in.
    EXPECT_EQ(v->second, 9u);
    EXPECT_EQ(trailing_error("  {\"a\":1}\n  x", v->second),
              "trailing characters at line 2 column 3");
    // White space after the value is no error, so nothing is returned.
    EXPECT_EQ(trailing_error("[1] \t\r\n ", 3), std::nullopt);
    EXPECT_EQ(parse("[1] x").error(), "trailing characters at line 1 column 5");
    // After a complete element the message names the list, whereas `[1,` above, where a value must
    // follow, reports a missing value.
    EXPECT_TRUE(parse_leading("[1").error().starts_with("EOF while parsing a list"));
}

TEST(JsonParse, ValuesAndEscapes) {
    auto v =
        parse(
            R"( {"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","n":-0.5e2,"t":true,"z":null,"a":[]} )")
            .value();
    ASSERT_EQ(v.kind, Kind::object);
    EXPECT_EQ(v.find("s")->text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // The number keeps its source text. It is not an integer, even though its value is the whole
    // number -50, because it is written with a fraction and an exponent.
    EXPECT_EQ(v.find("n")->text, "-0.5e2");
    EXPECT_FALSE(v.find("n")->is_integer());
    // The generic form sorts its keys, so `a` comes first although it was written last. It also
    // computes the number, so `-0.5e2` is written back as `-50.0`, and `\/` comes back as a plain
    // slash.
    EXPECT_EQ(to_json(v).dump(), std::string(R"({"a":[],"n":-50.0,"s":"a\"\\/\b\f\n\r\t)") +
                                     "\xC3\xA9\xF0\x9F\x98\x80" + R"(","t":true,"z":null})");
}

// The parsed value keeps both members in `members`, which lets `RecordReader` report a repeated
// field. The repetition is lost only in `to_json`, where the later value wins.
TEST(JsonParse, DuplicateObjectKeysKeepLastInGenericForm) {
    auto v = parse(R"({"k":1,"k":2})").value();
    EXPECT_EQ(v.members.size(), 2u);
    EXPECT_EQ(to_json(v).dump(), R"({"k":2})");
}

// A refusal has one of two forms: an integer outside the range is an invalid value, anything that
// is not an integer is an invalid type.
TEST(JsonConvert, IntegerClassesPerWidth) {
    struct Case {
        std::string text;
        std::string u16;  // value or error
    };
    // Gives the converted number or the error as one string, so both kinds of case fit one table.
    // `value()` throws if the text itself does not parse, so an error in the table comes from the
    // conversion.
    auto u16 = [](const std::string& t) {
        auto v = parse(t).value();
        auto r = to_u16(v);
        return r ? std::to_string(*r) : r.error();
    };
    // The way a number is written decides its class: `1.0` is refused although its value is whole,
    // and `1e2` is reported as `100.0`.
    const Case cases[] = {
        {"0", "0"},
        {"65535", "65535"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"70000", "invalid value: integer `70000`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"1.5", "invalid type: floating point `1.5`, expected u16"},
        {"1.0", "invalid type: floating point `1.0`, expected u16"},
        {"1e2", "invalid type: floating point `100.0`, expected u16"},
        {"\"22\"", "invalid type: string \"22\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"[]", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected u16"},
    };
    for (const auto& c : cases) EXPECT_EQ(u16(c.text), c.u16) << c.text;
    // The largest value of the width is accepted and the next one refused, here for 32 bits.
    EXPECT_EQ(to_u32(parse("4294967295").value()).value(), 4294967295u);
    EXPECT_FALSE(to_u32(parse("4294967296").value()));
    EXPECT_EQ(to_u64(parse("18446744073709551615").value()).value(), 18446744073709551615ull);
    // One above the largest 64-bit value no longer counts as an integer, so it is reported as
    // floating point, rounded to the nearest double.
    EXPECT_EQ(to_u64(parse("18446744073709551616").value()).error(),
              "invalid type: floating point `1.8446744073709552e+19`, expected u64");
    // The error describes the element that failed, the integer `1`, and not the list around it.
    EXPECT_EQ(to_string_list(parse(R"(["a",1])").value()).error(),
              "invalid type: integer `1`, expected a string");
}

namespace {
// The order matters: in the array form of a record the first element is `id`, the second `port`
// and the third `name`.
constexpr std::string_view FIELDS[] = {"id", "port", "name"};

// Runs `check` before it asks for fields, then stops at the first error, so the result is either
// `id/port/name` or one error text.
std::string read_record(const std::string& text) {
    auto v = parse(text);
    if (!v) return v.error();
    RecordReader r(*v, "struct Rec", FIELDS);
    if (auto c = r.check(); !c) return c.error();
    auto id = r.required("id", to_string);
    if (!id) return id.error();
    auto port = r.required("port", to_u16);
    if (!port) return port.error();
    // The default stands in for an absent field only. A `name` that is present but null goes to
    // `to_string` and is refused.
    auto name = r.optional("name", to_string, std::string("dflt"));
    if (!name) return name.error();
    return *id + "/" + std::to_string(*port) + "/" + *name;
}
}  // namespace

TEST(RecordReader, ObjectAndArrayForms) {
    struct Case {
        std::string text, result;
    };
    // Unknown fields are ignored, even when repeated, while a repeated known field is an error.
    // Positions mark where the offending part ends: the second `id` key ends at byte 14, the
    // number 70000 at byte 22. A missing field or a wrong length points at the closing bracket. An
    // array may leave out the optional tail, so `["a",22]` is accepted and `["a"]` is not.
    const Case cases[] = {
        {R"({"id":"a","port":22})", "a/22/dflt"},
        {R"({"port":22,"id":"a","extra":{"x":[1]},"name":"n"})", "a/22/n"},
        {R"({"id":"a","extra":1,"extra":2,"port":1})", "a/1/dflt"},
        {R"(["a",22])", "a/22/dflt"},
        {R"(["a",22,"n"])", "a/22/n"},
        {R"(["a"])", "invalid length 1, expected struct Rec with 3 elements at line 1 column 5"},
        {R"(["a",1,"n",4])",
         "invalid length 4, expected struct Rec with 3 elements at line 1 column 13"},
        {"{\n\"port\":22\n}", "missing field `id` at line 3 column 1"},
        {R"({"id":"a","id":"b","port":1})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","port":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 22"},
        {R"({"id":"a","port":1,"name":null})",
         "invalid type: null, expected a string at line 1 column 30"},
        {R"("str")", "invalid type: string \"str\", expected struct Rec at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_record(c.text), c.result) << c.text;
}

// With the last argument false the error text carries no line and column.
TEST(RecordReader, WithoutPositions) {
    auto v = parse(R"({"port":1})").value();
    RecordReader r(v, "struct Rec", FIELDS, false);
    // `check` passes although `id` is absent. A missing field is reported by the `required` call
    // that asks for it.
    ASSERT_TRUE(r.check());
    EXPECT_EQ(r.required("id", to_string).error(), "missing field `id`");
}
