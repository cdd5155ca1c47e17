/*
 * Checks how text is made fit to show to a person and how the size of a prompt is measured. Hidden
 * characters become readable escapes in plain text, in one-line summaries and inside JSON, where
 * the value must still parse back unchanged. One test works through a table of hidden characters
 * and their neighbours from the fixtures; the others use fixed samples and exact lengths.
 */
#include "agent_records/display_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fixtures/hidden_characters.hpp"

namespace nrv::agent {
namespace {

TEST(DisplayText, HiddenCharactersShowAsEscapes) {
    struct Case {
        std::string in, shown;
    } cases[] = {
        {"ls -la", "ls -la"},
        {"\x1b[31mred", "\\u{1B}[31mred"},
        {"rm -rf ~ \xe2\x80\xae"
         "fdp.txt",
         "rm -rf ~ \\u{202E}fdp.txt"},
        {"a\xe2\x81\xa6"
         "b\xe2\x81\xa9",
         "a\\u{2066}b\\u{2069}"},
        {"a\xe2\x80\x8b"
         "b",
         "a\\u{200B}b"},
        {"a\xe2\x80\x8e\xe2\x80\x8f", "a\\u{200E}\\u{200F}"},
        {"echo a\nrm -rf /", "echo a\\nrm -rf /"},
        {"a\tb\rc", "a\\tb\\rc"},
        {std::string("a\0b", 3), "a\\u{0}b"},
        {"\x7f\xc2\x85", "\\u{7F}\\u{85}"},
        {"\xef\xbb\xbf"
         "x",
         "\\u{FEFF}x"},
        {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"C:\\path\\u{1B}", "C:\\path\\u{1B}"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_text(c.in), c.shown) << c.in;
    // With the second argument true, line breaks are kept but other hidden characters are still
    // escaped.
    EXPECT_EQ(visible_text("one\ntwo\x1b", true), "one\ntwo\\u{1B}");
}

// Every character of the table (controls, every default-ignorable code point, direction
// characters) shows as its escape wherever a text is shown, one line or several, summary or
// JSON; the characters right outside the table's ranges stay as they are.
TEST(DisplayText, EveryHiddenCharacterOfTheTableShowsAsAnEscape) {
    using testing::utf8_of;
    for (char32_t c : testing::hidden_characters()) {
        SCOPED_TRACE(testing::visible_escape_of(c));
        const std::string text = "a" + utf8_of(c) + "b";
        const std::string shown = "a" + testing::visible_escape_of(c) + "b";
        EXPECT_TRUE(is_hidden_character(c));
        EXPECT_EQ(visible_text(text), shown);
        EXPECT_EQ(visible_text(text, true), c == '\n' ? text : shown);
        // White space is left out because a summary turns it into a plain space before any escape
        // could show.
        if (!core::is_unicode_white_space(c)) {
            EXPECT_EQ(summarize_display_text(text), shown);
        }
        // JSON keeps the value, and its text carries the character only as an escape.
        const std::string json = escape_hidden_in_json(nlohmann::json(text).dump());
        EXPECT_EQ(json.find(utf8_of(c)), std::string::npos) << json;
        EXPECT_EQ(nlohmann::json::parse(json), text) << json;
    }
    // These guard against ranges that reach one character too far.
    for (char32_t c : testing::hidden_character_neighbours()) {
        SCOPED_TRACE(testing::visible_escape_of(c));
        const std::string text = "a" + utf8_of(c) + "b";
        EXPECT_FALSE(is_hidden_character(c));
        EXPECT_EQ(visible_text(text), text);
        EXPECT_EQ(nlohmann::json::parse(escape_hidden_in_json(nlohmann::json(text).dump())), text);
    }
}

TEST(DisplayText, Summaries) {
    // Any run of white space, line breaks included, becomes one space, and both ends are trimmed.
    EXPECT_EQ(summarize_display_text("  Remote agent `pi`\n on web\n\n  prompt:  fix it "),
              "Remote agent `pi` on web prompt: fix it");
    EXPECT_EQ(summarize_display_text(std::string(80, 'a')), std::string(80, 'a'));
    // The limit of 80 applies before the dots are added, so a shortened summary is 83 characters
    // long.
    EXPECT_EQ(summarize_display_text(std::string(100, 'a')), std::string(80, 'a').append("..."));
    // Trailing blanks are gone before the length is judged, so this text of 83 characters is not
    // shortened.
    EXPECT_EQ(summarize_display_text(std::string(80, 'a').append("   ")), std::string(80, 'a'));
    EXPECT_EQ(summarize_display_text(" \n\t "), "-");
    EXPECT_EQ(summarize_display_text(""), "-");
    EXPECT_EQ(summarize_display_text("x\xe2\x80\xae"
                                     "y"),
              "x\\u{202E}y");
    // A command's line breaks stay visible when it is passed through visible_text first.
    EXPECT_EQ(summarize_display_text(visible_text("ls\nrm -rf ~")), "ls\\nrm -rf ~");
}

TEST(DisplayText, PromptSizeRule) {
    EXPECT_EQ(json_escaped_length(""), 0u);
    EXPECT_EQ(json_escaped_length("abc"), 3u);
    EXPECT_EQ(json_escaped_length("\"\\\b\f\n\r\t"), 14u);
    EXPECT_EQ(json_escaped_length("\x01"), 6u);
    EXPECT_EQ(json_escaped_length("\x7f/\xc3\xa9"), 4u);
    EXPECT_EQ(json_escaped_length(std::string(30000, '"')), 60000u);
    // Shows why two limits exist: 12000 characters of 3 bytes and 7000 quotes make 43000 bytes,
    // within the first limit. Escaping doubles the quotes, so 36000 + 14000 = 50000 exceeds the
    // second.
    std::string mixed;
    for (int i = 0; i < 12000; ++i) mixed += "\xe4\xb8\xad";
    mixed += std::string(7000, '"');
    EXPECT_EQ(mixed.size(), 43000u);
    EXPECT_LE(mixed.size(), PROMPT_MAX_BYTES);
    EXPECT_EQ(json_escaped_length(mixed), 50000u);
    EXPECT_GT(json_escaped_length(mixed), PROMPT_MAX_ESCAPED_BYTES);
}

}  // namespace
}  // namespace nrv::agent
