// The option reader and the value rules the commands share.
#include <gtest/gtest.h>

#include "cli/approvals.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"

namespace nrv::cli {
namespace {

std::vector<std::string> words(std::initializer_list<const char*> w) {
    return {w.begin(), w.end()};
}

TEST(Options, ParseOptionsRules) {
    // The single-dash words stay positional. The first "--" is taken as the value of --host, so
    // only the second one ends the options, and the --json after it lands in rest instead of being
    // counted as a flag again.
    auto args = words(
        {"-h", "-", "pos", "--json", "--host", "--", "--host=a=b", "--cwd=", "--", "x", "--json"});
    auto p = parse_options(args, {"host", "cwd"}, {"json"});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->positionals, words({"-h", "-", "pos"}));
    EXPECT_EQ(p->flags, words({"json"}));
    // A value option takes the next argument, "--" included.
    ASSERT_EQ(p->options.size(), 3u);
    EXPECT_EQ(p->options[0], (std::pair<std::string, std::string>{"host", "--"}));
    // The split is at the first equals sign, so the value keeps the second one.
    EXPECT_EQ(p->options[1], (std::pair<std::string, std::string>{"host", "a=b"}));
    EXPECT_EQ(p->options[2], (std::pair<std::string, std::string>{"cwd", ""}));
    EXPECT_EQ(p->rest, words({"x", "--json"}));
    // The option was given twice, first as "--" and then as "a=b"; the lookup returns the last.
    EXPECT_EQ(option_value(*p, "host"), "a=b");
    EXPECT_TRUE(has_flag(*p, "json"));

    struct Bad {
        std::vector<std::string> args;
        std::string error;
    };
    // A flag given a value is reported as unknown, and the message names only the part before the
    // equals sign. For "--=x" that part is empty.
    for (const auto& b : std::vector<Bad>{
             {words({"--json=1"}), "unknown option --json"},
             {words({"--nope"}), "unknown option --nope"},
             {words({"--=x"}), "unknown option --"},
             {words({"--host"}), "--host requires a value"},
         }) {
        auto r = parse_options(b.args, {"host"}, {"json"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
    }
    // Flags are looked up first.
    auto both = parse_options(words({"--x", "v"}), {"x"}, {"x"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->flags, words({"x"}));
    // Since --x was taken as a flag, it did not consume "v".
    EXPECT_EQ(both->positionals, words({"v"}));
}

// Only the exact words -h and --help count, and only before a "--".
TEST(Options, HelpStopsAtTheEndMarker) {
    EXPECT_TRUE(help_requested(words({"a", "--help"})));
    EXPECT_TRUE(help_requested(words({"-h", "--"})));
    EXPECT_FALSE(help_requested(words({"--", "-h"})));
    EXPECT_FALSE(help_requested(words({"-help", "--helpme"})));
}

// A blank value counts as missing for both readers. They differ on the rest: required_option
// returns " web " with its spaces, while optional_option trims " x " to "x".
TEST(Options, RequiredAndOptionalValues) {
    auto p = parse_options(words({"--host", " web ", "--model", "  ", "--cwd", " x "}),
                           {"host", "model", "cwd"}, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(required_option(*p, "host"), " web ");
    EXPECT_EQ(required_option(*p, "model").error(), "--model is required");
    EXPECT_EQ(required_option(*p, "dest").error(), "--dest is required");
    EXPECT_EQ(optional_option(*p, "model"), std::nullopt);
    EXPECT_EQ(optional_option(*p, "cwd"), "x");
}

TEST(Options, Seconds) {
    EXPECT_EQ(parse_seconds(" +30 ", "--timeout"), 30u);
    // Trimming covers Unicode spaces too, here an em space before and an ideographic space after.
    EXPECT_EQ(parse_seconds("\u200330\u3000", "--timeout"), 30u);
    // This is the largest 64-bit value; one more, the last entry of the list below, is an error
    // and does not wrap to 0.
    EXPECT_EQ(parse_seconds("18446744073709551615", "--timeout"), 18446744073709551615ull);
    for (const char* bad :
         {"", "+", "-1", "1e3", "1.0", "30s", "0x10", "+-1", "18446744073709551616"})
        EXPECT_EQ(parse_seconds(bad, "--timeout").error(),
                  std::string("--timeout must be a number of seconds, got `") + bad + "`");
}

TEST(Options, Ttl) {
    struct T {
        const char* value;
        std::uint64_t seconds;
        const char* error;
    };
    // A null error marks a value that must parse. The largest number with "h" would overflow when
    // multiplied by 3600, so the result stays at the maximum. The suffix is cut off before the
    // number is read, so "1.5h" is quoted as "1.5" and "h" as nothing, while "5M" and "2d" have no
    // known suffix and are quoted whole.
    for (const auto& t : std::vector<T>{
             {"30", 30, nullptr},
             {"30s", 30, nullptr},
             {"5m", 300, nullptr},
             {"1h", 3600, nullptr},
             {"+5m", 300, nullptr},
             {" 5m ", 300, nullptr},
             {"5 m", 300, nullptr},
             {"18446744073709551615h", 18446744073709551615ull, nullptr},
             {"5M", 0, "--ttl must be a number of seconds, got `5M`"},
             {"2d", 0, "--ttl must be a number of seconds, got `2d`"},
             {"1.5h", 0, "--ttl must be a number of seconds, got `1.5`"},
             {"h", 0, "--ttl must be a number of seconds, got ``"},
             {"0", 0, "--ttl must be greater than zero"},
             {"0s", 0, "--ttl must be greater than zero"},
             {"0h", 0, "--ttl must be greater than zero"},
             {"  ", 0, "--ttl must not be empty (use 30s, 5m or 1h)"},
         }) {
        auto r = parse_ttl(t.value);
        if (t.error) {
            ASSERT_FALSE(r) << t.value;
            EXPECT_EQ(r.error(), t.error);
        } else {
            ASSERT_TRUE(r) << t.value << ": " << r.error();
            EXPECT_EQ(*r, t.seconds);
        }
    }
}

TEST(Options, Shell) {
    // The result is an optional inside an expected: no shell given, or a blank one, is a success
    // holding nothing, not an error.
    EXPECT_EQ(parse_shell_option(std::nullopt).value(), std::optional<std::string>());
    EXPECT_EQ(parse_shell_option(" ").value(), std::optional<std::string>());
    EXPECT_EQ(parse_shell_option(" cmd ").value(), std::optional<std::string>("cmd"));
    EXPECT_EQ(parse_shell_option("bash").error(),
              "--shell must be posix, cmd or powershell, got `bash`");
}

TEST(Output, FieldText) {
    auto obj = nlohmann::json::parse(R"({"s":"a\tb","n":22,"z":null,"b":true,"o":{"k":[1]}})");
    // Strings come back without quotes or escapes, null and missing fields as empty text, and
    // other values as compact JSON.
    EXPECT_EQ(field_text(obj, "s"), "a\tb");
    EXPECT_EQ(field_text(obj, "n"), "22");
    EXPECT_EQ(field_text(obj, "z"), "");
    EXPECT_EQ(field_text(obj, "missing"), "");
    EXPECT_EQ(field_text(obj, "b"), "true");
    EXPECT_EQ(field_text(obj, "o"), R"({"k":[1]})");
    EXPECT_EQ(*pretty_json(nlohmann::json::array()), "[]");
    EXPECT_EQ(*pretty_json(nlohmann::json::object()), "{}");
}

TEST(Approvals, CreatedTimesInUtc) {
    // The input is in milliseconds and the fraction is dropped, so 0 and 999 give the same second.
    EXPECT_EQ(created_text(0), "1970-01-01 00:00:00Z");
    EXPECT_EQ(created_text(999), "1970-01-01 00:00:00Z");
    // 2000 is divisible by 400 and so has a 29 February, although most century years do not.
    EXPECT_EQ(created_text(951782400000ull), "2000-02-29 00:00:00Z");
    EXPECT_EQ(created_text(1700000000123ull), "2023-11-14 22:13:20Z");
    EXPECT_EQ(created_text(253402300799999ull), "9999-12-31 23:59:59Z");
    // One millisecond after the case above, the year grows to five digits; the next case takes the
    // largest 64-bit input.
    EXPECT_EQ(created_text(253402300800000ull), "10000-01-01 00:00:00Z");
    EXPECT_EQ(created_text(18446744073709551615ull), "584556019-04-03 14:25:51Z");
}

}  // namespace
}  // namespace nrv::cli
